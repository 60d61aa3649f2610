/*
 * Recognises, checks and builds the key-change datagrams laid out in the header. Parse fills a
 * UdpCommand whose pointers view the caller's buffer, so that buffer must outlive it. BuildSetKey
 * produces the short form, ApplyExtension rewrites the tail of a content id from the extension
 * bytes, and SenderAllowed filters by source address.
 */
#include "QelUdpCommand.h"

#include <algorithm>
#include <cstring>

#include "ZprByteOrder.h"

namespace {

constexpr ZPR_Size kCodeOffset = 16;
constexpr ZPR_Size kExtensionOffset = 17;
constexpr ZPR_Size kKeyOffset = 21;
constexpr ZPR_Size kCriteriaLengthOffset = 37;
constexpr ZPR_Size kCriteriaOffset = 41;

}  // namespace

bool UdpCommand_IsCommand(const ZPR_UInt8* data, ZPR_Size size) {
    // The datagram must be strictly longer than the marker, so a 16-byte one is no command. The
    // size test comes first, so std::equal reads no further than size.
    return data != nullptr && size > UDP_COMMAND_MARKER.size() &&
           std::equal(UDP_COMMAND_MARKER.begin(), UDP_COMMAND_MARKER.end(), data);
}

bool UdpCommand_Parse(const ZPR_UInt8* data, ZPR_Size size, UdpCommand* command) {
    if (!UdpCommand_IsCommand(data, size) || command == nullptr) return false;
    UdpCommand parsed;
    parsed.code = data[kCodeOffset];
    if (parsed.code == UDP_COMMAND_SET_KEY) {
        if (size != UDP_COMMAND_SET_KEY_SIZE) return false;
    } else if (parsed.code == UDP_COMMAND_SET_KEY_EX) {
        if (size < UDP_COMMAND_SET_KEY_EX_HEADER_SIZE) return false;
        const ZPR_UInt32 n = ZPR_BytesToInt32Be(data + kCriteriaLengthOffset);
        // For n = 10, only a 51-byte datagram passes (51 - 41 == 10). The header check above keeps
        // the subtraction from wrapping.
        if (n == 0 || n == UDP_COMMAND_NO_CRITERIA) {
            if (size != UDP_COMMAND_SET_KEY_EX_HEADER_SIZE) return false;
        } else {
            // Compared without adding to n, which may be close to 2^32.
            if (size - UDP_COMMAND_SET_KEY_EX_HEADER_SIZE != n) return false;
            parsed.access_criteria = data + kCriteriaOffset;
        }
        // Kept for 0 and 0xFFFFFFFF too, with access_criteria left null.
        parsed.access_criteria_size = n;
    } else {
        return false;
    }
    parsed.extension = data + kExtensionOffset;
    parsed.key = data + kKeyOffset;
    *command = parsed;
    return true;
}

UdpCommandDatagram UdpCommand_BuildSetKey(const ZPR_UInt8* extension, const ZPR_UInt8* key) {
    UdpCommandDatagram datagram{};
    std::copy(UDP_COMMAND_MARKER.begin(), UDP_COMMAND_MARKER.end(), datagram.begin());
    datagram[kCodeOffset] = UDP_COMMAND_SET_KEY;
    std::memcpy(datagram.data() + kExtensionOffset, extension, UDP_COMMAND_EXTENSION_SIZE);
    std::memcpy(datagram.data() + kKeyOffset, key, UDP_COMMAND_KEY_SIZE);
    return datagram;
}

bool UdpCommand_ApplyExtension(std::string& content_id, const ZPR_UInt8* extension) {
    constexpr std::size_t kDigits = 2 * UDP_COMMAND_EXTENSION_SIZE;
    if (content_id.size() < kDigits) return false;
    char* digits = content_id.data() + content_id.size() - kDigits;
    // Byte i fills digits 2i and 2i+1, so byte 1 lands on the third and fourth of the last eight
    // characters.
    for (ZPR_Size i = 0; i < UDP_COMMAND_EXTENSION_SIZE; ++i) ZPR_ByteToHex(extension[i], digits + 2 * i, 0);
    return true;
}

bool UdpCommand_SenderAllowed(const ZPR_IpAddress& sender, std::span<const ZPR_IpAddress> allowed_sources) {
    // Any 127.x.x.x sender is accepted before the list is read, so an empty list allows loopback
    // only.
    if (sender.bytes[0] == 127) return true;
    return std::any_of(allowed_sources.begin(), allowed_sources.end(), [&](const ZPR_IpAddress& allowed) {
        // An entry equal to a default-constructed ZPR_IpAddress matches every sender.
        return allowed == sender || allowed == ZPR_IpAddress{};
    });
}
