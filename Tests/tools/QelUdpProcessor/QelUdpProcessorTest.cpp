// QelUdpProcessor run as a process on loopback: its command line, its start-up failures, and live
// runs that encrypt or decrypt fixture packets sent in datagrams, with key-change commands.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OwnNetworkNamespace.h"
#include "QelBufferCrypter.h"
#include "QelCryptoInterface.h"
#include "tools/ToolRunner.h"
#include "tools/UdpTestSupport.h"

namespace {

using tool_test::Packet;
using tool_test::Status;
using udp_test::Bytes;

const std::string kKeyHex = "00112233445566778899aabbccddeeff";
const std::string kNewKeyHex = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
const std::string kOtherKeyHex = "0123456789abcdef0123456789abcdef";
const std::string kCid = "cid:marlin#Ptest@00000001";
// kCid after a command carrying the extension 0A 0B 0C 0D.
const std::string kNewCid = "cid:marlin#Ptest@0a0b0c0d";
const Bytes kNewExtension = {0x0a, 0x0b, 0x0c, 0x0d};

const std::string kUsage =
    "Mpeg2Ts QelUdpProcessor - Version 3.0\n\n\n"
    "usage: QelUdpProcessor [options] <input port> <output hostname> <output port>\n"
    "Options:\n"
    "  --type <enc or dec>\tspecify whether the input stream should be\n"
    "                     \tencrypted (enc) or decrypted (dec); default is enc\n"
    "  --key <cid>::<k>\tMANDATORY: <cid> is a bbts formatted content id\n"
    "                  \t           <k> a 128-bit key in hex\n"
    "  --protection <prot>\tMANDATORY[enc]: <prot> is one of : bbts-2.0\n"
    "                     \t                (ignored in the case of decryption)\n"
    "  --crypto-period <n>\tin seconds, between 1 and 120 (default: 2)\n"
    "  --varying-iv\ta different IV will be used for each ECM\n"
    "  --zero-iv\ta fixed all 0's IV will be used\n"
    "  --rights-issuer <url>\turi template for rights issuer\n"
    "  --silent-rights <url>\turi template for silent rights acquisition\n"
    "  --preview-rights <url>\turi template for preview rights acquisition\n"
    "  --multicast-join <multicast-group>\n"
    "  --multicast-ttl <time-to-live>\n"
    "  --show-progress\n"
    "  --skip-payload-unit-start\tSkip encryption if payload unit start indicator is encountered\n"
    "  --command-source <host>\taccept key-change commands from this host too (default: loopback only;\n"
    "                         \t0.0.0.0 accepts any sender)\n"
    "  --payload-header-size <size>\tConsider the first <size> bytes of each packet to be a header\n"
    "Note: --crypto-period, --varying-iv, --zero-iv, --rights-issuer, --silent-rights, --preview-rights and "
    "--skip-payload-unit-start are only needed when type is encryption, those options will be ignored when "
    "provided with a type equal to dec.\n"
    "  --access-criteria <tag>:<value> this option can be repeated to add more than one access criteria, tag "
    "and value are in hex";

std::string Program() { return tool_test::Program("QelUdpProcessor"); }

struct KeyEntry {
    std::string content_id;
    std::string key_hex;
};

// Decrypts the datagrams one buffer each with the library's buffer decrypter, then ends the input;
// the first failure is returned, `clear` holds what came out up to then.
ZPR_Result LibraryDecrypt(const std::vector<Bytes>& datagrams, const std::vector<KeyEntry>& keys, Bytes* clear) {
    QEL_KeyMap* map = nullptr;
    ZPR_Result result = QEL_KeyMap_Create(&map);
    if (result != ZPR_SUCCESS) return result;
    std::unique_ptr<QEL_KeyMap, void (*)(QEL_KeyMap*)> map_holder(map, QEL_KeyMap_Destroy);
    for (const KeyEntry& k : keys) QEL_KeyMap_SetKey(map, k.content_id.c_str(), udp_test::FromHex(k.key_hex).data());
    const QEL_KeyLookup lookup = QEL_KeyMap_GetKeyLookup(map);
    QEL_CryptoInterface* crypto = nullptr;
    result = QEL_SoftwareCryptoInterface_Create(lookup.user_data, lookup.function, &crypto);
    if (result != ZPR_SUCCESS) return result;
    std::unique_ptr<QEL_CryptoInterface, void (*)(QEL_CryptoInterface*)> crypto_holder(
        crypto, QEL_SoftwareCryptoInterface_Destroy);
    QEL_BbtsBufferDecrypter* decrypter = nullptr;
    result = QEL_BbtsBufferDecrypter_Create(crypto, &decrypter);
    if (result != ZPR_SUCCESS) return result;
    ZPR_DataBuffer* out = nullptr;
    ZPR_DataBuffer_Create(0, &out);
    std::vector<Bytes> buffers = datagrams;
    buffers.emplace_back();  // no bytes: the end of the input
    for (const Bytes& d : buffers) {
        result = QEL_BbtsBufferDecrypter_DecryptBuffer(decrypter, d.empty() ? nullptr : d.data(),
                                                       static_cast<ZPR_Size>(d.size()), out);
        if (result != ZPR_SUCCESS) break;
        clear->insert(clear->end(), ZPR_DataBuffer_GetData(out),
                      ZPR_DataBuffer_GetData(out) + ZPR_DataBuffer_GetDataSize(out));
    }
    ZPR_DataBuffer_Destroy(out);
    QEL_BbtsBufferDecrypter_Destroy(decrypter);
    return result;
}

// The packets of a stream that come back from decryption unchanged: all but the PAT and the PMT.
std::vector<Packet> ProgrammeContent(const std::vector<Packet>& packets, int pmt_pid) {
    return tool_test::WithoutPids(packets, {0, pmt_pid});
}

void ExpectDecryptsTo(const std::vector<Bytes>& protected_datagrams, const std::vector<KeyEntry>& keys,
                      const std::vector<Packet>& source) {
    Bytes clear;
    ASSERT_EQ(LibraryDecrypt(protected_datagrams, keys, &clear), ZPR_SUCCESS);
    const int pmt_pid = tool_test::FirstPmtPid(source);
    ASSERT_GT(pmt_pid, 0);
    const auto expected = ProgrammeContent(source, pmt_pid);
    const auto got = ProgrammeContent(tool_test::SplitPackets(clear), pmt_pid);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(got[i] == expected[i]) << "packet " << i;
}

// Every output datagram after its header holds whole packets, each starting with the sync byte.
void ExpectWholePackets(const std::vector<Bytes>& datagrams, std::size_t header = 0) {
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        ASSERT_GE(datagrams[i].size(), header) << "datagram " << i;
        const std::size_t payload = datagrams[i].size() - header;
        ASSERT_EQ(payload % tool_test::kPacketSize, 0u) << "datagram " << i;
        for (std::size_t at = header; at < datagrams[i].size(); at += tool_test::kPacketSize) {
            ASSERT_EQ(datagrams[i][at], 0x47) << "datagram " << i << " offset " << at;
        }
    }
}

