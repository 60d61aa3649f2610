// The key-change command datagram: what a receiver takes as a command, accepts or drops, the
// sender's 37 bytes, the rewrite of the content id extension, and whose commands are taken.

#include "QelUdpCommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<ZPR_UInt8>;

// The command marker as bytes. The checks below treat it as 16 bytes: byte 15 is its last, and the
// code sits at offset 16.
const Bytes kMarker(UDP_COMMAND_MARKER.begin(), UDP_COMMAND_MARKER.end());
// Four distinct bytes, so a shifted or reordered extension in a parsed command or a rewritten
// content id fails the comparison.
const Bytes kExtension = {0x0a, 0x0b, 0x0c, 0x0d};
// Sixteen distinct bytes, so any shift or reordering of the key shows up.
const Bytes kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// Marker, code, extension, key, then `tail`; `size` cuts or pads (with zeros) the result.
Bytes Datagram(ZPR_UInt8 code, const Bytes& tail = {}, std::size_t size = 0) {
    // Layout is marker (16), code (1), extension (4), key (16): 37 bytes before `tail`. An
    // extended command's 4-byte length starts at offset 37 and its criteria at 41.
    Bytes d = kMarker;
    d.push_back(code);
    d.insert(d.end(), kExtension.begin(), kExtension.end());
    d.insert(d.end(), kKey.begin(), kKey.end());
    d.insert(d.end(), tail.begin(), tail.end());
    // A size of 0 keeps the datagram as built. For example, 38 appends one zero byte, 36 drops the
    // last key byte, and 17 keeps only the marker and the code.
    if (size != 0) d.resize(size, 0);
    return d;
}

