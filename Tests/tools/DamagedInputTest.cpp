// The file tools over damaged input built from a clean fixture: one bad packet or section never
// ends a run, damaged tables are never acted on, input that is no transport stream (or already
// protected) is refused, and a run that protected or decrypted nothing is no success.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "QelBufferCrypter.h"
#include "QelCryptoInterface.h"
#include "ZprResults.h"
#include "tools/GeneratedProgramme.h"
#include "tools/ToolRunner.h"
#include "tools/UdpTestSupport.h"

namespace {

using tool_test::Packet;
using tool_test::Status;

const std::string kHex = "00112233445566778899aabbccddeeff";
const std::string kCid = "cid:marlin#Ptest@0000002a";
const std::string kKey = kCid + "::" + kHex;
const std::string kSeed = "5eed5eed015eed5eed015eed5eed0101";
const std::string kDone = "\ndone encrypting file\n";
const std::string kNoProgramme =
    "ERROR: no PMT of the programme to protect came complete in the input: nothing was encrypted\n";
const std::string kNoPacket = "ERROR: no transport stream packet found in the input\n";

// The stitcher's line for a media without a packet, which names the media.
std::string NoPacketInMedia(const std::string& path) {
    return "ERROR: no transport stream packet found in the input (" + path + ")\n";
}
const std::string kM2ts = "ERROR: the input has 192-byte packets (M2TS), not a transport stream of 188-byte packets\n";
const std::string kProtected = "ERROR: the input is already protected (its PMT carries a Marlin CA descriptor)\n";

// b_mpeg2_mp2.ts: PAT and PMT (PID 0x1000) about every 50 packets, video 0x100, audio 0x101.
constexpr int kPmtPid = 0x1000;
constexpr int kPacketCount = 2000;  // 2.4 s of stream: a key change with one-second periods

using Bytes = std::vector<std::uint8_t>;
using Packets = std::vector<Packet>;

Packets Fixture() {
    Packets all = tool_test::SplitPackets(tool_test::ReadBytes(tool_test::DataFile("b_mpeg2_mp2.ts")));
    all.resize(kPacketCount);
    return all;
}

bool IsMedia(const Packet& p) { return tool_test::Pid(p) == 0x100 || tool_test::Pid(p) == 0x101; }

std::vector<std::size_t> IndicesOfPid(const Packets& packets, int pid) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (tool_test::Pid(packets[i]) == pid) found.push_back(i);
    }
    return found;
}

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= static_cast<std::uint32_t>(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

bool CrcGood(const Bytes& section) {
    if (section.size() < 12) return false;
    const std::size_t n = section.size() - 4;
    const std::uint32_t stored = (std::uint32_t{section[n]} << 24) | (section[n + 1] << 16) | (section[n + 2] << 8) |
                                 section[n + 3];
    return Crc32(section.data(), n) == stored;
}

// The elementary PIDs a single-packet PMT section lists.
std::vector<int> PmtStreamPids(const Bytes& s) {
    std::vector<int> pids;
    const std::size_t info = static_cast<std::size_t>(((s[10] & 0x0F) << 8) | s[11]);
    for (std::size_t at = 12 + info; at + 5 <= s.size() - 4;) {
        pids.push_back(((s[at + 1] & 0x1F) << 8) | s[at + 2]);
        at += 5 + static_cast<std::size_t>(((s[at + 3] & 0x0F) << 8) | s[at + 4]);
    }
    return pids;
}

bool HasMarlinCaDescriptor(const Bytes& s) {
    const std::size_t info = static_cast<std::size_t>(((s[10] & 0x0F) << 8) | s[11]);
    for (std::size_t at = 12; at + 4 <= 12 + info; at += 2 + s[at + 1]) {
        if (s[at] == 0x09 && s[at + 2] == 0x4A && s[at + 3] == 0xF4) return true;
    }
    return false;
}

// --- Damage, each made from whole packets of the fixture ---------------------------------------

// One bit of the first elementary PID of the n-th PMT flipped (video 0x100 becomes 0x101): a
// stream acting on it would leave the video clear.
void FlipPmtBit(Packets& packets, std::size_t nth) {
    Packet& p = packets[IndicesOfPid(packets, kPmtPid)[nth]];
    const std::size_t s = 5 + p[4];
    const std::size_t info = static_cast<std::size_t>(((p[s + 10] & 0x0F) << 8) | p[s + 11]);
    p[s + 12 + info + 2] ^= 0x01;
}

void BadPointerField(Packets& packets, std::size_t nth) { packets[IndicesOfPid(packets, kPmtPid)[nth]][4] = 200; }

// An adaptation field longer than its packet on the n-th video packet.
void BadAdaptationField(Packets& packets, std::size_t nth) {
    Packet& p = packets[IndicesOfPid(packets, 0x100)[nth]];
    p[3] = static_cast<std::uint8_t>(p[3] | 0x30);
    p[4] = 0xF0;
}

Bytes Joined(const Packets& packets) { return tool_test::Join(packets); }

// 1000 zero bytes from packet `first` on: that packet and the next five (the last one's start)
// are lost.
Bytes WithZeroGap(const Packets& packets, std::size_t first) {
    Bytes bytes = Joined(packets);
    std::fill_n(bytes.begin() + static_cast<long>(first * 188), 1000, 0x00);
    return bytes;
}

Packets Without(const Packets& packets, int pid) { return tool_test::WithoutPids(packets, {pid}); }

Bytes AsM2ts(const Packets& packets) {
    Bytes bytes;
    std::uint32_t clock = 0;
    for (const Packet& p : packets) {
        for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<std::uint8_t>(clock >> (8 * i)));
        clock += 1000;
        bytes.insert(bytes.end(), p.begin(), p.end());
    }
    return bytes;
}

// One damaged sync byte among the first few must not hide the framing.
Bytes M2tsWithADamagedSyncByte(const Packets& packets) {
    Bytes bytes = AsM2ts(packets);
    bytes[4 + 192] = 0x00;
    return bytes;
}

Bytes Text() {
    std::string text;
    while (text.size() < 20000) text += "This is a text file, not a transport stream.\n";
    return Bytes(text.begin(), text.end());
}

// What the stream filters say of the whole text file: one damaged region from its start, named
// after the media when the stitcher reads it.
std::string TextSkipped(const std::string& media = {}) {
    return "damaged input: " + std::to_string(Text().size()) + " bytes skipped at byte offset 0" +
           (media.empty() ? "" : " (" + media + ")") + "\n";
}

// The media packets of `source` but those listed.
Packets MediaWithout(const Packets& source, const std::vector<std::size_t>& lost) {
    Packets kept;
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (IsMedia(source[i]) && std::find(lost.begin(), lost.end(), i) == lost.end()) kept.push_back(source[i]);
    }
    return kept;
}

Packets MediaOf(const Packets& packets) {
    Packets kept;
    for (const Packet& p : packets) {
        if (IsMedia(p)) kept.push_back(p);
    }
    return kept;
}

// What protected output must hold: every PMT on the PMT PID sound (good CRC, the source's PIDs),
// and no clear media payload after the first protected PMT. False when there is no protected PMT.
::testing::AssertionResult SoundlyProtected(const Packets& out) {
    bool protected_pmt = false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const Packet& p = out[i];
        if (tool_test::Pid(p) == kPmtPid && tool_test::PayloadUnitStart(p)) {
            const Bytes s = tool_test::SectionStartingIn(p);
            if (!CrcGood(s)) return ::testing::AssertionFailure() << "PMT with a bad CRC at " << i;
            if (PmtStreamPids(s) != std::vector<int>{0x100, 0x101})
                return ::testing::AssertionFailure() << "PMT naming other PIDs at " << i;
            protected_pmt = protected_pmt || HasMarlinCaDescriptor(s);
        }
        if (protected_pmt && IsMedia(p) && tool_test::PayloadOffset(p) < 188 && tool_test::Scrambling(p) == 0)
            return ::testing::AssertionFailure() << "clear media payload at " << i;
    }
    if (!protected_pmt) return ::testing::AssertionFailure() << "no protected PMT";
    return ::testing::AssertionSuccess();
}

class DamagedInputTest : public ::testing::Test {
protected:
    DamagedInputTest() : source_(Fixture()) {}

    std::string Write(const std::string& name, const Bytes& bytes) const {
        const std::string path = dir_ / name;
        tool_test::WriteBytes(path, bytes);
        return path;
    }

    // QelEncrypt with one-second periods over the clean fixture.
    Bytes Protected(const std::vector<std::string>& extra = {}) const {
        const std::string in = Write("clean.ts", Joined(source_));
        std::vector<std::string> args = {"--key", kKey, "--protection", "bbts-2.0", "--crypto-period", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {in, dir_ / "protected.ts"});
        const tool_test::Run run = tool_test::RunTool("QelEncrypt", args);
        EXPECT_EQ(run.status, 0) << run.err;
        return tool_test::ReadBytes(dir_ / "protected.ts");
    }

    // The arguments with which an encrypting tool protects `in` into `out`; the adaptive-aware tool
    // takes its rotation points from points.txt.
    std::vector<std::string> EncryptArgs(const std::string& tool, const std::string& in, const std::string& out) const {
        if (tool == "QelEncrypt") return {"--key", kKey, "--protection", "bbts-2.0", in, out};
        if (tool == "QelFileEncrypterStitcher") return {"--media", in + "::" + kKey, "--protection", "bbts-2.0", out};
        return {"--key", kKey, "--traffic-seed", kSeed, "--ksm-pid", "500", "--traffic-key-lifetime", "10",
                "--protection", "bbts-2.0", "--rotation-in", dir_ / "points.txt", "--rotation-out", dir_ / "rot.txt",
                in, out};
    }

    // QelDecrypt with the key of the fixture's runs; its media packets are compared by the caller.
    tool_test::Run Decrypt(const std::string& in, const std::string& out) const {
        return tool_test::RunTool("QelDecrypt", {"--key", kKey, in, out});
    }

    Packets source_;
    tool_test::ScratchDir dir_;
};

struct EncryptCase {
    std::string name;
    std::function<Bytes(const Packets&)> input;
    std::string err;
    int status;
    bool output_made;  // the output file exists afterwards (a failed run leaves none)
    // With status 0: the source's media packets that decrypting the output does not give back.
    std::function<std::vector<std::size_t>(const Packets&)> lost = [](const Packets&) {
        return std::vector<std::size_t>{};
    };
};

TEST_F(DamagedInputTest, QelEncrypt) {
    const std::string text_skipped = TextSkipped();
    const std::vector<EncryptCase> cases = {
        {"a flipped bit in the first PMT",
         [](Packets s) {
             FlipPmtBit(s, 0);
             return Joined(s);
         },
         "damaged PMT skipped on PID 4096\ndamaged PSI sections skipped: 1\n", 0, true},
        {"a bad pointer_field in the second PMT",
         [](Packets s) {
             BadPointerField(s, 1);
             return Joined(s);
         },
         "damaged PMT skipped on PID 4096\ndamaged PSI sections skipped: 1\n", 0, true},
        {"an impossible adaptation field",
         [](Packets s) {
             BadAdaptationField(s, 500);
             return Joined(s);
         },
         "damaged input: 188 bytes skipped at byte offset " +
             std::to_string(IndicesOfPid(source_, 0x100)[500] * 188) + "\n",
         0, true, [](const Packets& s) { return std::vector<std::size_t>{IndicesOfPid(s, 0x100)[500]}; }},
        {"a zero-filled gap", [](const Packets& s) { return WithZeroGap(s, 700); },
         "damaged input: 1128 bytes skipped at byte offset 131600\n", 0, true,
         [](const Packets&) { return std::vector<std::size_t>{700, 701, 702, 703, 704, 705}; }},
        {"a cut last packet",
         [](const Packets& s) {
             Bytes b = Joined(s);
             b.resize(b.size() - 100);
             return b;
         },
         "partial last packet dropped: 88 bytes\n", 0, true,
         [](const Packets& s) { return std::vector<std::size_t>{s.size() - 1}; }},
        {"no PAT", [](const Packets& s) { return Joined(Without(s, 0)); }, kNoProgramme, QEL_ERROR_NO_PROGRAM, false},
        {"a PAT whose PMT never comes", [](const Packets& s) { return Joined(Without(s, kPmtPid)); }, kNoProgramme,
         QEL_ERROR_NO_PROGRAM, false},
        {"every PMT damaged",
         [](Packets s) {
             for (std::size_t n = 0; n < IndicesOfPid(s, kPmtPid).size(); ++n) FlipPmtBit(s, n);
             return Joined(s);
         },
         "", QEL_ERROR_NO_PROGRAM, false},
        {"192-byte packets", [](const Packets& s) { return AsM2ts(s); }, kM2ts, QEL_ERROR_NO_SYNC_BYTE, false},
        {"192-byte packets, one sync byte damaged", [](const Packets& s) { return M2tsWithADamagedSyncByte(s); }, kM2ts,
         QEL_ERROR_NO_SYNC_BYTE, false},
        {"a text file", [](const Packets&) { return Text(); },
         text_skipped + "encrypting stream failed with error -120001\n" + kNoPacket,
         QEL_ERROR_NO_SYNC_BYTE, false},
    };
    for (const EncryptCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = Write("in.ts", c.input(source_));
        const std::string out = dir_ / "out.ts";
        std::remove(out.c_str());
        const tool_test::Run run = tool_test::RunTool("QelEncrypt", {"--key", kKey, "--protection", "bbts-2.0", in, out});
        if (c.name == "every PMT damaged") {
            EXPECT_EQ(run.err.substr(run.err.size() - kNoProgramme.size()), kNoProgramme);
        } else {
            EXPECT_EQ(run.err, c.err);
        }
        EXPECT_EQ(run.status, Status(c.status));
        EXPECT_EQ(run.out, c.status == 0 ? kDone : "");
        EXPECT_EQ(tool_test::FileExists(out), c.output_made);
        if (c.status != 0) continue;
        const Packets protected_packets = tool_test::SplitPackets(tool_test::ReadBytes(out));
        EXPECT_TRUE(SoundlyProtected(protected_packets));
        const tool_test::Run decrypt = Decrypt(out, dir_ / "clear.ts");
        EXPECT_EQ(decrypt.status, 0) << decrypt.err;
        EXPECT_EQ(MediaOf(tool_test::SplitPackets(tool_test::ReadBytes(dir_ / "clear.ts"))),
                  MediaWithout(source_, c.lost(source_)));
    }
}

