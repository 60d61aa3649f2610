// A running QelUdpProcessor takes a key change from QelUdpProcessorCommand mid-stream, and
// QelDecrypt turns the datagrams it sent back into the clear stream.

#include <gtest/gtest.h>

#include "tools/ToolRunner.h"
#include "tools/UdpTestSupport.h"

namespace {

using tool_test::Packet;
using tool_test::Status;
using udp_test::Bytes;

// The two keys differ in letter case; each is passed to the tools exactly as written.
const std::string kKeyHex = "00112233445566778899aabbccddeeff";
const std::string kNewKeyHex = "F0E1D2C3B4A5968778695A4B3C2D1E0F";
const std::string kCid = "cid:marlin#Pudp@00000001";

TEST(UdpKeyChangeRoundTripTest, CommandFromTheSenderSwitchesKeyOfTheRunningProcessor) {
    tool_test::ScratchDir dir;
    // --show-progress makes the progress line that WaitForProgress reads. The three URLs are
    // checked in the decrypter's output, and --skip-payload-unit-start in the scrambling count
    // below.
    udp_test::RunningProcessor processor({"--key", kCid + "::" + kKeyHex, "--protection", "bbts-2.0", "--varying-iv",
                                          "--show-progress", "--rights-issuer", "http://ri/", "--silent-rights",
                                          "http://sr/", "--preview-rights", "http://pv/", "--skip-payload-unit-start",
                                          "--multicast-ttl", "1"});
    ASSERT_TRUE(processor.Started()) << processor.process().Err();

    // 1400 packets make 200 datagrams of 7 packets (1316 bytes) each, so half is 100 when the
    // fixture has that many packets.
    const std::vector<Packet> source = udp_test::FixturePackets(1400);
    const std::vector<Bytes> inputs = udp_test::InDatagrams(tool_test::Join(source));
    const std::size_t half = inputs.size() / 2;
    // ExchangeAll expects one output datagram per input and stops at the first test failure.
    std::vector<Bytes> outputs = processor.ExchangeAll({inputs.begin(), inputs.begin() + static_cast<long>(half)});

    // The decrypter below is given the new key under a content id ending in @0a0b0c0d, which
    // matches the extension sent here.
    const tool_test::Run command =
        tool_test::RunTool("QelUdpProcessorCommand",
                           {"set-key", "127.0.0.1", std::to_string(processor.input_port()), "0A0B0C0D", kNewKeyHex});
    ASSERT_EQ(command.status, 0) << command.err;
    // Counters of 100 processed, 0 skipped and 1 command mean the command was taken before any
    // datagram of the second half is sent, so the key changes exactly at half.
    ASSERT_TRUE(processor.WaitForProgress(static_cast<int>(half), 0, 1));

    const std::vector<Bytes> rest = processor.ExchangeAll({inputs.begin() + static_cast<long>(half), inputs.end()});
    outputs.insert(outputs.end(), rest.begin(), rest.end());
    ASSERT_EQ(outputs.size(), inputs.size());
    EXPECT_EQ(processor.process().Err(), "");
    processor.process().Stop();

    const std::string protected_path = dir / "protected.ts";
    tool_test::WriteBytes(protected_path, udp_test::Concat(outputs));
    const tool_test::Run decrypt =
        tool_test::RunTool("QelDecrypt", {"--key", kCid + "::" + kKeyHex, "--key",
                                          "cid:marlin#Pudp@0a0b0c0d::" + kNewKeyHex, protected_path, dir / "clear.ts"});
    EXPECT_EQ(decrypt.err, "");
    ASSERT_EQ(decrypt.status, 0);
    const std::string urls =
        "preview_rights_url=http://pv/\nrights_issuer_url=http://ri/\nsilent_rights_url=http://sr/\n";
    // Only the start of the decrypter's output is checked: the three URLs, one per line, in this
    // order.
    EXPECT_EQ(decrypt.out.substr(0, urls.size()), urls);
    const int pmt_pid = tool_test::FirstPmtPid(source);
    const auto expected = tool_test::WithoutPids(source, {0, pmt_pid});
    const auto clear =
        tool_test::WithoutPids(tool_test::SplitPackets(tool_test::ReadBytes(dir / "clear.ts")), {0, pmt_pid});
    ASSERT_EQ(clear.size(), expected.size());
    for (std::size_t i = 0; i < clear.size(); ++i) ASSERT_TRUE(clear[i] == expected[i]) << "packet " << i;

    // Packets that start a payload unit are left clear; the rest of the media is scrambled.
    std::size_t scrambled = 0;
    for (const Packet& p : tool_test::SplitPackets(udp_test::Concat(outputs))) {
        if (tool_test::Pid(p) != 0x100 && tool_test::Pid(p) != 0x101) continue;
        if (tool_test::PayloadUnitStart(p)) {
            EXPECT_EQ(tool_test::Scrambling(p), 0);
        }
        // Scrambling control 2 or 3 marks a scrambled packet; payload-unit-start packets must show
        // 0, so they never count.
        scrambled += tool_test::Scrambling(p) >= 2 ? 1 : 0;
    }
    // With 1400 source packets, more than 700 media packets must be scrambled.
    EXPECT_GT(scrambled, source.size() / 2);

    // The first key alone does not verify the key messages after the change: two of them failing
    // under the new content id end the run, naming it.
    const tool_test::Run old_key_only =
        tool_test::RunTool("QelDecrypt", {"--key", kCid + "::" + kKeyHex, protected_path, dir / "partial.ts"});
    EXPECT_EQ(old_key_only.err,
              "no key was given for content id cid:marlin#Pudp@0a0b0c0d\ndecryption failed with error -120012\n");
    // Status keeps the low 8 bits, so -120012 leaves 52.
    EXPECT_EQ(old_key_only.status, Status(-120012));
}

}  // namespace