// Big-endian: 4 gives {0, 0, 0, 4}, and 0x01020304 gives {1, 2, 3, 4}.
Bytes Length(ZPR_UInt32 n) {
    return {static_cast<ZPR_UInt8>(n >> 24), static_cast<ZPR_UInt8>(n >> 16), static_cast<ZPR_UInt8>(n >> 8),
            static_cast<ZPR_UInt8>(n)};
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(UdpCommandTest, OnlyDatagramsLongerThanTheMarkerThatBeginWithItAreCommands) {
    Bytes other_first_byte = Datagram(0);
    // Flipping the low bit of the marker's first byte must be enough to reject the datagram.
    other_first_byte[0] ^= 1;
    Bytes other_last_marker_byte = Datagram(0);
    // The same check for the marker's last byte. The match must cover all 16 bytes, not just a
    // shorter prefix.
    other_last_marker_byte[15] ^= 0x80;
    struct Case {
        const char* name;
        Bytes datagram;
        bool command;
    } const cases[] = {
        {"marker alone", kMarker, false},
        {"marker and one byte", Concat(kMarker, {0}), true},
        {"set-key", Datagram(0), true},
        {"first byte differs", other_first_byte, false},
        {"last marker byte differs", other_last_marker_byte, false},
        {"empty", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UdpCommand_IsCommand(c.datagram.data(), static_cast<ZPR_Size>(c.datagram.size())), c.command);
    }
}

// Code 0 takes exactly 37 bytes. Code 1 takes 41 bytes plus exactly the announced number of
// criteria bytes, with no trailing bytes. Any other code is dropped.
TEST(UdpCommandTest, AcceptsOnlyTheLengthsItsCodeAllows) {
    // Four criteria bytes, matching the length of 4 announced in the cases that use them.
    const Bytes criteria = {0x00, 0x01, 0x01, 0x01};
    struct Case {
        const char* name;
        Bytes datagram;
        bool accepted;
        ZPR_UInt32 criteria_size;
        bool has_criteria;
    } const cases[] = {
        {"set-key of 37 bytes", Datagram(0), true, 0, false},
        {"set-key of 38 bytes", Datagram(0, {}, 38), false, 0, false},
        {"set-key of 36 bytes", Datagram(0, {}, 36), false, 0, false},
        {"set-key of 17 bytes", Datagram(0, {}, 17), false, 0, false},
        {"extended, n = 0", Datagram(1, Length(0)), true, 0, false},
        {"extended, n = 0xFFFFFFFF", Datagram(1, Length(0xFFFFFFFF)), true, 0xFFFFFFFF, false},
        {"extended, n = 0 with bytes after it", Datagram(1, Concat(Length(0), {1})), false, 0, false},
        {"extended, n = 4 with 4 bytes", Datagram(1, Concat(Length(4), criteria)), true, 4, true},
        {"extended, n = 4 with 3 bytes", Datagram(1, Concat(Length(4), {0, 1, 1})), false, 0, false},
        {"extended, n = 4 with 5 bytes", Datagram(1, Concat(Length(4), Concat(criteria, {9}))), false, 0, false},
        {"extended, n near 2^32", Datagram(1, Concat(Length(0xFFFFFFFE), criteria)), false, 0, false},
        {"extended without its length", Datagram(1, {}, 40), false, 0, false},
        {"code 2", Datagram(2), false, 0, false},
        {"code 0xFF", Datagram(0xFF, Length(0)), false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UdpCommand command;
        const bool accepted = UdpCommand_Parse(c.datagram.data(), static_cast<ZPR_Size>(c.datagram.size()), &command);
        ASSERT_EQ(accepted, c.accepted);
        // The fields of a rejected command are not checked, since nothing is expected of them.
        if (!accepted) continue;
        EXPECT_EQ(command.code, c.datagram[16]);
        EXPECT_EQ(Bytes(command.extension, command.extension + 4), kExtension);
        EXPECT_EQ(Bytes(command.key, command.key + 16), kKey);
        // A length of 0xFFFFFFFF with nothing after it is expected to be accepted with that size
        // and a null pointer, while 0xFFFFFFFE followed by four bytes is dropped.
        EXPECT_EQ(command.access_criteria_size, c.criteria_size);
        if (c.has_criteria) {
            // The criteria pointer is expected to point into the datagram itself, at 16 + 1 + 4 +
            // 16 + 4 = 41, so the parsed command is only usable while that buffer lives.
            EXPECT_EQ(command.access_criteria, c.datagram.data() + 41);
        } else {
            EXPECT_EQ(command.access_criteria, nullptr);
        }
    }
}

TEST(UdpCommandTest, SetKeyDatagramIsMarkerCodeExtensionAndKey) {
    const UdpCommandDatagram d = UdpCommand_BuildSetKey(kExtension.data(), kKey.data());
    // The built datagram must equal the hand-assembled 37 bytes and must parse back as a set-key
    // command.
    EXPECT_EQ(Bytes(d.begin(), d.end()), Datagram(0));
    UdpCommand command;
    EXPECT_TRUE(UdpCommand_Parse(d.data(), static_cast<ZPR_Size>(d.size()), &command));
}

// The last eight characters become the extension in lower-case hex. Ids shorter than eight
// characters stay untouched and the call returns false.
TEST(UdpCommandTest, ExtensionReplacesTheLastEightCharactersInLowerCase) {
    struct Case {
        std::string content_id;
        Bytes extension;
        bool applied;
        std::string expected;
    } const cases[] = {
        {"cid:marlin#Ptest@00000001", kExtension, true, "cid:marlin#Ptest@0a0b0c0d"},
        {"cid:marlin#Sx@FFFFFFFF", {0x00, 0x00, 0xAB, 0xCD}, true, "cid:marlin#Sx@0000abcd"},
        {"12345678", {0xde, 0xad, 0xbe, 0xef}, true, "deadbeef"},
        {"1234567", kExtension, false, "1234567"},
        {"", kExtension, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content_id);
        std::string content_id = c.content_id;
        // The content id is rewritten in place, so each case works on its own copy.
        EXPECT_EQ(UdpCommand_ApplyExtension(content_id, c.extension.data()), c.applied);
        EXPECT_EQ(content_id, c.expected);
    }
}

// Every 127/8 sender is taken regardless of the list. Other senders are taken only on an exact
// match in the list, so a neighbouring address is not enough.
TEST(UdpCommandTest, SendersOutsideLoopbackNeedToBeAllowed) {
    const ZPR_IpAddress loopback{{127, 0, 0, 1}};
    const ZPR_IpAddress other_loopback{{127, 45, 6, 7}};
    const ZPR_IpAddress remote{{10, 1, 2, 3}};
    const ZPR_IpAddress neighbour{{10, 1, 2, 4}};
    // A default-constructed address in the list is expected to let any sender in.
    const ZPR_IpAddress any{};
    struct Case {
        const char* name;
        ZPR_IpAddress sender;
        std::vector<ZPR_IpAddress> allowed;
        bool taken;
    } const cases[] = {
        {"loopback by default", loopback, {}, true},
        {"all of 127/8", other_loopback, {}, true},
        {"remote by default", remote, {}, false},
        {"remote allowed", remote, {neighbour, remote}, true},
        {"remote next to an allowed one", neighbour, {remote}, false},
        {"anyone", remote, {any}, true},
        {"loopback whatever the list", loopback, {remote}, true},
    };
    for (const Case& c : cases) {
        // The case name goes into the failure message, since this loop has no scoped trace.
        EXPECT_EQ(UdpCommand_SenderAllowed(c.sender, c.allowed), c.taken) << c.name;
    }
}

}  // namespace