TEST_F(DamagedInputTest, QelEncryptRefusesProtectedInputAndContentIdsWithoutMiddle) {
    const std::string in = Write("protected-in.ts", Protected());
    const std::string out = dir_ / "out.ts";
    tool_test::Run run = tool_test::RunTool("QelEncrypt", {"--key", kKey, "--protection", "bbts-2.0", in, out});
    EXPECT_EQ(run.err, kProtected);
    EXPECT_EQ(run.status, Status(ZPR_ERROR_NOT_SUPPORTED));
    EXPECT_EQ(run.out, "");
    for (const Packet& p : tool_test::SplitPackets(tool_test::ReadBytes(out))) {
        EXPECT_NE(tool_test::Pid(p), kPmtPid) << "nothing from the protected PMT on is written";
    }

    const std::string clean = Write("clean.ts", Joined(source_));
    run = tool_test::RunTool("QelEncrypt", {"--key", "cid:marlin#P@0000002a::" + kHex, "--protection", "bbts-2.0", clean, out});
    EXPECT_EQ(run.err,
              "encrypting stream failed with error -120017\nERROR: invalid content id in --key (cid:marlin#P@0000002a)\n");
    EXPECT_EQ(run.status, Status(QEL_ERROR_INVALID_CONTENT_ID));
    EXPECT_FALSE(tool_test::FileExists(out));
}

struct DecryptCase {
    std::string name;
    std::function<Bytes(const Packets&)> damage;  // of the protected stream
    std::string err;                               // expected standard error, or its end after "..."
    int status;
    std::vector<std::size_t> lost;  // source packets whose media does not come back (status 0)
};

// The KSM PID of the protected runs: the lowest free PID from 32 up.
constexpr int kKsmPid = 32;

// The n-th KSM section's packet (the stream writes each as one packet with pointer_field 0).
std::size_t KsmPacket(const Packets& packets, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const Packet& p = packets[i];
        if (tool_test::Pid(p) != kKsmPid || !tool_test::PayloadUnitStart(p) || p[4] != 0) continue;
        if ((p[5] == 0x80 || p[5] == 0x81) && seen++ == n) return i;
    }
    return packets.size();
}

// The first KSM whose table_id differs from the one before it: the key change.
std::size_t KeyChangeKsm(const Packets& packets) {
    int last = -1;
    for (std::size_t n = 0;; ++n) {
        const std::size_t i = KsmPacket(packets, n);
        if (i == packets.size()) return i;
        const int table_id = packets[i][5];
        if (last != -1 && table_id != last) return i;
        last = table_id;
    }
}

// The size of the KSM section that starts in a packet (each KSM takes one packet here).
std::size_t KsmSectionSize(const Packet& p) { return 3u + (((p[6] & 0x0F) << 8) | p[7]); }

void FlipKsmMac(Packet& p) { p[5 + KsmSectionSize(p) - 1] ^= 0x01; }

TEST_F(DamagedInputTest, QelDecrypt) {
    const Bytes protected_bytes = Protected();
    const Packets protected_packets = tool_test::SplitPackets(protected_bytes);
    ASSERT_LT(KeyChangeKsm(protected_packets), protected_packets.size()) << "the run has a key change";
    const std::string text_skipped = TextSkipped();
    const std::vector<DecryptCase> cases = {
        {"a flipped bit in a later PMT",
         [](Packets s) {
             FlipPmtBit(s, 3);
             return Joined(s);
         },
         "damaged PMT skipped on PID 4096\ndamaged PSI sections skipped: 1\n", 0, {}},
        {"a short KSM repetition",
         [&](Packets s) {
             Packet& p = s[KsmPacket(s, 2)];
             const std::size_t size = KsmSectionSize(p);
             // The section ends 30 bytes before its fields do.
             p[6] = static_cast<std::uint8_t>((p[6] & 0xF0) | ((size - 33) >> 8));
             p[7] = static_cast<std::uint8_t>(size - 33);
             return Joined(s);
         },
         "damaged key stream message skipped on PID 32\ndamaged key stream messages skipped: 1\n", 0, {}},
        {"a damaged KSM at the key change",
         [&](Packets s) {
             FlipKsmMac(s[KeyChangeKsm(s)]);
             return Joined(s);
         },
         "damaged key stream message skipped on PID 32\ndamaged key stream messages skipped: 1\n", 0, {}},
        {"an impossible adaptation field",
         [](Packets s) {
             BadAdaptationField(s, 800);
             return Joined(s);
         },
         "...", 0, {}},
        {"every KSM removed", [](const Packets& s) { return Joined(Without(s, kKsmPid)); },
         "...ERROR: none of the ", QEL_ERROR_NO_KEY, {}},
        {"every PMT damaged",
         [](Packets s) {
             for (std::size_t n = 0; n < IndicesOfPid(s, kPmtPid).size(); ++n) FlipPmtBit(s, n);
             return Joined(s);
         },
         "...ERROR: none of the ", QEL_ERROR_NO_KEY, {}},
        {"192-byte packets", [](const Packets& s) { return AsM2ts(s); }, kM2ts, QEL_ERROR_NO_SYNC_BYTE, {}},
        {"192-byte packets, one sync byte damaged", [](const Packets& s) { return M2tsWithADamagedSyncByte(s); }, kM2ts,
         QEL_ERROR_NO_SYNC_BYTE, {}},
        {"a text file", [](const Packets&) { return Text(); },
         text_skipped + "decrypting stream failed with error -120001\n" + kNoPacket, QEL_ERROR_NO_SYNC_BYTE, {}},
    };
    // The adaptation field case loses the source packet that became that protected packet.
    const std::size_t damaged_video = [&] {
        const std::size_t at = IndicesOfPid(protected_packets, 0x100)[800];
        std::size_t media_before = 0;
        for (std::size_t i = 0; i < at; ++i) media_before += IsMedia(protected_packets[i]) ? 1 : 0;
        std::size_t seen = 0;
        for (std::size_t i = 0; i < source_.size(); ++i) {
            if (IsMedia(source_[i]) && seen++ == media_before) return i;
        }
        return source_.size();
    }();
    for (const DecryptCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = Write("in.ts", c.damage(protected_packets));
        const std::string out = dir_ / "out.ts";
        const tool_test::Run run = Decrypt(in, out);
        if (c.err.rfind("...", 0) == 0) {
            EXPECT_NE(run.err.find(c.err.substr(3)), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(run.err, c.err);
        }
        EXPECT_EQ(run.status, Status(c.status));
        EXPECT_EQ(run.out, c.status == 0 ? "done decrypting file\n" : "");
        if (c.status != 0) continue;
        std::vector<std::size_t> lost = c.lost;
        if (c.name == "an impossible adaptation field") lost.push_back(damaged_video);
        EXPECT_EQ(MediaOf(tool_test::SplitPackets(tool_test::ReadBytes(out))), MediaWithout(source_, lost));
    }
}

// Lines QelDecrypt gives on standard error, as counted at the end of a run.
std::string DamagedKsmLines(std::size_t count) {
    std::string lines;
    for (std::size_t i = 0; i < std::min<std::size_t>(count, 10); ++i) {
        lines += "damaged key stream message skipped on PID 32\n";
    }
    return lines + "damaged key stream messages skipped: " + std::to_string(count) + "\n";
}

std::string CountLine(const std::string& what, std::size_t count) {
    return count == 0 ? "" : what + ": " + std::to_string(count) + "\n";
}

std::size_t ScrambledMediaBetween(const Packets& packets, std::size_t from, std::size_t to) {
    std::size_t n = 0;
    for (std::size_t i = from; i < to && i < packets.size(); ++i) {
        n += IsMedia(packets[i]) && tool_test::Scrambling(packets[i]) != 0 ? 1 : 0;
    }
    return n;
}

// One bit of the programme's content id extension (0000002a, the last bytes 00 00 00 2a that the
// KSM carries under its MAC) flipped.
void FlipKsmContentIdExtension(Packet& p) {
    const std::uint8_t extension[] = {0x00, 0x00, 0x00, 0x2a};
    const auto end = p.begin() + 5 + static_cast<long>(KsmSectionSize(p));
    const auto at = std::search(p.begin() + 8, end, std::begin(extension), std::end(extension));
    ASSERT_NE(at, end);
    at[3] ^= 0x01;
}

// The damage of one bit flipped in the MAC of the KSMs at these packet indices.
std::function<Packets(Packets)> FlippedKsmMacs(std::vector<std::size_t> at) {
    return [at = std::move(at)](Packets s) {
        for (const std::size_t i : at) FlipKsmMac(s[i]);
        return s;
    };
}

// Whether the clear media packets of a decrypted output are source media packets in source order;
// *missing counts the source media packets left out.
::testing::AssertionResult MediaFromSource(const Packets& out, const Packets& source, std::size_t* missing) {
    const Packets expected = MediaOf(source);
    std::size_t at = 0;
    std::size_t matched = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (!IsMedia(out[i]) || tool_test::Scrambling(out[i]) != 0) continue;
        while (at < expected.size() && expected[at] != out[i]) ++at;
        if (at == expected.size()) {
            return ::testing::AssertionFailure() << "output packet " << i << " is no source packet";
        }
        ++at;
        ++matched;
    }
    *missing = expected.size() - matched;
    return ::testing::AssertionSuccess();
}

// What the buffer decrypter gives for a stream fed in datagram-sized pieces, then the end of the
// input: the output up to the first failure, and that failure.
struct BufferRun {
    Bytes bytes;
    ZPR_Result result = ZPR_SUCCESS;
    std::size_t fed = 0;  // bytes given to the decrypter, up to the piece that failed
};

BufferRun BufferDecrypt(const Bytes& stream, const std::vector<std::string>& key_arguments) {
    BufferRun run;
    QEL_KeyMap* map = nullptr;
    EXPECT_EQ(QEL_KeyMap_Create(&map), ZPR_SUCCESS);
    for (const std::string& key_argument : key_arguments) {
        const std::size_t split = key_argument.find("::");
        const Bytes key = tool_test::FromHex(key_argument.substr(split + 2));
        QEL_KeyMap_SetKey(map, key_argument.substr(0, split).c_str(), key.data());
    }
    const QEL_KeyLookup lookup = QEL_KeyMap_GetKeyLookup(map);
    QEL_CryptoInterface* crypto = nullptr;
    EXPECT_EQ(QEL_SoftwareCryptoInterface_Create(lookup.user_data, lookup.function, &crypto), ZPR_SUCCESS);
    QEL_BbtsBufferDecrypter* decrypter = nullptr;
    EXPECT_EQ(QEL_BbtsBufferDecrypter_Create(crypto, &decrypter), ZPR_SUCCESS);
    ZPR_DataBuffer* out = nullptr;
    EXPECT_EQ(ZPR_DataBuffer_Create(0, &out), ZPR_SUCCESS);
    std::vector<Bytes> pieces = udp_test::InDatagrams(stream);
    pieces.emplace_back();
    for (const Bytes& piece : pieces) {
        run.fed += piece.size();
        run.result = QEL_BbtsBufferDecrypter_DecryptBuffer(decrypter, piece.empty() ? nullptr : piece.data(),
                                                           static_cast<ZPR_Size>(piece.size()), out);
        if (run.result != ZPR_SUCCESS) break;
        run.bytes.insert(run.bytes.end(), ZPR_DataBuffer_GetData(out),
                         ZPR_DataBuffer_GetData(out) + ZPR_DataBuffer_GetDataSize(out));
    }
    ZPR_DataBuffer_Destroy(out);
    QEL_BbtsBufferDecrypter_Destroy(decrypter);
    QEL_SoftwareCryptoInterface_Destroy(crypto);
    QEL_KeyMap_Destroy(map);
    return run;
}

BufferRun BufferDecrypt(const Bytes& stream, const std::string& key_argument) {
    return BufferDecrypt(stream, std::vector<std::string>{key_argument});
}

struct KeyDamageCase {
    std::string name;
    std::function<Packets(Packets)> damage;  // of the protected packets
    std::string err;
    int status;
    std::size_t missing;  // source media packets that do not come back
    std::size_t passed;   // media packets passed on still scrambled
    std::string key = kKey;
};