std::vector<std::string> EncryptOptions(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--key", kCid + "::" + kKeyHex, "--protection", "bbts-2.0"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// ---------------------------------------------------------------------------------------------

TEST(QelUdpProcessorTest, RefusesCommandLines) {
    const std::string key = "--key";
    const std::string good_key = kCid + "::" + kKeyHex;
    const std::vector<std::string> ports = {"5000", "127.0.0.1", "6000"};
    auto with_ports = [&](std::vector<std::string> options) {
        options.insert(options.end(), ports.begin(), ports.end());
        return options;
    };
    auto missing = [](const std::string& option) { return "ERROR: missing argument after " + option + " option\n"; };
    const std::string bad_criteria = "ERROR: --access-criteria must be followed by a <tag>:<value>\n";
    auto number = [](const std::string& option, const std::string& value, const std::string& range) {
        return "ERROR: invalid value for " + option + " (" + value + "): a whole number from " + range +
               " is expected\n";
    };
    std::vector<tool_test::ArgCase> cases = {
        {"no arguments", {}, "", kUsage, 1},
        {"two arguments", {"5000", "127.0.0.1"}, "", kUsage, 1},
        {"key not of the form cid::key", with_ports({key, kCid + ":" + kKeyHex}), "", "ERROR: invalid key argument\n",
         1},
        {"key of 31 digits", with_ports({key, kCid + "::" + kKeyHex.substr(1)}), "", "ERROR: invalid key argument\n",
         1},
        {"key with a digit that is no hex", with_ports({key, kCid + "::" + kKeyHex.substr(1) + "g"}), "",
         "ERROR: invalid key argument\n", 1},
        {"other protection", with_ports({"--protection", "bbts-1.0"}), "",
         "ERROR: unexpected argument after --protection (bbts-1.0)\n", 1},
        {"second crypto period", with_ports({"--crypto-period", "2", "--crypto-period", "3"}), "",
         "ERROR: crypto period already set\n", 1},
        // The header and one packet must fit in one UDP datagram of at most 65507 bytes.
        {"payload header too large", with_ports({"--payload-header-size", "65320"}), "",
         "ERROR: --payload-header-size value too large\n" + number("--payload-header-size", "65320", "0 to 65319"), 1},
        {"payload header beyond 64 bits", with_ports({"--payload-header-size", "99999999999999999999999"}), "",
         "ERROR: --payload-header-size value too large\n" +
             number("--payload-header-size", "99999999999999999999999", "0 to 65319"),
         1},
        // Numbers are read whole: a sign, an exponent or a suffix is refused, not read as 0 or cut off.
        // A word that is no whole number is not called too large.
        {"payload header negative", with_ports({"--payload-header-size", "-1"}), "",
         number("--payload-header-size", "-1", "0 to 65319"), 1},
        {"payload header empty", with_ports({"--payload-header-size", ""}), "",
         number("--payload-header-size", "", "0 to 65319"), 1},
        {"payload header with suffix", with_ports({"--payload-header-size", "12abc"}), "",
         number("--payload-header-size", "12abc", "0 to 65319"), 1},
        // The encrypter's refusal of the period comes before any socket is opened.
        {"crypto period above 120", with_ports(EncryptOptions({"--crypto-period", "200"})), "",
         "QEL_BbtsBufferEncrypter_Create Failed -10003\n" + number("--crypto-period", "200", "1 to 120"), -10003},
        {"crypto period 0", with_ports(EncryptOptions({"--crypto-period", "0x0"})), "",
         "QEL_BbtsBufferEncrypter_Create Failed -10003\n" + number("--crypto-period", "0x0", "1 to 120"), -10003},
        {"crypto period with exponent", with_ports(EncryptOptions({"--crypto-period", "1e3"})), "",
         "QEL_BbtsBufferEncrypter_Create Failed -10003\n" + number("--crypto-period", "1e3", "1 to 120"), -10003},
        {"multicast group that does not resolve", with_ports({"--multicast-join", ""}), "",
         "ERROR, couldn't resolve  (-10601)\n", 1},
        {"time-to-live 0", with_ports({"--multicast-ttl", "0"}), "",
         "ERROR: invalid value for --multicast-ttl\n" + number("--multicast-ttl", "0", "1 to 255"), 1},
        {"time-to-live 256", with_ports({"--multicast-ttl", "256"}), "",
         "ERROR: invalid value for --multicast-ttl\n" + number("--multicast-ttl", "256", "1 to 255"),
         1},
        {"time-to-live 300", with_ports({"--multicast-ttl", "300"}), "",
         "ERROR: invalid value for --multicast-ttl\n" + number("--multicast-ttl", "300", "1 to 255"),
         1},
        {"time-to-live not a number", with_ports({"--multicast-ttl", "ttl"}), "",
         "ERROR: invalid value for --multicast-ttl\n" + number("--multicast-ttl", "ttl", "1 to 255"), 1},
        {"criterion with the colon at index 1", with_ports({"--access-criteria", "1:fff"}), "", bad_criteria, 1},
        {"criterion missing at the end", {"5000", "127.0.0.1", "6000", "--access-criteria"}, "", bad_criteria, 1},
        {"command source that does not resolve", with_ports({"--command-source", ""}), "",
         "ERROR, couldn't resolve  (-10601)\n", 1},
        {"input port 0", {"0", "127.0.0.1", "6000"}, "", "ERROR: invalid input port number\n", 1},
        {"misspelt option read as the input port",
         {"--show-progres", "127.0.0.1", "6000"},
         "",
         "ERROR: invalid input port number\n",
         1},
        {"input port beyond 16 bits", {"70000", "127.0.0.1", "6000"}, "", "ERROR: invalid input port number\n", 1},
        {"output host that does not resolve", {"5000", "", "6000"}, "", "ERROR, couldn't resolve  (-10601)\n", 1},
        {"output port 0", {"5000", "127.0.0.1", "0"}, "", "ERROR: invalid output port number\n", 1},
        {"output port beyond 16 bits", {"5000", "127.0.0.1", "65536"}, "", "ERROR: invalid output port number\n", 1},
        {"fourth positional word",
         {"5000", "127.0.0.1", "6000", "extra"},
         "",
         "ERROR, unexpected argument (extra)\n",
         1},
        {"encryption without protection",
         {key, good_key, "5000", "127.0.0.1", "6000"},
         "",
         "ERROR: missing arguments\n" + kUsage,
         1},
        {"no output port", {"--type", "dec", "5000", "127.0.0.1"}, "", "ERROR: missing arguments\n" + kUsage, 1},
        {"first error wins", with_ports({key, "bad", "--multicast-ttl", "0"}), "", "ERROR: invalid key argument\n", 1},
    };
    for (const std::string option :
         {"--key", "--protection", "--crypto-period", "--type", "--rights-issuer", "--silent-rights",
          "--preview-rights", "--payload-header-size", "--multicast-join", "--multicast-ttl", "--command-source"}) {
        cases.push_back({"missing value of " + option, {"5000", "127.0.0.1", "6000", option}, "", missing(option), 1});
    }
    tool_test::RunCases(Program(), cases);
}

TEST(QelUdpProcessorTest, StartUpFailuresEndTheRunWithTheirResult) {
    udp_test::UdpPeer sink;
    ASSERT_TRUE(sink.ok());
    // A socket without address reuse holds this port, so binding it fails.
    udp_test::UdpPeer holder("0.0.0.0");
    ASSERT_TRUE(holder.ok());
    struct Case {
        std::string name;
        std::vector<std::string> options;
        bool busy_port;
        bool sends;  // got as far as the output socket
        std::string err;
        int result;
    };
    const std::vector<Case> cases = {
        {"no key for the content id",
         {"--protection", "bbts-2.0"},
         false,
         true,
         "QEL_BbtsBufferEncrypter_Create Failed -10003\n",
         -10003},
        {"port in use", EncryptOptions(), true, false, "ZPR_Socket_Bind failed (-10608)\n", -10608},
        {"group that is no multicast address", EncryptOptions({"--multicast-join", "127.0.0.1"}), false, false,
         "ERROR: ZPR_MulticastSocket_JoinGroup failed (-1)\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint16_t port = c.busy_port ? holder.port() : udp_test::FreeUdpPort();
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {std::to_string(port), "127.0.0.1", std::to_string(sink.port())});
        udp_test::Background process(Program(), args);
        EXPECT_EQ(process.WaitExit(), Status(c.result));
        std::string out = "Receiving on port " + std::to_string(port) + "\n";
        if (c.sends) out += "Sending on port " + std::to_string(sink.port()) + "\n";
        EXPECT_EQ(process.Out(), out);
        EXPECT_EQ(process.Err(), c.err);
    }
}

TEST(QelUdpProcessorTest, EncryptsDatagramsAndSwitchesKeyOnCommand) {
    // The first key names no content id, so the content id of the run is that of the second.
    udp_test::RunningProcessor p({"--key", "::" + kOtherKeyHex, "--key", kCid + "::" + kKeyHex, "--protection",
                                  "bbts-2.0", "--crypto-period", "0x10"});
    ASSERT_TRUE(p.Started()) << p.process().Err();

    // Key texts have left the argument vector of the running program.
    const std::string command_line = p.process().CommandLine();
    EXPECT_EQ(command_line.find(kKeyHex), std::string::npos);
    EXPECT_EQ(command_line.find(kOtherKeyHex), std::string::npos);
    EXPECT_NE(command_line.find(std::string(2 + kOtherKeyHex.size(), 'X')), std::string::npos);

    const std::vector<Packet> source = udp_test::FixturePackets(1400);
    const std::vector<Bytes> inputs = udp_test::InDatagrams(tool_test::Join(source));
    const std::size_t half = inputs.size() / 2;
    std::vector<Bytes> outputs = p.ExchangeAll({inputs.begin(), inputs.begin() + static_cast<long>(half)});
    p.Send(udp_test::SetKeyCommand(kNewExtension, udp_test::FromHex(kNewKeyHex)));
    std::vector<Bytes> rest = p.ExchangeAll({inputs.begin() + static_cast<long>(half), inputs.end()});
    outputs.insert(outputs.end(), rest.begin(), rest.end());
    ASSERT_EQ(outputs.size(), inputs.size());
    EXPECT_EQ(p.process().Err(), "");
    ExpectWholePackets(outputs);

    ExpectDecryptsTo(outputs, {{kCid, kKeyHex}, {kNewCid, kNewKeyHex}}, source);
    // The second half needs the new content id and key: without them the key messages after the
    // switch cannot be verified, and the run ends as one without a key for the content id does.
    Bytes clear;
    EXPECT_EQ(LibraryDecrypt(outputs, {{kCid, kKeyHex}}, &clear), QEL_ERROR_NO_KEY);
    EXPECT_GT(clear.size(), 0u);
    EXPECT_LT(clear.size(), tool_test::Join(source).size() * 3 / 4);
    // The first half does not decrypt without the first key.
    clear.clear();
    EXPECT_EQ(LibraryDecrypt(outputs, {{kNewCid, kNewKeyHex}}, &clear), QEL_ERROR_NO_KEY);
}

TEST(QelUdpProcessorTest, CommandBeforeTheStreamAppliesFromTheFirstKeyMessage) {
    udp_test::RunningProcessor p(EncryptOptions({"--show-progress"}));
    ASSERT_TRUE(p.Started()) << p.process().Err();
    ASSERT_TRUE(p.WaitForProgress(0, 0, 0));
    p.Send(udp_test::SetKeyCommand(kNewExtension, udp_test::FromHex(kNewKeyHex)));
    // The null packet that starts the encrypter is not sent, and is not counted.
    ASSERT_TRUE(p.WaitForProgress(0, 0, 1)) << p.process().Out();

    const std::vector<Packet> source = udp_test::FixturePackets(350);
    const std::vector<Bytes> outputs = p.ExchangeAll(udp_test::InDatagrams(tool_test::Join(source)));
    ASSERT_TRUE(p.WaitForProgress(static_cast<int>(outputs.size()), 0, 1));
    EXPECT_EQ(p.process().Err(), "");
    ExpectWholePackets(outputs);
    ExpectDecryptsTo(outputs, {{kNewCid, kNewKeyHex}}, source);
    Bytes clear;
    EXPECT_EQ(LibraryDecrypt(outputs, {{kCid, kKeyHex}}, &clear), QEL_ERROR_NO_KEY);
}

// Packets of PIDs that the source does not have (the key stream messages).
std::vector<Packet> AddedPackets(const std::vector<Packet>& source, const std::vector<Bytes>& outputs) {
    const std::vector<Packet> all = tool_test::SplitPackets(udp_test::Concat(outputs));
    const std::set<int> added = tool_test::NewPids(source, all);
    std::vector<Packet> kept;
    for (const Packet& packet : all) {
        if (added.count(tool_test::Pid(packet)) != 0) kept.push_back(packet);
    }
    return kept;
}

bool Contains(const Packet& packet, const Bytes& bytes) {
    return std::search(packet.begin(), packet.end(), bytes.begin(), bytes.end()) != packet.end();
}

TEST(QelUdpProcessorTest, CommandsReplaceKeepAndRemoveAccessCriteria) {
    // The block of "--access-criteria 01:ff --access-criteria 0a:0102", and one that a command sets.
    const Bytes from_command_line = {0x00, 0x02, 0x01, 0x01, 0xff, 0x0a, 0x02, 0x01, 0x02};
    const Bytes from_command = {0x00, 0x01, 0x5a, 0x03, 0xc1, 0xc2, 0xc3};
    udp_test::RunningProcessor p(
        EncryptOptions({"--show-progress", "--access-criteria", "01:ff", "--access-criteria", "0a:0102"}));
    ASSERT_TRUE(p.Started()) << p.process().Err();
    const std::vector<Packet> source = udp_test::FixturePackets(1400);
    const std::vector<Bytes> inputs = udp_test::InDatagrams(tool_test::Join(source));

    struct Step {
        const char* name;
        Bytes command;  // sent before this step's datagrams (none for the first)
        std::string content_id;
        std::string key_hex;
        const Bytes* criteria;  // what the last key message of the step carries, or none
    };
    const std::vector<Step> steps = {
        {"start", {}, kCid, kKeyHex, &from_command_line},
        {"extended command with criteria",
         udp_test::SetKeyExCommand(kNewExtension, udp_test::FromHex(kNewKeyHex),
                                   static_cast<std::uint32_t>(from_command.size()), from_command),
         kNewCid, kNewKeyHex, &from_command},
        {"set-key keeps them", udp_test::SetKeyCommand({0, 0, 0, 2}, udp_test::FromHex(kOtherKeyHex)),
         "cid:marlin#Ptest@00000002", kOtherKeyHex, &from_command},
        {"extended command with n = 0xFFFFFFFF",
         udp_test::SetKeyExCommand({0, 0, 0, 3}, udp_test::FromHex(kKeyHex), 0xFFFFFFFF, {}),
         "cid:marlin#Ptest@00000003", kKeyHex, nullptr},
    };
    const std::size_t per_step = inputs.size() / steps.size();
    std::vector<Bytes> outputs;
    std::vector<KeyEntry> keys;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].name);
        if (!steps[i].command.empty()) p.Send(steps[i].command);
        const auto first = inputs.begin() + static_cast<long>(i * per_step);
        const auto last = i + 1 == steps.size() ? inputs.end() : first + static_cast<long>(per_step);
        const std::vector<Bytes> part = p.ExchangeAll({first, last});
        outputs.insert(outputs.end(), part.begin(), part.end());
        keys.push_back({steps[i].content_id, steps[i].key_hex});

        const std::vector<Packet> messages = AddedPackets(source, part);
        ASSERT_FALSE(messages.empty());
        const Packet& latest = messages.back();
        EXPECT_EQ(Contains(latest, from_command_line), steps[i].criteria == &from_command_line);
        EXPECT_EQ(Contains(latest, from_command), steps[i].criteria == &from_command);
    }
    ASSERT_TRUE(p.WaitForProgress(static_cast<int>(inputs.size()), 0, 3));
    EXPECT_EQ(p.process().Err(), "");
    ExpectDecryptsTo(outputs, keys, source);
}

// The bytes [from, to) of a stream behind a payload header of `header` bytes `tag`.
Bytes InDatagram(const Bytes& stream, std::size_t from, std::size_t to, std::size_t header, std::uint8_t tag = 0x5a) {
    Bytes datagram(header, tag);
    datagram.insert(datagram.end(), stream.begin() + static_cast<long>(from), stream.begin() + static_cast<long>(to));
    return datagram;
}

// What an encrypting run says of a short datagram from the test that it drops.
std::string ShortDatagramDropped(const udp_test::RunningProcessor& p, std::size_t size, int dropped) {
    return "WARNING: datagram of " + std::to_string(size) + " bytes from 127.0.0.1:" + std::to_string(p.source_port()) +
           " dropped: too short for the header and one packet, and not the rest of the packet held (dropped so far: " +
           std::to_string(dropped) + ")\n";
}

