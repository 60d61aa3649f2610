/*
 * Checks the pieces that turn transport-stream packets into a byte stream. ReadLoop is driven by a
 * scripted read-some step to show how it fills a request, latches the end and passes failures on,
 * and a PacketQueue is read out in pieces. PacketRunWorld runs the same packet and step scripts
 * twice: through a one-packet-per-step reference and through ReadPackets in runs, and the two must
 * give equal bytes, results and logs. Further tests check that stream-filter and DRM-resetter
 * calls reach the interface or report NOT_SUPPORTED, that a protected stream continues unchanged
 * over new sources, and that damaged PMT sections are dropped and counted.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "EncryptTestSupport.h"
#include "QelStreamFilter.h"
#include "ZprList.h"

namespace {

using tsb::Bytes;

// A read-some step over a script: each call delivers the next chunk (at most what is asked) or
// fails with the scripted result.
struct Script {
    // One scripted outcome: either a success that hands out `bytes` over as many calls as needed,
    // or a non-success result that is returned once.
    struct Step {
        ZPR_Size bytes;
        ZPR_Result result;
    };
    std::vector<Step> steps;
    // next indexes the step in progress, and calls counts every call so a test can see that no
    // further call was made. value numbers the delivered bytes 1, 2, 3 and so on, wrapping at 256.
    std::size_t next = 0;
    int calls = 0;
    std::uint8_t value = 0;
};

ZPR_Result ScriptedReadSome(void* stream, void* buffer, ZPR_Size size, ZPR_Size* count) {
    auto* script = static_cast<Script*>(stream);
    ++script->calls;
    *count = 0;
    if (script->next >= script->steps.size()) return ZPR_ERROR_END_OF_STREAM;
    Script::Step& step = script->steps[script->next];
    // A failure step is used up by the call that reports it, so the step after it runs on the next
    // call.
    if (step.result != ZPR_SUCCESS) {
        ++script->next;
        return step.result;
    }
    // Example: asking for 112 bytes of a 188-byte step delivers 112 and leaves 76 for the next
    // call.
    const ZPR_Size n = std::min(size, step.bytes);
    for (ZPR_Size i = 0; i < n; ++i) static_cast<std::uint8_t*>(buffer)[i] = ++script->value;
    step.bytes -= n;
    if (step.bytes == 0) ++script->next;
    *count = n;
    return ZPR_SUCCESS;
}

// One call to the loop: the request size, and the result and byte count it must give.
struct LoopCall {
    ZPR_Size size;
    ZPR_Result expected;
    ZPR_Size expected_count;
};

struct LoopCase {
    const char* name;
    std::vector<Script::Step> steps;
    std::vector<LoopCall> calls;
};

TEST(PacketStreamReadLoop, FillsRequestsLatchesTheEndAndPassesFailuresOn) {
    // In the first case, the first 300-byte call takes 188 bytes from the first step and 112 from
    // the second. The second call gets the remaining 76, meets the end and still succeeds with 76.
    // Later calls, even of size 0, report the end with no bytes. In the third case the failure
    // comes back with the 50 bytes read before it, and the 20 after it arrive on the next call.
    const LoopCase cases[] = {
        {"fills across steps, ends after the last bytes",
         {{188, 0}, {188, 0}},
         {{300, 0, 300}, {300, 0, 76}, {300, ZPR_ERROR_END_OF_STREAM, 0}, {0, ZPR_ERROR_END_OF_STREAM, 0}}},
        {"a zero-byte read succeeds until the latch is set",
         {{10, 0}},
         {{0, 0, 0}, {10, 0, 10}, {10, ZPR_ERROR_END_OF_STREAM, 0}, {0, ZPR_ERROR_END_OF_STREAM, 0}}},
        {"another failure keeps the bytes delivered before it",
         {{50, 0}, {0, ZPR_ERROR_INVALID_FORMAT}, {20, 0}},
         {{100, ZPR_ERROR_INVALID_FORMAT, 50}, {100, 0, 20}, {100, ZPR_ERROR_END_OF_STREAM, 0}}},
        {"an empty source ends at once", {}, {{188, ZPR_ERROR_END_OF_STREAM, 0}}},
    };
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(c.name);
        Script script{c.steps};
        ZPR_Int32 latch = 0;
        std::uint8_t expected_value = 0;
        for (const LoopCall& call : c.calls) {
            // One spare byte, so the buffer has storage even for a zero-size request.
            std::vector<std::uint8_t> buffer(call.size + 1);
            // A nonzero start value, so a count that is never set would show.
            ZPR_Size count = 12345;
            EXPECT_EQ(QEL_PacketStream_ReadLoop(call.size, buffer.data(), &count, &ScriptedReadSome, &script, &latch),
                      call.expected);
            EXPECT_EQ(count, call.expected_count);
            for (ZPR_Size i = 0; i < count; ++i) {
                // The script numbers its bytes in delivery order, so this checks that no byte was
                // lost, doubled or reordered across calls.
                ASSERT_EQ(buffer[i], ++expected_value) << "byte " << i;
            }
        }
        // Once latched, the loop answers without asking the source again.
        const int calls = script.calls;
        ZPR_Size count = 0;
        std::uint8_t byte;
        // Only cases that reached the end have the latch set; with the latch still 0, this call
        // would go on to the script.
        if (latch != 0) {
            EXPECT_EQ(QEL_PacketStream_ReadLoop(1, &byte, &count, &ScriptedReadSome, &script, &latch),
                      ZPR_ERROR_END_OF_STREAM);
            EXPECT_EQ(script.calls, calls);
        }
    }
}

TEST(PacketQueue, ReadsOutInPiecesAndThenBecomesEmpty) {
    QEL_PacketQueue queue;
    std::uint8_t buffer[400];
    ZPR_Size count = 9;
    // Before Create, Read reports INVALID_STATE and sets the count, given as 9, to 0.
    EXPECT_EQ(QEL_PacketQueue_Read(10, &queue, buffer, &count), ZPR_ERROR_INVALID_STATE);
    EXPECT_EQ(count, 0u);

    ASSERT_EQ(QEL_PacketQueue_Create(&queue), 0);
    std::vector<std::uint8_t> two_packets(376);
    for (std::size_t i = 0; i < two_packets.size(); ++i) two_packets[i] = static_cast<std::uint8_t>(i);
    // 376 bytes are two packets' worth; the byte pattern 0..255 then 0..119 lets memcmp catch
    // misplaced pieces.
    ASSERT_EQ(ZPR_DataBuffer_SetData(queue.data, two_packets.data(), 376), 0);
    // Set by hand, as a handler queuing output would, so that Read has something to hand out.
    queue.ready = 1;

    EXPECT_EQ(QEL_PacketQueue_Read(100, &queue, buffer, &count), 0);
    EXPECT_EQ(count, 100u);
    EXPECT_EQ(queue.read_offset, 100u);
    EXPECT_EQ(queue.ready, 1);
    // The request of 400 is larger than the 276 bytes left, and only those are handed out; once
    // the queue is drained, read_offset goes back to 0 and ready is cleared.
    EXPECT_EQ(QEL_PacketQueue_Read(400, &queue, buffer + 100, &count), 0);
    EXPECT_EQ(count, 276u);
    EXPECT_EQ(queue.read_offset, 0u);
    EXPECT_EQ(queue.ready, 0);
    EXPECT_EQ(0, std::memcmp(buffer, two_packets.data(), 376));
    QEL_PacketQueue_Destroy(&queue);
    EXPECT_EQ(queue.data, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Packets read in runs straight into the caller's buffer must give exactly what one packet per
// step gives: the same bytes, the same results after the same bytes, and every handler and
// between-packet step run within the same Read.

// What a handler does with the packet of its turn, one letter per packet:
// P puts it, D puts it with a payload change made later (as deferred encryption does), R writes
// the packet's bytes itself through the packet space, S queues three packets (as a section does),
// N drops it, F fails without output, A fails after putting it; H writes its bytes itself and E
// fails, both handled straight from the reader's bytes when the stream reads in runs.
// And what the between-packet step does at its turn: '.' nothing, X fails, Q queues two packets.
class PacketRunWorld {
public:
    // Only a default handler is set, so every packet on every PID goes to OnPacket with this world
    // as context.
    PacketRunWorld(const Bytes& input, std::string packet_script, std::string step_script, bool runs)
        : source_(input), packet_script_(std::move(packet_script)), step_script_(std::move(step_script)), runs_(runs) {
        EXPECT_EQ(QEL_Mpeg2TsPacketReader_Create(source_.get(), nullptr, &reader_), 0);
        EXPECT_EQ(QEL_PacketQueue_Create(&queue_), 0);
        QEL_PidHandlerMap_SetDefaultHandler(QEL_Mpeg2TsPacketReader_GetPidHandlerMap(reader_), this, &OnPacket);
    }
    ~PacketRunWorld() {
        QEL_Mpeg2TsPacketReader_Destroy(reader_);
        QEL_PacketQueue_Destroy(&queue_);
    }

    ZPR_Result Read(int read_index, std::uint8_t* buffer, ZPR_Size size, ZPR_Size* count) {
        read_index_ = read_index;
        // end_ is the loop's end latch and lasts across Reads; read_index_ only tags the log
        // entries.
        return QEL_PacketStream_ReadLoop(size, buffer, count, runs_ ? &InRuns : &OnePerStep, this, &end_);
    }
    const std::vector<std::string>& log() const { return log_; }

private:
    // The deferred payload change is an XOR of a packet's last byte. It is applied exactly once,
    // either at once or later, so both paths end with the same bytes.
    static constexpr std::uint8_t kLater = 0x5A;

    static ZPR_Result OnPacket(void* context, QEL_PidHandlerMap*, const QEL_Mpeg2TsPacket* packet) {
        auto* w = static_cast<PacketRunWorld*>(context);
        // Turns count packets in the order handlers see them; past the script's end, every packet
        // is put as for 'P'.
        const std::size_t turn = w->packet_turn_++;
        const char action = turn < w->packet_script_.size() ? w->packet_script_[turn] : 'P';
        w->log_.push_back("read " + std::to_string(w->read_index_) + ": packet " + std::to_string(turn));
        switch (action) {
            case 'D': {
                ZPR_CHECK(QEL_PacketQueue_PutPacket(&w->queue_, packet));
                // Offset 187 is the last byte of the 188-byte packet just queued. In runs mode
                // only its address is kept, and the finishing step in InRuns makes the change.
                ZPR_UInt8* last = w->queue_.last_packet + 187;
                if (w->runs_) {
                    w->later_.push_back(last);
                } else {
                    *last ^= kLater;
                }
                return ZPR_SUCCESS;
            }
            case 'E':
                // Each failure code carries its turn (here -4000 - turn), so a result from the
                // wrong packet or step cannot match.
                return -4000 - static_cast<ZPR_Result>(turn);
            case 'H':
            case 'R': {
                ZPR_UInt8* space = QEL_PacketQueue_GetPacketSpace(&w->queue_);
                if (space == nullptr) return ZPR_ERROR_INTERNAL;
                // Copies the raw packet into the space the queue offers and flips byte 100, so the
                // output shows that this path, and not PutPacket, produced it.
                std::memcpy(space, QEL_Mpeg2TsPacketReader_GetPacketBytes(w->reader_), 188);
                space[100] ^= 0x77;
                QEL_PacketQueue_CommitPacket(&w->queue_);
                return ZPR_SUCCESS;
            }
            case 'S':
                // Replaces the queue's contents with three generated packets instead of putting
                // this one.
                return w->QueuePackets(3, static_cast<std::uint8_t>(turn));
            case 'N':
                return ZPR_SUCCESS;
            case 'F':
                return -1000 - static_cast<ZPR_Result>(turn);
            case 'A':
                ZPR_CHECK(QEL_PacketQueue_PutPacket(&w->queue_, packet));
                // The packet is queued before the failure, so the failure follows bytes that are
                // already output.
                return -2000 - static_cast<ZPR_Result>(turn);
            default:
                return QEL_PacketQueue_PutPacket(&w->queue_, packet);
        }
    }

    ZPR_Result QueuePackets(int packets, std::uint8_t seed) {
        // The pattern is seed*13 + i, cut to a byte; seed 2 gives 26, 27, 28 and so on.
        Bytes bytes(188 * static_cast<std::size_t>(packets));
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 13 + i);
        ZPR_CHECK(ZPR_DataBuffer_SetData(queue_.data, bytes.data(), static_cast<ZPR_Size>(bytes.size())));
        // Resetting the offset and setting ready makes the whole new content the next output.
        queue_.read_offset = 0;
        queue_.ready = 1;
        return ZPR_SUCCESS;
    }

    // What the handler does for H and E, from the reader's bytes without parsing or dispatching.
    ZPR_Result HandleDirectly(ZPR_UInt8* out, bool* handled) {
        // Only looks at the next packet; nothing is consumed unless this handler takes it.
        const ZPR_UInt8* in = QEL_Mpeg2TsPacketReader_PeekPacket(reader_);
        const std::size_t turn = packet_turn_;
        const char action = turn < packet_script_.size() ? packet_script_[turn] : 'P';
        // For any other action, or when no packet can be peeked, handled stays unset and the
        // packet goes through the reader's normal parsing and OnPacket.
        if (in == nullptr || (action != 'H' && action != 'E')) return ZPR_SUCCESS;
        ++packet_turn_;
        // Advances the turn and logs exactly as OnPacket would, so the logs of both modes stay
        // equal.
        log_.push_back("read " + std::to_string(read_index_) + ": packet " + std::to_string(turn));
        QEL_Mpeg2TsPacketReader_SkipPeekedPacket(reader_);
        if (action == 'E') return -4000 - static_cast<ZPR_Result>(turn);
        std::memcpy(out, in, 188);
        // The same flip as for 'H' in OnPacket, so the reference and the direct path give the same
        // bytes.
        out[100] ^= 0x77;
        *handled = true;
        return ZPR_SUCCESS;
    }

    ZPR_Result BetweenPackets() {
        // Step turns count separately from packet turns; past the script's end a step does
        // nothing.
        const std::size_t turn = step_turn_++;
        const char action = turn < step_script_.size() ? step_script_[turn] : '.';
        log_.push_back("read " + std::to_string(read_index_) + ": step " + std::to_string(turn));
        if (action == 'X') return -3000 - static_cast<ZPR_Result>(turn);
        if (action == 'Q') return QueuePackets(2, static_cast<std::uint8_t>(100 + turn));
        return ZPR_SUCCESS;
    }

    // The reference: one packet, or one piece of queued output, per step.
    static ZPR_Result OnePerStep(void* stream, void* buffer, ZPR_Size size, ZPR_Size* count) {
        auto* w = static_cast<PacketRunWorld*>(stream);
        *count = 0;
        // Only when no output is queued: one between-packet step runs, then packets are read one
        // by one until a handler leaves output ready. After that a single piece of at most size
        // bytes is handed out.
        if (w->queue_.ready == 0) {
            ZPR_CHECK(w->BetweenPackets());
            while (w->queue_.ready == 0) ZPR_CHECK(QEL_Mpeg2TsPacketReader_ReadPacket(w->reader_));
        }
        return QEL_PacketQueue_Read(size, &w->queue_, buffer, count);
    }

    static ZPR_Result InRuns(void* stream, void* buffer, ZPR_Size size, ZPR_Size* count) {
        auto* w = static_cast<PacketRunWorld*>(stream);
        // Context, between-packet step, finishing step that applies deferred payload changes, and
        // direct handler, in the order QEL_PacketStreamSteps takes them.
        const QEL_PacketStreamSteps steps{
            w,
            [](void* self) { return static_cast<PacketRunWorld*>(self)->BetweenPackets(); },
            [](void* self) {
                auto* world = static_cast<PacketRunWorld*>(self);
                // Applies every change deferred since the last finish, then forgets them so that
                // none is applied twice.
                for (ZPR_UInt8* byte : world->later_) *byte ^= kLater;
                world->later_.clear();
                return ZPR_SUCCESS;
            },
            [](void* self, ZPR_UInt8* out, bool* handled) {
                return static_cast<PacketRunWorld*>(self)->HandleDirectly(out, handled);
            },
        };
        // pending_ belongs to the world, so whatever ReadPackets leaves in it carries over to the
        // next Read.
        return QEL_PacketStream_ReadPackets(steps, w->reader_, &w->queue_, &w->pending_, buffer, size, count);
    }

    tsb::Source source_;
    std::string packet_script_;
    std::string step_script_;
    bool runs_;
    QEL_Mpeg2TsPacketReader* reader_ = nullptr;
    QEL_PacketQueue queue_{};
    ZPR_Result pending_ = ZPR_SUCCESS;
    ZPR_Int32 end_ = 0;
    std::size_t packet_turn_ = 0;
    std::size_t step_turn_ = 0;
    int read_index_ = 0;
    // Addresses inside the queued packet data that still wait for the deferred XOR.
    std::vector<ZPR_UInt8*> later_;
    std::vector<std::string> log_;
};

TEST(PacketStreamReadPackets, GivesWhatOnePacketPerStepGives) {
    struct Case {
        const char* name;
        const char* packets;
        const char* steps;
    };
    const Case cases[] = {
        {"plain packets", "PPPPPPPPPPPPPPPPPPPPPPPP", ""},
        {"payloads finished later", "DDDDDPDDDDDDDRDDDDDDDDDD", ""},
        {"packet kinds mixed", "PDRNSPDNNRSDPPDRRSNDPPDD", "..Q......Q"},
        {"handler failures", "PPPPFPPPAPPPNFAPPPPPPPPP", ""},
        {"step failures and queued steps", "PPPPPPPPPPPPPPPPPPPPPPPP", "...X..Q..X.X.Q"},
        {"everything", "DRFADSNPDDAFRRDSNNDDPADR", ".Q.X..Q.X...Q"},
        {"handled straight from the bytes", "HHHHHDHHHHEHHHHHHHHSHHHH", ".....Q"},
        {"everything with packets handled straight", "DHFAHSNPHHEFRHDSNHEDPAHR", ".Q.X..Q.X...Q"},
    };
    // 24 packets alternating between PIDs 0x100 and 0x101, with continuity counter i. Payload unit
    // start is set on i = 0, 5, 10, 15 and 20, and a 120-byte payload sits behind an adaptation
    // field for i = 3, 10 and 17.
    Bytes input;
    for (int i = 0; i < 24; ++i) {
        tsb::EsOptions o;
        o.seed = static_cast<std::uint8_t>(i * 11);
        o.pusi = i % 5 == 0;
        if (i % 7 == 3) o.payload_size = 120;  // some packets with an adaptation field
        const Bytes packet = tsb::EsPacket(static_cast<std::uint16_t>(0x100 + i % 2), static_cast<std::uint8_t>(i), o);
        input.insert(input.end(), packet.begin(), packet.end());
    }
    // 24*188 - 50 = 4462 bytes: 23 whole packets and 138 bytes of the last one.
    input.resize(input.size() - 50);  // a partial packet at the end
    // Sizes that cut inside packets (1, 187, 189, 190, 565) plus a zero-size request, repeated in
    // this order over the reads.
    const std::vector<ZPR_Size> request_sizes = {1000, 188, 4096, 376, 1, 187, 189, 565, 0, 3000, 190, 2000};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacketRunWorld reference(input, c.packets, c.steps, false);
        PacketRunWorld runs(input, c.packets, c.steps, true);
        for (int read = 0; read < 80; ++read) {
            SCOPED_TRACE(::testing::Message() << "read " << read);
            const ZPR_Size size = request_sizes[static_cast<std::size_t>(read) % request_sizes.size()];
            // Both buffers are prefilled alike and the counts start different, so a count that is
            // never written shows as a mismatch.
            std::vector<std::uint8_t> expected(size + 1, 0xEE), actual(size + 1, 0xEE);
            ZPR_Size expected_count = 7, actual_count = 9;
            const ZPR_Result expected_result = reference.Read(read, expected.data(), size, &expected_count);
            const ZPR_Result actual_result = runs.Read(read, actual.data(), size, &actual_count);
            ASSERT_EQ(actual_result, expected_result);
            ASSERT_EQ(actual_count, expected_count);
            // Past the count the caller's buffer holds nothing it may rely on.
            actual.resize(actual_count);
            expected.resize(expected_count);
            ASSERT_EQ(actual, expected);
            // The logs record which packet and step turns ran during which read, so equal logs
            // mean each handler and step ran within the same Read in both modes.
            ASSERT_EQ(runs.log(), reference.log());
            if (expected_result == ZPR_ERROR_END_OF_STREAM) break;
        }
        EXPECT_GT(reference.log().size(), 24u);
    }
}

// An object with neither optional face.
class PlainStream final : public ZPR_RefCountedObject<ZPR_InputStream, ZPR_RefCounted> {
public:
    ZPR_Result Read(void*, ZPR_Size, ZPR_Size* n) override {
        *n = 0;
        return ZPR_ERROR_END_OF_STREAM;
    }
    ZPR_Result Seek(ZPR_UInt64) override { return ZPR_FAILURE; }
    ZPR_Result Tell(ZPR_UInt64*) override { return 0; }
    ZPR_Result GetSize(ZPR_UInt64*) override { return 0; }
    ZPR_Result GetAvailable(ZPR_UInt64*) override { return 0; }
};

// An object with a DRM resetter that records what reached it.
class RecordingResetter final : public ZPR_Object<QEL_DrmResetter> {
public:
    ZPR_Result ResetDrm(const char* content_id, const ZPR_UInt8* key, const ZPR_UInt8* access_criteria,
                        ZPR_Size size) override {
        last_content_id = content_id;
        last_key = key;
        last_access_criteria = access_criteria;
        last_size = size;
        return 77;
    }
    const char* last_content_id = nullptr;
    const ZPR_UInt8* last_key = nullptr;
    // Non-null and nonzero start values, so the checks below show that ResetDrm wrote null and 0
    // over them.
    const ZPR_UInt8* last_access_criteria = reinterpret_cast<const ZPR_UInt8*>(1);
    ZPR_Size last_size = 99;
};

TEST(StreamFilterFaces, CallsReachTheFaceOrReportItsAbsence) {
    ZPR_Ref<ZPR_InputStream> plain(new PlainStream());
    // PlainStream offers neither the stream-filter nor the DRM-resetter interface, so each call
    // reports NOT_SUPPORTED.
    EXPECT_EQ(QEL_StreamFilter_SetInputStream(plain.get(), plain.get()), ZPR_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(QEL_DrmResetter_ResetDrm(plain.get(), "cid", nullptr), ZPR_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(QEL_DrmResetter_ResetDrmEx(plain.get(), "cid", nullptr, nullptr, 0), ZPR_ERROR_NOT_SUPPORTED);

    RecordingResetter resetter;
    const ZPR_UInt8 key[16] = {1};
    const ZPR_UInt8 criteria[2] = {0, 0};
    // 77 is the resetter's own return value, so equality shows the result is passed straight back.
    EXPECT_EQ(QEL_DrmResetter_ResetDrm(resetter.MainInterface(), "cid:a", key), 77);
    EXPECT_STREQ(resetter.last_content_id, "cid:a");
    EXPECT_EQ(resetter.last_key, key);
    EXPECT_EQ(resetter.last_access_criteria, nullptr);
    EXPECT_EQ(resetter.last_size, 0u) << "ResetDrm keeps the access criteria";
    EXPECT_EQ(QEL_DrmResetter_ResetDrmEx(resetter.MainInterface(), "cid:b", key, criteria, 2), 77);
    EXPECT_EQ(resetter.last_access_criteria, criteria);
    EXPECT_EQ(resetter.last_size, 2u);
    // QEL_ACCESS_CRITERIA_REMOVE with null criteria arrives at the resetter as size 0xFFFFFFFF.
    EXPECT_EQ(QEL_DrmResetter_ResetDrmEx(resetter.MainInterface(), "cid:b", key, nullptr, QEL_ACCESS_CRITERIA_REMOVE),
              77);
    EXPECT_EQ(resetter.last_size, 0xFFFFFFFFu);
}

// A protected stream fed from several sources in turn, cut anywhere (inside a packet too), comes
// out as the same bytes as from one source.
TEST(StreamFilterFaces, NewSourcesContinueTheSameProtectedStream) {
    std::uint8_t pat_cc = 0, pmt_cc = 0, video_cc = 0, audio_cc = 0;
    // Program 1 has its PMT on PID 0x100 and its PCR on 0x101, with video (type 0x1B) on 0x101 and
    // audio (type 0x0F) on 0x102.
    std::vector<Bytes> packets = tsb::Packetize(0, tsb::PatSection({{1, 0x100}}), &pat_cc);
    for (const Bytes& p : tsb::Packetize(0x100, tsb::PmtSection(1, 0x101, {{0x1B, 0x101}, {0x0F, 0x102}}), &pmt_cc)) {
        packets.push_back(p);
    }
    for (int i = 0; i < 10; ++i) {
        tsb::EsOptions pcr;
        // 45000 ticks of the 90 kHz PCR base is half a second, so the ten video packets span 0 to
        // 4.5 seconds.
        pcr.pcr_base = static_cast<std::uint64_t>(i) * 45000;  // every half second
        pcr.payload_size = 150;
        packets.push_back(tsb::EsPacket(0x101, video_cc++, pcr));
        packets.push_back(tsb::EsPacket(0x102, audio_cc++));
    }
    const Bytes whole = tsb::Join(packets);

    enc::Options options;
    options.crypto_period = 1;
    Bytes expected;
    {
        enc::RepeatableRandom keys;
        expected = enc::Encrypt(whole, options);
    }
    // The protected output is longer than the input, so the final comparison cannot pass on
    // unchanged bytes.
    ASSERT_GT(expected.size(), whole.size());

    // Cuts at 200 and 500 fall inside packets; the last cut is the input's end, giving seven
    // pieces.
    const std::vector<std::size_t> cuts = {200, 376, 500, 1000, 1316, 2500, whole.size()};
    enc::RepeatableRandom keys;
    std::vector<Bytes> pieces;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        pieces.emplace_back(whole.begin() + static_cast<long>(from), whole.begin() + static_cast<long>(cut));
        from = cut;
    }
    tsb::Source first(pieces[0]);
    ZPR_Ref<ZPR_InputStream> stream;
    ASSERT_EQ(enc::CreateStream(first, options, &stream), 0);
    ZPR_Result last = 0;
    // Reads of 1000 bytes run to the end of the first piece, and the stream reports the end even
    // though more sources follow.
    Bytes output = tsb::ReadAll(stream.get(), 1000, &last);
    EXPECT_EQ(last, ZPR_ERROR_END_OF_STREAM);
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        tsb::Source next(pieces[i]);
        // Each new source continues the same stream, and its output is appended to what came
        // before.
        ASSERT_EQ(QEL_StreamFilter_SetInputStream(stream.get(), next.get()), 0);
        const Bytes more = tsb::ReadAll(stream.get(), 1000, &last);
        EXPECT_EQ(last, ZPR_ERROR_END_OF_STREAM);
        output.insert(output.end(), more.begin(), more.end());
    }
    EXPECT_EQ(output, expected);
    // A null source is rejected.
    EXPECT_EQ(QEL_StreamFilter_SetInputStream(stream.get(), nullptr), ZPR_ERROR_INVALID_PARAMETERS);
}

}  // namespace

namespace {

// A PMT section that is whole and sound but for the damage done to it.
struct SectionCase {
    const char* name;
    std::function<void(Bytes& packet)> damage;
    ZPR_Result result;
    bool counted;  // dropped as damaged (else complete, or a failure)
};

// The section fits in one packet on PID 0x1000, so the first packet holds all of it.
Bytes PmtPacket(const Bytes& section) {
    std::uint8_t cc = 0;
    return tsb::Packetize(0x1000, section, &cc)[0];
}

// Rewrites the CRC_32 of the single-packet section in `packet`, so that its damage looks sent.
void Reseal(Bytes& packet) {
    // The section starts at packet[5], after the 4-byte header and a zero pointer_field, and size
    // = 3 + section_length. For the two-stream PMT here, the body is 4 + 2*5 = 14 bytes,
    // section_length is 5 + 14 + 4 = 23 and size is 26, so the CRC covers 22 bytes and goes into
    // packet[27..30].
    const std::size_t size = 3 + (((packet[6] & 0x0F) << 8) | packet[7]);
    const std::uint32_t crc = tsb::Crc32(packet.data() + 5, size - 4);
    // Written big-endian, high byte first.
    for (int i = 0; i < 4; ++i) packet[5 + size - 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
}

}  // namespace

// A table section that came damaged is dropped as if it never came, counted and named; the next
// repetition is gathered afresh. A sound CRC over a body that does not parse is the sender's
// fault and stays a failure.
TEST(PacketStreamTables, DamagedSectionsAreDroppedAndCounted) {
    const Bytes section = tsb::PmtSection(1, 0x100, {{0x1B, 0x100}, {0x0F, 0x101}});
    // Section byte 13 is the first stream's PID high byte, and byte 16 is the low byte of its
    // ES_info_length. After the pointer_field the payload has 183 bytes, so a pointer of 183
    // points at its end and 184 points one past it.
    const SectionCase cases[] = {
        {"sound", [](Bytes&) {}, ZPR_SUCCESS, false},
        {"a flipped bit", [](Bytes& p) { p[5 + 13] ^= 0x01; }, ZPR_SUCCESS, true},
        {"a pointer_field past the packet", [](Bytes& p) { p[4] = 200; }, ZPR_SUCCESS, true},
        {"a pointer_field one past the payload", [](Bytes& p) { p[4] = 184; }, ZPR_SUCCESS, true},
        {"a pointer_field to the payload's end", [](Bytes& p) { p[4] = 183; }, ZPR_SUCCESS, true},
        {"a section_length too short for its header",
         [](Bytes& p) {
             p[6] = 0xB0;
             p[7] = 5;
         },
         ZPR_SUCCESS, true},
        {"ES_info_length past the end, wrong CRC", [](Bytes& p) { p[5 + 16] = 0xFF; }, ZPR_SUCCESS, true},
        {"ES_info_length past the end, sound CRC",
         [](Bytes& p) {
             p[5 + 16] = 0xFF;
             Reseal(p);
         },
         QEL_ERROR_INVALID_SIZE, false},
    };
    for (const SectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = PmtPacket(section);
        c.damage(damaged);
        QEL_Pmt pmt{};
        ASSERT_EQ(QEL_Pmt_Init(&pmt), ZPR_SUCCESS);
        // The reset applied when a damaged section is dropped, so the table is gathered afresh.
        const auto init = [](QEL_PsiSection* s) { return QEL_Pmt_Init(reinterpret_cast<QEL_Pmt*>(s)); };
        QEL_Mpeg2TsPacket packet{};
        ASSERT_EQ(QEL_Mpeg2TsPacket_Parse(damaged.data(), &packet), ZPR_SUCCESS);
        ZPR_UInt64 damaged_count = 0;
        // damaged_count counts sections dropped as damaged, and "PMT" names the table.
        const ZPR_Result result = QEL_PacketStream_AddTablePacket(&pmt.base, &packet, init, "PMT", &damaged_count);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(damaged_count, c.counted ? 1u : 0u);
        if (c.counted) {
            EXPECT_EQ(pmt.base.complete, 0);
            // The next repetition completes the table as if the damaged one had never come.
            const Bytes sound = PmtPacket(section);
            ASSERT_EQ(QEL_Mpeg2TsPacket_Parse(sound.data(), &packet), ZPR_SUCCESS);
            // Uses the same pmt and counter, which shows the dropped section left no partial state
            // behind.
            EXPECT_EQ(QEL_PacketStream_AddTablePacket(&pmt.base, &packet, init, "PMT", &damaged_count), ZPR_SUCCESS);
            EXPECT_EQ(pmt.base.complete, 1);
            EXPECT_EQ(ZPR_List_GetItemCount(pmt.elementary_streams), 2u);
        } else if (c.result == ZPR_SUCCESS) {
            EXPECT_EQ(pmt.base.complete, 1);
        }
        // Frees what the section gathered before the next case.
        QEL_PsiSection_Clear(&pmt.base);
    }
}