// Key stream messages lost or damaged around key changes, a wrong key, and scrambled packets no
// key stands for: the run goes on where the next good KSM serves, every packet it decrypts is the
// source's, and what it left out or passed on still scrambled is counted.
TEST_F(DamagedInputTest, QelDecryptAcrossKeyChanges) {
    const Packets protected_packets = tool_test::SplitPackets(Protected());
    const std::size_t key_change = KeyChangeKsm(protected_packets);
    ASSERT_LT(key_change, protected_packets.size());
    const int changed_table_id = protected_packets[key_change][5];
    std::size_t changed_ksms = 0;
    for (std::size_t n = 0; KsmPacket(protected_packets, n) < protected_packets.size(); ++n) {
        changed_ksms += protected_packets[KsmPacket(protected_packets, n)][5] == changed_table_id ? 1 : 0;
    }
    // After the key change's KSMs, another change back to the first table_id: a run that took it
    // for a repetition would decrypt that period with the first period's key.
    ASSERT_LT(KeyChangeKsm(Packets(protected_packets.begin() + static_cast<long>(key_change), protected_packets.end())),
              protected_packets.size() - key_change);
    const auto of_key_change = [&](const Packet& p) {
        return tool_test::Pid(p) == kKsmPid && tool_test::PayloadUnitStart(p) && p[5] == changed_table_id;
    };
    const std::size_t first_ksm = KsmPacket(protected_packets, 0);
    const std::size_t second_ksm = KsmPacket(protected_packets, 1);
    const std::vector<std::size_t> pmts = IndicesOfPid(protected_packets, kPmtPid);
    const std::size_t cut = (first_ksm + pmts[1]) / 2 + 10;  // a recording that starts between two PMTs
    const std::string wrong_key_lines = "the key given for content id " + kCid +
                                        " does not verify its key stream messages (a wrong key)\n"
                                        "decryption failed with error -120015\n";
    const std::string passed = "scrambled packets passed on still scrambled, before a PMT named their PID";
    const std::string dropped = "scrambled packets dropped for want of a usable key";
    const std::size_t first_period_gap = ScrambledMediaBetween(protected_packets, first_ksm, second_ksm);
    // The second key change, back to the first period's parity, and a cut that takes out both.
    const std::size_t second_change =
        key_change + KeyChangeKsm(Packets(protected_packets.begin() + static_cast<long>(key_change),
                                          protected_packets.end()));
    const std::size_t cut_from = key_change - 20;
    // The cut ends a few packets after a KSM: the packets after it up to the next KSM are lost.
    std::size_t cut_to = second_change + 20;
    while (tool_test::Pid(protected_packets[cut_to]) != kKsmPid) ++cut_to;
    cut_to += 5;
    std::size_t ksm_after_cut = cut_to;
    while (tool_test::Pid(protected_packets[ksm_after_cut]) != kKsmPid) ++ksm_after_cut;
    const std::size_t media_cut =
        MediaOf(Packets(protected_packets.begin() + static_cast<long>(cut_from),
                        protected_packets.begin() + static_cast<long>(cut_to))).size();
    const std::size_t dropped_after_cut = ScrambledMediaBetween(protected_packets, cut_to, ksm_after_cut);
    const std::size_t third_ksm = KsmPacket(protected_packets, 2);
    // The same programme protected for a content id of the same middle part, whose key is not given.
    const std::string other_cid = "cid:marlin#Ptest@0000002b";
    const Packets other_protected = [&] {
        const std::string in = Write("clean-other.ts", Joined(source_));
        const std::string out = dir_ / "protected-other.ts";
        const tool_test::Run run = tool_test::RunTool(
            "QelEncrypt", {"--key", other_cid + "::ffeeddccbbaa99887766554433221100", "--protection", "bbts-2.0",
                           "--crypto-period", "1", in, out});
        EXPECT_EQ(run.status, 0) << run.err;
        return tool_test::SplitPackets(tool_test::ReadBytes(out));
    }();
    // The key change's KSM moved `early` packets ahead, into the period still running.
    const auto ksm_moved_early = [&](std::size_t early) {
        return [&, early](Packets s) {
            const Packet ksm = s[key_change];
            s.erase(s.begin() + static_cast<long>(key_change));
            s.insert(s.begin() + static_cast<long>(key_change - early), ksm);
            return s;
        };
    };
    const auto media_packet = [](const Packets& s) { return IndicesOfPid(s, 0x100)[700]; };
    std::size_t last_before_change = key_change;
    while (!IsMedia(protected_packets[last_before_change]) || tool_test::Scrambling(protected_packets[last_before_change]) < 2)
        --last_before_change;
    const std::vector<KeyDamageCase> cases = {
        {"every repetition of one key change damaged",
         [&](Packets s) {
             for (Packet& p : s) {
                 if (of_key_change(p)) FlipKsmMac(p);
             }
             return s;
         },
         DamagedKsmLines(changed_ksms), 0, 0, 0},
        {"a damaged repetition of the KSM in force, its table_id unchanged",
         FlippedKsmMacs({second_ksm}),
         DamagedKsmLines(1), 0, 0, 0},
        {"the KSMs of one key change removed",
         [&](Packets s) {
             s.erase(std::remove_if(s.begin(), s.end(), of_key_change), s.end());
             return s;
         },
         "", 0, 0, 0},
        {"one repetition of a new KSM damaged in its content id extension",
         [&](Packets s) {
             FlipKsmContentIdExtension(s[key_change]);
             return s;
         },
         DamagedKsmLines(1), 0, 0, 0},
        {"the first repetition of the first KSM damaged",
         FlippedKsmMacs({first_ksm}),
         DamagedKsmLines(1) + CountLine("scrambled packets dropped for want of a usable key", first_period_gap), 0,
         first_period_gap, 0},
        {"the first two KSMs damaged",
         FlippedKsmMacs({first_ksm, second_ksm}),
         wrong_key_lines, QEL_ERROR_MAC_MISMATCH, 0, 0},
        {"a wrong key", [](Packets s) { return s; }, wrong_key_lines, QEL_ERROR_MAC_MISMATCH, 0, 0,
         kCid + "::ffeeddccbbaa99887766554433221100"},
        {"damaged PMTs before the first good one",
         [](Packets s) {
             FlipPmtBit(s, 0);
             FlipPmtBit(s, 1);
             return s;
         },
         "damaged PMT skipped on PID 4096\ndamaged PMT skipped on PID 4096\ndamaged PSI sections skipped: 2\n" +
             CountLine(passed, ScrambledMediaBetween(protected_packets, 0, pmts[2])),
         0, ScrambledMediaBetween(protected_packets, 0, pmts[2]), ScrambledMediaBetween(protected_packets, 0, pmts[2])},
        {"a file starting mid-stream",
         [&](Packets s) { return Packets(s.begin() + static_cast<long>(cut), s.end()); },
         CountLine(passed, ScrambledMediaBetween(protected_packets, cut, pmts[1])), 0,
         MediaOf(Packets(protected_packets.begin(), protected_packets.begin() + static_cast<long>(cut))).size() +
             ScrambledMediaBetween(protected_packets, cut, pmts[1]),
         ScrambledMediaBetween(protected_packets, cut, pmts[1])},
        {"the reserved scrambling control on a scrambled packet",
         [&](Packets s) {
             const std::size_t at = IndicesOfPid(s, 0x100)[700];
             EXPECT_NE(tool_test::Scrambling(s[at]), 0);
             s[at][3] = static_cast<std::uint8_t>((s[at][3] & 0x3F) | 0x40);
             return s;
         },
         "damaged packet skipped on PID 256\ndamaged packets skipped: 1\n", 0, 1, 0},
        {"a KSM one packet early", ksm_moved_early(1), "", 0, 0, 0},
        {"a KSM 30 packets early", ksm_moved_early(30), "", 0, 0, 0},
        {"a cut that takes out two key changes",
         [&](Packets s) {
             s.erase(s.begin() + static_cast<long>(cut_from), s.begin() + static_cast<long>(cut_to));
             return s;
         },
         CountLine(dropped, dropped_after_cut), 0, media_cut + dropped_after_cut, 0},
        {"a stale copy of the first KSM two periods later",
         [&](Packets s) {
             s.insert(s.begin() + static_cast<long>(second_change + 50), s[first_ksm]);
             return s;
         },
         "", 0, 0, 0},
        {"one packet with a transport error and a flipped scrambling bit",
         [&](Packets s) {
             Packet& p = s[media_packet(s)];
             p[1] |= 0x80;
             p[3] ^= 0x40;
             return s;
         },
         "damaged packet skipped on PID 256\ndamaged packets skipped: 1\n", 0, 1, 0},
        {"one packet with its parity bit flipped",
         [&](Packets s) {
             Packet& p = s[media_packet(s)];
             EXPECT_GE(tool_test::Scrambling(p), 2);
             p[3] ^= 0x40;
             return s;
         },
         "damaged packet skipped on PID 256\ndamaged packets skipped: 1\n", 0, 1, 0},
        {"the last packet before a key change with its parity bit flipped",
         [&](Packets s) {
             s[last_before_change][3] ^= 0x40;
             return s;
         },
         "damaged packet skipped on PID " + std::to_string(tool_test::Pid(protected_packets[last_before_change])) +
             "\ndamaged packets skipped: 1\n",
         0, 1, 0},
        {"the first two KSMs damaged differently",
         [&](Packets s) {
             FlipKsmMac(s[first_ksm]);
             Packet& p = s[second_ksm];
             p[5 + KsmSectionSize(p) - 2] ^= 0x01;
             return s;
         },
         DamagedKsmLines(2) + CountLine(dropped, ScrambledMediaBetween(protected_packets, first_ksm, third_ksm)), 0,
         ScrambledMediaBetween(protected_packets, first_ksm, third_ksm), 0},
        {"a joined file whose second content id has no key",
         [&](Packets s) {
             s.insert(s.end(), other_protected.begin(), other_protected.end());
             return s;
         },
         "no key was given for content id " + other_cid + "\ndecryption failed with error -120012\n",
         QEL_ERROR_NO_KEY, 0, 0},
    };
    const auto expect_media = [&](const KeyDamageCase& c, const Packets& clear) {
        std::size_t missing = 0;
        EXPECT_TRUE(MediaFromSource(clear, source_, &missing));
        std::size_t still_scrambled = 0;
        for (const Packet& p : clear) still_scrambled += IsMedia(p) && tool_test::Scrambling(p) != 0 ? 1 : 0;
        EXPECT_EQ(still_scrambled, c.passed);
        EXPECT_EQ(missing, c.missing);
    };
    for (const KeyDamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes damaged = Joined(c.damage(protected_packets));
        const std::string in = Write("in.ts", damaged);
        const std::string out = dir_ / "out.ts";
        std::filesystem::remove(out);
        const tool_test::Run run = tool_test::RunTool("QelDecrypt", {"--key", c.key, in, out});
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.status, Status(c.status));
        EXPECT_EQ(run.out, c.status == 0 ? "done decrypting file\n" : "");
        // The buffer decrypter, fed datagram by datagram, decides as the file's run does.
        const BufferRun buffers = BufferDecrypt(damaged, c.key);
        if (c.status != 0) {
            EXPECT_FALSE(std::filesystem::exists(out)) << "a failed run leaves no output";
            EXPECT_EQ(buffers.result, c.status);
            continue;
        }
        const Packets clear = tool_test::SplitPackets(tool_test::ReadBytes(out));
        expect_media(c, clear);
        EXPECT_EQ(buffers.result, ZPR_SUCCESS);
        EXPECT_TRUE(tool_test::SplitPackets(buffers.bytes) == clear);
    }
}

// A protected clip joined to itself brings its first keys back after its last ones, which its PES
// starts take again. Both copies decrypt whole, by file and buffer by buffer.
TEST_F(DamagedInputTest, AClipJoinedToItselfDecryptsTwice) {
    const Packets clip = tool_test::SplitPackets(Protected());
    Packets joined = clip;
    joined.insert(joined.end(), clip.begin(), clip.end());
    Packets twice = source_;
    twice.insert(twice.end(), source_.begin(), source_.end());
    const std::string in = Write("joined.ts", Joined(joined));
    const std::string out = dir_ / "out.ts";
    const tool_test::Run run = tool_test::RunTool("QelDecrypt", {"--key", kKey, in, out});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(MediaOf(tool_test::SplitPackets(tool_test::ReadBytes(out))) == MediaOf(twice));
    const BufferRun buffers = BufferDecrypt(Joined(joined), kKey);
    EXPECT_EQ(buffers.result, ZPR_SUCCESS);
    EXPECT_TRUE(MediaOf(tool_test::SplitPackets(buffers.bytes)) == MediaOf(twice));
}

