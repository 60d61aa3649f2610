#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "QelNotice.h"
#include "QelPacketReader.h"
#include "TsTestSupport.h"

using ts_test::Bytes;
using ts_test::ChunkedSource;
using ts_test::Concat;
using ts_test::MakePacket;

namespace {

struct Seen {
    ZPR_UInt16 pid;
    ZPR_UInt8 first_payload_byte;
    ZPR_UInt8 last_payload_byte;
};

struct Log {
    std::vector<Seen> packets;
    ZPR_Result result = ZPR_SUCCESS;
};

ZPR_Result Record(void* context, QEL_PidHandlerMap*, const QEL_Mpeg2TsPacket* packet) {
    auto* log = static_cast<Log*>(context);
    log->packets.push_back({packet->pid, packet->payload[0], packet->payload[packet->payload_size ? packet->payload_size - 1 : 0]});
    return log->result;
}

// Packet i of a numbered run: PID 0x100 + i, payload bytes all i.
Bytes Numbered(int i) { return MakePacket(static_cast<ZPR_UInt16>(0x100 + i), false, 1, static_cast<ZPR_UInt8>(i), Bytes(184, static_cast<ZPR_UInt8>(i))); }

Bytes NumberedRun(int first, int count) {
    Bytes out;
    for (int i = first; i < first + count; ++i) {
        const Bytes p = Numbered(i);
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

using ReaderPtr = test_support::Owned<QEL_Mpeg2TsPacketReader, QEL_Mpeg2TsPacketReader_Destroy>;

// Reader over a new source (the test keeps its own reference through `source`), logging every packet.
struct Fixture {
    ChunkedSource* source = nullptr;
    ReaderPtr reader;
    Log log;

    Fixture(Bytes data, ZPR_Size chunk, bool skip_damage = false) {
        source = new ChunkedSource(std::move(data), chunk);
        QEL_Mpeg2TsPacketReader* r = nullptr;
        EXPECT_EQ(QEL_Mpeg2TsPacketReader_Create(source, nullptr, &r), ZPR_SUCCESS);
        if (skip_damage) QEL_Mpeg2TsPacketReader_SkipDamagedInput(r);
        reader.reset(r);
        QEL_PidHandlerMap_SetDefaultHandler(QEL_Mpeg2TsPacketReader_GetPidHandlerMap(r), &log, Record);
    }
    ~Fixture() {
        reader.reset();
        source->Release();
    }
    ZPR_Result Read() { return QEL_Mpeg2TsPacketReader_ReadPacket(reader.get()); }
    ZPR_UInt64 Count() const { return QEL_Mpeg2TsPacketReader_GetPacketCount(reader.get()); }
    std::vector<ZPR_UInt16> Pids() const {
        std::vector<ZPR_UInt16> pids;
        for (const Seen& s : log.packets) pids.push_back(s.pid);
        return pids;
    }
};

std::vector<ZPR_UInt16> PidRange(int first, int count) {
    std::vector<ZPR_UInt16> pids;
    for (int i = first; i < first + count; ++i) pids.push_back(static_cast<ZPR_UInt16>(0x100 + i));
    return pids;
}

TEST(PacketReader, DeliversOnePacketPerCallWhateverTheSourceReadSizes) {
    for (ZPR_Size chunk : {1u, 7u, 100u, 187u, 188u, 189u, 1316u, 1u << 20}) {
        Fixture f(NumberedRun(0, 40), chunk);
        for (int i = 0; i < 40; ++i) {
            ASSERT_EQ(f.Read(), ZPR_SUCCESS) << "chunk " << chunk << " packet " << i;
            ASSERT_EQ(f.log.packets.size(), static_cast<std::size_t>(i + 1)) << "chunk " << chunk;
        }
        EXPECT_EQ(f.Pids(), PidRange(0, 40)) << "chunk " << chunk;
        EXPECT_EQ(f.log.packets.back().last_payload_byte, 39);
        EXPECT_EQ(f.Read(), ZPR_ERROR_END_OF_STREAM) << "chunk " << chunk;
        EXPECT_EQ(f.Read(), ZPR_ERROR_END_OF_STREAM) << "chunk " << chunk;
        EXPECT_EQ(f.Count(), 40u);
    }
}

TEST(PacketReader, ReadsAheadInsteadOfOneSourceReadPerPacket) {
    Fixture f(NumberedRun(0, 1000), 1u << 20);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(f.Read(), ZPR_SUCCESS);
    EXPECT_LE(f.source->reads, 10) << "1000 packets";
}

TEST(PacketReader, PartialPacketCarriesOverToTheNextSource) {
    const Bytes second = Numbered(1);
    // The first source ends 100 bytes into packet 1.
    Fixture f(Concat({Numbered(0), Bytes(second.begin(), second.begin() + 100)}), 64);
    EXPECT_EQ(f.Read(), ZPR_SUCCESS);
    EXPECT_EQ(f.Read(), ZPR_ERROR_END_OF_STREAM);
    EXPECT_EQ(f.Read(), ZPR_ERROR_END_OF_STREAM) << "the partial packet is kept";

    auto* next = new ChunkedSource(Concat({Bytes(second.begin() + 100, second.end()), Numbered(2)}), 30);
    ASSERT_EQ(QEL_Mpeg2TsPacketReader_SetInputStream(f.reader.get(), next), ZPR_SUCCESS);
    EXPECT_EQ(next->ReferenceCount(), 2);
    next->Release();
    EXPECT_EQ(f.source->ReferenceCount(), 1) << "the old source was released";
    EXPECT_EQ(f.Read(), ZPR_SUCCESS);
    EXPECT_EQ(f.Read(), ZPR_SUCCESS);
    EXPECT_EQ(f.Read(), ZPR_ERROR_END_OF_STREAM);
    EXPECT_EQ(f.Pids(), PidRange(0, 3));
    EXPECT_EQ(f.log.packets[1].first_payload_byte, 1);
    EXPECT_EQ(f.log.packets[1].last_payload_byte, 1);
}

TEST(PacketReader, ReadAheadGoesBackToTheOldSourceOnSwitch) {
    // Two packets read of five: the old source is left where the second one ended.
    Fixture f(NumberedRun(0, 5), 1u << 20);
    ASSERT_EQ(f.Read(), ZPR_SUCCESS);
    ASSERT_EQ(f.Read(), ZPR_SUCCESS);
    f.source->AddRef();
    ChunkedSource* old = f.source;
    auto* next = new ChunkedSource(NumberedRun(10, 2), 1u << 20);
    ASSERT_EQ(QEL_Mpeg2TsPacketReader_SetInputStream(f.reader.get(), next), ZPR_SUCCESS);
    EXPECT_EQ(old->Position(), 2u * QEL_MPEG2_TS_PACKET_SIZE);
    EXPECT_EQ(f.Read(), ZPR_SUCCESS);
    EXPECT_EQ(f.Read(), ZPR_SUCCESS);
    EXPECT_EQ(f.Read(), ZPR_ERROR_END_OF_STREAM);
    EXPECT_EQ(f.Pids(), (std::vector<ZPR_UInt16>{0x100, 0x101, 0x10A, 0x10B}));

    // A source that cannot seek loses what was read ahead, as it would have stayed unread in it.
    auto* unseekable = new ChunkedSource(NumberedRun(20, 3), 1u << 20);
    unseekable->seekable = false;
    ASSERT_EQ(QEL_Mpeg2TsPacketReader_SetInputStream(f.reader.get(), unseekable), ZPR_SUCCESS);
    unseekable->Release();
    EXPECT_EQ(f.Read(), ZPR_SUCCESS);
    ASSERT_EQ(QEL_Mpeg2TsPacketReader_SetInputStream(f.reader.get(), next), ZPR_SUCCESS);
    EXPECT_EQ(f.Read(), ZPR_ERROR_END_OF_STREAM) << "the second source is spent";
    EXPECT_EQ(f.log.packets.back().pid, 0x114);
    next->Release();

    // Destroying the reader gives read-ahead bytes back too.
    old->Seek(0);
    {
        QEL_Mpeg2TsPacketReader* reader = nullptr;
        ASSERT_EQ(QEL_Mpeg2TsPacketReader_Create(old, nullptr, &reader), ZPR_SUCCESS);
        ASSERT_EQ(QEL_Mpeg2TsPacketReader_ReadPacket(reader), ZPR_SUCCESS);
        QEL_Mpeg2TsPacketReader_Destroy(reader);
    }
    EXPECT_EQ(old->Position(), QEL_MPEG2_TS_PACKET_SIZE);
    old->Release();
}

TEST(PacketReader, ResynchronisesOnTheFirstSyncByte) {
    {
        Fixture f(Concat({{0x00, 0x11, 0x22}, NumberedRun(0, 2)}), 50);
        EXPECT_EQ(f.Read(), ZPR_SUCCESS);
        EXPECT_EQ(f.Read(), ZPR_SUCCESS);
        EXPECT_EQ(f.Read(), ZPR_ERROR_END_OF_STREAM);
        EXPECT_EQ(f.Pids(), PidRange(0, 2));
    }
    {
        // 188 bytes without 0x47 are dropped as a whole; the next call starts on fresh bytes.
        Fixture f(Concat({Bytes(188, 0x00), NumberedRun(0, 1)}), 1u << 20);
        EXPECT_EQ(f.Read(), QEL_ERROR_NO_SYNC_BYTE);
        EXPECT_EQ(f.Read(), ZPR_SUCCESS);
        EXPECT_EQ(f.Pids(), PidRange(0, 1));
        EXPECT_EQ(f.Count(), 1u);
    }
    {
        // A stray 0x47 is taken as a packet start: PID 0x1FFF from the bytes after it.
        Fixture f(Concat({{0x01, 0x47, 0x1F, 0xFF, 0x10}, NumberedRun(0, 2)}), 1u << 20);
        EXPECT_EQ(f.Read(), ZPR_SUCCESS);
        EXPECT_EQ(f.Pids(), std::vector<ZPR_UInt16>{0x1FFF});
    }
    {
        // Garbage, then a stream that ends before the packet is complete: the moved bytes stay.
        const Bytes packet = Numbered(0);
        Fixture f(Concat({{0x00, 0x00}, Bytes(packet.begin(), packet.begin() + 150)}), 1u << 20);
        EXPECT_EQ(f.Read(), ZPR_ERROR_END_OF_STREAM);
        auto* rest = new ChunkedSource(Bytes(packet.begin() + 150, packet.end()), 1u << 20);
        QEL_Mpeg2TsPacketReader_SetInputStream(f.reader.get(), rest);
        rest->Release();
        EXPECT_EQ(f.Read(), ZPR_SUCCESS);
        EXPECT_EQ(f.Pids(), PidRange(0, 1));
    }
}

// Notices posted while an object lives.
struct NoticeLog {
    std::vector<std::string> lines;
    NoticeLog() {
        QEL_Notice_SetSink([](void* context, const char* text) { static_cast<NoticeLog*>(context)->lines.push_back(text); },
                           this);
    }
    ~NoticeLog() { QEL_Notice_SetSink(nullptr, nullptr); }
};

std::string Skipped(ZPR_UInt64 length, ZPR_UInt64 offset) {
    return "damaged input: " + std::to_string(length) + " bytes skipped at byte offset " + std::to_string(offset) +
           "\n";
}

Bytes WithByte(Bytes bytes, std::size_t at, ZPR_UInt8 value) {
    bytes[at] = value;
    return bytes;
}

// `size` zero bytes with a sync byte every 100.
Bytes SyncEvery100(std::size_t size) {
    Bytes bytes(size, 0x00);
    for (std::size_t i = 0; i < size; i += 100) bytes[i] = 0x47;
    return bytes;
}

Bytes Torn(int i, std::size_t kept) {
    const Bytes p = Numbered(i);
    return Bytes(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(kept));
}

// Damaged input is skipped and the run goes on with the packets around it; every region is named
// by offset and length, whatever the sizes in which the source delivers its bytes.
TEST(PacketReaderSkippingDamage, SkipsDamagedInputAndNamesEachRegion) {
    struct Case {
        const char* name;
        Bytes input;
        std::vector<ZPR_UInt16> pids;
        std::vector<std::string> notices;
    };
    const Bytes bad_adaptation_field = MakePacket(0x1AA, false, 3, 0, {184});
    const Case cases[] = {
        {"garbage before the first packet", Concat({{0x00, 0x11, 0x22}, NumberedRun(0, 2)}), PidRange(0, 2),
         {Skipped(3, 0)}},
        {"a zero-filled packet", Concat({Numbered(0), Bytes(188, 0x00), NumberedRun(1, 2)}), PidRange(0, 3),
         {Skipped(188, 188)}},
        // Off the packet grid after it, the packet before the gap may have been torn by it.
        {"a zero-filled gap of odd length", Concat({Numbered(0), Bytes(1000, 0x00), NumberedRun(1, 2)}),
         PidRange(1, 2), {Skipped(1188, 0)}},
        {"a stray sync byte in garbage is no packet start",
         Concat({{0x01, 0x47, 0x1F, 0xFF, 0x10}, NumberedRun(0, 2)}), PidRange(0, 2), {Skipped(5, 0)}},
        {"a torn packet", Concat({Numbered(0), Torn(1, 100), NumberedRun(2, 2)}),
         (std::vector<ZPR_UInt16>{0x100, 0x102, 0x103}), {Skipped(100, 188)}},
        {"a torn packet far into the stream",
         Concat({NumberedRun(0, 400), Torn(400, 150), NumberedRun(401, 3)}), [] {
             std::vector<ZPR_UInt16> pids = PidRange(0, 404);
             pids.erase(pids.begin() + 400);
             return pids;
         }(), {Skipped(150, 400 * 188)}},
        {"an impossible adaptation field", Concat({Numbered(0), bad_adaptation_field, bad_adaptation_field, Numbered(1)}),
         PidRange(0, 2), {Skipped(376, 188)}},
        {"garbage then the last packet, which only the end confirms", Concat({Numbered(0), {0x00, 0x00}, Numbered(1)}),
         PidRange(1, 1), {Skipped(190, 0)}},
        {"text without any packet", Bytes(5000, 'a'), {}, {Skipped(5000, 0)}},
        {"a region longer than the read-ahead, a sync byte every 100 bytes",
         Concat({NumberedRun(0, 2), SyncEvery100(200000), NumberedRun(2, 3)}), PidRange(0, 5), {Skipped(200000, 376)}},
        {"a torn second-to-last packet, which the end of input tells",
         Concat({NumberedRun(0, 2), Torn(2, 100), Numbered(3)}), (std::vector<ZPR_UInt16>{0x100, 0x101, 0x103}),
         {Skipped(100, 376)}},
        // The same, its 188 bytes ending on a payload byte 0x47 of the last packet: the end of
        // input still tells, as the last packet ends exactly there.
        {"a torn second-to-last packet whose bytes end on a 0x47 of the last",
         Concat({NumberedRun(0, 2), Torn(2, 100), WithByte(Numbered(3), 88, 0x47)}),
         (std::vector<ZPR_UInt16>{0x100, 0x101, 0x103}), {Skipped(100, 376)}},
        // The torn packet's 188 bytes end on a payload byte 0x47 of the next packet, which the
        // packet after that does not follow.
        {"a cut whose window ends on a 0x47 inside the next packet",
         Concat({NumberedRun(0, 2), Torn(2, 38), WithByte(Numbered(3), 150, 0x47), NumberedRun(4, 3)}),
         (std::vector<ZPR_UInt16>{0x100, 0x101, 0x103, 0x104, 0x105, 0x106}), {Skipped(38, 376)}},
        // Two packets torn into one remnant whose window does not parse and, like the next one,
        // ends on a 0x47: the intact packet after the remnant starts inside that window.
        {"an unparsable remnant followed by an intact packet",
         Concat({Numbered(0), Bytes(bad_adaptation_field.begin(), bad_adaptation_field.begin() + 100), Bytes(76, 0x02),
                 WithByte(Numbered(3), 12, 0x47), WithByte(Numbered(4), 12, 0x47), NumberedRun(5, 2)}),
         (std::vector<ZPR_UInt16>{0x100, 0x103, 0x104, 0x105, 0x106}), {Skipped(176, 188)}},
        {"a zeroed sync byte after a sync byte in the payload that the next payload repeats",
         Concat({WithByte(Numbered(0), 100, 0x47), WithByte(WithByte(Numbered(1), 100, 0x47), 0, 0x00), NumberedRun(2, 2)}),
         (std::vector<ZPR_UInt16>{0x100, 0x102, 0x103}), {Skipped(188, 188)}},
    };
    for (const Case& c : cases) {
        for (ZPR_Size chunk : {1u, 100u, 1316u, 1u << 20}) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
            NoticeLog notices;
            Fixture f(c.input, chunk, true);
            ZPR_Result result = ZPR_SUCCESS;
            while ((result = f.Read()) == ZPR_SUCCESS) {
            }
            EXPECT_EQ(result, ZPR_ERROR_END_OF_STREAM);
            EXPECT_TRUE(QEL_Mpeg2TsPacketReader_InputEnded(f.reader.get())) << "the end of the only source";
            EXPECT_EQ(f.Pids(), c.pids);
            EXPECT_EQ(notices.lines, c.notices);
            const QEL_PacketReaderDamage damage = QEL_Mpeg2TsPacketReader_GetDamage(f.reader.get());
            EXPECT_EQ(damage.regions, c.notices.size());
            EXPECT_EQ(damage.held_bytes, 0u);
        }
    }
}

// Packet i of a stream on two PIDs taking turns (0x100 and 0x101 for odd i), continuity counters
// going on: payload bytes all i, a 0x47 at `sync_at` when given.
Bytes Running(int i, std::size_t sync_at = 0) {
    Bytes packet = MakePacket(static_cast<ZPR_UInt16>(0x100 + (i & 1)), false, 1, static_cast<ZPR_UInt8>(i / 2),
                              Bytes(184, static_cast<ZPR_UInt8>(i)));
    if (sync_at != 0) packet[sync_at] = 0x47;
    return packet;
}

// A torn packet whose intact predecessor holds a 0x47 at the torn packet's length fits two
// readings: the predecessor and a packet cut short, or a packet made of the predecessor's last
// bytes and the torn remnant. The headers decide: the predecessor goes on from the packets before
// it, the made-up packet's header is payload. A torn packet ending on a 0x47 of the next one stays
// dropped, the next one kept.
TEST(PacketReaderSkippingDamage, ATornPacketNeverTakesThePlaceOfTheIntactOneBeforeIt) {
    struct Case {
        std::string name;
        Bytes input;
        std::vector<int> packets;  // by payload byte
        std::vector<std::string> notices;
    };
    const auto all_but = [](int count, int lost) {
        std::vector<int> out;
        for (int i = 0; i < count; ++i) {
            if (i != lost) out.push_back(i);
        }
        return out;
    };
    const auto run = [](int first, int count) {
        Bytes out;
        for (int i = first; i < first + count; ++i) out = Concat({out, Running(i)});
        return out;
    };
    const auto torn = [](int i, std::size_t kept) {
        const Bytes p = Running(i);
        return Bytes(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(kept));
    };
    std::vector<Case> cases;
    for (std::size_t kept : {20u, 84u, 104u, 150u, 187u}) {
        cases.push_back({"packet 6 torn to " + std::to_string(kept) + " bytes, a 0x47 in packet 5 there",
                         Concat({run(0, 5), Running(5, kept), torn(6, kept), run(7, 4)}), all_but(11, 6),
                         {Skipped(kept, 6 * 188)}});
    }
    cases.push_back({"the same on one PID", [&] {
                         Bytes out;
                         for (int i = 0; i < 11; ++i) {
                             Bytes p = MakePacket(0x100, false, 1, static_cast<ZPR_UInt8>(i), Bytes(184, static_cast<ZPR_UInt8>(i)));
                             if (i == 5) p[104] = 0x47;
                             if (i == 6) p.resize(104);
                             out = Concat({out, p});
                         }
                         return out;
                     }(),
                     all_but(11, 6), {Skipped(104, 6 * 188)}});
    cases.push_back({"the torn packet second to last", Concat({run(0, 5), Running(5, 104), torn(6, 104), Running(7)}),
                     all_but(8, 6), {Skipped(104, 6 * 188)}});
    cases.push_back({"a torn packet ending on a 0x47 of the next, whose header goes on",
                     Concat({run(0, 6), torn(6, 38), Running(7, 150), run(8, 3)}), all_but(11, 6),
                     {Skipped(38, 6 * 188)}});
    for (const Case& c : cases) {
        for (ZPR_Size chunk : {1u, 100u, 1316u, 1u << 20}) {
            SCOPED_TRACE(c.name + ", reads of " + std::to_string(chunk));
            NoticeLog notices;
            Fixture f(c.input, chunk, true);
            while (f.Read() == ZPR_SUCCESS) {
            }
            std::vector<int> packets;
            for (const Seen& seen : f.log.packets) packets.push_back(seen.first_payload_byte);
            EXPECT_EQ(packets, c.packets);
            EXPECT_EQ(notices.lines, c.notices);
        }
    }
}

TEST(PacketReaderSkippingDamage, NamesTheFirstRegionsAndCountsTheRest) {
    Bytes input;
    // A stray byte after every third packet, which takes that packet with it.
    std::vector<ZPR_UInt16> kept;
    for (int i = 0; i < 15; ++i) {
        input = Concat({input, NumberedRun(3 * i, 3), {0x00}});
        kept.push_back(static_cast<ZPR_UInt16>(0x100 + 3 * i));
        kept.push_back(static_cast<ZPR_UInt16>(0x100 + 3 * i + 1));
    }
    input = Concat({input, NumberedRun(45, 3)});
    for (ZPR_UInt16 pid : PidRange(45, 3)) kept.push_back(pid);
    NoticeLog notices;
    Fixture f(input, 1u << 20, true);
    while (f.Read() == ZPR_SUCCESS) {
    }
    EXPECT_EQ(f.Pids(), kept);
    ASSERT_EQ(notices.lines.size(), 11u);
    EXPECT_EQ(notices.lines[0], Skipped(189, 2 * 188));
    EXPECT_EQ(notices.lines[9], Skipped(189, 29 * 188 + 9));
    EXPECT_EQ(notices.lines[10], "damaged input: 5 more damaged regions (945 bytes) not listed\n");
    const QEL_PacketReaderDamage damage = QEL_Mpeg2TsPacketReader_GetDamage(f.reader.get());
    EXPECT_EQ(damage.regions, 15u);
    EXPECT_EQ(damage.bytes, 15u * 189);
}

// A reader given a next source is fed in pieces: a candidate at the end of a piece waits for the
// next one, a region across pieces is one region, and a piece without bytes ends the input.
TEST(PacketReaderSkippingDamage, FedInPiecesDecidesAcrossThem) {
    const Bytes stream = Concat({NumberedRun(0, 3), Bytes(1000, 0x00), NumberedRun(3, 2)});
    // Pieces cut inside the region and right after the first packet past it.
    const std::vector<Bytes> pieces = {Bytes(stream.begin(), stream.begin() + 1000),
                                       Bytes(stream.begin() + 1000, stream.begin() + 3 * 188 + 1000 + 188),
                                       Bytes(stream.begin() + 3 * 188 + 1000 + 188, stream.end())};
    NoticeLog notices;
    Fixture f(pieces[0], 1u << 20, true);
    // Given again before anything is read, the first source is a piece too.
    QEL_Mpeg2TsPacketReader_SetInputStream(f.reader.get(), f.source);
    while (f.Read() == ZPR_SUCCESS) {
    }
    EXPECT_FALSE(QEL_Mpeg2TsPacketReader_InputEnded(f.reader.get())) << "a piece with bytes";
    for (std::size_t i = 1; i <= pieces.size(); ++i) {
        // The last piece is empty: the input ends.
        auto* next = new ChunkedSource(i < pieces.size() ? pieces[i] : Bytes{}, 1u << 20);
        QEL_Mpeg2TsPacketReader_SetInputStream(f.reader.get(), next);
        next->Release();
        if (i == 2) {
            EXPECT_EQ(f.Pids(), PidRange(0, 2)) << "packet 3 waits for its confirmations";
        }
        while (f.Read() == ZPR_SUCCESS) {
        }
        EXPECT_EQ(QEL_Mpeg2TsPacketReader_InputEnded(f.reader.get()), i == pieces.size()) << "after piece " << i;
    }
    EXPECT_EQ(f.Pids(), (std::vector<ZPR_UInt16>{0x100, 0x101, 0x103, 0x104}));
    EXPECT_EQ(notices.lines, std::vector<std::string>{Skipped(1188, 376)});
    EXPECT_EQ(QEL_Mpeg2TsPacketReader_GetDamage(f.reader.get()).held_bytes, 0u);
}

// A source without a packet in its first MiB is given up on, even one that never ends; later
// damage, however long, is skipped.
TEST(PacketReaderSkippingDamage, GivesUpOnlyOnInputWithoutAPacketInItsFirstMebibyte) {
    {
        Fixture f(Bytes(4u << 20, 0x00), 1u << 16, true);
        EXPECT_EQ(f.Read(), QEL_ERROR_NO_SYNC_BYTE);
        EXPECT_LT(f.source->reads, 30) << "read no further than about a MiB";
    }
    {
        Fixture f(Concat({NumberedRun(0, 3), Bytes(3u << 20, 0x00), NumberedRun(3, 3)}), 1u << 16, true);
        ZPR_Result result = ZPR_SUCCESS;
        while ((result = f.Read()) == ZPR_SUCCESS) {
        }
        EXPECT_EQ(result, ZPR_ERROR_END_OF_STREAM);
        EXPECT_EQ(f.Pids(), (std::vector<ZPR_UInt16>{0x100, 0x101, 0x103, 0x104, 0x105}));
    }
    {
        // Bytes skipped from one source count once: 600,000 and then 300,000 are less than a MiB.
        Fixture f(Bytes(600000, 0x00), 1u << 16, true);
        EXPECT_EQ(f.Read(), ZPR_ERROR_END_OF_STREAM);
        auto* rest = new ChunkedSource(Concat({Bytes(300000, 0x00), NumberedRun(0, 3)}), 1u << 16);
        QEL_Mpeg2TsPacketReader_SetInputStream(f.reader.get(), rest);
        rest->Release();
        EXPECT_EQ(f.Read(), ZPR_SUCCESS);
        EXPECT_EQ(QEL_Mpeg2TsPacketReader_GetDamage(f.reader.get()).bytes, 900000u);
    }
}

// Each input started counts its offsets from its own first byte and names its regions; a region
// that starts in bytes held from the input before is named there; the bound on bytes without a
// packet counts anew in each input.
TEST(PacketReaderSkippingDamage, NamesRegionsByTheInputTheyStartIn) {
    const Bytes packet = Numbered(2);
    const std::vector<std::pair<const char*, Bytes>> inputs = {
        {"one.ts", Concat({NumberedRun(0, 2), Bytes(packet.begin(), packet.begin() + 100)})},
        {"two.ts", Concat({Bytes(50, 0x00), NumberedRun(3, 3), Bytes(5 * 188, 0x00), NumberedRun(6, 2)})},
        {nullptr, Concat({Bytes(300, 0x00), NumberedRun(8, 2)})},
    };
    NoticeLog notices;
    Fixture f(Bytes{}, 1u << 20, true);
    for (const auto& [name, bytes] : inputs) {
        ASSERT_EQ(QEL_Mpeg2TsPacketReader_StartInput(f.reader.get(), name), ZPR_SUCCESS);
        for (const Bytes& piece : {bytes, Bytes{}}) {
            auto* next = new ChunkedSource(piece, 1u << 20);
            QEL_Mpeg2TsPacketReader_SetInputStream(f.reader.get(), next);
            next->Release();
            while (f.Read() == ZPR_SUCCESS) {
            }
        }
    }
    EXPECT_EQ(f.Pids(), (std::vector<ZPR_UInt16>{0x100, 0x101, 0x103, 0x104, 0x105, 0x106, 0x107, 0x108, 0x109}));
    EXPECT_EQ(notices.lines, (std::vector<std::string>{
                                 "damaged input: 150 bytes skipped at byte offset 376 (one.ts)\n",
                                 "damaged input: 940 bytes skipped at byte offset 614 (two.ts)\n",
                                 Skipped(300, 0),
                             }));

    // Past the first input's packets, another input without one in its first MiB is given up on.
    Fixture g(NumberedRun(0, 2), 1u << 20, true);
    while (g.Read() == ZPR_SUCCESS) {
    }
    ASSERT_EQ(QEL_Mpeg2TsPacketReader_StartInput(g.reader.get(), "noise.ts"), ZPR_SUCCESS);
    auto* noise = new ChunkedSource(Bytes(2u << 20, 0x00), 1u << 16);
    QEL_Mpeg2TsPacketReader_SetInputStream(g.reader.get(), noise);
    noise->Release();
    EXPECT_EQ(g.Read(), QEL_ERROR_NO_SYNC_BYTE);
    EXPECT_EQ(QEL_Mpeg2TsPacketReader_StartInput(nullptr, "x"), ZPR_ERROR_INVALID_PARAMETERS);
}

TEST(PacketReaderSkippingDamage, KeepsAPartialCandidateForTheNextSource) {
    // Garbage, then a stream that ends before the packet is complete: the candidate's bytes stay.
    const Bytes packet = Numbered(0);
    Fixture f(Concat({{0x00, 0x00}, Bytes(packet.begin(), packet.begin() + 150)}), 1u << 20, true);
    EXPECT_EQ(f.Read(), ZPR_ERROR_END_OF_STREAM);
    EXPECT_EQ(QEL_Mpeg2TsPacketReader_GetDamage(f.reader.get()).held_bytes, 150u);
    auto* rest = new ChunkedSource(Concat({Bytes(packet.begin() + 150, packet.end()), Numbered(1)}), 1u << 20);
    QEL_Mpeg2TsPacketReader_SetInputStream(f.reader.get(), rest);
    rest->Release();
    EXPECT_EQ(f.Read(), ZPR_SUCCESS);
    EXPECT_EQ(f.Read(), ZPR_SUCCESS);
    EXPECT_EQ(f.Pids(), PidRange(0, 2));
    EXPECT_EQ(QEL_Mpeg2TsPacketReader_GetDamage(f.reader.get()).bytes, 2u);
}

// Handlers see the bytes their packet was parsed from, also when the packet was cut across
// source reads or found by resynchronising; outside a dispatch there are none.
struct BytesSeen {
    QEL_Mpeg2TsPacketReader* reader = nullptr;
    std::vector<Bytes> packets;
};

ZPR_Result RecordBytes(void* context, QEL_PidHandlerMap*, const QEL_Mpeg2TsPacket*) {
    auto* seen = static_cast<BytesSeen*>(context);
    const ZPR_UInt8* bytes = QEL_Mpeg2TsPacketReader_GetPacketBytes(seen->reader);
    seen->packets.push_back(bytes == nullptr ? Bytes{} : Bytes(bytes, bytes + 188));
    return ZPR_SUCCESS;
}

TEST(PacketReader, HandlersSeeTheBytesOfTheirPacket) {
    const Bytes run = NumberedRun(0, 30);
    for (ZPR_Size chunk : {1u, 100u, 188u, 1000u, 1u << 20}) {
        SCOPED_TRACE(chunk);
        Fixture f(Concat({{0x00, 0x11}, run}), chunk);
        BytesSeen seen{f.reader.get(), {}};
        QEL_PidHandlerMap_SetDefaultHandler(QEL_Mpeg2TsPacketReader_GetPidHandlerMap(f.reader.get()), &seen,
                                            RecordBytes);
        EXPECT_EQ(QEL_Mpeg2TsPacketReader_GetPacketBytes(f.reader.get()), nullptr);
        while (f.Read() == ZPR_SUCCESS) {
            EXPECT_EQ(QEL_Mpeg2TsPacketReader_GetPacketBytes(f.reader.get()), nullptr);
        }
        ASSERT_EQ(seen.packets.size(), 30u);
        for (int i = 0; i < 30; ++i) EXPECT_EQ(seen.packets[static_cast<std::size_t>(i)], Numbered(i)) << i;
    }
    EXPECT_EQ(QEL_Mpeg2TsPacketReader_GetPacketBytes(nullptr), nullptr);
}

// Peeking shows the next packet only when its bytes are held and start with the sync byte, and
// never reads the source; a skipped packet counts as read and the next ReadPacket goes on after it.
TEST(PacketReader, PeekedPacketsAreSkippedAsIfRead) {
    Fixture f(Concat({NumberedRun(0, 3), {0x00}, NumberedRun(3, 2)}), 1u << 20);
    EXPECT_EQ(QEL_Mpeg2TsPacketReader_PeekPacket(f.reader.get()), nullptr) << "nothing held before the first read";
    EXPECT_EQ(f.source->reads, 0);
    ASSERT_EQ(f.Read(), ZPR_SUCCESS);
    const int reads = f.source->reads;
    const ZPR_UInt8* next = QEL_Mpeg2TsPacketReader_PeekPacket(f.reader.get());
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(Bytes(next, next + 188), Numbered(1));
    EXPECT_EQ(QEL_Mpeg2TsPacketReader_PeekPacket(f.reader.get()), next) << "peeking consumes nothing";
    QEL_Mpeg2TsPacketReader_SkipPeekedPacket(f.reader.get());
    EXPECT_EQ(f.Count(), 2u);
    ASSERT_EQ(f.Read(), ZPR_SUCCESS);
    EXPECT_EQ(f.Pids(), (std::vector<ZPR_UInt16>{0x100, 0x102}));
    // Out of step: the stray byte is left to ReadPacket's resynchronisation.
    EXPECT_EQ(QEL_Mpeg2TsPacketReader_PeekPacket(f.reader.get()), nullptr);
    ASSERT_EQ(f.Read(), ZPR_SUCCESS);
    ASSERT_NE(QEL_Mpeg2TsPacketReader_PeekPacket(f.reader.get()), nullptr);
    QEL_Mpeg2TsPacketReader_SkipPeekedPacket(f.reader.get());
    EXPECT_EQ(QEL_Mpeg2TsPacketReader_PeekPacket(f.reader.get()), nullptr) << "the stream is used up";
    EXPECT_EQ(f.source->reads, reads);
    EXPECT_EQ(f.Read(), ZPR_ERROR_END_OF_STREAM);
    EXPECT_EQ(f.Pids(), (std::vector<ZPR_UInt16>{0x100, 0x102, 0x103}));
    EXPECT_EQ(f.Count(), 5u);
}

// Skipping damage, a packet is shown only when the next two are seen to follow it: one before a
// torn packet, the torn one, and the last one held (its successor is not known before the source is
// asked), are left to ReadPacket.
TEST(PacketReaderSkippingDamage, PeeksOnlyPacketsSeenWhole) {
    Fixture f(Concat({NumberedRun(0, 3), Torn(3, 50), NumberedRun(4, 2)}), 1u << 20, true);
    ASSERT_EQ(f.Read(), ZPR_SUCCESS);
    ASSERT_NE(QEL_Mpeg2TsPacketReader_PeekPacket(f.reader.get()), nullptr) << "packet 1, two sync bytes after it";
    QEL_Mpeg2TsPacketReader_SkipPeekedPacket(f.reader.get());
    EXPECT_EQ(QEL_Mpeg2TsPacketReader_PeekPacket(f.reader.get()), nullptr) << "packet 2, before the torn packet";
    ASSERT_EQ(f.Read(), ZPR_SUCCESS);
    EXPECT_EQ(QEL_Mpeg2TsPacketReader_PeekPacket(f.reader.get()), nullptr) << "the torn packet";
    ASSERT_EQ(f.Read(), ZPR_SUCCESS);
    EXPECT_EQ(QEL_Mpeg2TsPacketReader_PeekPacket(f.reader.get()), nullptr) << "the last packet";
    ASSERT_EQ(f.Read(), ZPR_SUCCESS);
    EXPECT_EQ(f.Read(), ZPR_ERROR_END_OF_STREAM);
    EXPECT_EQ(f.Pids(), (std::vector<ZPR_UInt16>{0x100, 0x102, 0x104, 0x105}));
    EXPECT_EQ(f.Count(), 5u);
}

TEST(PacketReader, FailuresOfParseHandlerAndSource) {
    {
        // A bad adaptation field: the packet is dropped uncounted; the next one is read normally.
        Fixture f(Concat({MakePacket(0x100, false, 3, 0, {184}), Numbered(1)}), 1u << 20);
        EXPECT_EQ(f.Read(), ZPR_ERROR_INVALID_FORMAT);
        EXPECT_EQ(f.Count(), 0u);
        EXPECT_EQ(f.Read(), ZPR_SUCCESS);
        EXPECT_EQ(f.Pids(), PidRange(1, 1));
    }
    {
        // A handler's failure ends the call; the packet is counted.
        Fixture f(NumberedRun(0, 2), 1u << 20);
        f.log.result = -77;
        EXPECT_EQ(f.Read(), -77);
        EXPECT_EQ(f.Count(), 1u);
    }
    {
        // Without any handler the packet is counted and nothing else happens.
        Fixture f(NumberedRun(0, 2), 1u << 20);
        QEL_PidHandlerMap_SetDefaultHandler(QEL_Mpeg2TsPacketReader_GetPidHandlerMap(f.reader.get()), nullptr, nullptr);
        EXPECT_EQ(f.Read(), ZPR_SUCCESS);
        EXPECT_EQ(f.Count(), 1u);
        EXPECT_TRUE(f.log.packets.empty());
    }
    {
        // A source that ends with a success of 0 bytes does not keep the reader looping.
        Fixture f(NumberedRun(0, 1), 100);
        f.source->zero_read_at_end = true;
        EXPECT_EQ(f.Read(), ZPR_SUCCESS);
        EXPECT_EQ(f.Read(), ZPR_ERROR_END_OF_STREAM);
    }
    {
        // Other source failures are returned as they are, the partial packet kept.
        const Bytes packet = Numbered(0);
        Fixture f(Bytes(packet.begin(), packet.begin() + 10), 1u << 20);
        f.source->end_result = ZPR_ERROR_CONNECTION_RESET;
        EXPECT_EQ(f.Read(), ZPR_ERROR_CONNECTION_RESET);
        auto* rest = new ChunkedSource(Bytes(packet.begin() + 10, packet.end()), 1);
        QEL_Mpeg2TsPacketReader_SetInputStream(f.reader.get(), rest);
        rest->Release();
        EXPECT_EQ(f.Read(), ZPR_SUCCESS);
    }
}

TEST(PacketReader, CreationSourcesAndReferences) {
    QEL_Mpeg2TsPacketReader* reader = nullptr;
    ASSERT_EQ(QEL_Mpeg2TsPacketReader_Create(nullptr, nullptr, &reader), ZPR_SUCCESS);
    EXPECT_EQ(QEL_Mpeg2TsPacketReader_ReadPacket(reader), ZPR_ERROR_INVALID_STATE) << "no source yet";
    EXPECT_EQ(QEL_Mpeg2TsPacketReader_SetInputStream(reader, nullptr), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(QEL_Mpeg2TsPacketReader_SetInputStream(nullptr, nullptr), ZPR_ERROR_INVALID_PARAMETERS);
    auto* source = new ChunkedSource(NumberedRun(0, 1), 1u << 20);
    ASSERT_EQ(QEL_Mpeg2TsPacketReader_SetInputStream(reader, source), ZPR_SUCCESS);
    EXPECT_EQ(source->ReferenceCount(), 2);
    EXPECT_EQ(QEL_Mpeg2TsPacketReader_ReadPacket(reader), ZPR_SUCCESS);
    QEL_Mpeg2TsPacketReader_Destroy(reader);
    EXPECT_EQ(source->ReferenceCount(), 1);
    source->Release();

    // A map given at creation is the reader's to destroy.
    QEL_PidHandlerMap* map = nullptr;
    ASSERT_EQ(QEL_Mpeg2TsPacketReader_CreatePidHandlerMap(&map), ZPR_SUCCESS);
    ASSERT_EQ(QEL_Mpeg2TsPacketReader_Create(nullptr, map, &reader), ZPR_SUCCESS);
    EXPECT_EQ(QEL_Mpeg2TsPacketReader_GetPidHandlerMap(reader), map);
    QEL_Mpeg2TsPacketReader_Destroy(reader);
    QEL_Mpeg2TsPacketReader_Destroy(nullptr);
    EXPECT_EQ(QEL_Mpeg2TsPacketReader_Create(nullptr, nullptr, nullptr), ZPR_ERROR_INVALID_PARAMETERS);
}

TEST(PacketReader, ReadsAFixtureInDatagramSizedPieces) {
    Fixture f(ts_test::LoadData("a_h264_aac.ts"), 1316);
    ZPR_Result result = ZPR_SUCCESS;
    while ((result = f.Read()) == ZPR_SUCCESS) {
    }
    EXPECT_EQ(result, ZPR_ERROR_END_OF_STREAM);
    EXPECT_EQ(f.Count(), 10184u);
    EXPECT_EQ(f.log.packets.size(), 10184u);
}

}  // namespace