TEST(QelUdpProcessorTest, DropsShortDatagramsAndKeepsHeadersAndSplitPackets) {
    constexpr std::size_t kHeader = 12;
    udp_test::RunningProcessor p(EncryptOptions({"--payload-header-size", "12", "--show-progress", "--zero-iv"}));
    ASSERT_TRUE(p.Started()) << p.process().Err();
    const std::vector<Packet> source = udp_test::FixturePackets(21);
    const Bytes stream = tool_test::Join(source);
    auto with_header = [&](std::uint8_t tag, std::size_t from, std::size_t to) {
        return InDatagram(stream, from, to, kHeader, tag);
    };

    // Shorter than header and one packet, with no packet held to complete: dropped, as its bytes
    // would leave in the clear.
    const Bytes short_datagram(kHeader + 187, 0x5c);
    p.Send(short_datagram);
    p.Send(udp_test::kMarker);
    ASSERT_TRUE(p.WaitForProgress(0, 0, 0, 2));
    EXPECT_FALSE(p.Output(300).has_value());

    // Commands that are not accepted are dropped: neither sent on nor counted.
    const Bytes key = udp_test::FromHex(kNewKeyHex);
    Bytes too_long = udp_test::SetKeyCommand(kNewExtension, key);
    too_long.push_back(0);
    const std::vector<Bytes> dropped = {
        too_long,
        udp_test::Command(0, {}),
        udp_test::Command(2, udp_test::Concat({kNewExtension, key})),
        udp_test::SetKeyExCommand(kNewExtension, key, 4, {0, 1, 1}),
    };
    for (const Bytes& d : dropped) p.Send(d);

    const std::size_t kP = tool_test::kPacketSize;
    std::vector<Bytes> inputs = {with_header(1, 0, 7 * kP), with_header(2, 7 * kP, 8 * kP + kP / 2),
                                 with_header(3, 8 * kP + kP / 2, 21 * kP)};
    const std::vector<Bytes> outputs = p.ExchangeAll(inputs);
    ASSERT_EQ(outputs.size(), inputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        ASSERT_GE(outputs[i].size(), kHeader);
        EXPECT_EQ(Bytes(outputs[i].begin(), outputs[i].begin() + kHeader), Bytes(kHeader, inputs[i][0]));
    }
    ExpectWholePackets(outputs, kHeader);
    // The half packet waits for the rest: the second datagram yields packet 7 (and no more media).
    const std::vector<Packet> second = tool_test::SplitPackets(Bytes(outputs[1].begin() + kHeader, outputs[1].end()));
    std::vector<Packet> media;
    for (const Packet& packet : second) {
        const int pid = tool_test::Pid(packet);
        if (pid != 0 && pid != tool_test::FirstPmtPid(source) && tool_test::NewPids(source, {packet}).empty()) {
            media.push_back(packet);
        }
    }
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(tool_test::Pid(media[0]), tool_test::Pid(source[7]));
    ASSERT_TRUE(p.WaitForProgress(3, 0, 0, 2));

    std::vector<Bytes> payloads;
    for (const Bytes& o : outputs) payloads.emplace_back(o.begin() + kHeader, o.end());
    ExpectDecryptsTo(payloads, {{kCid, kKeyHex}}, source);
    // The second drop comes within the second of the first one's warning.
    EXPECT_EQ(p.process().Err(), ShortDatagramDropped(p, short_datagram.size(), 1));
}

// The source protected in one buffer by the buffer encrypter (content id kCid, key kKeyHex).
Bytes ProtectedByBufferEncrypter(const std::vector<Packet>& source) {
    QEL_BbtsBufferEncrypter* encrypter = nullptr;
    const Bytes key = udp_test::FromHex(kKeyHex);
    EXPECT_EQ(QEL_BbtsBufferEncrypter_Create(kCid.c_str(), key.data(), nullptr, 3, 1, nullptr, nullptr, nullptr, 0, 0,
                                             nullptr, 0, &encrypter),
              ZPR_SUCCESS);
    if (encrypter == nullptr) return {};
    ZPR_DataBuffer* out = nullptr;
    ZPR_DataBuffer_Create(0, &out);
    const Bytes clear = tool_test::Join(source);
    EXPECT_EQ(QEL_BbtsBufferEncrypter_EncryptBuffer(encrypter, clear.data(), static_cast<ZPR_Size>(clear.size()), out),
              ZPR_SUCCESS);
    Bytes protected_stream(ZPR_DataBuffer_GetData(out), ZPR_DataBuffer_GetData(out) + ZPR_DataBuffer_GetDataSize(out));
    ZPR_DataBuffer_Destroy(out);
    QEL_BbtsBufferEncrypter_Destroy(encrypter);
    return protected_stream;
}

TEST(QelUdpProcessorTest, DecryptsDatagramsAndIgnoresCommands) {
    const std::vector<Packet> source = udp_test::FixturePackets(700);
    const Bytes protected_stream = ProtectedByBufferEncrypter(source);
    ASSERT_GT(protected_stream.size(), tool_test::Join(source).size());

    // A later "--type enc" does not undo "dec"; decryption needs no "--protection".
    udp_test::RunningProcessor p({"--type", "dec", "--type", "enc", "--key", kCid + "::" + kKeyHex, "--show-progress"});
    ASSERT_TRUE(p.Started()) << p.process().Err();
    const std::vector<Bytes> inputs = udp_test::InDatagrams(protected_stream);
    const std::size_t half = inputs.size() / 2;
    std::vector<Bytes> outputs = p.ExchangeAll({inputs.begin(), inputs.begin() + static_cast<long>(half)});
    p.Send(udp_test::SetKeyCommand(kNewExtension, udp_test::FromHex(kNewKeyHex)));
    const std::vector<Bytes> rest = p.ExchangeAll({inputs.begin() + static_cast<long>(half), inputs.end()});
    outputs.insert(outputs.end(), rest.begin(), rest.end());
    ASSERT_EQ(outputs.size(), inputs.size());
    ASSERT_TRUE(p.WaitForProgress(static_cast<int>(inputs.size()), 0, 0));
    EXPECT_EQ(p.process().Err(), "");
    ExpectWholePackets(outputs);

    const int pmt_pid = tool_test::FirstPmtPid(source);
    const auto expected = ProgrammeContent(source, pmt_pid);
    const auto got = ProgrammeContent(tool_test::SplitPackets(udp_test::Concat(outputs)), pmt_pid);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(got[i] == expected[i]) << "packet " << i;

    // A datagram of packets that decryption removes (the last key message again) counts as
    // processed and sends nothing: no datagram carries packets that are in no input datagram.
    const std::vector<Packet> messages = AddedPackets(source, inputs);
    ASSERT_FALSE(messages.empty());
    p.Send(tool_test::Join({messages.back(), messages.back()}));
    EXPECT_TRUE(p.WaitForProgress(static_cast<int>(inputs.size()) + 1, 0, 0));
    EXPECT_EQ(p.Outputs().size(), 0u);
    EXPECT_EQ(p.process().Err(), "");
}

// Datagrams of damaged packets of each kind that has ended live runs: no sync byte at all, sync
// bytes where no packet starts, an adaptation field longer than its packet, and a trailing
// partial packet without a sync byte are dropped whole. A packet whose header is sound but whose
// table cannot be parsed is the stream's to skip: its datagram comes out without it.
struct HostileDatagram {
    std::string name;
    Bytes bytes;
    bool dropped;
};

std::vector<HostileDatagram> HostileDatagrams() {
    const std::size_t kP = tool_test::kPacketSize;
    Bytes stray_sync(3 * kP, 0x00);
    stray_sync[5] = 0x47;
    stray_sync[kP + 40] = 0x47;
    Bytes long_adaptation(2 * kP, 0xFF);
    long_adaptation[0] = 0x47;
    long_adaptation[1] = 0x01;
    long_adaptation[2] = 0x00;
    long_adaptation[3] = 0x30;  // adaptation field and payload
    long_adaptation[4] = 0xC0;  // longer than the packet
    Bytes bad_table(kP, 0xFF);
    const Bytes table_head = {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x01, 0x00};
    std::copy(table_head.begin(), table_head.end(), bad_table.begin());
    return {{"no sync byte", Bytes(2 * kP, 0x00), true},
            {"stray sync bytes", stray_sync, true},
            {"adaptation field too long", long_adaptation, true},
            {"table that cannot be parsed", bad_table, false},
            {"half a packet of garbage behind a packet", udp_test::Concat({bad_table, Bytes(kP / 2, 0x00)}), true}};
}

// A live stream whose first KSM came damaged and whose first key change lost every KSM: the
// processor goes on, each media packet it gives out is the source's (none decrypted with another
// period's key), and the damaged KSM is named on standard error.
TEST(QelUdpProcessorTest, DecryptingKeepsEachPeriodsKeyUnderLostKeyStreamMessages) {
    const std::vector<Packet> source = udp_test::FixturePackets(2000);
    std::vector<Packet> damaged;
    int first_table_id = -1;
    bool changed = false;
    for (Packet p : tool_test::SplitPackets(ProtectedByBufferEncrypter(source))) {
        const bool ksm = tool_test::PayloadUnitStart(p) && p[4] == 0 && (p[5] == 0x80 || p[5] == 0x81) &&
                         tool_test::Pid(p) >= 32 && tool_test::Pid(p) < 0x100;
        if (ksm && first_table_id < 0) {
            first_table_id = p[5];
            p[5 + 3 + (((p[6] & 0x0F) << 8) | p[7]) - 1] ^= 0x01;  // the first KSM's last MAC byte
        } else if (ksm && p[5] != first_table_id) {
            changed = true;
            continue;  // the KSMs of the first key change (and of every other one) lost
        }
        damaged.push_back(p);
    }
    ASSERT_TRUE(changed);
    udp_test::RunningProcessor p({"--type", "dec", "--key", kCid + "::" + kKeyHex});
    ASSERT_TRUE(p.Started()) << p.process().Err();
    const std::vector<Bytes> outputs = p.Relay(udp_test::InDatagrams(tool_test::Join(damaged)));
    std::vector<Packet> source_media, clear_media;
    for (const Packet& q : source) {
        if (tool_test::Pid(q) == 0x100 || tool_test::Pid(q) == 0x101) source_media.push_back(q);
    }
    for (const Packet& q : tool_test::SplitPackets(udp_test::Concat(outputs))) {
        if (tool_test::Pid(q) == 0x100 || tool_test::Pid(q) == 0x101) clear_media.push_back(q);
    }
    std::size_t at = 0;
    for (const Packet& q : clear_media) {
        while (at < source_media.size() && !(source_media[at] == q)) ++at;
        ASSERT_LT(at, source_media.size()) << "a media packet that is no source packet";
        ++at;
    }
    EXPECT_GT(clear_media.size(), source_media.size() / 2);
    EXPECT_NE(p.process().Err().find("damaged key stream message skipped on PID "), std::string::npos)
        << p.process().Err();
}

// Scrambled packets that go out still scrambled (a stream joined after its PMT) or that no key
// decrypts are counted on standard error, not passed over in silence.
TEST(QelUdpProcessorTest, ScrambledPacketsLeftScrambledAreCounted) {
    const std::vector<Packet> source = udp_test::FixturePackets(700);
    const std::vector<Packet> protected_packets = tool_test::SplitPackets(ProtectedByBufferEncrypter(source));
    std::size_t first_scrambled = 0;
    while (first_scrambled < protected_packets.size() && tool_test::Scrambling(protected_packets[first_scrambled]) == 0) {
        ++first_scrambled;
    }
    ASSERT_LT(first_scrambled, protected_packets.size());
    // Joined mid-stream: the stream's first packets are scrambled ones, before any PAT or PMT.
    const std::vector<Packet> joined_late(protected_packets.begin() + static_cast<long>(first_scrambled),
                                          protected_packets.end());
    struct Case {
        std::string name;
        std::string key_hex;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"joined after the PMT", kKeyHex, "scrambled packets passed on still scrambled, before a PMT named their PID: "},
        {"a wrong key", "ffeeddccbbaa99887766554433221100", "scrambled packets dropped for want of a usable key: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        udp_test::RunningProcessor p({"--type", "dec", "--key", kCid + "::" + c.key_hex});
        ASSERT_TRUE(p.Started()) << p.process().Err();
        for (const Bytes& d : udp_test::InDatagrams(tool_test::Join(c.name == "a wrong key" ? protected_packets : joined_late))) {
            p.Send(d);
        }
        p.Outputs();
        EXPECT_NE(p.process().Err().find(c.line), std::string::npos) << p.process().Err();
    }
}