// The live processor decrypts through the buffer decrypter: the key-change cases that leave
// packets to decrypt give the source's media packets datagram by datagram too.
TEST_F(DamagedInputTest, QelUdpProcessorAcrossKeyChanges) {
    const Packets protected_packets = tool_test::SplitPackets(Protected());
    const std::size_t key_change = KeyChangeKsm(protected_packets);
    ASSERT_LT(key_change, protected_packets.size());
    const std::size_t second_change =
        key_change + KeyChangeKsm(Packets(protected_packets.begin() + static_cast<long>(key_change),
                                          protected_packets.end()));
    const std::size_t media = IndicesOfPid(protected_packets, 0x100)[700];
    struct Case {
        std::string name;
        std::function<Packets(Packets)> damage;
    };
    const std::vector<Case> cases = {
        {"a KSM 30 packets early",
         [&](Packets s) {
             const Packet ksm = s[key_change];
             s.erase(s.begin() + static_cast<long>(key_change));
             s.insert(s.begin() + static_cast<long>(key_change - 30), ksm);
             return s;
         }},
        {"lost datagrams that take out two key changes",
         [&](Packets s) {
             s.erase(s.begin() + static_cast<long>(key_change - 21), s.begin() + static_cast<long>(second_change + 56));
             return s;
         }},
        {"a stale KSM two periods later",
         [&](Packets s) {
             s.insert(s.begin() + static_cast<long>(second_change + 50), s[KsmPacket(s, 0)]);
             return s;
         }},
        {"one packet with its parity bit flipped",
         [&](Packets s) {
             s[media][3] ^= 0x40;
             return s;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes damaged = Joined(c.damage(protected_packets));
        udp_test::RunningProcessor p({"--type", "dec", "--key", kKey});
        ASSERT_TRUE(p.Started()) << p.process().Err();
        const std::vector<Bytes> outputs = p.Relay(udp_test::InDatagrams(damaged));
        std::size_t missing = 0;
        EXPECT_TRUE(MediaFromSource(tool_test::SplitPackets(udp_test::Concat(outputs)), source_, &missing));
        // As many as the buffer decrypter leaves out: the damage costs the live run no more.
        std::size_t buffered_missing = 0;
        EXPECT_TRUE(MediaFromSource(tool_test::SplitPackets(BufferDecrypt(damaged, kKey).bytes), source_,
                                    &buffered_missing));
        EXPECT_EQ(missing, buffered_missing);
        EXPECT_EQ(p.process().Err().find("a wrong key"), std::string::npos) << p.process().Err();
    }
}

// --- Gaps the counters hide, time bases that go back, holds at any bitrate ------------------------
//
// Protected streams cut, replayed, swapped and damaged the way recordings and networks damage them,
// decrypted by QelDecrypt (from the file, and from a pipe, which must give the same), by the buffer
// decrypter datagram by datagram and by QelUdpProcessor.
// Every decrypted media packet must be the source packet of a media packet of the damaged input,
// in its order (a packet decrypted with another period's key is none), nothing may pass still
// scrambled, and the packets left out stay within what a break may cost: the packets from the last
// PES start before it up to the first PES start after the next key stream message after it. A
// single damaged packet or stale message costs no other packet. What was dropped is counted on
// standard error.
//
// The rows listed in kKnownFaults are skipped with what the decrypting side does with them (a limit
// the README states). QEL_RUN_KNOWN_FAULTS=1 runs them all.

// A protected stream and the PID of its key stream messages.
struct ProtectedRun {
    Packets packets;
    int ksm_pid = kKsmPid;
};

bool IsKsmStart(const Packet& p, int ksm_pid) {
    return tool_test::Pid(p) == ksm_pid && tool_test::PayloadUnitStart(p) && p[4] == 0 &&
           (p[5] == 0x80 || p[5] == 0x81);
}

bool HasPcr(const Packet& p) {
    return tool_test::Pid(p) == 0x100 && (p[3] & 0x20) != 0 && p[4] > 0 && (p[5] & 0x10) != 0;
}

std::vector<std::size_t> KsmStarts(const ProtectedRun& run) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < run.packets.size(); ++i) {
        if (IsKsmStart(run.packets[i], run.ksm_pid)) found.push_back(i);
    }
    return found;
}

// The media packets where the scrambling parity changes: the first packet of each new crypto period.
std::vector<std::size_t> ParityChanges(const Packets& packets) {
    std::vector<std::size_t> found;
    int parity = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const int s = tool_test::Scrambling(packets[i]);
        if (!IsMedia(packets[i]) || s < 2) continue;
        if (parity != 0 && s != parity) found.push_back(i);
        parity = s;
    }
    return found;
}

// The protected streams of the rows, each made when a row first asks for it (CTest runs each row
// in a process of its own), and the source packet of every scrambled media packet they hold.
class KeyGapStreams {
public:
    // b_mpeg2_mp2.ts whole: 5 s at 1.7 Mbit/s with a PCR every 80 ms.
    const ProtectedRun& OneSecond() { return Made(one_second_, [&] { return Encrypt(Fixture(), "1", "a"); }); }
    // The same programme protected again, as by a sender that restarted: other keys.
    const ProtectedRun& Restarted() { return Made(restarted_, [&] { return Encrypt(Fixture(), "1", "b"); }); }
    const ProtectedRun& TenSeconds() { return Made(ten_seconds_, [&] { return Encrypt(Fixture(), "10", "c"); }); }
    // 3 s at 20 Mbit/s, a PCR every 40 or 80 ms, 1 s periods.
    const ProtectedRun& HighRate(std::uint32_t pcr_ms) {
        return Made(pcr_ms == 40 ? pcr_40_ : pcr_80_, [&] {
            return Encrypt(tool_test::GeneratedProgramme({3.0, 13300, pcr_ms}), "1", "d" + std::to_string(pcr_ms));
        });
    }
    // 13.5 s at 1.5 Mbit/s with a PCR every 80 ms: thirteen key changes.
    const ProtectedRun& ThirteenPeriods() {
        return Made(thirteen_, [&] { return Encrypt(tool_test::GeneratedProgramme({13.5, 1000, 80}), "1", "e"); });
    }
    // Seeded keys that change every 425 packets, each period with one key stream message and no repetition.
    const ProtectedRun& OneKsmPerPeriod() { return Made(one_ksm_, [&] { return OnePerPeriod(Fixture(), 425, "f"); }); }

    // `count` copies of the programme, each with its PAT and PMT once, stitched under content ids
    // of their own (StitchedKeys): the stream carries one key stream message per period.
    const ProtectedRun& Stitched(std::size_t count) {
        return Made(count == 2 ? two_stitched_ : three_stitched_, [&] {
            Packets clip;
            std::set<int> seen;
            for (const Packet& p : Fixture()) {
                const int pid = tool_test::Pid(p);
                if ((pid == 0 || pid == kPmtPid) && !seen.insert(pid).second) continue;
                clip.push_back(p);
            }
            const std::string in = dir_ / "clip.ts";
            tool_test::WriteBytes(in, Joined(clip));
            std::vector<std::string> args;
            Packets source;
            for (const std::string& key : StitchedKeys(count)) {
                args.insert(args.end(), {"--media", in + "::" + key});
                source.insert(source.end(), clip.begin(), clip.end());
            }
            args.insert(args.end(), {"--protection", "bbts-2.0", "--crypto-period", "1"});
            return Ran(source, "QelFileEncrypterStitcher", args, "stitched" + std::to_string(count), kKsmPid);
        });
    }
    // 10 s at 1.5 Mbit/s whose PCRs stop from 2 s to 8 s, with seeded keys that change every second,
    // each period with one key stream message.
    const ProtectedRun& PcrsPausing() {
        return Made(pcrs_pausing_, [&] {
            Packets clear = tool_test::GeneratedProgramme({10.0, 1000, 40});
            for (std::size_t i = 2000; i < 8000; ++i) {
                if (!HasPcr(clear[i])) continue;
                // The adaptation field keeps its length, its PCR bytes stuffing, as a writer makes it.
                clear[i][5] &= static_cast<std::uint8_t>(~0x10);
                std::fill(clear[i].begin() + 6, clear[i].begin() + 12, std::uint8_t{0xFF});
            }
            return OnePerPeriod(clear, 1000, "h");
        });
    }

    // The key arguments of the clips Stitched(count) stitches.
    static std::vector<std::string> StitchedKeys(std::size_t count) {
        std::vector<std::string> keys;
        for (std::size_t n = 1; n <= count; ++n) {
            const std::string digit = std::to_string(n);
            keys.push_back("cid:marlin#Pclip" + digit + "@0000000" + digit + "::" + std::string(32, digit[0]));
        }
        return keys;
    }

    // The source packet of a scrambled media packet of these streams, or nothing (a damaged packet).
    const Packet* SourceOf(const Packet& p) const {
        const auto found = clear_.find(p);
        return found == clear_.end() ? nullptr : &found->second;
    }

private:
    const Packets& Fixture() {
        if (fixture_.empty()) {
            fixture_ = tool_test::SplitPackets(tool_test::ReadBytes(tool_test::DataFile("b_mpeg2_mp2.ts")));
        }
        return fixture_;
    }

    template <class Make>
    const ProtectedRun& Made(std::optional<ProtectedRun>& run, Make make) {
        if (!run) run = make();
        return *run;
    }

    ProtectedRun Encrypt(const Packets& source, const std::string& period, const std::string& name) {
        return Protect(source, "QelEncrypt", {"--key", kKey, "--protection", "bbts-2.0", "--crypto-period", period},
                       name, kKsmPid);
    }

    // `source` protected with seeded keys that change every `period` packets, one key stream
    // message each.
    ProtectedRun OnePerPeriod(const Packets& source, std::size_t period, const std::string& name) {
        std::string points;
        for (std::size_t at = period; at < source.size(); at += period) points += std::to_string(at) + "\n";
        const std::string points_file = dir_ / (name + "-points.txt");
        tool_test::WriteText(points_file, points);
        return Protect(source, "QelAdaptiveAwareEncrypt",
                       {"--key", kKey, "--traffic-seed", kSeed, "--ksm-pid", "500", "--traffic-key-lifetime", "10",
                        "--protection", "bbts-2.0", "--rotation-in", points_file, "--rotation-out",
                        dir_ / (name + "-rot.txt")},
                       name, 500);
    }

    ProtectedRun Protect(const Packets& source, const std::string& tool, std::vector<std::string> args,
                         const std::string& name, int ksm_pid) {
        const std::string in = dir_ / (name + "-clear.ts");
        tool_test::WriteBytes(in, Joined(source));
        args.push_back(in);
        return Ran(source, tool, args, name, ksm_pid);
    }

    // `tool` run with `args` and its output, whose media packets stand for those of `source`.
    ProtectedRun Ran(const Packets& source, const std::string& tool, std::vector<std::string> args,
                     const std::string& name, int ksm_pid) {
        const std::string out = dir_ / (name + "-protected.ts");
        args.push_back(out);
        const tool_test::Run run = tool_test::RunTool(tool, args);
        EXPECT_EQ(run.status, 0) << tool << ": " << run.err;
        ProtectedRun made{tool_test::SplitPackets(tool_test::ReadBytes(out)), ksm_pid};
        // The media packets leave in their order, one for one.
        const Packets media = MediaOf(made.packets);
        const Packets clear = MediaOf(source);
        EXPECT_EQ(media.size(), clear.size());
        for (std::size_t i = 0; i < std::min(media.size(), clear.size()); ++i) clear_.emplace(media[i], clear[i]);
        return made;
    }

    tool_test::ScratchDir dir_;
    Packets fixture_;
    std::optional<ProtectedRun> one_second_, restarted_, ten_seconds_, pcr_40_, pcr_80_, thirteen_, one_ksm_,
        two_stitched_, three_stitched_, pcrs_pausing_;
    std::map<Packet, Packet> clear_;
};

// A damaged protected stream, with where it breaks (the first packet after a gap, a replay, a
// restart) and how many packets it may cost besides (those of a datagram come late).
struct Damaged {
    Packets packets;
    std::vector<std::size_t> breaks;
    std::size_t own = 0;
    int ksm_pid = kKsmPid;
    // Damaged media packets that may come out, each as this clear packet (with its damage), or
    // as any packet of its PID where none is given; they may be missing too.
    std::map<std::size_t, Packet> may_come_out_as;
    // A line the damage may make the reader say on standard error, or not, by the bytes the
    // encryption drew (it is left out before the lines are compared).
    std::string may_say;
};

// A stretch [from, to) of a protected stream.
struct Stretch {
    const ProtectedRun* run;
    std::size_t from;
    std::size_t to;
};

// The stretches one after another; the stream breaks wherever one does not go on from the last.
Damaged Spliced(const std::vector<Stretch>& stretches) {
    Damaged d;
    d.ksm_pid = stretches.front().run->ksm_pid;
    for (std::size_t n = 0; n < stretches.size(); ++n) {
        const Stretch& s = stretches[n];
        if (n > 0 && (s.run != stretches[n - 1].run || s.from != stretches[n - 1].to)) {
            d.breaks.push_back(d.packets.size());
        }
        d.packets.insert(d.packets.end(), s.run->packets.begin() + static_cast<long>(s.from),
                         s.run->packets.begin() + static_cast<long>(s.to));
    }
    return d;
}

Damaged Whole(const ProtectedRun& run) { return Spliced({{&run, 0, run.packets.size()}}); }

// A cut [from, to) around two key changes whose packets on the video PID (and with `every_pid`, on
// the audio and KSM PIDs too) number `residue` modulo 16 each (15: the counters read the same on
// both sides; 0: they follow on); of those, the one that leaves the most packets before the next
// key stream message (with `before_pcr`, before the next PCR).
std::pair<std::size_t, std::size_t> CutHiddenFromCounters(const ProtectedRun& run, std::size_t residue,
                                                          bool every_pid, bool before_pcr = false) {
    const std::vector<std::size_t> changes = ParityChanges(run.packets);
    const int pids[] = {0x100, every_pid ? 0x101 : 0x100, every_pid ? run.ksm_pid : 0x100};
    std::vector<std::array<std::size_t, 3>> before(run.packets.size() + 1);
    for (std::size_t i = 0; i < run.packets.size(); ++i) {
        before[i + 1] = before[i];
        for (std::size_t k = 0; k < 3; ++k) before[i + 1][k] += tool_test::Pid(run.packets[i]) == pids[k] ? 1 : 0;
    }
    std::pair<std::size_t, std::size_t> best{0, 0};
    std::size_t best_wait = 0;
    for (std::size_t from = changes[0] - 400; from < changes[0]; ++from) {
        for (std::size_t to = changes[1] + 1; to < changes[1] + 700; ++to) {
            bool hidden = true;
            for (std::size_t k = 0; k < 3; ++k) hidden = hidden && (before[to][k] - before[from][k]) % 16 == residue;
            if (!hidden) continue;
            std::size_t next_ksm = to;
            while (next_ksm < run.packets.size() && !(before_pcr ? HasPcr(run.packets[next_ksm])
                                                                 : IsKsmStart(run.packets[next_ksm], run.ksm_pid))) {
                ++next_ksm;
            }
            if (next_ksm - to > best_wait) {
                best = {from, to};
                best_wait = next_ksm - to;
            }
        }
    }
    EXPECT_NE(best_wait, 0u) << "no cut whose counters hide it";
    return best;
}

