// QelUdpProcessorCommand run as a process: its command line and the exact datagram it sends,
// received on a loopback socket of the test.

#include <gtest/gtest.h>

#include "tools/ToolRunner.h"
#include "tools/UdpTestSupport.h"

namespace {

using tool_test::Status;
using udp_test::Bytes;

// The tool's usage text, matched byte for byte after count and length errors, so any change to the
// tool's usage output must be copied here.
const std::string kUsage =
    "Mpeg2Ts QelUdpProcessorCommand - Version 3.0\n\n\n"
    "usage: QelUdpProcessorCommand <cmd> <hostname> <port> [params]\n"
    "  <cmd>: one of the following commands: set-key\n"
    "  <hostname>: hostname or IP address of the UDP listener\n"
    "  <port>: UDP port on which to send the command to the listener\n"
    "  Command Parameters\n"
    "  set-key: <cid-ext> <key>\n"
    "      <cid-ext> = 32-bit CID extension in hex\n"
    "      <k> = 128-bit key in hex\n";

// 32 hex digits (128 bits) in mixed case, so both cases must parse; the 31- and 33-digit cases are
// built from it with substr(1) and an appended "0".
const std::string kKeyHex = "00112233445566778899AABBccddeeff";

std::string Program() { return tool_test::Program("QelUdpProcessorCommand"); }

// The order of the cases pins the order of checks. An empty host with port 0 fails on resolution,
// so the host is checked before the port. Port 0 with key "k" fails on the port, so the port is
// checked before the key. Length errors end with the usage text; errors for digits that are not
// hex do not.
TEST(QelUdpProcessorCommandTest, RefusesCommandLines) {
    // Each case gives a name, the arguments, the expected standard output, the expected standard
    // error and the exit status, which is 1 for every refusal here.
    const std::vector<tool_test::ArgCase> cases = {
        {"no arguments", {}, "", kUsage, 1},
        {"four arguments",
         {"set-key", "127.0.0.1", "5000", "0000abcd"},
         "",
         "ERROR: incorrect numnber of arguments\n" + kUsage,
         1},
        {"six arguments",
         {"set-key", "127.0.0.1", "5000", "0000abcd", kKeyHex, "x"},
         "",
         "ERROR: incorrect numnber of arguments\n" + kUsage,
         1},
        {"unknown command", {"set-cid", "127.0.0.1", "5000", "0000abcd", kKeyHex}, "", "ERROR: unknown command\n", 1},
        {"host that does not resolve, before a bad port",
         {"set-key", "", "0", "0000abcd", kKeyHex},
         "",
         "ERROR, couldn't resolve  (-10601)\n",
         1},
        {"port 0", {"set-key", "127.0.0.1", "0", "0000abcd", kKeyHex}, "", "ERROR: invalid receiver port number\n", 1},
        {"port that is no number",
         {"set-key", "127.0.0.1", "port", "0000abcd", kKeyHex},
         "",
         "ERROR: invalid receiver port number\n",
         1},
        {"port beyond 16 bits",
         {"set-key", "127.0.0.1", "70000", "0000abcd", kKeyHex},
         "",
         "ERROR: invalid receiver port number\n",
         1},
        {"bad port before a bad key",
         {"set-key", "127.0.0.1", "0", "0000abcd", "k"},
         "",
         "ERROR: invalid receiver port number\n",
         1},
        {"extension of 7 digits",
         {"set-key", "127.0.0.1", "5000", "000abcd", kKeyHex},
         "",
         "ERROR: invalid length for set-key <cid-ext> parameter (must be 8 hex chars) 000abcd\n" + kUsage,
         1},
        {"extension of 9 digits",
         {"set-key", "127.0.0.1", "5000", "00000abcd", kKeyHex},
         "",
         "ERROR: invalid length for set-key <cid-ext> parameter (must be 8 hex chars) 00000abcd\n" + kUsage,
         1},
        // The key text is not echoed.
        {"key of 31 digits",
         {"set-key", "127.0.0.1", "5000", "0000abcd", kKeyHex.substr(1)},
         "",
         "ERROR: invalid length for set-key <key> parameter (must be 32 hex chars) " + std::string(31, 'X') + "\n" +
             kUsage,
         1},
        {"key of 33 digits",
         {"set-key", "127.0.0.1", "5000", "0000abcd", kKeyHex + "0"},
         "",
         "ERROR: invalid length for set-key <key> parameter (must be 32 hex chars) " + std::string(33, 'X') + "\n" +
             kUsage,
         1},
        {"extension with a digit that is no hex",
         {"set-key", "127.0.0.1", "5000", "0000abcg", kKeyHex},
         "",
         "ERROR: invalid <cid-ext> argument\n",
         1},
        {"key with a digit that is no hex",
         {"set-key", "127.0.0.1", "5000", "0000abcd", kKeyHex.substr(1) + "x"},
         "",
         "ERROR: invalid <key> argument\n",
         1},
    };
    tool_test::RunCases(Program(), cases);
}

// The expected datagram is the marker, one zero byte, the 4 extension bytes and the 16 key bytes.
TEST(QelUdpProcessorCommandTest, SendsOneSetKeyDatagram) {
    udp_test::UdpPeer listener;
    ASSERT_TRUE(listener.ok());
    // One listener serves both runs, so each run must leave exactly one datagram behind. Otherwise
    // the next run would read a stale one.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        // The extension "0000ABcd" mixes case on purpose; it must give the same bytes as an
        // all-upper-case extension.
        const tool_test::Run run =
            tool_test::RunProgram(Program(), {"set-key", host, std::to_string(listener.port()), "0000ABcd", kKeyHex});
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);

        // A missing datagram stops this run, since the byte checks below would otherwise read
        // through an empty optional.
        const std::optional<udp_test::Datagram> got = listener.Receive();
        ASSERT_TRUE(got.has_value());
        Bytes expected = udp_test::kMarker;
        expected.push_back(0);
        // The 8 hex digits of the extension become bytes 00 00 AB CD, most significant first.
        for (std::uint8_t b : {0x00, 0x00, 0xAB, 0xCD}) expected.push_back(b);
        const Bytes key = udp_test::FromHex(kKeyHex);
        expected.insert(expected.end(), key.begin(), key.end());
        // With 1 + 4 + 16 = 21 bytes after the marker, a total of 37 means a 16-byte marker; this
        // guards the layout the test builds.
        ASSERT_EQ(expected.size(), 37u);
        EXPECT_EQ(got->bytes, expected);
        // Exactly one datagram.
        EXPECT_FALSE(listener.Receive(200).has_value());
    }
}

}  // namespace