TEST(QelUdpProcessorTest, BadDatagramsAreDroppedAndTheStreamGoesOn) {
    const std::vector<Packet> source = udp_test::FixturePackets(700);
    const Bytes protected_stream = ProtectedByBufferEncrypter(source);
    struct Case {
        std::string name;
        std::vector<std::string> options;
        Bytes input;
        bool decrypting;
    };
    const std::vector<Case> cases = {
        {"encrypting", EncryptOptions({"--show-progress"}), tool_test::Join(source), false},
        {"decrypting", {"--type", "dec", "--key", kCid + "::" + kKeyHex, "--show-progress"}, protected_stream, true},
    };
    const auto hostile = HostileDatagrams();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        udp_test::RunningProcessor p(c.options);
        ASSERT_TRUE(p.Started()) << p.process().Err();
        // The first datagram is a bad one too: a fresh stream must not start on it.
        const std::vector<Bytes> inputs = udp_test::InDatagrams(c.input);
        std::vector<Bytes> outputs;
        // A decrypting run keeps what follows the last PCR for the next one: its datagrams are
        // relayed and the outputs taken as they come.
        std::vector<Bytes> relayed;
        int dropped = 0;
        int skipped_tables = 0;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const HostileDatagram& bad = hostile[i % hostile.size()];
            ++(bad.dropped ? dropped : skipped_tables);
            if (c.decrypting) {
                relayed.insert(relayed.end(), {bad.bytes, inputs[i]});
                continue;
            }
            if (bad.dropped) {
                p.Send(bad.bytes);
            } else {
                EXPECT_EQ(p.Exchange(bad.bytes), Bytes{}) << bad.name;
            }
            outputs.push_back(p.Exchange(inputs[i]));
            if (HasFailure()) break;
        }
        if (c.decrypting) {
            outputs = p.Relay(relayed);
        } else {
            ASSERT_EQ(outputs.size(), inputs.size());
        }
        ASSERT_TRUE(p.WaitForProgress(static_cast<int>(inputs.size()) + skipped_tables, 0, 0, dropped))
            << p.process().Err();
        // A decrypting run counts a datagram when it sends it: what a loaded machine sent after
        // the relay's quiet time comes now.
        if (c.decrypting) {
            for (Bytes& more : p.Outputs()) outputs.push_back(std::move(more));
        }
        ExpectWholePackets(outputs);
        const int pmt_pid = tool_test::FirstPmtPid(source);
        if (c.decrypting) {
            const auto got = ProgrammeContent(tool_test::SplitPackets(udp_test::Concat(outputs)), pmt_pid);
            const auto expected = ProgrammeContent(source, pmt_pid);
            ASSERT_EQ(got.size(), expected.size());
            for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(got[i] == expected[i]) << "packet " << i;
        } else {
            ExpectDecryptsTo(outputs, {{kCid, kKeyHex}}, source);
        }
        // Warnings name the datagram, never show its bytes, and come at most once a second.
        const std::string err = p.process().Err();
        EXPECT_EQ(err.rfind("WARNING: datagram of 376 bytes from 127.0.0.1:", 0), 0u) << err;
        EXPECT_LT(std::count(err.begin(), err.end(), '\n'), dropped / 2);
        EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
    }
}

// A content id that the stream refuses is no fault of the input: no datagram can start the stream,
// so the run ends, bad datagrams before it or not.
TEST(QelUdpProcessorTest, StreamThatCannotStartEndsTheRun) {
    for (const bool bad_first : {false, true}) {
        SCOPED_TRACE(bad_first);
        udp_test::RunningProcessor p({"--key", "not-a-content-id::" + kKeyHex, "--protection", "bbts-2.0"});
        ASSERT_TRUE(p.Started()) << p.process().Err();
        if (bad_first) p.Send(Bytes(2 * tool_test::kPacketSize, 0x00));
        p.Send(tool_test::Join(udp_test::FixturePackets(7)));
        EXPECT_EQ(p.process().WaitExit(), Status(QEL_ERROR_INVALID_CONTENT_ID));
        const std::string err = p.process().Err();
        const std::string last = "ERROR: encrypt buffer failed (" + std::to_string(QEL_ERROR_INVALID_CONTENT_ID) + ")\n";
        ASSERT_GE(err.size(), last.size()) << err;
        EXPECT_EQ(err.substr(err.size() - last.size()), last);
    }
}

TEST(QelUdpProcessorTest, PacketLeftUnfinishedByALostDatagramIsGivenUp) {
    udp_test::RunningProcessor p(EncryptOptions({"--show-progress", "--zero-iv"}));
    ASSERT_TRUE(p.Started()) << p.process().Err();
    // Long enough for a PCR to follow the loss: decrypted, the packets after it wait for the next
    // PCR or KSM to tell whether the keys still serve them.
    const std::vector<Packet> source = udp_test::FixturePackets(231);
    const Bytes stream = tool_test::Join(source);
    const std::size_t kP = tool_test::kPacketSize;
    auto part = [&](std::size_t from, std::size_t to) {
        return Bytes(stream.begin() + static_cast<long>(from), stream.begin() + static_cast<long>(to));
    };
    // The datagram holding the rest of packet 10 and packets 11 to 13 is lost. The start of packet
    // 10 waits over the next datagram, which could have been a stray one, and is given up when
    // the one after it does not continue it either.
    std::vector<Bytes> datagrams = {part(0, 7 * kP), part(7 * kP, 10 * kP + kP / 2), part(14 * kP, 28 * kP),
                                    part(28 * kP, 35 * kP)};
    for (std::size_t at = 35; at < source.size(); at += 7) {
        datagrams.push_back(part(at * kP, std::min(source.size(), at + 7) * kP));
    }
    const std::vector<Bytes> outputs = p.ExchangeAll(datagrams);
    ASSERT_EQ(outputs.size(), datagrams.size());
    ASSERT_TRUE(p.WaitForProgress(static_cast<int>(datagrams.size()), 0, 0, 0));
    ExpectWholePackets(outputs);
    std::vector<Packet> received = source;
    received.erase(received.begin() + 10, received.begin() + 14);
    ExpectDecryptsTo(outputs, {{kCid, kKeyHex}}, received);
    EXPECT_EQ(p.process().Err(), "WARNING: 94 bytes of an unfinished packet given up\n");
}

// Packets split across datagrams of 1000 to 1472 bytes, with one datagram lost or one stray
// datagram among them: the packets are found again inside the next datagram, so only those with a
// byte in the lost datagram are missing, and a stray datagram costs none.
TEST(QelUdpProcessorTest, FindsPacketsAgainAfterALostOrAStrayDatagram) {
    const std::vector<Packet> source = udp_test::FixturePackets(400);
    const Bytes stream = tool_test::Join(source);
    const std::size_t kP = tool_test::kPacketSize;
    struct Piece {
        std::size_t from, to;
    };
    std::vector<Piece> pieces;
    // No size is a multiple of 188: a lost datagram of whole packets would leave the packets
    // around it in step, and no sync byte could tell the join of their parts from a packet.
    for (std::size_t at = 0, i = 0; at < stream.size(); ++i) {
        std::size_t size = 1000 + (i * 137) % 473;
        if (size % kP == 0) ++size;
        pieces.push_back({at, std::min(stream.size(), at + size)});
        at = pieces.back().to;
    }
    auto bytes = [&](const Piece& p) {
        return Bytes(stream.begin() + static_cast<long>(p.from), stream.begin() + static_cast<long>(p.to));
    };
    std::vector<Packet> nulls(7, tool_test::MakePacket(0x1FFF, 0, 0xFF));
    Bytes junk(1200);
    for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<std::uint8_t>(i * 7 % 71);
    struct Case {
        std::string name;
        std::size_t lost;  // index of the piece not sent, or none
        Bytes stray;       // sent after piece 10 when not empty
        int dropped;
    };
    const std::size_t kNone = ~std::size_t{0};
    const std::vector<Case> cases = {
        {"one datagram lost", 10, {}, 0},
        {"a stray datagram of null packets", kNone, tool_test::Join(nulls), 0},
        {"a stray datagram without packets", kNone, junk, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        udp_test::RunningProcessor p(EncryptOptions({"--show-progress"}));
        ASSERT_TRUE(p.Started()) << p.process().Err();
        int sent = 0;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i != c.lost) {
                p.Send(bytes(pieces[i]));
                ++sent;
            }
            if (i == 10 && !c.stray.empty()) {
                p.Send(c.stray);
                ++sent;
            }
            // Paced, so that no queue on the way overflows.
            const int dropped = i >= 10 ? c.dropped : 0;
            if (i % 8 == 7) {
                ASSERT_TRUE(p.WaitForProgress(sent - dropped, 0, 0, dropped));
            }
        }
        ASSERT_TRUE(p.WaitForProgress(sent - c.dropped, 0, 0, c.dropped)) << p.process().Err();
        const std::vector<Bytes> outputs = p.Outputs();
        ExpectWholePackets(outputs);

        std::vector<Packet> expected;
        for (std::size_t i = 0; i < source.size(); ++i) {
            const bool touched =
                c.lost != kNone && i * kP < pieces[c.lost].to && (i + 1) * kP > pieces[c.lost].from;
            if (!touched) expected.push_back(source[i]);
        }
        Bytes clear;
        ASSERT_EQ(LibraryDecrypt(outputs, {{kCid, kKeyHex}}, &clear), ZPR_SUCCESS);
        const int pmt_pid = tool_test::FirstPmtPid(source);
        const auto got = tool_test::WithoutPids(tool_test::SplitPackets(clear), {0, pmt_pid, 0x1FFF});
        EXPECT_TRUE(got == tool_test::WithoutPids(expected, {0, pmt_pid}));
        EXPECT_EQ(p.process().Err().find("ERROR"), std::string::npos) << p.process().Err();
    }
}

// Whether a packet carries programme content: not the PAT, the PMT or the SDT.
bool IsProgrammePacket(const Packet& packet, int pmt_pid) {
    const int pid = tool_test::Pid(packet);
    return pid != 0 && pid != pmt_pid && pid != 17 && pid != 0x1FFF;
}

// The first packet of programme content from `from` on.
std::size_t FirstProgrammePacket(const std::vector<Packet>& source, std::size_t from) {
    const int pmt_pid = tool_test::FirstPmtPid(source);
    while (from < source.size() && !IsProgrammePacket(source[from], pmt_pid)) ++from;
    return from;
}

// A packet cut at the end of a datagram whose rest comes alone, in a datagram too short for a
// packet of its own: the rest completes the packet, which no sync byte confirms until the next
// datagram goes on from it; it then leaves encrypted, first behind that datagram's payload
// header, and the rest's datagram sends nothing. No byte of it goes out in the clear.
TEST(QelUdpProcessorTest, RestOfACutPacketAloneIsNotSentInTheClear) {
    const std::vector<Packet> source = udp_test::FixturePackets(28);
    const std::size_t cut = FirstProgrammePacket(source, 7);
    ASSERT_LT(cut + 1, source.size());
    const Bytes stream = tool_test::Join(source);
    const std::size_t kP = tool_test::kPacketSize;
    const std::size_t rest_at = cut * kP + 88;
    const Bytes rest(stream.begin() + static_cast<long>(rest_at), stream.begin() + static_cast<long>((cut + 1) * kP));
    for (const std::size_t header : {std::size_t{0}, std::size_t{12}}) {
        SCOPED_TRACE(header);
        udp_test::RunningProcessor p(
            EncryptOptions({"--show-progress", "--payload-header-size", std::to_string(header)}));
        ASSERT_TRUE(p.Started()) << p.process().Err();
        auto datagram = [&](std::uint8_t tag, std::size_t from, std::size_t to) {
            return InDatagram(stream, from, to, header, tag);
        };
        const std::vector<Bytes> inputs = {datagram(1, 0, rest_at), datagram(2, rest_at, (cut + 1) * kP),
                                           datagram(3, (cut + 1) * kP, stream.size())};
        for (const Bytes& input : inputs) p.Send(input);
        ASSERT_TRUE(p.WaitForProgress(3, 0, 0));
        const std::vector<Bytes> outputs = p.Outputs();
        ASSERT_EQ(outputs.size(), 2u);
        const std::uint8_t tags[] = {1, 3};
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            EXPECT_EQ(Bytes(outputs[i].begin(), outputs[i].begin() + static_cast<long>(header)), Bytes(header, tags[i]));
            EXPECT_EQ(std::search(outputs[i].begin(), outputs[i].end(), rest.begin(), rest.end()), outputs[i].end()) << i;
        }
        // The next datagram's output starts with the cut packet, encrypted.
        const std::vector<Packet> second = tool_test::SplitPackets(Bytes(outputs[1].begin() + static_cast<long>(header), outputs[1].end()));
        ASSERT_EQ(second.size(), source.size() - cut);
        EXPECT_EQ(tool_test::Pid(second[0]), tool_test::Pid(source[cut]));
        EXPECT_NE(tool_test::Scrambling(second[0]), 0);
        ExpectWholePackets(outputs, header);
        std::vector<Bytes> payloads;
        for (const Bytes& o : outputs) payloads.emplace_back(o.begin() + static_cast<long>(header), o.end());
        ExpectDecryptsTo(payloads, {{kCid, kKeyHex}}, source);
        EXPECT_EQ(p.process().Err(), "");
    }
}