// The first video packet after the first PCR at or after packet `from`.
std::size_t VideoAfterPcr(const Packets& packets, std::size_t from) {
    while (from < packets.size() && !HasPcr(packets[from])) ++from;
    for (++from; from < packets.size(); ++from) {
        if (tool_test::Pid(packets[from]) == 0x100) return from;
    }
    ADD_FAILURE() << "no PCR";
    return 0;
}

std::string DamagedPacketLines(int pid) {
    return "damaged packet skipped on PID " + std::to_string(pid) + "\ndamaged packets skipped: 1\n";
}

const std::string kDroppedWant = "scrambled packets dropped for want of a usable key";
const std::string kWrongKey = "ffeeddccbbaa99887766554433221100";

struct GapCase {
    GapCase(std::string name_, std::function<Damaged(KeyGapStreams&)> damage_, std::string skipped_ = {},
            int status_ = 0, std::vector<std::string> keys_ = {kKey})
        : name(std::move(name_)), damage(std::move(damage_)), skipped(std::move(skipped_)), status(status_),
          keys(std::move(keys_)) {}

    std::string name;
    std::function<Damaged(KeyGapStreams&)> damage;
    // The damaged-input lines before the count of packets dropped (when status is not 0, all of
    // standard error).
    std::string skipped;
    int status;
    std::vector<std::string> keys;  // key arguments
};

void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }

// "--key" and each key argument of a row, then `more`.
std::vector<std::string> WithKeys(const GapCase& c, std::vector<std::string> more) {
    std::vector<std::string> args;
    for (const std::string& key : c.keys) args.insert(args.end(), {"--key", key});
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The one-second stream without the cut CutHiddenFromCounters picks with these arguments.
std::function<Damaged(KeyGapStreams&)> HiddenCut(std::size_t residue, bool every_pid, bool before_pcr = false) {
    return [=](KeyGapStreams& s) {
        const ProtectedRun& run = s.OneSecond();
        const auto [from, to] = CutHiddenFromCounters(run, residue, every_pid, before_pcr);
        return Spliced({{&run, 0, from}, {&run, to, run.packets.size()}});
    };
}

// The datagram from `before` packets before the second key change (or an earlier one, without a
// PCR, which would make it a stretch replayed) arriving `late` datagrams late.
std::function<Damaged(KeyGapStreams&)> LateDatagram(std::size_t before, std::size_t late) {
    return [=](KeyGapStreams& s) {
        const ProtectedRun& run = s.OneSecond();
        constexpr std::size_t k = udp_test::kPacketsPerDatagram;
        std::size_t at = (ParityChanges(run.packets)[1] - before) / k * k;
        while (std::any_of(run.packets.begin() + static_cast<long>(at), run.packets.begin() + static_cast<long>(at + k),
                           HasPcr)) {
            at -= k;
        }
        const std::size_t after = at + k + late * k;
        Damaged d = Spliced({{&run, 0, at}, {&run, at + k, after}, {&run, at, at + k}, {&run, after, run.packets.size()}});
        // Its own packets at most: those after it are in their place.
        d.breaks.clear();
        d.own = k;
        return d;
    };
}

// A cut of two key changes of a multiple of 16 video packets, after which the first audio packet
// comes `after` to `after` + 5 packets on (its counter skips there) on the 20 Mbit/s stream.
std::function<Damaged(KeyGapStreams&)> CutTheAudioCounterShowsLate(std::size_t after) {
    return [=](KeyGapStreams& s) {
        const ProtectedRun& run = s.HighRate(40);
        const Packets& p = run.packets;
        const std::vector<std::size_t> changes = ParityChanges(p);
        std::vector<std::array<std::size_t, 2>> before(p.size() + 1);
        for (std::size_t i = 0; i < p.size(); ++i) {
            before[i + 1] = before[i];
            before[i + 1][0] += tool_test::Pid(p[i]) == 0x100 ? 1 : 0;
            before[i + 1][1] += tool_test::Pid(p[i]) == 0x101 ? 1 : 0;
        }
        for (std::size_t to = changes[1] + 1; to < changes[1] + 3000; ++to) {
            std::size_t audio = to;
            while (audio < p.size() && tool_test::Pid(p[audio]) != 0x101) ++audio;
            if (audio - to < after || audio - to > after + 5) continue;
            for (std::size_t from = changes[0] - 1; from > changes[0] - 3000; --from) {
                if ((before[to][0] - before[from][0]) % 16 == 0 && (before[to][1] - before[from][1]) % 16 != 0) {
                    return Spliced({{&run, 0, from}, {&run, to, p.size()}});
                }
            }
        }
        ADD_FAILURE() << "no cut whose audio counter shows it " << after << " packets late";
        return Whole(run);
    };
}

// A whole datagram that holds a key stream message (and a PCR, where one of the first period
// does) replayed `periods` periods after it was sent.
std::function<Damaged(KeyGapStreams&)> DatagramReplayedFromPeriodsBack(std::size_t periods) {
    return [=](KeyGapStreams& s) {
        const ProtectedRun& run = s.OneSecond();
        constexpr std::size_t k = udp_test::kPacketsPerDatagram;
        const std::vector<std::size_t> changes = ParityChanges(run.packets);
        const auto holds = [&](std::size_t first, bool (*what)(const Packet&)) {
            return std::any_of(run.packets.begin() + static_cast<long>(first),
                               run.packets.begin() + static_cast<long>(first + k), what);
        };
        const auto ksm = [](const Packet& p) { return IsKsmStart(p, kKsmPid); };
        std::size_t old = 0;
        bool with_pcr = false;
        for (std::size_t at = 0; at + k <= changes[0]; at += k) {
            if (!holds(at, ksm) || (with_pcr && !holds(at, HasPcr))) continue;
            old = at;
            with_pcr = holds(at, HasPcr);
        }
        EXPECT_TRUE(holds(old, ksm));
        const std::size_t at = (changes[periods - 1] + 200) / k * k;
        return Spliced({{&run, 0, at}, {&run, old, old + k}, {&run, at, run.packets.size()}});
    };
}

// The `n` packets before the second key change and the `n` after it swapped.
std::function<Damaged(KeyGapStreams&)> SwappedAcrossAKeyChange(std::size_t n) {
    return [=](KeyGapStreams& s) {
        const ProtectedRun& run = s.OneSecond();
        const std::size_t change = ParityChanges(run.packets)[1];
        return Spliced({{&run, 0, change - n}, {&run, change, change + n}, {&run, change - n, change},
                        {&run, change + n, run.packets.size()}});
    };
}

// A cut from 100 packets before the last key change to `before_end` packets before the end.
std::function<Damaged(KeyGapStreams&)> CutOfTheLastKeyChangeEnding(std::size_t before_end) {
    return [=](KeyGapStreams& s) {
        const ProtectedRun& run = s.OneSecond();
        const std::size_t end = run.packets.size();
        const std::size_t last = ParityChanges(run.packets).back();
        EXPECT_LT(last, end - before_end);
        return Spliced({{&run, 0, last - 100}, {&run, end - before_end, end}});
    };
}

// Packet `at` of `d` with `flip` done to it; `as` is what it may come out as (empty: anything).
void Flipped(Damaged& d, std::size_t at, std::size_t byte, std::uint8_t mask, Packet as) {
    d.packets[at][byte] ^= mask;
    if (!as.empty()) as[byte] ^= mask;
    d.may_come_out_as[at] = as;
}

// One bit of the PCR base (1.5 s) flipped in the first PCR from the middle of the stream on: the
// packet comes out with it.
std::function<Damaged(KeyGapStreams&)> FlippedPcrBit(bool high_rate) {
    return [=](KeyGapStreams& s) {
        Damaged d = Whole(high_rate ? s.HighRate(40) : s.OneSecond());
        std::size_t at = d.packets.size() / 2;
        while (!HasPcr(d.packets[at])) ++at;
        Flipped(d, at, 7, 0x01, *s.SourceOf(d.packets[at]));
        return d;
    };
}

std::vector<GapCase> GapCases() {
    std::vector<GapCase> cases = {
        {"a cut of two key changes whose counters read the same on both sides", HiddenCut(15, true)},
        {"a cut of two key changes whose video counter reads the same on both sides", HiddenCut(15, false)},
        {"a cut of two key changes of a multiple of 16 video packets", HiddenCut(0, false)},
        {"a cut of two key changes of a multiple of 16 packets on every PID", HiddenCut(0, true)},
        {"a cut of two key changes whose counters follow on on every PID, far from the next PCR",
         HiddenCut(0, true, true)},
        {"a stretch across a key change replayed after itself",
         [](KeyGapStreams& s) {
             const ProtectedRun& run = s.OneSecond();
             const std::size_t change = ParityChanges(run.packets)[0];
             return Spliced({{&run, 0, change + 300}, {&run, change - 100, change + 300},
                             {&run, change + 300, run.packets.size()}});
         },
         },
        {"a stretch of two key changes replayed after itself",
         [](KeyGapStreams& s) {
             const ProtectedRun& run = s.OneSecond();
             const std::vector<std::size_t> changes = ParityChanges(run.packets);
             const std::size_t from = changes[0] - 100;
             const std::size_t to = changes[1] + 50;
             return Spliced({{&run, 0, to}, {&run, from, to}, {&run, to, run.packets.size()}});
         },
         },
        {"two stretches across key changes swapped",
         [](KeyGapStreams& s) {
             const ProtectedRun& run = s.OneSecond();
             const std::vector<std::size_t> changes = ParityChanges(run.packets);
             const std::size_t a = changes[0] - 200;
             const std::size_t b = changes[0] + 300;
             const std::size_t c = changes[1] + 200;
             return Spliced({{&run, 0, a}, {&run, b, c}, {&run, a, b}, {&run, c, run.packets.size()}});
         },
         },
        {"a sender that restarts its stream during an outage",
         [](KeyGapStreams& s) {
             const ProtectedRun& run = s.OneSecond();
             const ProtectedRun& again = s.Restarted();
             return Spliced({{&run, 0, ParityChanges(run.packets)[2] + 100}, {&again, 400, again.packets.size()}});
         },
         },
        {"a whole datagram replayed from three periods back",
         [](KeyGapStreams& s) {
             const ProtectedRun& run = s.OneSecond();
             const std::vector<std::size_t> changes = ParityChanges(run.packets);
             const std::size_t old = (changes[0] - 300) / 7 * 7;
             const std::size_t at = (changes[2] + 200) / 7 * 7;
             return Spliced({{&run, 0, at}, {&run, old, old + 7}, {&run, at, run.packets.size()}});
         },
         },
        {"one datagram 10 late across a key change", LateDatagram(30, 10)},
        {"a clip joined to itself",
         [](KeyGapStreams& s) {
             const ProtectedRun& run = s.OneSecond();
             Damaged d = Spliced({{&run, 0, run.packets.size()}, {&run, 0, run.packets.size()}});
             // The clip's first message comes before its first media packet: nothing is lost.
             d.breaks.clear();
             return d;
         }},
        {"a gap of two key changes ending 20 packets before the end",
         [](KeyGapStreams& s) {
             const ProtectedRun& run = s.OneSecond();
             const std::vector<std::size_t> changes = ParityChanges(run.packets);
             EXPECT_LT(changes.back(), run.packets.size() - 20);
             return Spliced({{&run, 0, changes[changes.size() - 2] - 20},
                             {&run, run.packets.size() - 20, run.packets.size()}});
         }},
        {"a lost packet and a parity flip a few packets later in a 10 s period",
         [](KeyGapStreams& s) {
             Damaged d = Whole(s.TenSeconds());
             const std::vector<std::size_t> video = IndicesOfPid(d.packets, 0x100);
             d.packets[video[1505]][3] ^= 0x40;
             d.packets.erase(d.packets.begin() + static_cast<long>(video[1500]));
             return d;
         },
         DamagedPacketLines(0x100)},
        {"the first scrambled packet with its parity flipped",
         [](KeyGapStreams& s) {
             Damaged d = Whole(s.OneSecond());
             auto first = std::find_if(d.packets.begin(), d.packets.end(),
                                       [](const Packet& p) { return IsMedia(p) && tool_test::Scrambling(p) >= 2; });
             (*first)[3] ^= 0x40;
             return d;
         },
         DamagedPacketLines(0x100)},
        {"a copy of a key stream message from 10 periods back",
         [](KeyGapStreams& s) {
             const ProtectedRun& run = s.ThirteenPeriods();
             Damaged d = Whole(run);
             const std::vector<std::size_t> changes = ParityChanges(run.packets);
             const std::vector<std::size_t> ksms = KsmStarts(run);
             // A repetition in the third period, copied into the thirteenth: the same parity.
             const std::size_t old = *std::upper_bound(ksms.begin(), ksms.end(), changes[1]);
             const std::size_t at = VideoAfterPcr(d.packets, changes[11] + 20);
             d.packets.insert(d.packets.begin() + static_cast<long>(at), run.packets[old]);
             return d;
         },
         ""},
        {"a damaged first key stream message on a stream with one per period",
         [](KeyGapStreams& s) {
             Damaged d = Whole(s.OneKsmPerPeriod());
             const std::size_t first = KsmStarts(s.OneKsmPerPeriod())[0];
             FlipKsmMac(d.packets[first]);
             // Its period has no key: it may cost the packets up to the next message.
             d.breaks = {first + 1};
             return d;
         },
         "damaged key stream message skipped on PID 500\ndamaged key stream messages skipped: 1\n"},
        {"a wrong key on a stream with one key stream message per period",
         [](KeyGapStreams& s) { return Whole(s.OneKsmPerPeriod()); },
         "the key given for content id " + kCid + " does not verify its key stream messages (a wrong key)\n"
         "decryption failed with error -120015\n",
         QEL_ERROR_MAC_MISMATCH, {kCid + "::" + kWrongKey}},
        {"a cut of two key changes whose video counter follows on, the audio counter skipping 30 packets later",
         CutTheAudioCounterShowsLate(30)},
        {"a cut of two key changes whose video counter follows on, the audio counter skipping 75 packets later",
         CutTheAudioCounterShowsLate(75)},
        {"a stretch of 101 packets replayed after itself, then a copy of the key stream message before it",
         [](KeyGapStreams& s) {
             const ProtectedRun& run = s.OneSecond();
             const std::size_t at = ParityChanges(run.packets)[0] + 50;
             const std::vector<std::size_t> ksms = KsmStarts(run);
             const std::size_t ksm = *(std::lower_bound(ksms.begin(), ksms.end(), at - 101) - 1);
             return Spliced({{&run, 0, at}, {&run, at - 101, at}, {&run, ksm, ksm + 1}, {&run, at, run.packets.size()}});
         },
         },
        {"a whole datagram with a key stream message replayed from two periods back", DatagramReplayedFromPeriodsBack(2),
         },
        {"a whole datagram with a key stream message replayed from three periods back",
         DatagramReplayedFromPeriodsBack(3)},
        {"a whole datagram with a key stream message replayed from four periods back",
         DatagramReplayedFromPeriodsBack(4)},
        {"13 packets each side of a key change swapped", SwappedAcrossAKeyChange(13)},
        {"60 packets each side of a key change swapped", SwappedAcrossAKeyChange(60)},
        {"251 packets each side of a key change swapped", SwappedAcrossAKeyChange(251)},
        {"a cut of one key change ending 5 packets before the end", CutOfTheLastKeyChangeEnding(5)},
        {"a cut of one key change ending 250 packets before the end", CutOfTheLastKeyChangeEnding(250)},
        {"a cut from before the last key change that takes the last key stream message",
         [](KeyGapStreams& s) {
             const ProtectedRun& run = s.OneSecond();
             const std::size_t last_ksm = KsmStarts(run).back();
             const std::size_t last_change = ParityChanges(run.packets).back();
             EXPECT_LT(last_change, last_ksm);
             return Spliced({{&run, 0, last_change - 50}, {&run, last_ksm + 1, run.packets.size()}});
         }},
        {"two clips stitched under content ids of their own, one key stream message per period",
         [](KeyGapStreams& s) { return Whole(s.Stitched(2)); }, "", 0, KeyGapStreams::StitchedKeys(2)},
        {"three clips stitched under content ids of their own, one key stream message per period",
         [](KeyGapStreams& s) { return Whole(s.Stitched(3)); }, "", 0, KeyGapStreams::StitchedKeys(3)},
        {"one flipped PCR bit", FlippedPcrBit(false)},
        {"one flipped PCR bit at 20 Mbit/s", FlippedPcrBit(true)},
        {"an adaptation_field_control bit flipped so that a scrambled payload reads as a PCR",
         [](KeyGapStreams& s) {
             Damaged d = Whole(s.OneSecond());
             std::size_t at = d.packets.size() / 2;
             const auto reads_as_a_pcr = [](const Packet& p) {
                 return tool_test::Pid(p) == 0x100 && tool_test::Scrambling(p) >= 2 && (p[3] & 0x30) == 0x10 &&
                        p[4] >= 7 && p[4] <= 182 && (p[5] & 0x10) != 0;
             };
             while (!reads_as_a_pcr(d.packets[at])) ++at;
             Flipped(d, at, 3, 0x20, {});
             // Where its adaptation field does not parse, the reader skips it.
             d.may_say = "damaged input: 188 bytes skipped at byte offset " + std::to_string(at * 188) + "\n";
             return d;
         }},
        {"one flipped bit in the last PES start after the last PCR",
         [](KeyGapStreams& s) {
             Damaged d = Whole(s.OneSecond());
             std::size_t pcr = d.packets.size() - 1;
             while (!HasPcr(d.packets[pcr])) --pcr;
             std::size_t start = d.packets.size() - 1;
             while (start > pcr && !(IsMedia(d.packets[start]) && tool_test::PayloadUnitStart(d.packets[start]) &&
                                     tool_test::Scrambling(d.packets[start]) >= 2)) {
                 --start;
             }
             EXPECT_GT(start, pcr) << "no PES start after the last PCR";
             Flipped(d, start, tool_test::PayloadOffset(d.packets[start]), 0x01, {});
             return d;
         },
         "damaged packet skipped on PID 257\ndamaged packets skipped: 1\n"},
        {"the datagram before the one of a key change 5 datagrams late", LateDatagram(7, 5)},
        {"the datagram three before the one of a key change 20 datagrams late", LateDatagram(21, 20)},
        {"PCRs stopping for 6 s on a stream with one key stream message per period",
         [](KeyGapStreams& s) { return Whole(s.PcrsPausing()); }},
    };
    for (const std::uint32_t pcr_ms : {40u, 80u}) {
        const std::string rate = "at 20 Mbit/s with a PCR every " + std::to_string(pcr_ms) + " ms";
        cases.push_back({"one lost packet " + rate, [pcr_ms](KeyGapStreams& s) {
                             Damaged d = Whole(s.HighRate(pcr_ms));
                             d.packets.erase(d.packets.begin() +
                                             static_cast<long>(VideoAfterPcr(d.packets, d.packets.size() / 2)));
                             return d;
                         }});
        cases.push_back({"one packet with transport_error_indicator set " + rate,
                         [pcr_ms](KeyGapStreams& s) {
                             Damaged d = Whole(s.HighRate(pcr_ms));
                             d.packets[VideoAfterPcr(d.packets, d.packets.size() / 2)][1] |= 0x80;
                             return d;
                         },
                         DamagedPacketLines(0x100)});
        cases.push_back({"a stale key stream message copy " + rate,
                         [pcr_ms](KeyGapStreams& s) {
                             const ProtectedRun& run = s.HighRate(pcr_ms);
                             Damaged d = Whole(run);
                             const std::size_t at = VideoAfterPcr(d.packets, ParityChanges(d.packets)[1] + 50);
                             const Packet& first_ksm = run.packets[KsmStarts(run)[0]];
                             d.packets.insert(d.packets.begin() + static_cast<long>(at), first_ksm);
                             return d;
                         },
                         ""});
    }
    return cases;
}

// `out` decrypted from `d` against the source packets of the damaged input's media packets: each
// clear media packet out is one of them, in their order (a damaged one may stand for itself as
// d.may_come_out_as says); none passes still scrambled; and those left out (*missing, damaged ones
// aside) lie where a break may cost them, `own` at most elsewhere.
::testing::AssertionResult WithinTheBound(const Packets& out, const Damaged& d, const KeyGapStreams& streams,
                                          std::size_t* missing) {
    std::vector<const Packet*> expected;
    std::vector<std::size_t> at;
    std::vector<bool> damaged;
    for (std::size_t i = 0; i < d.packets.size(); ++i) {
        if (!IsMedia(d.packets[i])) continue;
        const Packet* source = streams.SourceOf(d.packets[i]);
        const auto as = d.may_come_out_as.find(i);
        if (source == nullptr && as != d.may_come_out_as.end()) source = &as->second;
        if (source != nullptr) {
            expected.push_back(source);
            at.push_back(i);
            damaged.push_back(as != d.may_come_out_as.end());
        }
    }
    const auto stands_for = [&](std::size_t j, const Packet& p) {
        return expected[j]->empty() ? tool_test::Pid(p) == tool_test::Pid(d.packets[at[j]]) : *expected[j] == p;
    };
    // What each break may cost: from the last PES start before it to the first PES start after the
    // next key stream message after it (one whose key is held ends it sooner).
    const auto starts_pes = [&](std::size_t i) {
        const Packet& p = d.packets[i];
        return IsMedia(p) && tool_test::PayloadUnitStart(p) && tool_test::Scrambling(p) >= 2;
    };
    std::vector<bool> may_lose(d.packets.size(), false);
    for (const std::size_t b : d.breaks) {
        std::size_t start = b;
        while (start > 0 && !starts_pes(start - 1)) --start;
        start = start > 0 ? start - 1 : 0;
        std::size_t end = b;
        while (end < d.packets.size() && !IsKsmStart(d.packets[end], d.ksm_pid)) ++end;
        while (end < d.packets.size() && !starts_pes(end)) ++end;
        std::fill(may_lose.begin() + static_cast<long>(start), may_lose.begin() + static_cast<long>(end), true);
    }
    std::size_t next = 0;
    std::size_t wrong = 0;
    std::size_t first_wrong = 0;
    std::size_t scrambled = 0;
    std::vector<bool> matched(expected.size(), false);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const Packet& p = out[i];
        if (!IsMedia(p)) continue;
        if (tool_test::Scrambling(p) != 0) {
            ++scrambled;
            continue;
        }
        std::size_t j = next;
        while (j < expected.size() && !stands_for(j, p)) ++j;
        // A damaged packet that may come out as anything does not take the place of the source
        // packet after it: it was dropped.
        if (j + 1 < expected.size() && expected[j]->empty() && *expected[j + 1] == p) ++j;
        if (j == expected.size()) {
            if (wrong++ == 0) first_wrong = i;
            continue;
        }
        matched[j] = true;
        next = j + 1;
    }
    std::size_t lost = 0;
    std::size_t lost_elsewhere = 0;
    std::size_t first_lost_elsewhere = 0;
    std::size_t allowed = d.own;
    for (std::size_t j = 0; j < expected.size(); ++j) {
        allowed += may_lose[at[j]] ? 1 : 0;
        if (matched[j] || damaged[j]) continue;
        ++lost;
        if (!may_lose[at[j]] && lost_elsewhere++ == 0) first_lost_elsewhere = at[j];
    }
    *missing = lost;
    if (wrong != 0 || scrambled != 0 || lost_elsewhere > d.own) {
        ::testing::AssertionResult failure = ::testing::AssertionFailure();
        failure << wrong << " media packets out that are no source packet in order (decrypted with another key), "
                << scrambled << " passed still scrambled, " << lost << " left out of " << expected.size() << " ("
                << lost_elsewhere << " where no break may cost them; the bound allows " << allowed << ")";
        if (wrong != 0) failure << "; the first wrong one is output packet " << first_wrong;
        if (lost_elsewhere != 0) failure << "; the first lost past the bound is input packet " << first_lost_elsewhere;
        failure << "; breaks at input packets";
        for (const std::size_t b : d.breaks) failure << " " << b;
        return failure;
    }
    return ::testing::AssertionSuccess();
}


