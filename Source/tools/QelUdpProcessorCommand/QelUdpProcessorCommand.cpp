// QelUdpProcessorCommand: sends one key-change command datagram to a running QelUdpProcessor.

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "QelCryptoInterface.h"
#include "QelToolArgs.h"
#include "QelUdpCommand.h"
#include "ZprDataBuffer.h"
#include "ZprIpAddress.h"
#include "ZprUdpSocket.h"

namespace {

constexpr char kUsage[] =
    "Mpeg2Ts QelUdpProcessorCommand - Version 3.0\n\n\n"
    "usage: QelUdpProcessorCommand <cmd> <hostname> <port> [params]\n"
    "  <cmd>: one of the following commands: set-key\n"
    "  <hostname>: hostname or IP address of the UDP listener\n"
    "  <port>: UDP port on which to send the command to the listener\n"
    "  Command Parameters\n"
    "  set-key: <cid-ext> <key>\n"
    "      <cid-ext> = 32-bit CID extension in hex\n"
    "      <k> = 128-bit key in hex\n";

// Every failure path, including the help request, exits with this status rather than zero.
constexpr int kStatusError = 1;
// Counts the program name, command, host, port, CID extension and key, so `set-key` is the only
// accepted shape.
constexpr int kArgumentCount = 6;
constexpr std::size_t kExtensionDigits = 2 * UDP_COMMAND_EXTENSION_SIZE;
constexpr std::size_t kKeyDigits = 2 * UDP_COMMAND_KEY_SIZE;

// Writes the message and optionally the usage text to stderr, flushes, and returns the error
// status so callers can simply `return Fail(...)`.
int Fail(const std::string& message, bool with_usage = false) {
    std::fputs(message.c_str(), stderr);
    if (with_usage) std::fputs(kUsage, stderr);
    std::fflush(stderr);
    return kStatusError;
}

// Decodes exactly `N` bytes of hexadecimal text (either case) into `out`.
template <std::size_t N>
bool DecodeHex(const char* text, std::array<ZPR_UInt8, N>& out) {
    ZPR_Size decoded = 0;
    // Success needs both a successful decode and exactly N bytes produced; on any failure the
    // buffer is wiped so partially decoded key bytes do not linger.
    const bool ok = QEL_HexToBytes(text, out.data(), static_cast<ZPR_Size>(N), &decoded) == ZPR_SUCCESS && decoded == N;
    if (!ok) QEL_WipeKeyMaterial(out.data(), N);
    return ok;
}

}  // namespace

int QelUdpProcessorCommand_Main(int argc, char** argv) {
    QEL_FillClosedStandardFiles();
    // Running with no arguments or a help request prints only the usage text, still returning the
    // error status.
    if (argc < 2 || QEL_IsHelpRequest(argv[1])) return Fail(kUsage);
    // The count is checked before the command name, so a wrong count is reported with usage even
    // for an unknown command.
    if (argc != kArgumentCount) return Fail("ERROR: incorrect numnber of arguments\n", true);
    if (std::strcmp(argv[1], "set-key") != 0) return Fail("ERROR: unknown command\n");

    const char* host = argv[2];
    // A port of 0 is treated as invalid, but that check runs only after the host resolves, so
    // resolution errors are reported first.
    const ZPR_UInt32 port = QEL_ParsePort(argv[3]);
    ZPR_IpAddress address{};
    if (ZPR_Result result = ZPR_IpAddress_Resolve(&address, host, 0); result != ZPR_SUCCESS) {
        return Fail(QEL_Format("ERROR, couldn't resolve %s (%d)\n", host, result));
    }
    if (port == 0) return Fail("ERROR: invalid receiver port number\n");

    // Once set, the socket is destroyed through `ZPR_Socket_Destroy` on every later return path.
    QEL_Owned<ZPR_DatagramSocket, ZPR_Socket_Destroy> socket;
    {
        ZPR_DatagramSocket* created = nullptr;
        if (ZPR_Result result = ZPR_UdpSocket_Create(&created); result != ZPR_SUCCESS) {
            return Fail(QEL_Format("ERROR: failed to create UDP socket (%d)", result));
        }
        socket.reset(created);
    }
    ZPR_SocketAddress destination{};
    ZPR_SocketAddress_Set(&destination, address.bytes.data(), port);

    const char* extension_text = argv[4];
    // Kept non-const because the key text in argv is overwritten after decoding.
    char* key_text = argv[5];
    if (std::strlen(extension_text) != kExtensionDigits) {
        return Fail(QEL_Format("ERROR: invalid length for set-key <cid-ext> parameter (must be 8 hex chars) %s\n",
                               extension_text),
                    true);
    }
    // Key length is checked before any decoding, so a wrong-length key never reaches `DecodeHex`.
    if (const std::size_t length = std::strlen(key_text); length != kKeyDigits) {
        // The text is (nearly) a key: its characters are not echoed, only its length shows.
        return Fail(QEL_Format("ERROR: invalid length for set-key <key> parameter (must be 32 hex chars) %s\n",
                               std::string(length, 'X').c_str()),
                    true);
    }

    std::array<ZPR_UInt8, UDP_COMMAND_EXTENSION_SIZE> extension{};
    if (!DecodeHex(extension_text, extension)) return Fail("ERROR: invalid <cid-ext> argument\n");
    std::array<ZPR_UInt8, UDP_COMMAND_KEY_SIZE> key{};
    const bool key_ok = DecodeHex(key_text, key);
    // The argument text is masked whether or not decoding succeeded, so the hex key does not
    // remain in argv memory.
    std::memset(key_text, 'X', std::strlen(key_text));
    if (!key_ok) return Fail("ERROR: invalid <key> argument\n");

    UdpCommandDatagram datagram = UdpCommand_BuildSetKey(extension.data(), key.data());
    // The raw key is wiped as soon as it has been copied into the datagram.
    QEL_WipeKeyMaterial(key.data(), key.size());
    ZPR_DataBuffer view{};
    ZPR_DataBuffer_SetBuffer(&view, datagram.data(), static_cast<ZPR_Size>(datagram.size()));
    // Setting the data size to the whole buffer makes the send transmit every datagram byte.
    ZPR_DataBuffer_SetDataSize(&view, static_cast<ZPR_Size>(datagram.size()));
    const ZPR_Result result = ZPR_DatagramSocket_Send(socket.get(), &view, &destination);
    // The datagram holds the key, so it is wiped before the send result is checked, covering both
    // the success and failure paths.
    QEL_WipeKeyMaterial(datagram.data(), datagram.size());
    if (result != ZPR_SUCCESS) return Fail(QEL_Format("ERROR: ZPR_DatagramSocket_Send failed (%d)\n", result));
    return 0;
}

int main(int argc, char** argv) { return QelUdpProcessorCommand_Main(argc, argv); }