// The packets of a stream with a byte in [from, to).
std::set<std::size_t> PacketsIn(std::size_t from, std::size_t to) {
    std::set<std::size_t> touched;
    for (std::size_t i = from / tool_test::kPacketSize; i * tool_test::kPacketSize < to; ++i) touched.insert(i);
    return touched;
}

// The two modes of a run, and the stream each takes in: the source, or the source protected.
struct Mode {
    std::string name;
    bool encrypting;
    std::vector<std::string> options;
};

const std::vector<Mode>& Modes() {
    static const std::vector<Mode> modes = {{"encrypting", true, EncryptOptions()},
                                            {"decrypting", false, {"--type", "dec", "--key", kCid + "::" + kKeyHex}}};
    return modes;
}

std::vector<Packet> InputOf(const Mode& mode, const std::vector<Packet>& source) {
    return mode.encrypting ? source : tool_test::SplitPackets(ProtectedByBufferEncrypter(source));
}

// What a run sent on, each output without its payload header.
struct LiveRun {
    std::vector<Bytes> payloads;
    std::string err;
};

// Sends the datagrams to a processor of its own and gathers its outputs once the progress line
// shows them all handled.
LiveRun RunLive(std::vector<std::string> options, const std::vector<Bytes>& datagrams, std::size_t header,
                int dropped) {
    options.insert(options.end(), {"--show-progress", "--payload-header-size", std::to_string(header)});
    udp_test::RunningProcessor p(options);
    LiveRun run;
    EXPECT_TRUE(p.Started()) << p.process().Err();
    if (!p.Started()) return run;
    for (const Bytes& d : datagrams) p.Send(d);
    EXPECT_TRUE(p.WaitForProgress(static_cast<int>(datagrams.size()) - dropped, 0, 0, dropped)) << p.process().Err();
    for (const Bytes& o : p.Outputs()) {
        EXPECT_GT(o.size(), header) << "a datagram without packets went out";
        if (o.size() >= header) run.payloads.emplace_back(o.begin() + static_cast<long>(header), o.end());
    }
    ExpectWholePackets(run.payloads);
    run.err = p.process().Err();
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    return run;
}

// The programme content of a run's outputs is that of its input but the missing packets: an
// encrypting run's outputs decrypt to the source's, a decrypting run gives what the library's
// decrypter gives of the protected ones.
void ExpectContentWithout(const Mode& mode, const std::vector<Packet>& input, const std::set<std::size_t>& missing,
                          const std::vector<Bytes>& payloads) {
    std::vector<Packet> kept;
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (missing.count(i) == 0) kept.push_back(input[i]);
    }
    Bytes expected;
    Bytes got;
    if (mode.encrypting) {
        expected = tool_test::Join(kept);
        ASSERT_EQ(LibraryDecrypt(payloads, {{kCid, kKeyHex}}, &got), ZPR_SUCCESS);
    } else {
        ASSERT_EQ(LibraryDecrypt({tool_test::Join(kept)}, {{kCid, kKeyHex}}, &expected), ZPR_SUCCESS);
        got = udp_test::Concat(payloads);
    }
    const std::vector<Packet> clear = tool_test::SplitPackets(expected);
    const std::set<int> tables = {0, tool_test::FirstPmtPid(clear), 0x1FFF};
    EXPECT_TRUE(tool_test::WithoutPids(tool_test::SplitPackets(got), tables) == tool_test::WithoutPids(clear, tables));
}

// The rest of a programme packet cut at the end of a datagram comes alone, in a short datagram,
// out of order: it never goes out in the clear nor completes another packet, and only the cut
// packet (and those of a lost datagram) are missing. A rest that nothing held waits for is
// dropped and counted.
TEST(QelUdpProcessorTest, RestOfASplitPacketNeverLeavesInTheClearInAnyOrder) {
    QEL_TEST_IN_OWN_NETWORK_NAMESPACE();
    const std::size_t kP = tool_test::kPacketSize;
    // Long enough for a PCR to follow the loss (see PacketLeftUnfinishedByALostDatagramIsGivenUp).
    const std::vector<Packet> source = udp_test::FixturePackets(231);
    const Bytes stream = tool_test::Join(source);
    const std::size_t cut = FirstProgrammePacket(source, 12);
    const std::size_t rest_at = cut * kP + 120;
    ASSERT_LT(cut + 20, source.size());
    const Bytes rest(stream.begin() + static_cast<long>(rest_at), stream.begin() + static_cast<long>((cut + 1) * kP));
    // Pieces 0 to 2 end where the rest starts, 3 is the rest, then 1100 bytes each from the packet
    // after the cut one: none of those leaves 120 bytes of a packet held, which the rest would
    // complete (a stray short datagram that completes the packet held cannot be told).
    std::vector<std::pair<std::size_t, std::size_t>> pieces = {
        {0, rest_at - 2000}, {rest_at - 2000, rest_at - 1000}, {rest_at - 1000, rest_at}, {rest_at, (cut + 1) * kP}};
    for (std::size_t at = (cut + 1) * kP; at < stream.size(); at += 1100) {
        pieces.emplace_back(at, std::min(stream.size(), at + 1100));
    }
    struct Case {
        std::string name;
        std::vector<std::size_t> order;  // then the pieces after the last one named
        std::set<std::size_t> missing;
        int dropped;
    };
    const std::vector<Case> cases = {
        {"two datagrams late", {0, 1, 2, 4, 5, 3}, {cut}, 1},
        {"twice", {0, 1, 2, 3, 3}, {}, 1},
        {"after its part was lost", {0, 1, 3}, PacketsIn(rest_at - 1000, rest_at), 0},
        {"before its part", {0, 1, 3, 2}, {cut}, 0},
    };
    std::set<int> programme_pids;
    for (const Packet& packet : source) {
        if (IsProgrammePacket(packet, tool_test::FirstPmtPid(source))) programme_pids.insert(tool_test::Pid(packet));
    }
    for (const std::size_t header : {std::size_t{0}, std::size_t{12}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + ", header of " + std::to_string(header) + " bytes");
            std::vector<std::size_t> order = c.order;
            for (std::size_t i = std::max<std::size_t>(4, *std::max_element(order.begin(), order.end()) + 1);
                 i < pieces.size(); ++i) {
                order.push_back(i);
            }
            std::vector<Bytes> datagrams;
            for (const std::size_t i : order) {
                datagrams.push_back(InDatagram(stream, pieces[i].first, pieces[i].second, header));
            }
            const LiveRun run = RunLive(EncryptOptions(), datagrams, header, c.dropped);
            for (std::size_t i = 0; i < run.payloads.size(); ++i) {
                const Bytes& o = run.payloads[i];
                EXPECT_EQ(std::search(o.begin(), o.end(), rest.begin(), rest.end()), o.end()) << "output " << i;
                for (const Packet& packet : tool_test::SplitPackets(o)) {
                    if (programme_pids.count(tool_test::Pid(packet)) != 0 && tool_test::PayloadOffset(packet) < kP) {
                        EXPECT_NE(tool_test::Scrambling(packet), 0) << "output " << i;
                    }
                }
            }
            ExpectContentWithout(Modes()[0], source, c.missing, run.payloads);
        }
    }
}

// After a lost datagram, a short one that holds the rest of a packet and the start of the next is
// first taken as the rest of the packet held before the loss; the packet that starts in it is
// still found once the next datagram shows that it goes on there, also when the short one has
// exactly the bytes that the packet held lacks. A short stray datagram is skipped once the next
// one goes on from the packet held before it. In both modes only the packets with a byte in the
// lost datagram are missing, and no datagram goes out without packets (a decrypting run holds the
// packets after a loss until a PCR or KSM decides them).
TEST(QelUdpProcessorTest, ShortDatagramCostsNoPacketThatStartsInIt) {
    QEL_TEST_IN_OWN_NETWORK_NAMESPACE();
    // Long enough for a PCR to follow the damage: a decrypting run holds the packets after a loss
    // until the next PCR or KSM tells whether the keys still serve them.
    const std::vector<Packet> source = udp_test::FixturePackets(300);
    // Datagrams of 1100 bytes. The sixth leaves 20 bytes of a packet held; the seventh is lost;
    // the eighth starts with the last 8 bytes of packet 40, and its first 100 (or 168, what the
    // packet held lacks) bytes come alone. The eleventh leaves 96 bytes held, to which the 50
    // bytes of a stray add.
    static_assert(6600 % 188 == 20 && 7708 == 41 * 188 && 11000 % 188 == 96);
    struct Case {
        std::string name;
        std::size_t lost;   // piece not sent (none: past the end)
        std::size_t split;  // piece whose first `alone` bytes come alone
        std::size_t alone;
        std::size_t stray;  // piece after which a short stray comes
        std::set<std::size_t> missing;
    };
    const std::size_t kNone = 1000;
    const std::vector<Case> cases = {
        {"a lost datagram, then a short one", 6, 7, 100, kNone, PacketsIn(6600, 7700)},
        {"a lost datagram, then a short one of the length the packet held lacks", 6, 7, 168, kNone,
         PacketsIn(6600, 7700)},
        {"a short stray datagram", kNone, kNone, 0, 10, {}},
    };
    for (const Mode& mode : Modes()) {
        const std::vector<Packet> input = InputOf(mode, source);
        const Bytes stream = tool_test::Join(input);
        for (const std::size_t header : {std::size_t{0}, std::size_t{12}}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(mode.name + ", " + c.name + ", header of " + std::to_string(header) + " bytes");
                std::vector<Bytes> datagrams;
                for (std::size_t i = 0, at = 0; at < stream.size(); ++i, at += 1100) {
                    const std::size_t to = std::min(stream.size(), at + 1100);
                    if (i == c.split) {
                        datagrams.push_back(InDatagram(stream, at, at + c.alone, header));
                        datagrams.push_back(InDatagram(stream, at + c.alone, to, header));
                    } else if (i != c.lost) {
                        datagrams.push_back(InDatagram(stream, at, to, header));
                    }
                    if (i == c.stray) datagrams.push_back(udp_test::Concat({Bytes(header, 0x5a), Bytes(50, 0x11)}));
                }
                const LiveRun run = RunLive(mode.options, datagrams, header, 0);
                ExpectContentWithout(mode, input, c.missing, run.payloads);
            }
        }
    }
}

// A damaged sync byte of the first, second or third packet of a datagram costs that packet only:
// the packets before it are in step, as those after the damage show.
TEST(QelUdpProcessorTest, DamagedSyncByteCostsItsPacketOnly) {
    QEL_TEST_IN_OWN_NETWORK_NAMESPACE();
    const std::size_t kP = tool_test::kPacketSize;
    const std::size_t kPerDatagram = udp_test::kPacketsPerDatagram;
    // Long enough for a PCR to follow the damage: a decrypting run holds the packets after a loss
    // until the next PCR or KSM tells whether the keys still serve them.
    const std::vector<Packet> source = udp_test::FixturePackets(300);
    // The packet damaged, in datagrams 3, 6 and 9.
    const std::set<std::size_t> damaged = {3 * kPerDatagram, 6 * kPerDatagram + 1, 9 * kPerDatagram + 2};
    for (const Mode& mode : Modes()) {
        SCOPED_TRACE(mode.name);
        const std::vector<Packet> input = InputOf(mode, source);
        Bytes stream = tool_test::Join(input);
        for (const std::size_t packet : damaged) stream[packet * kP] = 0x00;
        const LiveRun run = RunLive(mode.options, udp_test::InDatagrams(stream), 0, 0);
        ExpectContentWithout(mode, input, damaged, run.payloads);
    }
}