// The rows today's decrypting side fails (QelDecrypt, the buffer decrypter and QelUdpProcessor
// alike), with what it does with them.
const std::map<std::string, std::string> kKnownFaults = {
    // A limit the README states: at the end of the input a start that decrypts under no key, where
    // a start is due and with no counter or PCR showing a break, came damaged.
    {"a gap of two key changes ending 20 packets before the end",
     "the cut's counters follow on on every PID and its only PES start lies where a start is due: "
     "it is taken for a damaged start, and the 19 packets after the cut go out decrypted with the key "
     "of two periods before"},
};

// What the live processor does with rows it fails otherwise than the file's run.
const std::map<std::string, std::string> kKnownLiveFaults = {};

// What QelDecrypt reading a pipe does with rows where it gives other output than reading the file.
const std::map<std::string, std::string> kKnownPipeFaults = {};

void SkipAKnownFault(const std::string& name, const std::map<std::string, std::string>& faults) {
    const auto fault = faults.find(name);
    if (fault != faults.end() && std::getenv("QEL_RUN_KNOWN_FAULTS") == nullptr) {
        GTEST_SKIP() << "known fault, today: " << fault->second;
    }
}

KeyGapStreams& GapStreams() {
    static KeyGapStreams streams;
    return streams;
}

// A row's name as a test name: its words joined by underscores.
std::string RowName(const ::testing::TestParamInfo<GapCase>& info) {
    std::string name;
    for (const char ch : info.param.name) {
        if (std::isalnum(static_cast<unsigned char>(ch)) != 0) {
            name += ch;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    return name;
}

// How many datagrams of the damaged stream it takes to hold its second key stream message: where a
// wrong key shows.
std::size_t DatagramsToTheSecondKsm(const Damaged& d) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < d.packets.size(); ++i) {
        if (IsKsmStart(d.packets[i], d.ksm_pid) && ++seen == 2) return i / udp_test::kPacketsPerDatagram + 1;
    }
    ADD_FAILURE() << "no second key stream message";
    return 0;
}

class DamagedInputKeyGaps : public ::testing::TestWithParam<GapCase> {};

