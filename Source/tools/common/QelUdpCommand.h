#pragma once
// The key-change command datagram that QelUdpProcessorCommand sends to a running QelUdpProcessor,
// on the processor's input port among the stream datagrams:
//   0  16 bytes  marker
//   16  1 byte   command code (UDP_COMMAND_SET_KEY or UDP_COMMAND_SET_KEY_EX)
//   17  4 bytes  content id extension, in the order of its 8 hexadecimal digits
//   21 16 bytes  DRM key
//   37  4 bytes  (extended form only) access criteria length n, big-endian
//   41  n bytes  (extended form only) access criteria block, when n is neither 0 nor 0xFFFFFFFF

#include <array>
#include <span>
#include <string>

#include "ZprIpAddress.h"
#include "ZprResults.h"

inline constexpr std::array<ZPR_UInt8, 16> UDP_COMMAND_MARKER = {0x9d, 0x41, 0xc7, 0x0a, 0x5e, 0xb3, 0x22, 0xf8,
                                                                 0x61, 0x0c, 0xd4, 0x97, 0x3a, 0xe5, 0x18, 0x7b};
inline constexpr ZPR_UInt8 UDP_COMMAND_SET_KEY = 0;
inline constexpr ZPR_UInt8 UDP_COMMAND_SET_KEY_EX = 1;

inline constexpr ZPR_Size UDP_COMMAND_EXTENSION_SIZE = 4;
inline constexpr ZPR_Size UDP_COMMAND_KEY_SIZE = 16;
inline constexpr ZPR_Size UDP_COMMAND_SET_KEY_SIZE = 37;
inline constexpr ZPR_Size UDP_COMMAND_SET_KEY_EX_HEADER_SIZE = 41;
// Criteria length that, like 0, removes the access criteria.
inline constexpr ZPR_UInt32 UDP_COMMAND_NO_CRITERIA = 0xFFFFFFFFu;

using UdpCommandDatagram = std::array<ZPR_UInt8, UDP_COMMAND_SET_KEY_SIZE>;

// An accepted command: views into the datagram it was read from.
struct UdpCommand {
    ZPR_UInt8 code = 0;
    const ZPR_UInt8* extension = nullptr;  // 4 bytes
    const ZPR_UInt8* key = nullptr;        // 16 bytes
    // Extended form: the criteria block, or null with size 0 or 0xFFFFFFFF (both remove them).
    const ZPR_UInt8* access_criteria = nullptr;
    ZPR_UInt32 access_criteria_size = 0;
};

// True when the datagram is longer than the marker and begins with it. Such a datagram is never
// stream data, whether it is then accepted as a command or dropped.
bool UdpCommand_IsCommand(const ZPR_UInt8* data, ZPR_Size size);

// Applies the acceptance rules to a datagram that UdpCommand_IsCommand recognised: code 0 takes
// exactly 37 bytes; code 1 takes 41 bytes with n = 0 or 0xFFFFFFFF, else exactly 41 + n bytes.
// Anything else is dropped (false).
bool UdpCommand_Parse(const ZPR_UInt8* data, ZPR_Size size, UdpCommand* command);

// The 37-byte set-key datagram.
UdpCommandDatagram UdpCommand_BuildSetKey(const ZPR_UInt8* extension, const ZPR_UInt8* key);

// Writes the extension as 8 lower-case hexadecimal digits, first byte first, over the last 8
// characters of the content id. False (content id unchanged) when it has fewer than 8 characters.
bool UdpCommand_ApplyExtension(std::string& content_id, const ZPR_UInt8* extension);

// Key changes are taken from the loopback addresses, and from the allowed sources besides;
// 0.0.0.0 among them allows every sender.
bool UdpCommand_SenderAllowed(const ZPR_IpAddress& sender, std::span<const ZPR_IpAddress> allowed_sources);