TEST(QelUdpProcessorTest, OutputThatWouldNotFitInADatagramIsDropped) {
    udp_test::RunningProcessor p(EncryptOptions({"--show-progress"}));
    ASSERT_TRUE(p.Started()) << p.process().Err();
    // 348 packets fill a datagram; the tables and key message that encryption adds cannot follow.
    const std::vector<Packet> source = udp_test::FixturePackets(348 + 7);
    const Bytes stream = tool_test::Join(source);
    const long full = 348 * static_cast<long>(tool_test::kPacketSize);
    p.Send(Bytes(stream.begin(), stream.begin() + full));
    const Bytes next = p.Exchange(Bytes(stream.begin() + full, stream.end()));
    EXPECT_EQ(next.size(), 7 * tool_test::kPacketSize);
    ASSERT_TRUE(p.WaitForProgress(1, 0, 0, 1));
    EXPECT_NE(p.process().Err().find(" dropped: its output of "), std::string::npos) << p.process().Err();
}

// A short datagram that is no rest of a packet held is dropped and counted when encrypting (its
// bytes would leave in the clear) and sent on unchanged when decrypting.
TEST(QelUdpProcessorTest, ShortDatagramsThatCompleteNothingAreDroppedWhenEncrypting) {
    struct Case {
        std::string name;
        std::vector<std::string> options;
        bool encrypting;
    };
    const std::vector<Case> cases = {
        {"encrypting", EncryptOptions({"--show-progress"}), true},
        {"decrypting", {"--type", "dec", "--key", kCid + "::" + kKeyHex, "--show-progress"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        udp_test::RunningProcessor p(c.options);
        ASSERT_TRUE(p.Started()) << p.process().Err();
        const Bytes clear(100, 0x47);
        if (c.encrypting) {
            p.Send(clear);
            p.Send(clear);
            ASSERT_TRUE(p.WaitForProgress(0, 0, 0, 2));
            EXPECT_FALSE(p.Output(300).has_value());
            EXPECT_EQ(p.process().Err(), ShortDatagramDropped(p, clear.size(), 1));
        } else {
            EXPECT_EQ(p.Exchange(clear), clear);
            EXPECT_EQ(p.Exchange(clear), clear);
            ASSERT_TRUE(p.WaitForProgress(0, 2, 0));
            EXPECT_EQ(p.process().Err(), "");
        }
    }
}

TEST(QelUdpProcessorTest, LargestPayloadHeaderLeavesRoomForOnePacket) {
    constexpr std::size_t kHeader = 65507 - tool_test::kPacketSize;
    udp_test::RunningProcessor p({"--type", "dec", "--key", kCid + "::" + kKeyHex, "--show-progress",
                                  "--payload-header-size", std::to_string(kHeader)});
    ASSERT_TRUE(p.Started()) << p.process().Err();
    Bytes datagram(kHeader, 0x5a);
    const std::vector<Packet> clear = udp_test::FixturePackets(1);
    datagram.insert(datagram.end(), clear[0].begin(), clear[0].end());
    EXPECT_EQ(p.Exchange(datagram), datagram);
    EXPECT_TRUE(p.WaitForProgress(1, 0, 0));
    EXPECT_EQ(p.process().Err(), "");
}

TEST(QelUdpProcessorTest, InputPortIsNotShared) {
    udp_test::RunningProcessor p(EncryptOptions({"--show-progress"}));
    ASSERT_TRUE(p.Started()) << p.process().Err();
    const std::uint16_t port = p.input_port();
    // Another program, even one that asks for address reuse, cannot bind the port.
    for (const char* address : {"0.0.0.0", "127.0.0.1"}) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address, &a.sin_addr);
        EXPECT_NE(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << address;
        close(fd);
    }
    // A second processor on the port fails at its bind.
    udp_test::UdpPeer sink;
    udp_test::Background second(Program(), {"--key", kCid + "::" + kKeyHex, "--protection", "bbts-2.0",
                                            std::to_string(port), "127.0.0.1", std::to_string(sink.port())});
    EXPECT_EQ(second.WaitExit(), Status(ZPR_ERROR_BIND_FAILED));
    EXPECT_EQ(second.Err(), "ZPR_Socket_Bind failed (-10608)\n");
    // The first one still gets the stream.
    const Bytes datagram = tool_test::Join(udp_test::FixturePackets(7));
    EXPECT_FALSE(p.Exchange(datagram).empty());
    EXPECT_TRUE(p.WaitForProgress(1, 0, 0));
}

// The sender rule seen from outside: a command from an address that is not loopback, sent in a
// network namespace of the test's own where loopback also carries 10.9.9.9.
TEST(QelUdpProcessorTest, TakesCommandsOnlyFromAllowedSenders) {
    if (!own_netns::Inside()) {
        if (!own_netns::RunCurrentTestInside()) GTEST_SKIP() << "no network namespace can be made here";
        return;
    }
    const std::string address = "10.9.9.9";
    ASSERT_TRUE(own_netns::SetUpLoopback(address));
    struct Case {
        std::string name;
        std::vector<std::string> options;
        int commands;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"loopback only by default",
         {},
         0,
         "WARNING: key-change command from " + address + ":{PORT} ignored (sender not allowed)\n"},
        {"an allowed source", {"--command-source", address}, 1, ""},
        {"another allowed source", {"--command-source", "10.9.9.8"}, 0,
         "WARNING: key-change command from " + address + ":{PORT} ignored (sender not allowed)\n"},
        {"any source", {"--command-source", "0.0.0.0"}, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = EncryptOptions({"--show-progress"});
        options.insert(options.end(), c.options.begin(), c.options.end());
        udp_test::RunningProcessor p(options);
        ASSERT_TRUE(p.Started()) << p.process().Err();
        udp_test::UdpPeer remote(address.c_str());
        ASSERT_TRUE(remote.ok());
        ASSERT_TRUE(remote.SendTo(p.input_port(), udp_test::SetKeyCommand(kNewExtension, udp_test::FromHex(kNewKeyHex)),
                                  address.c_str()));
        // A stream datagram after it shows that the command has been dealt with.
        p.Send(Bytes(100, 0x11));
        ASSERT_TRUE(p.WaitForProgress(0, 0, c.commands, 1));
        EXPECT_EQ(p.process().Err(), tool_test::Expand(c.err, {{"{PORT}", std::to_string(remote.port())}}) +
                                         ShortDatagramDropped(p, 100, 1));
    }
}

std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// A route that is missing, or discards or prohibits the destination, for a moment loses the
// datagrams sent meanwhile, counted as dropped and reported once; the run goes on and the stream
// reaches the receiver once a route leads there (the local one comes first). A send that fails for
// a fault of the program's own ends the run. Run in a network namespace of the test's own, where
// the routes are the test's to change.
TEST(QelUdpProcessorTest, SendErrorsThatPassLoseOnlyTheirDatagrams) {
    if (!own_netns::Inside()) {
        if (!own_netns::RunCurrentTestInside()) GTEST_SKIP() << "no network namespace can be made here";
        return;
    }
    ASSERT_TRUE(own_netns::SetUpLoopback(""));
    struct Case {
        std::string name;
        std::string host;
        std::string outage;    // command that takes the route away (none: there is none at first)
        std::string recovery;  // command that brings it back
        std::string reason;
        bool decrypting = false;
    };
    const std::vector<Case> cases = {
        {"no route", "10.8.0.1", "", "ip addr add 10.8.0.1/32 dev lo", "no route to the network"},
        {"host unreachable", "10.8.0.2", "ip route add unreachable 10.8.0.2/32", "ip addr add 10.8.0.2/32 dev lo",
         "host unreachable"},
        {"blackhole", "10.8.0.3", "ip route add blackhole 10.8.0.3/32", "ip addr add 10.8.0.3/32 dev lo",
         "discarded by a blackhole route", true},
        {"prohibit", "10.8.0.4", "ip route add prohibit 10.8.0.4/32", "ip addr add 10.8.0.4/32 dev lo",
         "prohibited by a route or a packet filter"},
        {"prohibit, decrypting", "10.8.0.5", "ip route add prohibit 10.8.0.5/32", "ip addr add 10.8.0.5/32 dev lo",
         "prohibited by a route or a packet filter", true},
    };
    const std::vector<Packet> source = udp_test::FixturePackets(70);
    const std::vector<Bytes> inputs = udp_test::InDatagrams(tool_test::Join(source));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.outage.empty()) {
            ASSERT_EQ(std::system(c.outage.c_str()), 0);
        }
        // A clear stream passes the decrypter unchanged.
        udp_test::RunningProcessor p(
            c.decrypting ? std::vector<std::string>{"--type", "dec", "--key", kCid + "::" + kKeyHex, "--show-progress"}
                         : EncryptOptions({"--show-progress"}),
            c.host);
        ASSERT_TRUE(p.Started()) << p.process().Err();
        for (std::size_t i = 0; i < 3; ++i) p.Send(inputs[i]);
        ASSERT_TRUE(p.WaitForProgress(0, 0, 0, 3)) << p.process().Out() << p.process().Err();
        ASSERT_EQ(std::system(c.recovery.c_str()), 0);
        for (std::size_t i = 3; i < inputs.size(); ++i) {
            p.Send(inputs[i]);
            EXPECT_TRUE(p.Output().has_value()) << "datagram " << i << "; stderr: " << p.process().Err();
        }
        ASSERT_TRUE(p.WaitForProgress(static_cast<int>(inputs.size()) - 3, 0, 0, 3));
        const std::string err = p.process().Err();
        const std::string tail = " bytes not sent to " + c.host + ":" + std::to_string(p.output_port()) + ": " +
                                 c.reason + " (dropped so far: 1)\n";
        EXPECT_EQ(err.rfind("WARNING: datagram of ", 0), 0u) << err;
        ASSERT_GE(err.size(), tail.size());
        EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
        EXPECT_EQ(CountOf(err, "\n"), 1u) << err;
    }

    // Broadcast without the broadcast option is refused for good: that ends the run. The route
    // leads it to the namespace's loopback.
    ASSERT_EQ(std::system("ip route add default dev lo"), 0);
    udp_test::UdpPeer sink("0.0.0.0");
    const std::uint16_t port = udp_test::FreeUdpPort();
    udp_test::Background refused(Program(), EncryptOptions({std::to_string(port), "255.255.255.255",
                                                            std::to_string(sink.port())}));
    ASSERT_TRUE(refused.WaitForOut("Sending on port"));
    udp_test::UdpPeer source_peer;
    ASSERT_TRUE(source_peer.SendTo(port, inputs[0]));
    EXPECT_EQ(refused.WaitExit(), Status(ZPR_FAILURE));
    EXPECT_EQ(refused.Err(), "ERROR: error sending datagram (-1)\n");
}

// Standard output on a pipe that nobody reads (its room cut to one page) does not stop the loop:
// every datagram is still forwarded, and the last state is shown once the pipe is read.
TEST(QelUdpProcessorTest, ProgressToAPipeNobodyReadsNeverStopsReceiving) {
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    fcntl(pipe_fds[0], F_SETPIPE_SZ, 4096);
    udp_test::UdpPeer sink;
    udp_test::UdpPeer source;
    const std::uint16_t port = udp_test::FreeUdpPort();
    pid_t pid = -1;
    {
        tool_test::ChildDescriptors fds;
        fds.Open(0, "/dev/null", O_RDONLY).Dup(pipe_fds[1], 1).Open(2, "/dev/null", O_WRONLY);
        pid = tool_test::Start(Program(), {"--type", "dec", "--key", kCid + "::" + kKeyHex, "--show-progress",
                                           std::to_string(port), "127.0.0.1", std::to_string(sink.port())},
                               fds);
    }
    close(pipe_fds[1]);
    ASSERT_GT(pid, 0);
    // The program has no end of its own: stopped and reaped however the test ends.
    struct Stopper {
        pid_t pid;
        int pipe;
        ~Stopper() {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
            close(pipe);
        }
    } stopper{pid, pipe_fds[0]};
    std::string out;
    auto read_for = [&](const std::string& wanted) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(udp_test::kWaitMs);
        while (out.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{pipe_fds[0], POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            char chunk[4096];
            const ssize_t got = read(pipe_fds[0], chunk, sizeof chunk);
            if (got <= 0) break;
            out.append(chunk, static_cast<std::size_t>(got));
        }
        return out.find(wanted) != std::string::npos;
    };
    EXPECT_TRUE(read_for("Sending on port"));

    // Short datagrams go out unchanged: the loop does little else than receive, send and count.
    constexpr int kDatagrams = 3000;
    const Bytes datagram(100, 0x11);
    int received = 0;
    bool stalled = false;
    for (int sent = 0; sent < kDatagrams && !stalled; sent += 50) {
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(source.SendTo(port, datagram));
        // The queues stay short; a processor that has stopped receiving shows here.
        while (!stalled && received + 200 < sent) {
            stalled = !sink.Receive().has_value();
            if (!stalled) ++received;
        }
        while (sink.Receive(0)) ++received;
    }
    while (!stalled && received < kDatagrams && sink.Receive()) ++received;
    ASSERT_EQ(received, kDatagrams);
    EXPECT_TRUE(read_for("\rProcessed: 0 - Skipped: " + std::to_string(kDatagrams) + " - Commands: 0 - Dropped: 0"))
        << out.substr(out.size() > 200 ? out.size() - 200 : 0);
    // At most a few lines a second, not one per datagram.
    EXPECT_LT(CountOf(out, "\rProcessed"), 100u);
}