TEST_P(DamagedInputKeyGaps, QelDecryptAndTheBufferDecrypter) {
    const GapCase& c = GetParam();
    SkipAKnownFault(c.name, kKnownFaults);
    if (IsSkipped()) return;
    KeyGapStreams& streams = GapStreams();
    const Damaged d = c.damage(streams);
    ASSERT_FALSE(HasFailure());
    tool_test::ScratchDir dir;
    const Bytes damaged = Joined(d.packets);
    const std::string in = dir / "in.ts";
    tool_test::WriteBytes(in, damaged);
    const std::string out = dir / "out.ts";
    const tool_test::Run run = tool_test::RunTool("QelDecrypt", WithKeys(c, {in, out}));
    EXPECT_EQ(run.status, Status(c.status)) << run.err;
    const BufferRun buffers = BufferDecrypt(damaged, c.keys);
    if (c.status != 0) {
        EXPECT_EQ(run.err, c.skipped);
        EXPECT_FALSE(std::filesystem::exists(out)) << "a failed run leaves no output";
        EXPECT_EQ(buffers.result, c.status);
        // Named by the datagram of the second key stream message at the latest.
        EXPECT_LE(buffers.fed, DatagramsToTheSecondKsm(d) * udp_test::kPacketsPerDatagram * tool_test::kPacketSize);
        return;
    }
    EXPECT_EQ(run.out, "done decrypting file\n");
    const Packets clear = tool_test::SplitPackets(tool_test::ReadBytes(out));
    std::size_t missing = 0;
    EXPECT_TRUE(WithinTheBound(clear, d, streams, &missing));
    std::string err = run.err;
    if (!d.may_say.empty() && err.rfind(d.may_say, 0) == 0) err.erase(0, d.may_say.size());
    EXPECT_EQ(err, c.skipped + CountLine(kDroppedWant, missing));
    // The buffer decrypter, fed datagram by datagram, decides as the file's run does.
    EXPECT_EQ(buffers.result, ZPR_SUCCESS);
    EXPECT_TRUE(tool_test::SplitPackets(buffers.bytes) == clear);
}

INSTANTIATE_TEST_SUITE_P(, DamagedInputKeyGaps, ::testing::ValuesIn(GapCases()),
                         RowName);

class DamagedInputKeyGapsPipe : public ::testing::TestWithParam<GapCase> {};

// QelDecrypt reading the damaged stream from a pipe (`cat in | QelDecrypt ... @STDIN out`) gives
// what it gives reading the file, and says the same: the output is the same for any read size.
TEST_P(DamagedInputKeyGapsPipe, QelDecryptFromAPipe) {
    const GapCase& c = GetParam();
    SkipAKnownFault(c.name, kKnownPipeFaults);
    if (IsSkipped()) return;
    const Damaged d = c.damage(GapStreams());
    ASSERT_FALSE(HasFailure());
    tool_test::ScratchDir dir;
    const std::string in = dir / "in.ts";
    tool_test::WriteBytes(in, Joined(d.packets));
    const std::string from_file = dir / "file.ts";
    const std::string from_pipe = dir / "pipe.ts";
    const tool_test::Run file = tool_test::RunTool("QelDecrypt", WithKeys(c, {in, from_file}));
    std::vector<std::string> script = {"-c", "cat \"$0\" | \"$@\"", in, tool_test::Program("QelDecrypt")};
    const std::vector<std::string> decrypt = WithKeys(c, {"@STDIN", from_pipe});
    script.insert(script.end(), decrypt.begin(), decrypt.end());
    const tool_test::Run pipe = tool_test::RunProgram("/bin/sh", script);
    EXPECT_EQ(pipe.status, file.status);
    EXPECT_EQ(pipe.out, file.out);
    EXPECT_EQ(pipe.err, file.err);
    ASSERT_EQ(std::filesystem::exists(from_pipe), std::filesystem::exists(from_file));
    if (!std::filesystem::exists(from_file)) return;
    const Packets by_file = tool_test::SplitPackets(tool_test::ReadBytes(from_file));
    const Packets by_pipe = tool_test::SplitPackets(tool_test::ReadBytes(from_pipe));
    const auto differ = std::mismatch(by_file.begin(), by_file.end(), by_pipe.begin(), by_pipe.end());
    EXPECT_TRUE(differ.first == by_file.end() && differ.second == by_pipe.end())
        << by_pipe.size() << " packets from the pipe, " << by_file.size() << " from the file; the first that differs is "
        << differ.first - by_file.begin();
}

INSTANTIATE_TEST_SUITE_P(, DamagedInputKeyGapsPipe, ::testing::ValuesIn(GapCases()), RowName);

class DamagedInputKeyGapsLive : public ::testing::TestWithParam<GapCase> {};

// QelUdpProcessor decrypting the damaged stream datagram by datagram: the same bound, and the
// counts it gives when it stops. It goes on past a wrong key, which it names once the stream shows it.
TEST_P(DamagedInputKeyGapsLive, QelUdpProcessor) {
    const GapCase& c = GetParam();
    SkipAKnownFault(c.name, kKnownLiveFaults);
    if (IsSkipped()) return;
    SkipAKnownFault(c.name, kKnownFaults);
    if (IsSkipped()) return;
    KeyGapStreams& streams = GapStreams();
    const Damaged d = c.damage(streams);
    ASSERT_FALSE(HasFailure());
    udp_test::RunningProcessor p(WithKeys(c, {"--type", "dec"}));
    ASSERT_TRUE(p.Started()) << p.process().Err();
    std::vector<Bytes> datagrams = udp_test::InDatagrams(Joined(d.packets));
    if (c.status != 0) {
        datagrams.resize(DatagramsToTheSecondKsm(d));
        p.Relay(datagrams);
        const std::string named = c.skipped.substr(0, c.skipped.find('\n') + 1);
        for (int waited = 0; waited < udp_test::kWaitMs; waited += 10) {
            if (p.process().Err().find(named) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_NE(p.process().Err().find(named), std::string::npos) << p.process().Err();
        return;
    }
    const std::vector<Bytes> outputs = p.Relay(datagrams);
    p.process().Stop();
    std::size_t missing = 0;
    EXPECT_TRUE(WithinTheBound(tool_test::SplitPackets(udp_test::Concat(outputs)), d, streams, &missing));
    const std::string err = p.process().Err();
    const std::string counts = CountLine(kDroppedWant, missing);
    EXPECT_TRUE(err.size() >= counts.size() && err.compare(err.size() - counts.size(), counts.size(), counts) == 0)
        << err;
    if (missing == 0) {
        EXPECT_EQ(err.find(kDroppedWant), std::string::npos) << err;
    }
    EXPECT_EQ(err.find("datagrams dropped"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(, DamagedInputKeyGapsLive, ::testing::ValuesIn(GapCases()),
                         RowName);

// The damaged inputs the stitcher and the adaptive-aware tool meet alike, then a text file with
// what the tool says of it.
std::vector<EncryptCase> EncryptCases(const std::string& text_err) {
    return {
        {"a flipped bit in the first PMT",
         [](Packets s) {
             FlipPmtBit(s, 0);
             return Joined(s);
         },
         "damaged PMT skipped on PID 4096\ndamaged PSI sections skipped: 1\n", 0, true},
        {"no PAT", [](const Packets& s) { return Joined(Without(s, 0)); }, kNoProgramme, QEL_ERROR_NO_PROGRAM, false},
        {"192-byte packets", [](const Packets& s) { return AsM2ts(s); }, kM2ts, QEL_ERROR_NO_SYNC_BYTE, false},
        {"192-byte packets, one sync byte damaged", [](const Packets& s) { return M2tsWithADamagedSyncByte(s); }, kM2ts,
         QEL_ERROR_NO_SYNC_BYTE, false},
        {"a text file", [](const Packets&) { return Text(); }, text_err, QEL_ERROR_NO_SYNC_BYTE, true},
    };
}

TEST_F(DamagedInputTest, QelFileEncrypterStitcher) {
    const std::string media = dir_ / "in.ts";
    const std::vector<EncryptCase> cases = EncryptCases(TextSkipped(media) + NoPacketInMedia(media));
    const std::string protected_in = Write("protected-in.ts", Protected());
    for (const EncryptCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = Write("in.ts", c.input(source_));
        const std::string out = dir_ / "out.ts";
        const tool_test::Run run =
            tool_test::RunTool("QelFileEncrypterStitcher", EncryptArgs("QelFileEncrypterStitcher", in, out));
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.status, Status(c.status));
        if (c.status == 0) {
            EXPECT_TRUE(SoundlyProtected(tool_test::SplitPackets(tool_test::ReadBytes(out))));
        }
    }
    const tool_test::Run run = tool_test::RunTool("QelFileEncrypterStitcher",
                                                  EncryptArgs("QelFileEncrypterStitcher", protected_in, dir_ / "out.ts"));
    EXPECT_EQ(run.err, kProtected);
    EXPECT_EQ(run.status, Status(ZPR_ERROR_NOT_SUPPORTED));
    EXPECT_EQ(run.out, "Couldn't encrypt the file(s)\n");
}

TEST_F(DamagedInputTest, QelAdaptiveAwareEncrypt) {
    const std::string text_skipped = TextSkipped();
    const std::vector<EncryptCase> cases = EncryptCases(text_skipped + kNoPacket);
    tool_test::WriteText(dir_ / "points.txt", "100\n1000\n");
    for (const EncryptCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = Write("in.ts", c.input(source_));
        const std::string out = dir_ / "out.ts";
        const tool_test::Run run =
            tool_test::RunTool("QelAdaptiveAwareEncrypt", EncryptArgs("QelAdaptiveAwareEncrypt", in, out));
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.status, Status(c.status));
        EXPECT_EQ(run.out, c.status == 0 ? kDone : "");
    }
}

// Input whose programme arrives scrambled by another system is refused by every encrypting tool,
// before anything protected is written: its content would be destroyed.
TEST_F(DamagedInputTest, ScrambledInputIsRefusedByEveryEncryptingTool) {
    Packets scrambled = source_;
    for (Packet& p : scrambled) {
        if (IsMedia(p)) p[3] = static_cast<std::uint8_t>((p[3] & 0x3F) | 0x80);
    }
    const std::string in = Write("scrambled-in.ts", Joined(scrambled));
    const std::string out = dir_ / "out.ts";
    tool_test::WriteText(dir_ / "points.txt", "100\n");
    const std::string notice =
        "PID 256 of the programme to protect is already scrambled (transport_scrambling_control 2): scrambled input "
        "cannot be protected\n";
    struct Case {
        const char* tool;
        std::string err;
        std::string out;
    };
    const Case cases[] = {
        {"QelEncrypt", notice + "\nencryption failed with error -10009\n", ""},
        {"QelFileEncrypterStitcher", notice + "ERROR: encrypt buffer failed\n", "Couldn't encrypt the file(s)\n"},
        {"QelAdaptiveAwareEncrypt", notice + "\nencryption failed with error -10009\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        std::remove(out.c_str());
        const tool_test::Run run = tool_test::RunTool(c.tool, EncryptArgs(c.tool, in, out));
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.status, Status(ZPR_ERROR_NOT_SUPPORTED));
        EXPECT_EQ(run.out, c.out);
        for (const Packet& p : tool_test::SplitPackets(tool_test::ReadBytes(out))) {
            EXPECT_FALSE(IsMedia(p) && (p[3] & 0xC0) != 0) << "nothing scrambled is written";
        }
    }
}

// --- Resynchronisation: every packet out is a source packet, in order, and only damaged ones miss --

struct Region {
    std::uint64_t offset;
    std::uint64_t length;
    bool operator==(const Region&) const = default;
};

// Damaged bytes made from a packet list, the packets of that list the damage touched, and the
// regions the tools must name (the first ten).
struct Damage {
    Bytes bytes;
    std::set<std::size_t> touched;
    std::vector<Region> regions;
};

struct ResyncCase {
    std::string name;
    std::function<Damage(const Packets&)> damage;
};

std::vector<std::size_t> MediaIndices(const Packets& packets) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (IsMedia(packets[i])) found.push_back(i);
    }
    return found;
}

Bytes Noise(std::size_t size, std::uint32_t seed) {
    Bytes bytes(size);
    for (std::uint8_t& b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(seed >> 16);
    }
    return bytes;
}

// `run` inserted `into` bytes into the m-th media packet: that packet is torn, and the region runs
// from its start to the next packet. A packet whose byte pushed to where the next sync byte is due
// would be a 0x47 (a scrambled payload's last byte, one time in 256) cannot be told from a whole
// packet followed by a stray byte: the next media packet is taken instead.
Damage InsertedIntoMedia(const Packets& p, std::size_t m, std::size_t into, const Bytes& run) {
    const std::vector<std::size_t> media = MediaIndices(p);
    const auto pushed_to_next_sync = [&](const Packet& packet) {
        return into + run.size() > 188 ? run[188 - into] : packet[188 - run.size()];
    };
    while (pushed_to_next_sync(p[media[m]]) == 0x47) ++m;
    const std::size_t k = media[m];
    Damage d{Joined(p), {k}, {{k * 188, 188 + run.size()}}};
    d.bytes.insert(d.bytes.begin() + static_cast<long>(k * 188 + into), run.begin(), run.end());
    return d;
}

// The first media packet from the m-th on whose next packet holds a 0x47 at a place j where the
// packet after that holds none, the packet two on being of the programme too; j from `from`.
std::pair<std::size_t, std::size_t> BeforeASyncByteInThePayload(const Packets& p, std::size_t m, std::size_t from) {
    const std::vector<std::size_t> media = MediaIndices(p);
    for (std::size_t i = m; i < media.size(); ++i) {
        const std::size_t k = media[i];
        if (k + 3 >= p.size()) break;
        for (std::size_t j = from; j < 180; ++j) {
            if (p[k + 1][j] == 0x47 && p[k + 2][j] != 0x47) return {k, j};
        }
    }
    ADD_FAILURE() << "no 0x47 in a payload";
    return {0, 0};
}

// A packet cut so that its remaining bytes and the start of the next packet make 188 bytes that
// end on a 0x47 of the next packet: the torn packet is touched, the next one is not.
Damage CutBeforeASyncByteOfTheNext(const Packets& p) {
    const auto [k, j] = BeforeASyncByteInThePayload(p, 700, 4);
    const std::size_t kept = 188 - j;
    Damage d{Joined(p), {k}, {{k * 188, kept}}};
    d.bytes.erase(d.bytes.begin() + static_cast<long>(k * 188 + kept), d.bytes.begin() + static_cast<long>(k * 188 + 188));
    return d;
}

// Whether packet i goes on from the packet before it on its PID, among the 64 before it: it
// carries payload and its continuity counter is one on.
bool GoesOn(const Packets& p, std::size_t i) {
    for (std::size_t b = i; b-- > 0 && b + 64 >= i;) {
        if (tool_test::Pid(p[b]) != tool_test::Pid(p[i])) continue;
        return (p[i][3] & 0x10) != 0 && (p[i][3] & 0x0F) == ((p[b][3] + 1) & 0x0F);
    }
    return false;
}

// A media packet torn to its first j bytes after an intact media packet that holds a 0x47 at j,
// the four bytes from there naming no PID of the stream: the intact packet's last bytes and the
// remnant make 188 bytes that end where the packet after them starts. Both headers go on from the
// packets before them: only the torn packet is touched.
Damage TornAfterAnIntactPacketWithASyncByteThere(const Packets& p) {
    std::set<int> pids;
    for (const Packet& packet : p) pids.insert(tool_test::Pid(packet));
    const std::vector<std::size_t> media = MediaIndices(p);
    for (std::size_t i = 700; i < media.size(); ++i) {
        const std::size_t k = media[i];
        if (k + 3 >= p.size() || !IsMedia(p[k - 1]) || !GoesOn(p, k - 1) || !GoesOn(p, k)) continue;
        const Packet& intact = p[k - 1];
        for (std::size_t j = 8; j < 180; ++j) {
            if (intact[j] != 0x47 || p[k + 1][188 - j] == 0x47 ||
                pids.count(((intact[j + 1] & 0x1F) << 8) | intact[j + 2]) != 0) {
                continue;
            }
            Damage d{Joined(p), {k}, {{k * 188, j}}};
            d.bytes.erase(d.bytes.begin() + static_cast<long>(k * 188 + j), d.bytes.begin() + static_cast<long>(k * 188 + 188));
            return d;
        }
    }
    ADD_FAILURE() << "no intact packet with a 0x47 in its payload";
    return {};
}

// Two packets torn into one remnant, the start of one whose adaptation_field_length runs past the
// packet and the end of the next, whose 188 bytes end on a 0x47 of the intact packet after it.
Damage UnparsableRemnantBeforeAnIntactPacket(const Packets& p) {
    const auto [before, j] = BeforeASyncByteInThePayload(p, 700, 4);
    const std::size_t k = before - 1;  // the remnant's first packet; `before` is its second
    const std::size_t remnant = 188 - j;
    const std::size_t head = (remnant + 1) / 2;
    Damage d{Joined(p), {k, k + 1}, {{k * 188, remnant}}};
    d.bytes[k * 188 + 3] |= 0x30;
    d.bytes[k * 188 + 4] = 0xF0;
    d.bytes.erase(d.bytes.begin() + static_cast<long>(k * 188 + head),
                  d.bytes.begin() + static_cast<long>(k * 188 + 376 - (remnant - head)));
    return d;
}

std::vector<Region> NamedRegions(const std::string& err) {
    std::vector<Region> regions;
    const std::string prefix = "damaged input: ";
    for (std::size_t at = err.find(prefix); at != std::string::npos; at = err.find(prefix, at + 1)) {
        unsigned long long length = 0;
        unsigned long long offset = 0;
        if (std::sscanf(err.c_str() + at, "damaged input: %llu bytes skipped at byte offset %llu", &length, &offset) == 2) {
            regions.push_back({offset, length});
        }
    }
    return regions;
}

// Where the packets that nothing vouches for at the end of a decrypted input start: the first
// touched packet after the last PCR. Packets held after that loss wait for a PCR or key stream
// message that never comes, and are dropped.
std::size_t UnvouchedTail(const Packets& source, const std::set<std::size_t>& touched) {
    std::size_t last_pcr = 0;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const Packet& p = source[i];
        if ((p[3] & 0x20) != 0 && p[4] != 0 && (p[5] & 0x10) != 0) last_pcr = i;
    }
    const auto after = touched.upper_bound(last_pcr);
    return after == touched.end() ? source.size() : *after;
}

