// The live processor's packet finder: packets split across datagrams are joined, and after a
// lost, stray, short or damaged datagram only the packets that damage touched are missing, each
// packet that comes out is one of the source's, whole and in order.

#include "QelUdpPacketJoiner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tools/ToolRunner.h"

namespace {

using tool_test::Packet;
using Bytes = std::vector<ZPR_UInt8>;

constexpr std::size_t kP = tool_test::kPacketSize;
constexpr ZPR_Size kMaxPayload = 65536;
// The stray packets' PID, which the source does not use.
constexpr std::uint16_t kStrayPid = 0x1ABC;

// Fixture packets without repeats, so that each output packet names its place in the source.
const std::vector<Packet>& Source() {
    static const std::vector<Packet> packets = [] {
        std::vector<Packet> unique;
        std::set<Packet> seen;
        for (const Packet& p : tool_test::SplitPackets(tool_test::ReadBytes(tool_test::DataFile("b_mpeg2_mp2.ts")))) {
            if (seen.insert(p).second) unique.push_back(p);
            if (unique.size() == 600) break;
        }
        return unique;
    }();
    return packets;
}

const Bytes& Stream() {
    static const Bytes stream = tool_test::Join(Source());
    return stream;
}

Bytes Range(std::size_t from, std::size_t to) {
    return Bytes(Stream().begin() + static_cast<long>(from), Stream().begin() + static_cast<long>(to));
}

Bytes StrayPackets(std::size_t count) {
    std::vector<Packet> packets;
    for (std::size_t i = 0; i < count; ++i) {
        packets.push_back(tool_test::MakePacket(kStrayPid, static_cast<std::uint8_t>(i), 0xFF));
    }
    return tool_test::Join(packets);
}

// Bytes without a sync byte where packets could be confirmed: a repeating pattern free of 0x47.
Bytes Junk(std::size_t size) {
    Bytes junk(size);
    for (std::size_t i = 0; i < size; ++i) junk[i] = static_cast<ZPR_UInt8>(0x20 + i % 31);
    return junk;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// What a run of datagrams gave: the packets of each datagram's output, and the short datagrams
// that were not taken as the rest of a held packet.
struct Outcome {
    std::vector<std::vector<Packet>> outputs;
    std::vector<std::size_t> forwarded;
    std::size_t skipped = 0;
    std::size_t given_up = 0;
    std::size_t dropped = 0;
};

// Datagrams of fewer than 188 bytes go the way of the processor's short datagrams.
Outcome Feed(const std::vector<Bytes>& datagrams) {
    UdpPacketJoiner joiner;
    EXPECT_EQ(joiner.Create(kMaxPayload), ZPR_SUCCESS);
    Outcome run;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        const Bytes& d = datagrams[i];
        UdpPacketJoiner::Packets found;
        if (d.size() < kP) {
            if (!joiner.TakeContinuation(d, &found)) {
                run.forwarded.push_back(i);
                continue;
            }
        } else {
            found = joiner.Take(d);
        }
        EXPECT_LE(joiner.HeldSize(), 3 * kP - 1);
        EXPECT_EQ(found.packets.size() % kP, 0u) << "datagram " << i;
        run.skipped += found.skipped;
        run.given_up += found.given_up;
        if (found.all_skipped && found.packets.empty()) ++run.dropped;
        run.outputs.push_back(tool_test::SplitPackets(Bytes(found.packets.begin(), found.packets.end())));
    }
    return run;
}

std::vector<Packet> All(const Outcome& run) {
    std::vector<Packet> all;
    for (const auto& o : run.outputs) all.insert(all.end(), o.begin(), o.end());
    return all;
}

// Where each packet that came out is in the source (-1 for one that is not the source's, -2 for
// a stray one), so that a failure reads as a list of places.
std::vector<int> Places(const Outcome& run) {
    std::vector<int> places;
    for (const Packet& p : All(run)) {
        const auto at = std::find(Source().begin(), Source().end(), p);
        places.push_back(tool_test::Pid(p) == kStrayPid ? -2
                         : at == Source().end()      ? -1
                                                     : static_cast<int>(at - Source().begin()));
    }
    places.erase(std::remove(places.begin(), places.end(), -2), places.end());
    return places;
}

// The places in `a` that `b` lacks, for a readable failure.
std::string Lacking(const std::vector<int>& a, const std::vector<int>& b) {
    std::string text;
    for (const int place : a) {
        if (std::find(b.begin(), b.end(), place) == b.end()) text.append(1, ' ').append(std::to_string(place));
    }
    return text;
}

// The places of the first `count` packets of the source but the missing ones.
std::vector<int> SourceWithout(std::size_t count, const std::set<std::size_t>& missing) {
    std::vector<int> kept;
    for (std::size_t i = 0; i < count; ++i) {
        if (missing.count(i) == 0) kept.push_back(static_cast<int>(i));
    }
    return kept;
}

// The source's packets with a byte in [from, to).
std::set<std::size_t> PacketsIn(std::size_t from, std::size_t to) {
    std::set<std::size_t> touched;
    for (std::size_t i = from / kP; i * kP < to; ++i) touched.insert(i);
    return touched;
}

// Splits [from, to) of the stream into datagrams of `size` bytes (the last one shorter).
std::vector<Bytes> Split(std::size_t from, std::size_t to, std::size_t size) {
    std::vector<Bytes> datagrams;
    for (std::size_t at = from; at < to; at += size) datagrams.push_back(Range(at, std::min(to, at + size)));
    return datagrams;
}

std::vector<Bytes> Datagrams(std::initializer_list<Bytes> datagrams) { return datagrams; }

std::vector<Bytes> operator+(std::vector<Bytes> a, const std::vector<Bytes>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(UdpPacketJoinerTest, CleanStreamsComeOutDatagramByDatagram) {
    // Whole packets: one output per datagram, with the same packets.
    const std::vector<Bytes> whole = Split(0, 70 * kP, 7 * kP);
    const Outcome aligned = Feed(whole);
    ASSERT_EQ(aligned.outputs.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(tool_test::Join(aligned.outputs[i]), whole[i]) << i;
    // Split packets: each datagram gives the packets it completes.
    const std::vector<Bytes> split = Split(0, 300 * kP, 1000);
    const Outcome joined = Feed(split);
    ASSERT_EQ(joined.outputs.size(), split.size());
    for (std::size_t i = 0; i < split.size(); ++i) {
        const std::size_t first = i * 1000 / kP;
        const std::size_t end = std::min<std::size_t>(300, (i + 1) * 1000 / kP);
        EXPECT_EQ(joined.outputs[i].size(), end - first) << i;
    }
    EXPECT_EQ(Places(joined), SourceWithout(300, {}));
    EXPECT_EQ(joined.skipped + aligned.skipped + joined.given_up, 0u);
}

struct DamageCase {
    std::string name;
    std::vector<Bytes> datagrams;
    std::set<std::size_t> missing;  // source packets that may not come out
    std::size_t skipped;            // bytes skipped (the stray packets are not counted)
    std::size_t given_up;
    std::size_t dropped;
    std::vector<std::size_t> forwarded;
};

TEST(UdpPacketJoinerTest, OnlyPacketsThatDamageTouchedAreMissing) {
    const std::size_t end = 100 * kP;
    Bytes bad_adaptation = Range(20 * kP, 21 * kP);
    bad_adaptation[3] = 0x30;  // adaptation field and payload
    bad_adaptation[4] = 0xC0;  // longer than the packet
    Bytes sync_led_junk = Junk(300);
    sync_led_junk[0] = 0x47;
    Bytes stray_start = StrayPackets(1);
    stray_start.resize(60);
    const Bytes rest = Range(2000, 11 * kP);
    std::vector<DamageCase> cases = {
        {"a lost datagram of split packets",
         Split(0, 3000, 1000) + Split(4000, end, 1000),
         // The rest of packet 21 is skipped; the start of packet 15 waits in vain.
         PacketsIn(3000, 4000), 22 * kP - 4000, 3000 - 15 * kP, 0, {}},
        {"a lost datagram of whole packets", Split(0, 14 * kP, 7 * kP) + Split(21 * kP, end, 7 * kP),
         PacketsIn(14 * kP, 21 * kP), 0, 0, 0, {}},
        {"a stray datagram of packets among split ones",
         Split(0, 3000, 1000) + Datagrams({StrayPackets(7)}) + Split(3000, end, 1000), {}, 0, 0, 0, {}},
        {"a stray datagram of junk among split ones",
         Split(0, 3000, 1000) + Datagrams({Junk(1000)}) + Split(3000, end, 1000), {}, 1000, 0, 1, {}},
        {"junk before whole packets", Datagrams({Concat({Junk(4), Range(0, 7 * kP)})}) + Split(7 * kP, end, 7 * kP), {}, 4, 0,
         0, {}},
        {"junk among whole packets", Datagrams({Concat({Range(0, 3 * kP), Junk(4), Range(3 * kP, 7 * kP)})}) +
                                         Split(7 * kP, end, 7 * kP),
         {}, 4, 0, 0, {}},
        {"junk behind whole packets", Datagrams({Concat({Range(0, 7 * kP), Junk(4)})}) + Split(7 * kP, end, 7 * kP), {}, 4, 0,
         0, {}},
        // The junk cuts packet 5, whose start is held: it is given up, its rest skipped.
        {"junk behind split packets", Datagrams({Concat({Range(0, 1000), Junk(4)})}) + Split(1000, end, 1000), {5},
         6 * kP - 1000, 1000 + 4 - 5 * kP, 0, {}},
        {"a packet that does not parse",
         Split(0, 14 * kP, 7 * kP) + Datagrams({Concat({Range(14 * kP, 20 * kP), bad_adaptation,
                                                                Range(21 * kP, 28 * kP)})}) +
             Split(28 * kP, end, 7 * kP),
         {20}, kP, 0, 0, {}},
        {"a sync byte before junk is no packet", Datagrams({sync_led_junk}) + Split(0, end, 7 * kP), {}, 300, 0, 1, {}},
        {"a packet behind junk waits for the next datagram to confirm it",
         Datagrams({Concat({Junk(50), Range(0, kP)})}) + Split(kP, end, 7 * kP), {}, 50, 0, 0, {}},
        {"the rest of a cut packet alone", Datagrams({Range(0, 7 * kP + 88), Range(7 * kP + 88, 8 * kP)}) + Split(8 * kP, end, 1000),
         {}, 0, 0, 0, {}},
        {"a short datagram that is no rest is forwarded and the rest still joins",
         Datagrams({Range(0, 7 * kP + 88), Junk(150), Range(7 * kP + 88, 8 * kP)}) + Split(8 * kP, end, 1000), {}, 0, 0, 0, {1}},
        {"the rest of a cut packet in two short datagrams",
         Datagrams({Range(0, 7 * kP + 88), Range(7 * kP + 88, 7 * kP + 130), Range(7 * kP + 130, 8 * kP + 20)}) +
             Split(8 * kP + 20, end, 1000),
         {}, 0, 0, 0, {}},
        // A short datagram that shows no sync byte is joined on trial: the next datagram tells.
        {"a short stray datagram among split packets",
         Datagrams({Range(0, 1000), Junk(50), Range(1000, 2000)}) + Split(2000, end, 1000), {}, 50, 0, 0, {}},
        {"a short stray datagram that starts with a sync byte",
         Datagrams({Range(0, 1000), stray_start, Range(1000, 2000)}) +
             Split(2000, end, 1000),
         {}, 60, 0, 0, {}},
        {"a short stray datagram, then a stray one of junk",
         Datagrams({Range(0, 1000), Junk(50), Junk(1000), Range(1000, 2000)}) + Split(2000, end, 1000), {}, 1050, 0,
         1, {}},
        {"a short stray datagram, then the rest of the packet alone",
         Datagrams({Range(0, 1000), Junk(50), Range(1000, 6 * kP)}) + Split(6 * kP, end, 1000), {}, 50, 0, 0, {}},
        // The short datagram ends with the start of packet 11, which the next datagram goes on with.
        {"a short datagram after a lost one",
         Datagrams({Range(0, 1000), Range(2000, 2100)}) + Split(2100, end, 1000), PacketsIn(1000, 2000),
         1000 - 5 * kP + 11 * kP - 2000, 0, 0, {}},
        // The rest of packet 10 (cut at 2000) out of order: never joined to another packet, and
        // never taken when its part does not wait for it.
        {"a rest two datagrams late",
         Datagrams({Range(0, 1000), Range(1000, 2000), Range(11 * kP, 3000), Range(3000, 4000), rest}) +
             Split(4000, end, 1000),
         {10}, rest.size(), 2000 - 10 * kP, 0, {}},
        {"a rest twice", Datagrams({Range(0, 1000), Range(1000, 2000), rest, rest}) + Split(11 * kP, end, 1000), {},
         0, 0, 0, {3}},
        {"a rest after its part was lost", Datagrams({Range(0, 1000), rest}) + Split(11 * kP, end, 1000),
         PacketsIn(1000, 2000), 0, 1000 - 5 * kP + rest.size(), 0, {}},
        {"a rest before its part",
         Datagrams({Range(0, 1000), rest, Range(1000, 2000)}) + Split(11 * kP, end, 1000), {10}, rest.size(),
         2000 - 10 * kP, 0, {}},
        {"a rest after its part was lost among whole packets",
         Datagrams({Range(0, 7 * kP), Range(14 * kP + 88, 15 * kP)}) + Split(15 * kP, end, 7 * kP),
         PacketsIn(7 * kP, 15 * kP), 0, 0, 0, {1}},
    };
    // A damaged sync byte of the first, second or third packet of a datagram costs that packet
    // only, in datagrams of whole packets and in datagrams that start with the rest of one.
    for (const std::size_t damaged : {0, 1, 2}) {
        Bytes whole = Range(14 * kP, 21 * kP);
        whole[damaged * kP] = 0x00;
        cases.push_back({"whole packets, sync byte of packet " + std::to_string(damaged) + " damaged",
                         Split(0, 14 * kP, 7 * kP) + Datagrams({whole}) + Split(21 * kP, end, 7 * kP),
                         {14 + damaged}, kP, 0, 0, {}});
        Bytes split = Range(2000, 3000);
        split[11 * kP - 2000 + damaged * kP] = 0x00;
        cases.push_back({"split packets, sync byte of packet " + std::to_string(damaged) + " starting in it damaged",
                         Split(0, 2000, 1000) + Datagrams({split}) + Split(3000, end, 1000), {11 + damaged}, kP,
                         0, 0, {}});
    }
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = Feed(c.datagrams);
        EXPECT_EQ(Places(run), SourceWithout(end / kP, c.missing));
        EXPECT_EQ(run.skipped, c.skipped);
        EXPECT_EQ(run.given_up, c.given_up);
        EXPECT_EQ(run.dropped, c.dropped);
        EXPECT_EQ(run.forwarded, c.forwarded);
    }
}

// After a lost datagram, a short datagram is joined only where it belongs: one of exactly the
// length the packet held lacks completes it only on trial, and one that goes on from the packets
// found again is joined to them, not to the part packet set aside before the loss. The datagrams
// are of 509 bytes, 319 (lost), 403, 78 and 1406 bytes, from places in a stream where a payload's
// 0x47 once made the join go wrong. Every packet out is the source's, in order, and only those
// with a byte in the lost datagram are missing.
TEST(UdpPacketJoinerTest, AShortDatagramAfterALossIsJoinedOnlyWhereItBelongs) {
    const std::vector<Packet> source = tool_test::SplitPackets(tool_test::ReadBytes(tool_test::DataFile("a_h264_aac.ts")));
    const Bytes stream = tool_test::Join(source);
    for (const std::size_t first : {209u, 291u, 1518u}) {
        SCOPED_TRACE("from packet " + std::to_string(first));
        std::vector<Bytes> datagrams;
        std::size_t at = first * kP;
        for (const std::size_t size : {509u, 319u, 403u, 78u, 1406u, 1000u, 1000u, 1000u}) {
            if (size != 319u) {
                datagrams.emplace_back(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + size));
            }
            at += size;
        }
        const Outcome run = Feed(datagrams);
        std::vector<std::size_t> places;
        std::size_t from = first;
        for (const Packet& p : All(run)) {
            const auto it = std::find(source.begin() + static_cast<long>(from), source.end(), p);
            ASSERT_NE(it, source.end()) << "a packet out that is no source packet after the last one out";
            from = static_cast<std::size_t>(it - source.begin()) + 1;
            places.push_back(from - 1 - first);
        }
        // Packets 0 to 29 end in what was sent; those with a byte in [509, 828) are missing.
        std::vector<std::size_t> expected = {0, 1};
        for (std::size_t i = 5; i < 30; ++i) expected.push_back(i);
        EXPECT_EQ(places, expected);
    }
    // Packet 5 held by 60 bytes, 1200 bytes lost, then the 128 bytes it lacks, which hold the
    // start of packet 12.
    const Outcome run = Feed(Datagrams({Range(0, 1000), Range(2200, 2328)}) + Split(2328, 100 * kP, 1000));
    EXPECT_EQ(Places(run), SourceWithout(100, PacketsIn(1000, 2200)));
}

// Split packets with random losses (one datagram in 50), random stray datagrams (one in 40, of
// packets or of random bytes) and short stray ones of random bytes (one in 30): every packet that
// comes out is the source's, in order, and only those with a byte in a lost datagram are missing.
// No lost datagram is a multiple of 188 bytes: then the parts around it would fit together, which
// no sync byte can tell from a packet.
TEST(UdpPacketJoinerTest, RandomLossesAndStraysCostOnlyTheLostPackets) {
    const std::size_t random_part = 560 * kP;
    for (unsigned seed = 1; seed <= 100; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        std::mt19937 shorts(seed);
        std::vector<Bytes> datagrams;
        std::set<std::size_t> missing;
        for (std::size_t at = 0; at < random_part;) {
            std::size_t size = 1000 + random() % 473;
            if (size % kP == 0) ++size;
            const std::size_t to = std::min(random_part, at + size);
            if (random() % 50 == 0) {
                const std::set<std::size_t> touched = PacketsIn(at, to);
                missing.insert(touched.begin(), touched.end());
            } else {
                datagrams.push_back(Range(at, to));
                // A short stray datagram that neither ends where the packet held would nor has a
                // sync byte where the next packet would start: those cannot be told from its rest.
                if (shorts() % 30 == 0) {
                    const std::size_t rest = kP - to % kP;
                    Bytes stray(1 + shorts() % (kP - 1));
                    if (stray.size() == rest) stray.pop_back();
                    for (ZPR_UInt8& b : stray) b = static_cast<ZPR_UInt8>(shorts());
                    if (stray.size() > rest && stray[rest] == 0x47) stray[rest] = 0;
                    if (!stray.empty()) datagrams.push_back(stray);
                }
            }
            if (random() % 40 == 0) {
                Bytes stray = StrayPackets(1 + random() % 7);
                if (random() % 2 == 0) {
                    stray.resize(1000 + random() % 473);
                    for (ZPR_UInt8& b : stray) b = static_cast<ZPR_UInt8>(random());
                }
                datagrams.push_back(stray);
            }
            at = to;
        }
        // Whole packets at the end decide whatever still waits.
        const Outcome run = Feed(datagrams + Split(random_part, Stream().size(), 7 * kP));
        const std::vector<int> expected = SourceWithout(Source().size(), missing);
        const std::vector<int> got = Places(run);
        EXPECT_EQ(got, expected) << "missing:" << Lacking(expected, got) << "; not expected:" << Lacking(got, expected);
    }
}

// After a lost datagram of 300 or 1,000 bytes, a short datagram of exactly the length the packet
// held lacks completes it only when the next datagram goes on from it on its grid: where the
// loss and the short datagram together are a whole number of packets, the next datagram goes on
// from the part held before the short one on the grid, and the parts around the loss made one
// packet that is in no source. Now no packet out is another than the source's, and only those
// with a byte in the lost or the short datagram are missing.
TEST(UdpPacketJoinerTest, AShortDatagramAfterALossMakesUpNoPacket) {
    const std::vector<Packet> source = tool_test::SplitPackets(tool_test::ReadBytes(tool_test::DataFile("a_h264_aac.ts")));
    const Bytes stream = tool_test::Join(source);
    const auto range = [&](std::size_t from, std::size_t to) {
        return Bytes(stream.begin() + static_cast<long>(from), stream.begin() + static_cast<long>(to));
    };
    for (const std::size_t base : {std::size_t{0}, 700 * kP}) {
        for (const std::size_t lost : {300u, 1000u}) {
            for (std::size_t first = 190; first < 1500; ++first) {
                const std::size_t lacks = kP - first % kP;
                if (lacks == kP) continue;
                for (const std::size_t next : {1000u, 1316u}) {
                    SCOPED_TRACE("from " + std::to_string(base) + ", " + std::to_string(first) + " bytes, " +
                                 std::to_string(lost) + " lost, the next ones of " + std::to_string(next));
                    const std::size_t resumed = base + first + lost + lacks;
                    std::vector<Bytes> datagrams = {range(base, base + first), range(base + first + lost, resumed)};
                    const std::size_t end = base + 40 * kP;
                    for (std::size_t at = resumed; at < end; at += next) datagrams.push_back(range(at, std::min(end, at + next)));
                    const Outcome run = Feed(datagrams);
                    std::size_t from = base / kP;
                    std::vector<std::size_t> places;
                    for (const Packet& p : All(run)) {
                        const auto it = std::find(source.begin() + static_cast<long>(from), source.end(), p);
                        ASSERT_NE(it, source.end()) << "a packet out that is no source packet after the last one out";
                        from = static_cast<std::size_t>(it - source.begin()) + 1;
                        places.push_back(from - 1);
                    }
                    // Every packet without a byte in the lost or the short datagram is out (but the
                    // last ones, which wait for the next datagram to confirm them).
                    for (std::size_t i = base / kP; i + 2 < end / kP; ++i) {
                        if (i * kP + kP <= base + first || i * kP >= resumed) {
                            EXPECT_NE(std::find(places.begin(), places.end(), i), places.end()) << "packet " << i;
                        }
                    }
                }
            }
        }
    }
}

// After a lost datagram, a packet whose bytes all came, in a datagram that found it again, a short
// one and the next one (110 + 47 + 31 bytes, behind datagrams of 5 and 274 bytes), comes out: the
// short datagram that tells nothing does not give it up for the part packet set aside before.
TEST(UdpPacketJoinerTest, APacketWhoseBytesAllCameIsNotLost) {
    for (std::size_t k = 10; k < 20; ++k) {
        for (const std::size_t lost : {300u, 500u, 1000u}) {
            SCOPED_TRACE("packet " + std::to_string(k) + ", " + std::to_string(lost) + " bytes lost");
            const std::size_t s = k * kP;
            const std::size_t first_end = s - 169 - lost;
            const Outcome run = Feed(Split(0, first_end, 1000) +
                                     Datagrams({Range(s - 169, s - 164), Range(s - 164, s + 110), Range(s + 110, s + 157),
                                                Range(s + 157, s + 1297)}) +
                                     Split(s + 1297, 100 * kP, 1000) + Split(100 * kP, Stream().size(), 7 * kP));
            const std::vector<int> places = Places(run);
            const std::vector<int> expected = SourceWithout(Source().size(), PacketsIn(first_end, s));
            EXPECT_EQ(places, expected) << "missing:" << Lacking(expected, places) << "; not expected:" << Lacking(places, expected);
        }
    }
}

}  // namespace