// A one-time notice right after a drop warning is shown; a flood of commands that are ignored
// warns at most once a second.
TEST(QelUdpProcessorTest, NoticesPassAndRepeatedWarningsAreLimited) {
    {
        udp_test::RunningProcessor p(EncryptOptions({"--show-progress"}));
        ASSERT_TRUE(p.Started()) << p.process().Err();
        p.Send(Bytes(2 * tool_test::kPacketSize, 0x00));
        const std::vector<Packet> two = udp_test::FixturePackets(70, "c_two_programs.ts");
        const std::vector<Bytes> outputs = p.ExchangeAll(udp_test::InDatagrams(tool_test::Join(two)));
        ASSERT_TRUE(p.WaitForProgress(static_cast<int>(outputs.size()), 0, 0, 1));
        const std::string err = p.process().Err();
        EXPECT_EQ(CountOf(err, " dropped: no transport stream packets where they were due (dropped so far: 1)\n"), 1u)
            << err;
        EXPECT_EQ(CountOf(err, " is protected; 1 other programme in the PAT passes in the clear\n"), 1u) << err;
    }
    {
        // A content id without an extension: every command is ignored.
        udp_test::RunningProcessor p({"--type", "dec", "--key", "::" + kKeyHex, "--show-progress"});
        ASSERT_TRUE(p.Started()) << p.process().Err();
        const auto start = std::chrono::steady_clock::now();
        constexpr int kCommands = 3000;
        const Bytes command = udp_test::SetKeyCommand(kNewExtension, udp_test::FromHex(kNewKeyHex));
        for (int i = 0; i < kCommands; ++i) {
            p.Send(command);
            if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(p.Exchange(Bytes(100, 0x11)), Bytes(100, 0x11));
        ASSERT_TRUE(p.WaitForProgress(0, 1, 0));
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        const std::string err = p.process().Err();
        const std::size_t lines = CountOf(err, "WARNING: key-change command ignored (no content id extension to replace)\n");
        EXPECT_GE(lines, 1u);
        EXPECT_LE(lines, static_cast<std::size_t>(seconds.count()) + 1) << err;
        EXPECT_EQ(CountOf(err, "\n"), lines) << err;
    }
}


// Reads what the pipe holds until `done` holds for all read so far, the pipe ends or time runs out.
template <class Done>
std::string ReadPipeUntil(int fd, Done done) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(udp_test::kWaitMs);
    while (!done(text) && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        char chunk[4096];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Standard error on a pipe that nobody reads (its room cut to one page, and that page taken):
// warnings about junk datagrams never stop the forwarding. Once the pipe is read, the next warning
// says how many lines were left out and carries the total so far; a stop writes the counts.
TEST(QelUdpProcessorTest, WarningsToAPipeNobodyReadsNeverStopForwarding) {
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    struct Closer {
        int fds[2];
        ~Closer() {
            for (int fd : fds) close(fd);
        }
    } closer{{pipe_fds[0], pipe_fds[1]}};
    fcntl(pipe_fds[0], F_SETPIPE_SZ, 4096);
    ASSERT_EQ(fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
    const std::string filler(4096, '.');
    std::size_t filled = 0;
    for (ssize_t n; (n = write(pipe_fds[1], filler.data(), filler.size())) > 0;) filled += static_cast<std::size_t>(n);
    for (ssize_t n; (n = write(pipe_fds[1], ".", 1)) > 0;) filled += static_cast<std::size_t>(n);
    ASSERT_EQ(fcntl(pipe_fds[1], F_SETFL, 0), 0);

    udp_test::RunningProcessor p({"--type", "dec", "--key", kCid + "::" + kKeyHex}, "127.0.0.1", pipe_fds[1]);
    ASSERT_TRUE(p.Started());
    close(pipe_fds[1]);
    closer.fds[1] = -1;
    // A clear stream passes the decrypter; each of its datagrams follows a junk one.
    const std::vector<Bytes> inputs = udp_test::InDatagrams(tool_test::Join(udp_test::FixturePackets(700)));
    const Bytes junk(2 * tool_test::kPacketSize, 0x00);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        p.Send(junk);
        p.Exchange(inputs[i]);
        ASSERT_FALSE(HasFailure()) << "datagram " << i;
    }
    const std::string held = ReadPipeUntil(pipe_fds[0], [&](const std::string& t) { return t.size() >= filled; });
    EXPECT_EQ(held, std::string(filled, '.'));

    // The warning limit lets the next one through a second after the last.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    p.Send(junk);
    const std::string total = std::to_string(inputs.size() + 1);
    const std::string next = ReadPipeUntil(pipe_fds[0], [&](const std::string& t) { return EndsWith(t, ")\n"); });
    EXPECT_EQ(next.rfind("WARNING: lines not written while standard error was full: ", 0), 0u) << next;
    EXPECT_TRUE(EndsWith(next, " dropped: no transport stream packets where they were due (dropped so far: " + total +
                                   ")\n"))
        << next;
    EXPECT_EQ(CountOf(next, "\n"), 2u) << next;

    p.process().Signal(SIGTERM);
    const std::string last = ReadPipeUntil(pipe_fds[0], [](const std::string&) { return false; });
    EXPECT_EQ(p.process().WaitSignal(), SIGTERM);
    EXPECT_EQ(last, "datagrams dropped: " + total + "\nbytes skipped: " +
                        std::to_string((inputs.size() + 1) * junk.size()) + "\n");
}

// SIGINT or SIGTERM ends the run as the signal ends a process, after its last progress line and
// its counts: the drops of the last moment, which no warning reported, are counted too. The stop
// is seen under traffic and while the program waits for a datagram, with or without the progress
// line.
TEST(QelUdpProcessorTest, AStoppedRunWritesItsLastProgressLineAndCounts) {
    struct Case {
        std::string name;
        std::vector<std::string> options;
        int signal_number;
        bool traffic;
    };
    const std::vector<std::string> decrypting = {"--type", "dec", "--key", kCid + "::" + kKeyHex};
    auto with_progress = [](std::vector<std::string> options) {
        options.push_back("--show-progress");
        return options;
    };
    const std::vector<Case> cases = {
        {"encrypting under traffic", EncryptOptions({"--show-progress"}), SIGTERM, true},
        {"decrypting under traffic", with_progress(decrypting), SIGINT, true},
        {"waiting for a datagram", decrypting, SIGTERM, false},
        {"waiting to write the progress line", EncryptOptions({"--show-progress"}), SIGINT, false},
    };
    const std::vector<Bytes> inputs = udp_test::InDatagrams(tool_test::Join(udp_test::FixturePackets(2100)));
    const Bytes junk(2 * tool_test::kPacketSize, 0x00);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A signal ignored here is ignored by the program too (a job started in the background).
        struct sigaction inherited {};
        if (sigaction(c.signal_number, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        udp_test::RunningProcessor p(c.options);
        ASSERT_TRUE(p.Started()) << p.process().Err();
        const bool progress = c.options.back() == "--show-progress";
        std::size_t outputs = 0;
        if (c.traffic) {
            // Two stream datagrams, then a junk one, over and over; the stop comes while they flow.
            std::size_t sent = 0;
            auto send_for = [&](std::chrono::milliseconds span) {
                const auto end = std::chrono::steady_clock::now() + span;
                for (; std::chrono::steady_clock::now() < end; ++sent) {
                    p.Send(sent % 3 == 2 ? junk : inputs[sent % inputs.size()]);
                    while (p.Output(0)) ++outputs;
                    std::this_thread::sleep_for(std::chrono::microseconds(400));
                }
            };
            send_for(std::chrono::milliseconds(300));
            p.process().Signal(c.signal_number);
            send_for(std::chrono::milliseconds(50));
        } else {
            outputs = p.ExchangeAll({inputs[0], inputs[1]}).size();
            p.Send(junk);
            if (progress) {
                ASSERT_TRUE(p.WaitForProgress(2, 0, 0, 1)) << p.process().Out();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            p.process().Signal(c.signal_number);
        }
        ASSERT_EQ(p.process().WaitSignal(5000), c.signal_number) << p.process().Err();
        outputs += p.Outputs(100).size();

        const std::string out = p.process().Out();
        const std::size_t line = out.rfind('\r');
        int processed = 2;
        int dropped = 1;
        if (progress) {
            ASSERT_NE(line, std::string::npos) << out;
            ASSERT_EQ(std::sscanf(out.c_str() + line, "\rProcessed: %d - Skipped: 0 - Commands: 0 - Dropped: %d",
                                  &processed, &dropped),
                      2)
                << out;
            EXPECT_TRUE(EndsWith(out, " - Dropped: " + std::to_string(dropped))) << out;
        } else {
            EXPECT_EQ(line, std::string::npos) << out;
        }
        // Each stream datagram the program took came out; in the order sent, every third one it took
        // was junk, dropped.
        EXPECT_EQ(static_cast<std::size_t>(processed), outputs);
        EXPECT_GT(dropped, 0);
        EXPECT_EQ(dropped, (processed + dropped) / 3);
        const std::size_t junk_bytes = static_cast<std::size_t>(dropped) * junk.size();
        EXPECT_TRUE(EndsWith(p.process().Err(), "datagrams dropped: " + std::to_string(dropped) +
                                                    "\nbytes skipped: " + std::to_string(junk_bytes) + "\n"))
            << p.process().Err();
    }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// The shape of the output: one datagram for each stream datagram, in order, behind that
// datagram's own header, carrying that datagram's packets (decrypted or encrypted) less those
// dropped, with the packets the encrypter adds. Both modes, datagrams of 7 packets and of 1,
// headers of 0 and 12 bytes, on a clean run, after a lost, a reordered or a duplicated datagram,
// across a key change and across a pause (where a decrypting run releases what waits).

bool IsMedia(const Packet& p) { return tool_test::Pid(p) == 0x100 || tool_test::Pid(p) == 0x101; }

std::vector<Packet> Media(const std::vector<Packet>& packets) {
    std::vector<Packet> media;
    for (const Packet& p : packets) {
        if (IsMedia(p)) media.push_back(p);
    }
    return media;
}

// A header of `size` bytes that names datagram `index` (an RTP-like sequence number).
Bytes HeaderOf(std::size_t index, std::size_t size) {
    Bytes header(size);
    for (std::size_t i = 0; i < size; ++i) header[i] = static_cast<std::uint8_t>((index >> (8 * (i % 4))) + i);
    return header;
}

struct ShapeCase {
    bool decrypt;
    std::size_t packets_per_datagram;
    std::size_t header;
    std::string scenario;  // "clean", "lost", "reordered", "duplicated", "keychange", "pause"
};

std::string ShapeText(const ShapeCase& c) {
    return std::string(c.decrypt ? "Decrypting" : "Encrypting") + "_" + std::to_string(c.packets_per_datagram) +
           "Packets_Header" + std::to_string(c.header) + "_" + c.scenario;
}

std::string ShapeName(const ::testing::TestParamInfo<ShapeCase>& info) { return ShapeText(info.param); }

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << ShapeText(c); }

std::vector<ShapeCase> ShapeCases() {
    std::vector<ShapeCase> cases;
    for (const bool decrypt : {true, false}) {
        for (const std::size_t packets : {std::size_t{7}, std::size_t{1}}) {
            for (const std::size_t header : {std::size_t{0}, std::size_t{12}}) {
                for (const char* scenario : {"clean", "lost", "reordered", "duplicated", "keychange", "pause"}) {
                    cases.push_back({decrypt, packets, header, scenario});
                }
            }
        }
    }
    return cases;
}

class DatagramShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(DatagramShape, EachOutputDatagramIsItsInputDatagramsWithItsHeader) {
    const ShapeCase& c = GetParam();
    // A stream of 2,000 packets runs over a key change (crypto periods of one second).
    const std::vector<Packet> source = udp_test::FixturePackets(c.scenario == "keychange" ? 2000 : 700);
    const std::vector<Packet> input_packets =
        c.decrypt ? tool_test::SplitPackets(ProtectedByBufferEncrypter(source)) : source;
    std::vector<Bytes> inputs;
    std::vector<std::vector<Packet>> input_media;  // the clear media packets each datagram carries
    const std::vector<Packet> source_media = Media(source);
    std::size_t media_at = 0;
    for (std::size_t at = 0; at < input_packets.size(); at += c.packets_per_datagram) {
        const std::vector<Packet> packets(input_packets.begin() + static_cast<long>(at),
                                          input_packets.begin() +
                                              static_cast<long>(std::min(input_packets.size(), at + c.packets_per_datagram)));
        Bytes datagram = HeaderOf(inputs.size(), c.header);
        const Bytes body = tool_test::Join(packets);
        datagram.insert(datagram.end(), body.begin(), body.end());
        inputs.push_back(datagram);
        const std::size_t count = Media(packets).size();
        input_media.emplace_back(source_media.begin() + static_cast<long>(media_at),
                                 source_media.begin() + static_cast<long>(media_at + count));
        media_at += count;
    }
    ASSERT_EQ(media_at, source_media.size());
    // The inputs in the order they are sent; the damage, where there is one, comes a third of the
    // way in (a datagram with media packets).
    std::size_t damage = inputs.size() / 3;
    while (input_media[damage].empty()) ++damage;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (c.scenario == "lost" && i == damage) continue;
        if (c.scenario == "reordered" && i == damage) continue;
        order.push_back(i);
        if (c.scenario == "reordered" && i == damage + 2) order.push_back(damage);
        if (c.scenario == "duplicated" && i == damage) order.push_back(i);
    }
    // Positions in `order` from which a decrypting run may drop packets.
    const std::size_t damaged_from =
        c.scenario == "lost" || c.scenario == "reordered" || c.scenario == "duplicated"
            ? static_cast<std::size_t>(std::find(order.begin(), order.end(), damage + (c.scenario == "lost" ? 1 : 0)) -
                                       order.begin())
            : order.size();

    std::vector<std::string> options = c.decrypt ? std::vector<std::string>{"--type", "dec", "--key", kCid + "::" + kKeyHex}
                                                 : EncryptOptions({"--crypto-period", "1"});
    options.push_back("--payload-header-size");
    options.push_back(std::to_string(c.header));
    udp_test::RunningProcessor p(options);
    ASSERT_TRUE(p.Started()) << p.process().Err();
    const std::size_t half = order.size() / 2;
    std::vector<Bytes> outputs;
    const auto relay = [&](std::size_t from, std::size_t to) {
        std::vector<Bytes> sent;
        for (std::size_t at = from; at < to; ++at) sent.push_back(inputs[order[at]]);
        for (Bytes& o : p.Relay(sent, 1)) outputs.push_back(std::move(o));
    };
    relay(0, half);
    if (c.scenario == "keychange" && !c.decrypt) p.Send(udp_test::SetKeyCommand(kNewExtension, udp_test::FromHex(kNewKeyHex)));
    if (c.scenario == "pause") std::this_thread::sleep_for(std::chrono::milliseconds(400));
    relay(half, order.size());
    ExpectWholePackets(outputs, c.header);

    // Each output names the datagram sent that it answers by its header; they come out in the
    // order sent, each at most once.
    std::size_t next = 0;
    std::vector<bool> answered(order.size(), false);
    for (std::size_t o = 0; o < outputs.size(); ++o) {
        SCOPED_TRACE("output datagram " + std::to_string(o));
        const Bytes header(outputs[o].begin(), outputs[o].begin() + static_cast<long>(c.header));
        const std::vector<Packet> packets =
            tool_test::SplitPackets({outputs[o].begin() + static_cast<long>(c.header), outputs[o].end()});
        const std::vector<Packet> media = Media(packets);
        const auto names = [&](std::size_t i) {
            if (c.header != 0) return HeaderOf(i, c.header) == header;
            // Without a header, its first media packet names the input.
            if (c.decrypt) return std::find(input_media[i].begin(), input_media[i].end(), media.front()) != input_media[i].end();
            return !input_media[i].empty() && tool_test::Pid(input_media[i].front()) == tool_test::Pid(media.front()) &&
                   (input_media[i].front()[3] & 0x0F) == (media.front()[3] & 0x0F);
        };
        // A datagram of tables only, without a header, names no input.
        if (c.header == 0 && media.empty()) continue;
        std::size_t at = next;
        while (at < order.size() && !names(order[at])) ++at;
        ASSERT_LT(at, order.size()) << "an output datagram that answers no datagram sent after the last one answered";
        answered[at] = true;
        next = at + 1;
        const std::size_t i = order[at];
        if (c.decrypt) {
            // The clear packets of this datagram, none other (after damage some may be dropped).
            std::size_t m = 0;
            for (const Packet& q : media) {
                while (m < input_media[i].size() && !(input_media[i][m] == q)) ++m;
                ASSERT_LT(m, input_media[i].size()) << "a media packet of another datagram (input " << i << ")";
                ++m;
            }
            if (at < damaged_from) {
                EXPECT_EQ(media.size(), input_media[i].size()) << "input " << i;
            }
            EXPECT_LE(packets.size(), (inputs[i].size() - c.header) / tool_test::kPacketSize);
        } else {
            // Its media packets encrypted, in order: the same PIDs and counters.
            ASSERT_EQ(media.size(), input_media[i].size()) << "input " << i;
            for (std::size_t k = 0; k < media.size(); ++k) {
                EXPECT_EQ(tool_test::Pid(media[k]), tool_test::Pid(input_media[i][k]));
                EXPECT_EQ(media[k][3] & 0x0F, input_media[i][k][3] & 0x0F);
            }
        }
    }
    // Every datagram sent with media packets was answered (encrypting: every one), but, decrypting,
    // those from the damage on whose packets may have been dropped.
    for (std::size_t at = 0; at < order.size(); ++at) {
        if (c.decrypt && (at >= damaged_from || input_media[order[at]].empty())) continue;
        if (!c.decrypt && c.header == 0 && input_media[order[at]].empty()) continue;
        EXPECT_TRUE(answered[at]) << "datagram sent " << at << " (input " << order[at] << ") of " << order.size();
    }
    EXPECT_EQ(p.process().Err().find("dropped:"), std::string::npos) << p.process().Err();
}

INSTANTIATE_TEST_SUITE_P(Live, DatagramShape, ::testing::ValuesIn(ShapeCases()), ShapeName);

}  // namespace

namespace {

// After a lost datagram, short datagrams make up no packet and lose none whose bytes all came, in
// both modes: a short datagram of exactly the length the packet held lacks (38 or 58 bytes, and
// where it and the loss are a whole number of packets, 300 + 76 and 1,000 + 128), and a packet
// that came as 110 + 47 + 31 bytes behind datagrams of 5 and 274 bytes. Every media packet out is
// a source packet, in order; the packet whose bytes all came is out.
TEST(QelUdpProcessorTest, AShortDatagramAfterALossMakesUpNoPacketInEitherMode) {
    constexpr std::size_t kP = tool_test::kPacketSize;
    const std::vector<Packet> source = udp_test::FixturePackets(700);
    const std::vector<Packet> source_media = Media(source);
    struct Row {
        std::string name;
        // Datagrams of the stream, by byte ranges; `whole` names a packet whose bytes all came.
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
        std::size_t whole;
    };
    const auto rest = [](std::vector<std::pair<std::size_t, std::size_t>> ranges, std::size_t from) {
        for (std::size_t at = from; at < 600 * kP; at += 1000) ranges.emplace_back(at, std::min(600 * kP, at + 1000));
        return ranges;
    };
    for (const bool decrypt : {true, false}) {
        const std::vector<Packet> input = decrypt ? tool_test::SplitPackets(ProtectedByBufferEncrypter(source)) : source;
        const Bytes stream = tool_test::Join(input);
        // The packet that comes in three pieces: from packet 300 on, the first whose bytes before it
        // in its datagram (the 164 last ones of the packet before) hold no sync byte. A scrambled
        // payload that holds one there may be taken for a packet start, which the 47 bytes after
        // cannot prove or deny, and the packet is then given up (a limit the README states).
        std::size_t k = 300;
        while (!IsMedia(input[k]) ||
               std::find(stream.begin() + static_cast<long>(k * kP - 164), stream.begin() + static_cast<long>(k * kP),
                         std::uint8_t{0x47}) != stream.begin() + static_cast<long>(k * kP)) {
            ++k;
        }
        const std::size_t s = k * kP;
        const std::vector<Row> rows = {
            {"300 bytes lost, then the 76 the packet lacks", rest({{0, 100 * kP + 112}, {100 * kP + 412, 100 * kP + 488}}, 100 * kP + 488),
             0},
            {"1,000 bytes lost, then the 128 the packet lacks",
             rest({{0, 100 * kP + 60}, {100 * kP + 1060, 100 * kP + 1188}}, 100 * kP + 1188), 0},
            {"300 bytes lost, then the 38 the packet lacks", rest({{0, 100 * kP + 150}, {100 * kP + 450, 100 * kP + 488}}, 100 * kP + 488),
             0},
            {"1,000 bytes lost, then the 58 the packet lacks",
             rest({{0, 100 * kP + 130}, {100 * kP + 1130, 100 * kP + 1188}}, 100 * kP + 1188), 0},
            {"a packet as 110 + 47 + 31 bytes after a loss",
             rest({{0, s - 469}, {s - 169, s - 164}, {s - 164, s + 110}, {s + 110, s + 157}, {s + 157, s + 1297}}, s + 1297), k},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(decrypt ? "decrypting: " : "encrypting: ") + row.name);
            std::vector<Bytes> datagrams;
            for (const auto& [from, to] : row.ranges) {
                datagrams.emplace_back(stream.begin() + static_cast<long>(from), stream.begin() + static_cast<long>(to));
            }
            udp_test::RunningProcessor p(decrypt ? std::vector<std::string>{"--type", "dec", "--key", kCid + "::" + kKeyHex}
                                                 : EncryptOptions());
            ASSERT_TRUE(p.Started()) << p.process().Err();
            const std::vector<Bytes> outputs = p.Relay(datagrams);
            ExpectWholePackets(outputs);
            Bytes clear = udp_test::Concat(outputs);
            if (!decrypt) {
                Bytes decrypted;
                ASSERT_EQ(LibraryDecrypt(outputs, {{kCid, kKeyHex}}, &decrypted), ZPR_SUCCESS);
                clear = decrypted;
            }
            std::size_t at = 0;
            std::vector<std::size_t> places;
            for (const Packet& q : Media(tool_test::SplitPackets(clear))) {
                while (at < source_media.size() && !(source_media[at] == q)) ++at;
                ASSERT_LT(at, source_media.size()) << "a media packet out that is no source packet after the last one out";
                places.push_back(at++);
            }
            if (row.whole != 0) {
                // The media packet that the whole packet is, or the first one after it.
                const Packet& whole = input[row.whole];
                ASSERT_TRUE(IsMedia(whole));
                const std::size_t media_index = Media({input.begin(), input.begin() + static_cast<long>(row.whole)}).size();
                EXPECT_NE(std::find(places.begin(), places.end(), media_index), places.end()) << "the packet whose bytes all came";
            }
            EXPECT_GT(places.size(), source_media.size() / 2);
            EXPECT_EQ(p.process().WaitExit(0), -1) << "the run goes on";
        }
    }
}

}  // namespace