// `out`, the packets of a clear round trip, against `source`: leaving out the PIDs in `tables`,
// each packet out is a source packet in source order, and each source packet missing is touched
// or in the unvouched tail.
::testing::AssertionResult OnlyTouchedPacketsMissing(const Packets& source, const std::set<std::size_t>& touched,
                                                     const Packets& out, const std::set<int>& tables) {
    const std::size_t tail = UnvouchedTail(source, touched);
    std::set<int> source_pids;
    for (const Packet& p : source) source_pids.insert(tool_test::Pid(p));
    std::size_t next = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (source_pids.count(tool_test::Pid(out[i])) == 0) {
            return ::testing::AssertionFailure() << "packet " << i << " out on PID " << tool_test::Pid(out[i]);
        }
        if (tables.count(tool_test::Pid(out[i])) != 0) continue;
        for (; next < source.size(); ++next) {
            if (tables.count(tool_test::Pid(source[next])) != 0) continue;
            if (source[next] == out[i]) break;
            if (touched.count(next) == 0) {
                return ::testing::AssertionFailure() << "source packet " << next << " untouched but missing";
            }
        }
        if (next == source.size()) {
            return ::testing::AssertionFailure() << "packet " << i << " out is no source packet in order";
        }
        ++next;
    }
    for (; next < source.size(); ++next) {
        if (tables.count(tool_test::Pid(source[next])) == 0 && touched.count(next) == 0 && next < tail) {
            return ::testing::AssertionFailure() << "source packet " << next << " untouched but missing at the end";
        }
    }
    return ::testing::AssertionSuccess();
}

TEST_F(DamagedInputTest, RoundTripsLoseOnlyThePacketsTheDamageTouched) {
    const std::vector<ResyncCase> cases = {
        {"a zeroed sync byte",
         [](const Packets& p) {
             const std::size_t k = MediaIndices(p)[700];
             Damage d{Joined(p), {k}, {{k * 188, 188}}};
             d.bytes[k * 188] = 0x00;
             return d;
         }},
        {"every seventh media packet's sync byte zeroed",
         [](const Packets& p) {
             Damage d{Joined(p), {}, {}};
             const std::vector<std::size_t> media = MediaIndices(p);
             for (std::size_t m = 3; m < media.size(); m += 7) {
                 d.bytes[media[m] * 188] = 0x00;
                 d.touched.insert(media[m]);
                 if (d.regions.size() < 10) d.regions.push_back({media[m] * 188, 188});
             }
             return d;
         }},
        {"an inserted byte", [](const Packets& p) { return InsertedIntoMedia(p, 700, 50, {0x00}); }},
        {"a lost byte",
         [](const Packets& p) {
             const std::size_t k = MediaIndices(p)[700];
             Damage d{Joined(p), {k}, {{k * 188, 187}}};
             d.bytes.erase(d.bytes.begin() + static_cast<long>(k * 188 + 50));
             return d;
         }},
        {"random bytes inserted inside a packet",
         [](const Packets& p) { return InsertedIntoMedia(p, 700, 100, Noise(5000, 1)); }},
        {"200,000 zero bytes with a sync byte every 100",
         [](const Packets& p) {
             Bytes run(200000, 0x00);
             for (std::size_t i = 0; i < run.size(); i += 100) run[i] = 0x47;
             return InsertedIntoMedia(p, 700, 40, run);
         }},
        {"300 KB of random bytes", [](const Packets& p) { return InsertedIntoMedia(p, 900, 40, Noise(300000, 7)); }},
        {"a packet that does not parse after a damaged one",
         [](const Packets& p) {
             const std::vector<std::size_t> media = MediaIndices(p);
             const std::size_t k = media[700];
             Damage d{Joined(p), {k, k + 1}, {{k * 188, 376}}};
             d.bytes[k * 188] = 0x00;
             d.bytes[(k + 1) * 188 + 3] |= 0x30;
             d.bytes[(k + 1) * 188 + 4] = 0xF0;
             return d;
         }},
        {"a cut whose bytes end on a 0x47 inside the next packet", CutBeforeASyncByteOfTheNext},
        {"an unparsable remnant followed by an intact packet", UnparsableRemnantBeforeAnIntactPacket},
        {"a packet torn after an intact one with a 0x47 where the torn one ends",
         TornAfterAnIntactPacketWithASyncByteThere},
        {"a torn second-to-last packet",
         [](const Packets& p) {
             const std::size_t k = p.size() - 2;
             Damage d{Joined(p), {k}, {{k * 188, 100}}};
             d.bytes.erase(d.bytes.begin() + static_cast<long>(k * 188 + 100), d.bytes.begin() + static_cast<long>(k * 188 + 188));
             return d;
         }},
    };
    const std::string points = dir_ / "points.txt";
    tool_test::WriteText(points, "100\n1000\n");
    // The protected stream comes from seeded traffic keys: which payload bytes happen to be 0x47,
    // and so which damage framing can tell apart, is the same in every run.
    const std::string protected_path = dir_ / "protected-clean.ts";
    ASSERT_EQ(tool_test::RunTool("QelAdaptiveAwareEncrypt",
                                 EncryptArgs("QelAdaptiveAwareEncrypt", Write("clean.ts", Joined(source_)), protected_path))
                  .status,
              0);
    const Packets protected_packets = tool_test::SplitPackets(tool_test::ReadBytes(protected_path));
    // Decrypting the clean protected stream gives each of its packets but the key stream messages
    // back: the reference for decrypting it damaged.
    ASSERT_EQ(Decrypt(protected_path, dir_ / "reference.ts").status, 0);
    const Packets reference = tool_test::SplitPackets(tool_test::ReadBytes(dir_ / "reference.ts"));
    std::vector<std::size_t> in_reference;
    std::size_t kept = 0;
    constexpr int kSeededKsmPid = 500;
    for (const Packet& p : protected_packets) {
        in_reference.push_back(tool_test::Pid(p) == kSeededKsmPid ? reference.size() : kept++);
    }
    ASSERT_EQ(kept, reference.size());
    const std::set<int> tables = {0, kPmtPid};
    for (const ResyncCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Damage clear = c.damage(source_);
        const std::string in = Write("damaged.ts", clear.bytes);
        const std::string out = dir_ / "out.ts";
        for (const std::string tool : {"QelEncrypt", "QelFileEncrypterStitcher", "QelAdaptiveAwareEncrypt"}) {
            SCOPED_TRACE(tool);
            const tool_test::Run run = tool_test::RunTool(tool, EncryptArgs(tool, in, out));
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(NamedRegions(run.err), clear.regions) << run.err;
            const tool_test::Run decrypt = Decrypt(out, dir_ / "clear.ts");
            ASSERT_EQ(decrypt.status, 0) << decrypt.err;
            EXPECT_TRUE(OnlyTouchedPacketsMissing(source_, clear.touched,
                                                  tool_test::SplitPackets(tool_test::ReadBytes(dir_ / "clear.ts")),
                                                  tables));
        }
        // The same damage to a protected stream, decrypted.
        const Damage scrambled = c.damage(protected_packets);
        const tool_test::Run decrypt = Decrypt(Write("damaged-protected.ts", scrambled.bytes), dir_ / "clear.ts");
        ASSERT_EQ(decrypt.status, 0) << decrypt.err;
        EXPECT_EQ(NamedRegions(decrypt.err), scrambled.regions) << decrypt.err;
        std::set<std::size_t> touched;
        for (std::size_t k : scrambled.touched) touched.insert(in_reference[k]);
        EXPECT_TRUE(OnlyTouchedPacketsMissing(reference, touched,
                                              tool_test::SplitPackets(tool_test::ReadBytes(dir_ / "clear.ts")), tables));
    }
}

// Input with bytes but no packet fails alike in every tool, also when it never ends.
TEST_F(DamagedInputTest, InputWithoutAPacketFailsInEveryTool) {
    const Bytes first = Joined(source_);
    const std::string part = Write("part.ts", Bytes(first.begin(), first.begin() + 100));
    const std::string points = dir_ / "points.txt";
    tool_test::WriteText(points, "100\n");
    const std::string out = dir_ / "out.ts";
    for (const std::string tool : {"QelEncrypt", "QelDecrypt", "QelFileEncrypterStitcher", "QelAdaptiveAwareEncrypt"}) {
        for (const std::string& in : {part, std::string("/dev/zero")}) {
            SCOPED_TRACE(tool + " " + in);
            const std::vector<std::string> args =
                tool == "QelDecrypt" ? std::vector<std::string>{"--key", kKey, in, out} : EncryptArgs(tool, in, out);
            const tool_test::Run run = tool_test::RunTool(tool, args);
            EXPECT_EQ(run.status, Status(QEL_ERROR_NO_SYNC_BYTE)) << run.err;
            const std::string last = tool == "QelFileEncrypterStitcher" ? NoPacketInMedia(in) : kNoPacket;
            EXPECT_EQ(run.err.substr(run.err.size() - std::min(run.err.size(), last.size())), last);
        }
    }
}

}  // namespace
