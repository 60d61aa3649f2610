// QelUdpProcessor: encrypts or decrypts a live transport stream carried in UDP datagrams, one
// output datagram per stream datagram, and takes key-change command datagrams on the same port.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "QelBufferCrypter.h"
#include "QelCryptoInterface.h"
#include "QelNotice.h"
#include "QelToolArgs.h"
#include "QelTsPacket.h"
#include "QelUdpCommand.h"
#include "QelUdpPacketJoiner.h"
#include "ZprByteOrder.h"
#include "ZprDataBuffer.h"
#include "ZprIpAddress.h"
#include "ZprPlatformSignals.h"
#include "ZprPlatformSystem.h"
#include "ZprUdpSocket.h"

namespace {

constexpr char kUsage1[] =
    "Mpeg2Ts QelUdpProcessor - Version 3.0\n\n\n"
    "usage: QelUdpProcessor [options] <input port> <output hostname> <output port>\n"
    "Options:\n"
    "  --type <enc or dec>\tspecify whether the input stream should be\n"
    "                     \tencrypted (enc) or decrypted (dec); default is enc\n"
    "  --key <cid>::<k>\tMANDATORY: <cid> is a bbts formatted content id\n"
    "                  \t           <k> a 128-bit key in hex\n";
constexpr char kUsage2[] =
    "  --protection <prot>\tMANDATORY[enc]: <prot> is one of : bbts-2.0\n"
    "                     \t                (ignored in the case of decryption)\n";
constexpr char kUsage3[] =
    "  --crypto-period <n>\tin seconds, between 1 and 120 (default: 2)\n"
    "  --varying-iv\ta different IV will be used for each ECM\n"
    "  --zero-iv\ta fixed all 0's IV will be used\n"
    "  --rights-issuer <url>\turi template for rights issuer\n"
    "  --silent-rights <url>\turi template for silent rights acquisition\n"
    "  --preview-rights <url>\turi template for preview rights acquisition\n";
constexpr char kUsage4[] =
    "  --multicast-join <multicast-group>\n"
    "  --multicast-ttl <time-to-live>\n"
    "  --show-progress\n"
    "  --skip-payload-unit-start\tSkip encryption if payload unit start indicator is encountered\n"
    "  --command-source <host>\taccept key-change commands from this host too (default: loopback only;\n"
    "                         \t0.0.0.0 accepts any sender)\n";
constexpr char kUsage5[] =
    "  --payload-header-size <size>\tConsider the first <size> bytes of each packet to be a header\n"
    "Note: --crypto-period, --varying-iv, --zero-iv, --rights-issuer, --silent-rights, --preview-rights and "
    "--skip-payload-unit-start are only needed when type is encryption, those options will be ignored when "
    "provided with a type equal to dec.\n"
    "  --access-criteria <tag>:<value> this option can be repeated to add more than one access criteria, tag "
    "and value are in hex";

constexpr ZPR_Size kDatagramBufferSize = 65536;
// The largest payload one IPv4 UDP datagram carries.
constexpr ZPR_Size kMaxDatagramSize = 65507;
// The header and one packet must fit in one datagram.
constexpr ZPR_UInt32 kMaxPayloadHeaderSize = kMaxDatagramSize - QEL_MPEG2_TS_PACKET_SIZE;
// Encryption adds packets to a datagram; the block takes what it adds to the largest one, so that
// an output too large to send is found by its size, not by a failure of the encrypter.
constexpr ZPR_Size kOutputBlockSize = 2 * kDatagramBufferSize;
// Datagrams taken from the input queue in one system call, and sent on in one; under load a batch
// costs two calls instead of two per datagram.
constexpr ZPR_Size kBatch = 16;
// The outputs of a batch lie one behind the other; room for one more block is always left.
constexpr ZPR_Size kOutputArenaSize = 2 * kOutputBlockSize;
constexpr ZPR_UInt32 kInputQueueSize = 4 << 20;
// The room of decrypted datagrams sent is kept for the next ones to wait in, up to about as many
// as a PCR interval holds at 10,000 datagrams a second.
constexpr std::size_t kSpareDatagrams = 1024;
// A stop signal interrupts the wait for a datagram; one that comes just before the wait begins is
// seen when the wait gives up, after at most this time without a datagram.
constexpr ZPR_UInt32 kStopCheckMs = 100;
constexpr ZPR_Int64 kMaxTimeToLive = 0xFF;
constexpr ZPR_Int32 kResolveTimeout = 0;

// A null packet, fed to the encrypter once before a key change that comes ahead of the stream.
constexpr std::array<ZPR_UInt8, QEL_MPEG2_TS_PACKET_SIZE> kNullPacket = [] {
    std::array<ZPR_UInt8, QEL_MPEG2_TS_PACKET_SIZE> p{};
    p.fill(0xFF);
    p[0] = QEL_MPEG2_TS_SYNC_BYTE;
    p[1] = 0x1F;
    p[2] = 0xFF;
    p[3] = 0x10;
    return p;
}();

using DataBufferPtr = QEL_Owned<ZPR_DataBuffer, ZPR_DataBuffer_Destroy>;
using SocketPtr = QEL_Owned<ZPR_DatagramSocket, ZPR_Socket_Destroy>;

void PrintUsage() {
    for (const char* piece : {kUsage1, kUsage2, kUsage3, kUsage4, kUsage5}) std::fputs(piece, stderr);
    std::fflush(stderr);
}

std::string AddressText(const ZPR_SocketAddress& address) {
    const auto& b = address.address.bytes;
    return QEL_Format("%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], address.port & 0xFFFF);
}

// Lets one kind of repeated warning through at most once a second, so that a flood of bad
// datagrams or commands cannot flood standard error; each kind has a gate of its own.
class WarningGate {
public:
    bool Open() {
        const auto now = std::chrono::steady_clock::now();
        if (warned_ && now - last_ < std::chrono::seconds(1)) return false;
        warned_ = true;
        last_ = now;
        return true;
    }

private:
    bool warned_ = false;
    std::chrono::steady_clock::time_point last_{};
};

// The library's notices, each kind (its text without the numbers) at most once a second: a notice
// that comes once always passes, one that the stream repeats datagram after datagram is limited.
class NoticeGates {
public:
    bool Open(const char* text) {
        std::string kind;
        for (const char* c = text; *c != 0; ++c) {
            if (*c < '0' || *c > '9') kind.push_back(*c);
        }
        for (Entry& entry : entries_) {
            if (entry.kind == kind) return entry.gate.Open();
        }
        // The library has a handful of notices; a bound keeps text that varies otherwise from growing this.
        if (entries_.size() == kMaxKinds) entries_.erase(entries_.begin());
        entries_.push_back({std::move(kind), {}});
        return entries_.back().gate.Open();
    }

private:
    static constexpr std::size_t kMaxKinds = 32;
    struct Entry {
        std::string kind;
        WarningGate gate;
    };
    std::vector<Entry> entries_;
};

// Standard output or error as the receive loop writes them: never waiting, so that a reader that
// is slow or stopped (a full pipe) cannot stop the forwarding. A stream that could not take a text
// is not asked again for a quarter of a second, so that a stopped reader costs no system call per
// text. At the end of the run it is waited for a moment.
class LoopStream {
public:
    explicit LoopStream(ZPR_StandardStream stream) : stream_(stream) {}
    // True when the stream took the text.
    bool TryWrite(const std::string& text, std::chrono::steady_clock::time_point now) {
        if (now < next_try_) return false;
        if (ZPR_PlatformSystem_TryWriteStandardStream(stream_, text.c_str(), 0)) return true;
        next_try_ = now + kRetryInterval;
        return false;
    }
    void WriteAtEnd(const std::string& text) const {
        ZPR_PlatformSystem_TryWriteStandardStream(stream_, text.c_str(), kEndWaitMs);
    }

private:
    static constexpr std::chrono::milliseconds kRetryInterval{250};
    static constexpr ZPR_Int32 kEndWaitMs = 1000;
    ZPR_StandardStream stream_;
    std::chrono::steady_clock::time_point next_try_{};
};

// The progress line: written when it changed, at most four times a second, and never at the cost
// of a receive: when standard output cannot take it without waiting it waits for the next chance.
class ProgressLine {
public:
    void Set(std::string text) { text_ = std::move(text); }
    // True when the line shown is the current one, after writing it if it was due and standard
    // output took it.
    bool WriteIfDue() {
        if (text_ == shown_) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_try_) return false;
        next_try_ = now + kInterval;
        if (!stream_.TryWrite(text_, now)) return false;
        shown_ = text_;
        return true;
    }
    ZPR_Int32 MillisecondsToNextTry() const {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_try_ - std::chrono::steady_clock::now());
        return left.count() > 0 ? static_cast<ZPR_Int32>(left.count()) : 0;
    }
    // At the end of the run the last state is written unless standard output stays full.
    void Finish() {
        if (text_ == shown_) return;
        stream_.WriteAtEnd(text_);
        shown_ = text_;
    }

private:
    static constexpr std::chrono::milliseconds kInterval{250};
    LoopStream stream_{ZPR_StandardStream::kOutput};
    std::string text_;
    std::string shown_;
    std::chrono::steady_clock::time_point next_try_{};
};

// The lines for standard error while the receive loop runs. A line that standard error cannot take
// now is left out and counted, and the next line it takes says how many were; the totals so far
// that the warnings carry cover what those said. The last one left out waits for the end of the
// run, where it may be the reason the run ended.
class ErrorLines {
public:
    // True when standard error took the line.
    bool Write(const std::string& line) {
        const std::string text = left_out_ == 0 ? line : LeftOutLine(left_out_) + line;
        if (stream_.TryWrite(text, std::chrono::steady_clock::now())) {
            left_out_ = 0;
            return true;
        }
        ++left_out_;
        last_left_out_ = line;
        return false;
    }
    // At the end of the run: what was left out and the run's last word, unless standard error
    // stays full.
    void Finish(const std::string& last_word) {
        std::string text;
        if (left_out_ > 1) text = LeftOutLine(left_out_ - 1);
        if (left_out_ != 0) text += last_left_out_;
        text += last_word;
        if (!text.empty()) stream_.WriteAtEnd(text);
        left_out_ = 0;
    }

private:
    static std::string LeftOutLine(ZPR_UInt64 count) {
        return QEL_Format("WARNING: lines not written while standard error was full: %llu\n",
                          static_cast<unsigned long long>(count));
    }
    LoopStream stream_{ZPR_StandardStream::kError};
    ZPR_UInt64 left_out_ = 0;
    std::string last_left_out_;
};

// Send failures that the network's state explains and that pass with it; the datagram is lost,
// the run goes on. Any other failure is a fault of the program's own sockets and ends the run.
struct PassingSendFailure {
    ZPR_Result result;
    const char* reason;
};
constexpr PassingSendFailure kPassingSendFailures[] = {
    {ZPR_ERROR_NETWORK_UNREACHABLE, "no route to the network"},
    {ZPR_ERROR_HOST_UNREACHABLE, "host unreachable"},
    {ZPR_ERROR_NETWORK_DOWN, "network down"},
    {ZPR_ERROR_CONNECTION_REFUSED, "refused by the receiver"},
    {ZPR_ERROR_NO_BUFFER_SPACE, "no buffer space"},
    {ZPR_ERROR_DISCARDED_BY_ROUTE, "discarded by a blackhole route"},
    {ZPR_ERROR_ACCESS_DENIED, "prohibited by a route or a packet filter"},
};

const char* PassingSendFailureReason(ZPR_Result result) {
    for (const PassingSendFailure& failure : kPassingSendFailures) {
        if (failure.result == result) return failure.reason;
    }
    return nullptr;
}

}  // namespace

// What QelUdpProcessor_Main collects for QelUdpProcessor_Run.
struct QelUdpProcessor_Settings {
    QEL_KeyMap* key_map = nullptr;
    std::string content_id;
    bool encrypt = true;
    QEL_ProtectionOptions options;  // protection, rights URLs, access criteria
    ZPR_UInt32 crypto_period = 2;
    bool crypto_period_given = false;
    const char* crypto_period_text = nullptr;
    QEL_IvChoice iv;
    bool skip_pusi = false;
    ZPR_UInt32 payload_header_size = 0;
    bool multicast = false;
    ZPR_IpAddress multicast_group{};
    ZPR_UInt8 multicast_ttl = 0;
    bool show_progress = false;
    // Senders whose key-change commands are taken besides the loopback addresses; 0.0.0.0 takes
    // commands from anyone.
    std::vector<ZPR_IpAddress> command_sources;
    ZPR_UInt32 input_port = 0;
    bool output_host_given = false;
    ZPR_IpAddress output_host{};
    ZPR_UInt32 output_port = 0;
};

namespace {

QEL_ToolStep Resolve(const char* text, ZPR_IpAddress* address) {
    const ZPR_Result result = ZPR_IpAddress_Resolve(address, text, kResolveTimeout);
    if (result != ZPR_SUCCESS) return QEL_Refuse(QEL_Format("ERROR, couldn't resolve %s (%d)\n", text, result));
    return QEL_ToolStep::Go();
}

QEL_ToolStep TakeKey(char* value, QelUdpProcessor_Settings& s) {
    QEL_KeyArgument key;
    if (key.Take(value) != ZPR_SUCCESS) return QEL_Refuse(QEL_MSG_INVALID_KEY);
    if (QEL_KeyMap_SetKey(s.key_map, key.ContentId(), key.Key()) != ZPR_SUCCESS) {
        return QEL_Refuse(QEL_MSG_CRITERIA_BLOCK_OUT_OF_MEMORY);
    }
    // The content id of the run is that of the first key that names one.
    if (s.content_id.empty()) s.content_id = key.ContentId();
    return QEL_ToolStep::Go();
}

QEL_ToolStep TakePositional(const char* word, int* filled, QelUdpProcessor_Settings& s) {
    switch ((*filled)++) {
        case 0: {
            const ZPR_UInt32 port = QEL_ParsePort(word);
            if (port == 0) return QEL_Refuse("ERROR: invalid input port number\n");
            s.input_port = port;
            return QEL_ToolStep::Go();
        }
        case 1: {
            QEL_ToolStep step = Resolve(word, &s.output_host);
            s.output_host_given = !step.stop;
            return step;
        }
        case 2: {
            const ZPR_UInt32 port = QEL_ParsePort(word);
            if (port == 0) return QEL_Refuse("ERROR: invalid output port number\n");
            s.output_port = port;
            return QEL_ToolStep::Go();
        }
        default:
            return QEL_Refuse(QEL_Format(QEL_MSG_UNEXPECTED_ARGUMENT, word));
    }
}

QEL_ToolStep ScanArguments(int argc, char** argv, QelUdpProcessor_Settings& s) {
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        const bool has_value = i + 1 < argc;
        if (std::strcmp(word, "--key") == 0) {
            if (!has_value) return QEL_MissingValue(word);
            if (QEL_ToolStep step = TakeKey(argv[++i], s); step.stop) return step;
        } else if (std::optional<QEL_ToolStep> step = s.options.Take(argc, argv, &i)) {
            if (step->stop) return *step;
        } else if (std::strcmp(word, "--crypto-period") == 0) {
            if (s.crypto_period_given) return QEL_Refuse("ERROR: crypto period already set\n");
            if (!has_value) return QEL_MissingValue(word);
            // Read and checked once the run is known to encrypt: the range is the encrypter's.
            s.crypto_period_text = argv[++i];
            s.crypto_period_given = true;
        } else if (std::strcmp(word, "--type") == 0) {
            if (!has_value) return QEL_MissingValue(word);
            if (std::strcmp(argv[++i], "dec") == 0) s.encrypt = false;
        } else if (s.iv.SelectByFlag(word)) {
            // "--varying-iv" or "--zero-iv": the later one wins.
        } else if (std::strcmp(word, "--skip-payload-unit-start") == 0) {
            s.skip_pusi = true;
        } else if (std::strcmp(word, "--payload-header-size") == 0) {
            if (!has_value) return QEL_MissingValue(word);
            ZPR_Int64 size = 0;
            const char* text = argv[++i];
            if (std::string line = QEL_TakeNumber(word, text, 0, kMaxPayloadHeaderSize, &size); !line.empty()) {
                // Only digits can be too large; any other word is no number at all.
                const bool digits = text[0] != '\0' && std::strspn(text, "0123456789") == std::strlen(text);
                return QEL_Refuse(digits ? "ERROR: --payload-header-size value too large\n" + line : line);
            }
            s.payload_header_size = static_cast<ZPR_UInt32>(size);
        } else if (std::strcmp(word, "--multicast-join") == 0) {
            if (!has_value) return QEL_MissingValue(word);
            if (QEL_ToolStep step = Resolve(argv[++i], &s.multicast_group); step.stop) return step;
            s.multicast = true;
        } else if (std::strcmp(word, "--multicast-ttl") == 0) {
            if (!has_value) return QEL_MissingValue(word);
            ZPR_Int64 ttl = 0;
            if (std::string line = QEL_TakeNumber(word, argv[++i], 1, kMaxTimeToLive, &ttl); !line.empty()) {
                return QEL_Refuse("ERROR: invalid value for --multicast-ttl\n" + line);
            }
            s.multicast_ttl = static_cast<ZPR_UInt8>(ttl);
        } else if (std::strcmp(word, "--show-progress") == 0) {
            s.show_progress = true;
        } else if (std::strcmp(word, "--command-source") == 0) {
            if (!has_value) return QEL_MissingValue(word);
            ZPR_IpAddress source{};
            if (QEL_ToolStep step = Resolve(argv[++i], &source); step.stop) return step;
            s.command_sources.push_back(source);
        } else if (QEL_IsHelpRequest(word)) {
            PrintUsage();
            return QEL_ToolStep::Stop(QEL_TOOL_STATUS_ARGUMENTS);
        } else {
            if (QEL_ToolStep step = TakePositional(word, &positional, s); step.stop) return step;
        }
    }
    return QEL_ToolStep::Go();
}

// While the receive loop runs, standard error is written through its lines, never waiting.
ErrorLines* loop_error_lines = nullptr;

// True when the text was written.
bool PrintError(const std::string& text) {
    if (loop_error_lines != nullptr) return loop_error_lines->Write(text);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    return true;
}

void PrintOut(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// The processing object of a run and its receive loop.
class Processor {
public:
    explicit Processor(QelUdpProcessor_Settings& s) : s_(s) {}
    ZPR_Result Run();

private:
    ZPR_Result Loop();
    ZPR_Result StartSockets();
    ZPR_Result CreateCrypter();
    ZPR_Result CreateBuffers();
    ZPR_Result Receive(bool wait, ZPR_Size* count);
    ZPR_Result ReceiveShowingProgress(ZPR_Size* count);
    std::string ProgressText() const;
    std::string CountLines() const;
    ZPR_Result HandleDatagram(ZPR_Size index);
    void AimProcessedView();
    // How a datagram sent counts: for a datagram processed or skipped, or for none (output the
    // decrypter released when the input paused).
    enum class Counts : ZPR_UInt8 { kSkipped, kProcessed, kNone };
    void QueueOutput(const ZPR_DataBuffer* datagram, Counts counts);
    ZPR_Result ReleaseWaitingOutput();
    ZPR_Result GatherDecryptedOutput(bool with_bytes);
    ZPR_Result QueueProcessedOutput(const ZPR_UInt8* header, ZPR_Size output_size, Counts counts = Counts::kProcessed);
    ZPR_Result QueueDatagram(std::span<const ZPR_UInt8> bytes, Counts counts);
    ZPR_Result SendOutputs();
    void AwaitOutput(const ZPR_SocketAddress& sender, const ZPR_UInt8* data, ZPR_Size size, ZPR_Size kept,
                     Counts counts, bool complete);
    ZPR_Result SendCompleteDatagrams();
    ZPR_Result DecryptDatagram(const ZPR_SocketAddress& sender, const ZPR_UInt8* data, ZPR_Size size,
                               std::span<const ZPR_UInt8> packets);
    ZPR_Result ProcessStreamDatagram(const ZPR_SocketAddress& sender, const ZPR_UInt8* data, ZPR_Size size);
    ZPR_Result TakeShortDatagram(const ZPR_SocketAddress& sender, const ZPR_DataBuffer* datagram);
    ZPR_Result PassOnFound(const ZPR_SocketAddress& sender, const ZPR_UInt8* data, ZPR_Size size,
                           const UdpPacketJoiner::Packets& found);
    void ReportSkipped(const ZPR_SocketAddress& sender, ZPR_Size size, const UdpPacketJoiner::Packets& found);
    ZPR_Result SendPackets(const ZPR_SocketAddress& sender, const ZPR_UInt8* data, ZPR_Size size,
                           std::span<const ZPR_UInt8> packets);
    ZPR_Result CryptPackets(const ZPR_UInt8* packets, ZPR_Size size);
    void ReportUndecryptedPackets();
    void Drop(const ZPR_SocketAddress& sender, ZPR_Size size, const std::string& reason);
    void HandleCommand(const ZPR_SocketAddress& sender, ZPR_UInt8* data, ZPR_Size size);

    QelUdpProcessor_Settings& s_;
    SocketPtr input_;
    SocketPtr output_;
    ZPR_SocketAddress output_address_{};
    QEL_Owned<QEL_CryptoInterface, QEL_SoftwareCryptoInterface_Destroy> crypto_;
    QEL_Owned<QEL_BbtsBufferEncrypter, QEL_BbtsBufferEncrypter_Destroy> encrypter_;
    QEL_Owned<QEL_BbtsBufferDecrypter, QEL_BbtsBufferDecrypter_Destroy> decrypter_;
    // The receive buffers of a batch and the senders of their datagrams.
    std::array<DataBufferPtr, kBatch> receives_;
    std::array<ZPR_DataBuffer*, kBatch> receive_list_{};
    std::array<ZPR_SocketAddress, kBatch> senders_{};
    // The outputs of a batch: processed ones in the block, one behind the other, forwarded ones in
    // their receive buffers; all go out together once the batch is handled.
    std::unique_ptr<ZPR_UInt8[]> block_;
    ZPR_Size block_used_ = 0;
    std::array<DataBufferPtr, kBatch> send_views_;
    std::array<const ZPR_DataBuffer*, kBatch> outputs_{};
    std::array<Counts, kBatch> outputs_processed_{};
    ZPR_Size output_count_ = 0;
    // Finds the packets in the datagrams and holds what waits for the next one.
    UdpPacketJoiner joiner_;
    ZPR_UInt64 skipped_bytes_ = 0;
    WarningGate warnings_;  // damaged input
    WarningGate sender_warnings_;
    WarningGate command_warnings_;
    WarningGate reset_warnings_;
    WarningGate send_warnings_;
    WarningGate undecrypted_warnings_;
    ZPR_UInt64 undecrypted_reported_ = 0;
    NoticeGates notices_;
    ProgressLine progress_;
    ErrorLines error_lines_;
    DataBufferPtr processed_view_;
    // The encrypter or decrypter has made its stream (with the first buffer it took).
    bool running_ = false;
    // The decrypter took packets since it last released what it keeps for the next PCR, and the
    // header of the last stream datagram.
    bool decrypted_since_release_ = false;
    std::vector<ZPR_UInt8> last_header_;
    // A decrypting run sends one datagram for each stream datagram once all its packets are
    // decided, in the order they came: each waits here with its header and the output gathered
    // so far. A datagram passed on unchanged waits its turn the same way.
    struct AwaitedDatagram {
        ZPR_UInt64 piece;              // its call of the decrypter (0: passed on unchanged)
        std::vector<ZPR_UInt8> bytes;  // its header, then its output
        ZPR_Size header;               // header bytes
        ZPR_SocketAddress sender;
        ZPR_Size size;                 // of the datagram received
        Counts counts;
        bool complete;
    };
    std::deque<AwaitedDatagram> awaited_;
    std::vector<std::vector<ZPR_UInt8>> spare_bytes_;  // room of datagrams sent, for the next ones
    ZPR_UInt64 decrypter_calls_ = 0;
    DataBufferPtr decrypted_;  // the decrypter's output of one call
    ZPR_Int32 processed_ = 0;
    ZPR_Int32 skipped_ = 0;
    ZPR_Int32 commands_ = 0;
    ZPR_Int32 dropped_ = 0;
};

ZPR_Result Processor::StartSockets() {
    ZPR_DatagramSocket* socket = nullptr;
    ZPR_Result result = ZPR_UdpSocket_Create(&socket);
    if (result != ZPR_SUCCESS) {
        PrintError(QEL_Format("ZPR_UdpSocket_Create failed (%d)\n", result));
        return result;
    }
    input_.reset(socket);
    PrintOut(QEL_Format("Receiving on port %u\n", s_.input_port));
    // Room for a few tens of milliseconds of a fast stream while the process waits for a processor;
    // the system may grant less, and the run goes on with what it grants.
    ZPR_UdpSocket_SetReceiveBufferSize(input_.get(), kInputQueueSize);
    ZPR_UdpSocket_SetReceiveTimeout(input_.get(), kStopCheckMs);

    // Only a multicast receiver shares its port with other receivers of the group on this host.
    if (s_.multicast) {
        result = ZPR_UdpSocket_ShareAddress(input_.get());
        if (result != ZPR_SUCCESS) {
            PrintError(QEL_Format("ZPR_Socket_Bind failed (%d)\n", result));
            return result;
        }
    }
    ZPR_SocketAddress bind_address{};
    ZPR_SocketAddress_Set(&bind_address, nullptr, s_.input_port);
    result = ZPR_Socket_Bind(ZPR_GetInterface<ZPR_Socket>(input_.get()), &bind_address);
    if (result != ZPR_SUCCESS) {
        PrintError(QEL_Format("ZPR_Socket_Bind failed (%d)\n", result));
        return result;
    }
    if (s_.multicast) {
        result = ZPR_MulticastSocket_JoinGroup(ZPR_GetInterface<ZPR_MulticastSocket>(input_.get()), &s_.multicast_group,
                                               nullptr);
        if (result != ZPR_SUCCESS) {
            PrintError(QEL_Format("ERROR: ZPR_MulticastSocket_JoinGroup failed (%d)\n", result));
            return result;
        }
    }

    socket = nullptr;
    result = ZPR_UdpSocket_Create(&socket);
    if (result != ZPR_SUCCESS) {
        PrintError(QEL_Format("ZPR_UdpSocket_Create failed (%d)\n", result));
        return result;
    }
    output_.reset(socket);
    PrintOut(QEL_Format("Sending on port %u\n", s_.output_port));
    ZPR_SocketAddress_Set(&output_address_, s_.output_host.bytes.data(), s_.output_port);

    if (s_.multicast_ttl != 0) {
        result =
            ZPR_MulticastSocket_SetTimeToLive(ZPR_GetInterface<ZPR_MulticastSocket>(output_.get()), s_.multicast_ttl);
        if (result != ZPR_SUCCESS) {
            PrintError(QEL_Format("ERROR: ZPR_MulticastSocket_SetTimeToLive failed (%d)\n", result));
            return result;
        }
    }
    return ZPR_SUCCESS;
}

ZPR_Result Processor::CreateCrypter() {
    if (s_.encrypt) {
        const char* content_id = s_.content_id.c_str();
        QEL_BbtsBufferEncrypter* encrypter = nullptr;
        const ZPR_Result result = QEL_BbtsBufferEncrypter_Create(
            content_id, QEL_KeyMap_GetKey(s_.key_map, content_id), s_.iv.Get(), s_.options.protection,
            s_.crypto_period, s_.options.urls.rights_issuer, s_.options.urls.silent_rights,
            s_.options.urls.preview_rights, s_.skip_pusi ? 1 : 0, 0, s_.options.criteria.Data(),
            s_.options.criteria.Size(), &encrypter);
        if (result != ZPR_SUCCESS) {
            PrintError(QEL_Format("QEL_BbtsBufferEncrypter_Create Failed %d\n", result));
            return result;
        }
        encrypter_.reset(encrypter);
        return ZPR_SUCCESS;
    }
    const QEL_KeyLookup lookup = QEL_KeyMap_GetKeyLookup(s_.key_map);
    QEL_CryptoInterface* crypto = nullptr;
    ZPR_Result result = QEL_SoftwareCryptoInterface_Create(lookup.user_data, lookup.function, &crypto);
    if (result != ZPR_SUCCESS) {
        PrintError(QEL_Format("Failed to create a crypto interface %d\n", result));
        return result;
    }
    crypto_.reset(crypto);
    QEL_BbtsBufferDecrypter* decrypter = nullptr;
    result = QEL_BbtsBufferDecrypter_Create(crypto_.get(), &decrypter);
    if (result != ZPR_SUCCESS) {
        PrintError(QEL_Format("QEL_BbtsBufferDecrypter_Create Failed %d\n", result));
        return result;
    }
    decrypter_.reset(decrypter);
    ZPR_DataBuffer* output = nullptr;
    result = ZPR_DataBuffer_Create(0, &output);
    decrypted_.reset(output);
    return result;
}

ZPR_Result Processor::CreateBuffers() {
    for (ZPR_Size i = 0; i < kBatch; ++i) {
        ZPR_DataBuffer* buffer = nullptr;
        ZPR_CHECK(ZPR_DataBuffer_Create(kDatagramBufferSize, &buffer));
        receives_[i].reset(buffer);
        receive_list_[i] = buffer;
        buffer = nullptr;
        ZPR_CHECK(ZPR_DataBuffer_Create(0, &buffer));
        send_views_[i].reset(buffer);
    }
    block_.reset(new (std::nothrow) ZPR_UInt8[kOutputArenaSize]());
    if (block_ == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    ZPR_CHECK(joiner_.Create(kDatagramBufferSize));
    ZPR_DataBuffer* buffer = nullptr;
    ZPR_CHECK(ZPR_DataBuffer_Create(0, &buffer));
    processed_view_.reset(buffer);
    AimProcessedView();
    return ZPR_SUCCESS;
}

// The processed output lands right behind the header in the free part of the block, so that each
// datagram goes out from one piece of memory.
void Processor::AimProcessedView() {
    const ZPR_Size header = s_.payload_header_size;
    ZPR_DataBuffer_SetBuffer(processed_view_.get(), block_.get() + block_used_ + header, kOutputBlockSize - header);
}

void Processor::QueueOutput(const ZPR_DataBuffer* datagram, Counts counts) {
    outputs_[output_count_] = datagram;
    outputs_processed_[output_count_] = counts;
    ++output_count_;
}

// The processed view holds the output behind room for the header.
ZPR_Result Processor::QueueProcessedOutput(const ZPR_UInt8* header, ZPR_Size output_size, Counts counts) {
    ZPR_UInt8* start = block_.get() + block_used_;
    if (s_.payload_header_size != 0) std::memcpy(start, header, s_.payload_header_size);
    ZPR_DataBuffer* view = send_views_[output_count_].get();
    ZPR_CHECK(ZPR_DataBuffer_SetBuffer(view, start, output_size));
    ZPR_CHECK(ZPR_DataBuffer_SetDataSize(view, output_size));
    QueueOutput(view, counts);
    block_used_ += output_size;
    if (output_count_ == kBatch || kOutputArenaSize - block_used_ < kOutputBlockSize) return SendOutputs();
    AimProcessedView();
    return ZPR_SUCCESS;
}

// A whole datagram (at most kMaxDatagramSize bytes) goes out from the block.
ZPR_Result Processor::QueueDatagram(std::span<const ZPR_UInt8> bytes, Counts counts) {
    if (output_count_ == kBatch) ZPR_CHECK(SendOutputs());
    const auto size = static_cast<ZPR_Size>(bytes.size());
    if (size > s_.payload_header_size) {
        std::memcpy(block_.get() + block_used_ + s_.payload_header_size, bytes.data() + s_.payload_header_size,
                    size - s_.payload_header_size);
    }
    const ZPR_Size header = std::min<ZPR_Size>(size, s_.payload_header_size);
    std::memcpy(block_.get() + block_used_, bytes.data(), header);
    ZPR_DataBuffer* view = send_views_[output_count_].get();
    ZPR_CHECK(ZPR_DataBuffer_SetBuffer(view, block_.get() + block_used_, size));
    ZPR_CHECK(ZPR_DataBuffer_SetDataSize(view, size));
    QueueOutput(view, counts);
    block_used_ += size;
    if (output_count_ == kBatch || kOutputArenaSize - block_used_ < kOutputBlockSize) return SendOutputs();
    AimProcessedView();
    return ZPR_SUCCESS;
}

// Sends the outputs of the batch in order. A datagram that the network's state keeps from going
// out is lost alone: it counts as dropped and the others go on; any other failure ends the run.
ZPR_Result Processor::SendOutputs() {
    ZPR_Size from = 0;
    while (from < output_count_) {
        ZPR_Size sent = 0;
        const ZPR_Result result = ZPR_UdpSocket_SendMany(
            output_.get(), std::span(outputs_).subspan(from, output_count_ - from), &output_address_, &sent);
        for (ZPR_Size i = from; i < from + sent; ++i) {
            if (outputs_processed_[i] != Counts::kNone) {
                ++(outputs_processed_[i] == Counts::kProcessed ? processed_ : skipped_);
            }
        }
        from += sent;
        if (result == ZPR_SUCCESS) break;
        const char* reason = PassingSendFailureReason(result);
        if (reason == nullptr) {
            PrintError(QEL_Format("ERROR: error sending datagram (%d)\n", result));
            return result;
        }
        ++dropped_;
        if (send_warnings_.Open()) {
            PrintError(QEL_Format("WARNING: datagram of %u bytes not sent to %s: %s (dropped so far: %d)\n",
                                  ZPR_DataBuffer_GetDataSize(outputs_[from]), AddressText(output_address_).c_str(),
                                  reason, dropped_));
        }
        ++from;
    }
    output_count_ = 0;
    block_used_ = 0;
    AimProcessedView();
    return ZPR_SUCCESS;
}

void Processor::Drop(const ZPR_SocketAddress& sender, ZPR_Size size, const std::string& reason) {
    ++dropped_;
    if (!warnings_.Open()) return;
    PrintError(QEL_Format("WARNING: datagram of %u bytes from %s dropped: %s (dropped so far: %d)\n", size,
                          AddressText(sender).c_str(), reason.c_str(), dropped_));
}

// A datagram too short for the header and one packet is the rest of the packet held when it
// continues it. Otherwise an encrypting run drops it, as its bytes would leave in the clear, and a
// decrypting one sends it on unchanged.
ZPR_Result Processor::TakeShortDatagram(const ZPR_SocketAddress& sender, const ZPR_DataBuffer* datagram) {
    const ZPR_UInt8* data = ZPR_DataBuffer_GetData(datagram);
    const ZPR_Size size = ZPR_DataBuffer_GetDataSize(datagram);
    const ZPR_Size header = s_.payload_header_size;
    UdpPacketJoiner::Packets found;
    if (size > header && joiner_.TakeContinuation({data + header, size - header}, &found)) {
        return PassOnFound(sender, data, size, found);
    }
    if (encrypter_) {
        Drop(sender, size, "too short for the header and one packet, and not the rest of the packet held");
        return ZPR_SUCCESS;
    }
    // It goes out unchanged, after the datagrams before it.
    if (awaited_.empty()) {
        if (output_count_ == kBatch) ZPR_CHECK(SendOutputs());
        QueueOutput(datagram, Counts::kSkipped);
        return ZPR_SUCCESS;
    }
    AwaitOutput(sender, data, size, size, Counts::kSkipped, true);
    return ZPR_SUCCESS;
}

// Bytes that held no packet where one was due are skipped, not the datagram around them; a
// datagram none of whose bytes did is dropped.
void Processor::ReportSkipped(const ZPR_SocketAddress& sender, ZPR_Size size, const UdpPacketJoiner::Packets& found) {
    skipped_bytes_ += found.skipped + found.given_up;
    if (found.given_up != 0 && warnings_.Open()) {
        PrintError(QEL_Format("WARNING: %u bytes of an unfinished packet given up\n", found.given_up));
    }
    if (found.skipped == 0 || (found.all_skipped && found.packets.empty())) return;
    if (!warnings_.Open()) return;
    PrintError(QEL_Format("WARNING: datagram of %u bytes from %s: %u bytes skipped, no transport stream packets where "
                          "they were due (skipped so far: %llu bytes)\n",
                          size, AddressText(sender).c_str(), found.skipped,
                          static_cast<unsigned long long>(skipped_bytes_)));
}

// A decrypting call's output goes to the datagrams it came from (a failing call's only completes
// them).
ZPR_Result Processor::CryptPackets(const ZPR_UInt8* packets, ZPR_Size size) {
    if (encrypter_) {
        const ZPR_Result result =
            QEL_BbtsBufferEncrypter_EncryptBuffer(encrypter_.get(), packets, size, processed_view_.get());
        if (result == ZPR_SUCCESS) running_ = true;
        return result;
    }
    ++decrypter_calls_;
    const ZPR_Result result = QEL_BbtsBufferDecrypter_DecryptBuffer(decrypter_.get(), packets, size, decrypted_.get());
    if (result == ZPR_SUCCESS) running_ = true;
    if (size != 0) decrypted_since_release_ = true;
    ReportUndecryptedPackets();
    const ZPR_Result gathered = GatherDecryptedOutput(result == ZPR_SUCCESS);
    return result != ZPR_SUCCESS || gathered == ZPR_SUCCESS ? result : gathered;
}

// A datagram waits for its output; `kept` of its bytes (its header, or all of a datagram passed
// on unchanged) lead it.
void Processor::AwaitOutput(const ZPR_SocketAddress& sender, const ZPR_UInt8* data, ZPR_Size size, ZPR_Size kept,
                            Counts counts, bool complete) {
    std::vector<ZPR_UInt8> bytes;
    if (!spare_bytes_.empty()) {
        bytes = std::move(spare_bytes_.back());
        spare_bytes_.pop_back();
    }
    bytes.assign(data, data + kept);
    awaited_.push_back({complete ? 0 : decrypter_calls_ + 1, std::move(bytes), kept, sender, size, counts, complete});
}

// The output of the decrypter's last call goes behind the datagrams it came from; the parts of
// datagrams no longer awaited (the null packet that started the stream, a datagram whose call
// failed) are left out.
ZPR_Result Processor::GatherDecryptedOutput(bool with_bytes) {
    const QEL_BbtsOutputPart* parts = nullptr;
    ZPR_Size count = 0;
    ZPR_CHECK(QEL_BbtsBufferDecrypter_GetOutputParts(decrypter_.get(), &parts, &count));
    const ZPR_UInt8* output = ZPR_DataBuffer_GetData(decrypted_.get());
    const ZPR_Size output_size = ZPR_DataBuffer_GetDataSize(decrypted_.get());
    ZPR_Size at = 0;
    auto awaited = awaited_.begin();
    for (ZPR_Size i = 0; i < count; ++i) {
        const QEL_BbtsOutputPart& part = parts[i];
        // The parts come in the order of their datagrams.
        while (awaited != awaited_.end() && (awaited->piece == 0 || awaited->piece < part.piece)) ++awaited;
        if (awaited != awaited_.end() && awaited->piece == part.piece) {
            if (with_bytes && at + part.size <= output_size) {
                awaited->bytes.insert(awaited->bytes.end(), output + at, output + at + part.size);
            }
            if (part.complete) awaited->complete = true;
        }
        at += part.size;
    }
    return ZPR_SUCCESS;
}

// The datagrams whose packets are all decided go out in the order they came, each behind its own
// header; one whose packets were all dropped or removed sends nothing.
ZPR_Result Processor::SendCompleteDatagrams() {
    while (!awaited_.empty() && awaited_.front().complete) {
        AwaitedDatagram& d = awaited_.front();
        if (d.bytes.size() > d.header || d.piece == 0) {
            if (d.bytes.size() > kMaxDatagramSize) {
                Drop(d.sender, d.size,
                     QEL_Format("its output of %u bytes does not fit in one datagram", static_cast<ZPR_Size>(d.bytes.size())));
            } else {
                ZPR_CHECK(QueueDatagram(d.bytes, d.counts));
            }
        } else if (d.counts == Counts::kProcessed) {
            ++processed_;
        }
        if (spare_bytes_.size() < kSpareDatagrams) spare_bytes_.push_back(std::move(d.bytes));
        awaited_.pop_front();
    }
    return ZPR_SUCCESS;
}

// The datagram waits until all its packets are decided; what its call decided of earlier
// datagrams goes out.
ZPR_Result Processor::DecryptDatagram(const ZPR_SocketAddress& sender, const ZPR_UInt8* data, ZPR_Size size,
                                      std::span<const ZPR_UInt8> packets) {
    const bool starting = !running_;
    AwaitOutput(sender, data, size, s_.payload_header_size, Counts::kProcessed, false);
    const ZPR_Result result = CryptPackets(packets.data(), static_cast<ZPR_Size>(packets.size()));
    if (result != ZPR_SUCCESS) {
        awaited_.pop_back();
        // A stream that cannot start even on a null packet never will: that ends the run.
        if (starting && CryptPackets(kNullPacket.data(), QEL_MPEG2_TS_PACKET_SIZE) != ZPR_SUCCESS) {
            PrintError(QEL_Format("ERROR: decrypt buffer failed (%d)\n", result));
            return result;
        }
        Drop(sender, size, QEL_Format("decryption failed (%d)", result));
    }
    return SendCompleteDatagrams();
}

// The decrypter keeps the output after the last PCR until the next PCR vouches for it. When no
// datagram has come for a PCR interval, or the run stops, the input has paused: what it keeps is
// decided as at the end of an input, and every datagram waiting goes out. Output that the end of
// the input gives of no datagram of its own goes out behind the header of the last one.
ZPR_Result Processor::ReleaseWaitingOutput() {
    if (!decrypter_ || !decrypted_since_release_) return ZPR_SUCCESS;
    decrypted_since_release_ = false;
    AwaitOutput({}, last_header_.data(), 0, static_cast<ZPR_Size>(last_header_.size()), Counts::kNone, false);
    const ZPR_Result result = CryptPackets(nullptr, 0);
    // Another failure (a wrong key named at the end of the input) is told by its notice.
    if (result == ZPR_ERROR_OUT_OF_MEMORY) return result;
    for (AwaitedDatagram& d : awaited_) d.complete = true;
    ZPR_CHECK(SendCompleteDatagrams());
    return SendOutputs();
}

// Scrambled packets that leave the decrypter still scrambled, or none of whose bytes leave it, are
// never passed over in silence: their counts so far, at most once a second.
void Processor::ReportUndecryptedPackets() {
    const QEL_StreamReport report = QEL_BbtsBufferDecrypter_GetReport(decrypter_.get());
    const ZPR_UInt64 undecrypted = report.dropped_scrambled + report.passed_scrambled;
    if (undecrypted == undecrypted_reported_ || !undecrypted_warnings_.Open()) return;
    if (PrintError(QEL_DescribeUndecryptedPackets(report))) undecrypted_reported_ = undecrypted;
}

// Only whole packets that the joiner found reach the encrypter or decrypter, so that damage is
// skipped before it can change the state of the stream; what the datagram ends with waits in the
// joiner for the next one.
ZPR_Result Processor::ProcessStreamDatagram(const ZPR_SocketAddress& sender, const ZPR_UInt8* data, ZPR_Size size) {
    const ZPR_Size header = s_.payload_header_size;
    if (decrypter_) last_header_.assign(data, data + header);
    return PassOnFound(sender, data, size, joiner_.Take({data + header, size - header}));
}

// The packets found go out behind the datagram's header; a datagram that only added to what the
// joiner holds counts as processed, one none of whose bytes held a packet is dropped.
ZPR_Result Processor::PassOnFound(const ZPR_SocketAddress& sender, const ZPR_UInt8* data, ZPR_Size size,
                                  const UdpPacketJoiner::Packets& found) {
    ReportSkipped(sender, size, found);
    if (!found.packets.empty()) return SendPackets(sender, data, size, found.packets);
    if (found.all_skipped) {
        Drop(sender, size, "no transport stream packets where they were due");
    } else {
        // Held for the next datagram.
        ++processed_;
    }
    return ZPR_SUCCESS;
}

// The packets go out behind the header of the datagram that completed them.
ZPR_Result Processor::SendPackets(const ZPR_SocketAddress& sender, const ZPR_UInt8* data, ZPR_Size size,
                                  std::span<const ZPR_UInt8> packets) {
    if (decrypter_) return DecryptDatagram(sender, data, size, packets);
    const ZPR_Size header = s_.payload_header_size;
    const bool starting = !running_;
    const ZPR_Result result = CryptPackets(packets.data(), static_cast<ZPR_Size>(packets.size()));
    if (result != ZPR_SUCCESS) {
        // A stream that cannot start even on a null packet never will: that ends the run.
        if (starting && CryptPackets(kNullPacket.data(), QEL_MPEG2_TS_PACKET_SIZE) != ZPR_SUCCESS) {
            PrintError(QEL_Format("ERROR: encrypt buffer failed (%d)\n", result));
            return result;
        }
        Drop(sender, size, QEL_Format("encryption failed (%d)", result));
        return ZPR_SUCCESS;
    }
    const ZPR_Size output_size = header + ZPR_DataBuffer_GetDataSize(processed_view_.get());
    if (output_size > kMaxDatagramSize) {
        Drop(sender, size, QEL_Format("its output of %u bytes does not fit in one datagram", output_size));
        return ZPR_SUCCESS;
    }
    return QueueProcessedOutput(data, output_size);
}

void Processor::HandleCommand(const ZPR_SocketAddress& sender, ZPR_UInt8* data, ZPR_Size size) {
    UdpCommand command;
    if (!UdpCommand_SenderAllowed(sender.address, s_.command_sources)) {
        if (!sender_warnings_.Open()) return;
        PrintError(QEL_Format("WARNING: key-change command from %s ignored (sender not allowed)\n",
                              AddressText(sender).c_str()));
        return;
    }
    if (!UdpCommand_Parse(data, size, &command)) return;
    if (!UdpCommand_ApplyExtension(s_.content_id, command.extension)) {
        if (command_warnings_.Open()) {
            PrintError("WARNING: key-change command ignored (no content id extension to replace)\n");
        }
        return;
    }
    if (!encrypter_) return;

    // A reset needs a running stream: start it with a null packet whose output is not sent.
    if (!running_) CryptPackets(kNullPacket.data(), QEL_MPEG2_TS_PACKET_SIZE);
    const char* content_id = s_.content_id.c_str();
    if (command.code == UDP_COMMAND_SET_KEY) {
        const ZPR_Result result = QEL_BbtsBufferEncrypter_ResetDrm(encrypter_.get(), content_id, command.key);
        if (result != ZPR_SUCCESS && reset_warnings_.Open()) {
            PrintError(QEL_Format("ERROR: QEL_BbtsBufferEncrypter_ResetDrm failed(%d)\n", result));
        }
    } else {
        // Without criteria the size is 0 or 0xFFFFFFFF; both remove the running criteria.
        const ZPR_Result result = QEL_BbtsBufferEncrypter_ResetDrmEx(
            encrypter_.get(), content_id, command.key, command.access_criteria, command.access_criteria_size);
        if (result != ZPR_SUCCESS && reset_warnings_.Open()) {
            PrintError(QEL_Format("ERROR: QEL_BbtsBufferEncrypter_ResetDrmEx failed(%d)\n", result));
        }
    }
    ++commands_;
}

// The run ends on a failure or when a signal stops it; a stopped run writes its counts and then
// ends as the signal ends it.
ZPR_Result Processor::Run() {
    ZPR_Platform_CatchStop();
    // A stream of damaged datagrams must not become a stream of the library's notices.
    QEL_Notice_SetSink(
        [](void* self, const char* text) {
            if (static_cast<Processor*>(self)->notices_.Open(text)) PrintError(text);
        },
        this);
    const ZPR_Result result = Loop();
    loop_error_lines = nullptr;
    QEL_PrintNoticesOnStderr();
    const bool stopped = ZPR_Platform_StopSignal() != 0;
    if (s_.show_progress) {
        progress_.Set(ProgressText());
        progress_.Finish();
    }
    error_lines_.Finish(stopped ? CountLines() : std::string());
    if (stopped) ZPR_Platform_EndByStopSignal();
    return result;
}

// What the datagrams lost over the run, as the file tools count their input at the end.
std::string Processor::CountLines() const {
    std::string lines;
    if (decrypter_) lines = QEL_DescribeUndecryptedPackets(QEL_BbtsBufferDecrypter_GetReport(decrypter_.get()));
    lines += QEL_CountLine("datagrams dropped", static_cast<ZPR_UInt64>(dropped_));
    lines += QEL_CountLine("bytes skipped", skipped_bytes_);
    return lines;
}

std::string Processor::ProgressText() const {
    return QEL_Format("\rProcessed: %d - Skipped: %d - Commands: %d - Dropped: %d", processed_, skipped_, commands_,
                      dropped_);
}

ZPR_Result Processor::Receive(bool wait, ZPR_Size* count) {
    const ZPR_Result result = ZPR_UdpSocket_ReceiveMany(input_.get(), receive_list_, senders_, wait, count);
    if (result != ZPR_SUCCESS) PrintError(QEL_Format("ERROR: error reading from the input socket (%d)\n", result));
    return result;
}

// The progress line is current before the program waits for input; while datagrams keep coming
// it is written only when due, and datagrams that are queued always go first.
ZPR_Result Processor::ReceiveShowingProgress(ZPR_Size* count) {
    progress_.Set(ProgressText());
    while (!progress_.WriteIfDue()) {
        ZPR_CHECK(Receive(false, count));
        if (*count != 0 || ZPR_Platform_StopSignal() != 0) return ZPR_SUCCESS;
        const ZPR_Result ready = ZPR_UdpSocket_WaitReadable(input_.get(), progress_.MillisecondsToNextTry());
        if (ready < 0) {
            PrintError(QEL_Format("ERROR: error reading from the input socket (%d)\n", ready));
            return ready;
        }
    }
    return Receive(true, count);
}

ZPR_Result Processor::HandleDatagram(ZPR_Size index) {
    ZPR_DataBuffer* datagram = receive_list_[index];
    const ZPR_SocketAddress& sender = senders_[index];
    ZPR_UInt8* data = ZPR_DataBuffer_GetWritableData(datagram);
    const ZPR_Size size = ZPR_DataBuffer_GetDataSize(datagram);
    if (UdpCommand_IsCommand(data, size)) {
        // Never forwarded, accepted or not; the key it carries is wiped once used.
        HandleCommand(sender, data, size);
        QEL_WipeKeyMaterial(data, size);
        return ZPR_SUCCESS;
    }
    if (size < s_.payload_header_size + QEL_MPEG2_TS_PACKET_SIZE) return TakeShortDatagram(sender, datagram);
    return ProcessStreamDatagram(sender, data, size);
}

ZPR_Result Processor::Loop() {
    ZPR_CHECK(StartSockets());
    ZPR_CHECK(CreateCrypter());
    if (ZPR_Result result = CreateBuffers(); result != ZPR_SUCCESS) {
        PrintError(QEL_Format("ERROR: could not allocate the datagram buffers (%d)\n", result));
        return result;
    }
    loop_error_lines = &error_lines_;
    // A stop lets the batch in hand go out first.
    while (ZPR_Platform_StopSignal() == 0) {
        ZPR_Size count = 0;
        ZPR_CHECK(s_.show_progress ? ReceiveShowingProgress(&count) : Receive(true, &count));
        for (ZPR_Size i = 0; i < count; ++i) ZPR_CHECK(HandleDatagram(i));
        ZPR_CHECK(SendOutputs());
        // A wait that gave no datagram lasted a PCR interval (kStopCheckMs).
        if (count == 0) ZPR_CHECK(ReleaseWaitingOutput());
    }
    return ReleaseWaitingOutput();
}

}  // namespace

ZPR_Result QelUdpProcessor_Run(QelUdpProcessor_Settings& settings) {
    Processor processor(settings);
    return processor.Run();
}

int QelUdpProcessor_Main(int argc, char** argv) {
    QEL_FillClosedStandardFiles();
    QEL_IgnoreBrokenPipe();
    QEL_PrintNoticesOnStderr();
    if (argc < 4) {
        PrintUsage();
        return QEL_TOOL_STATUS_ARGUMENTS;
    }
    QEL_Owned<QEL_KeyMap, QEL_KeyMap_Destroy> map;
    {
        QEL_KeyMap* created = nullptr;
        if (ZPR_Result result = QEL_KeyMap_Create(&created); result != ZPR_SUCCESS) {
            PrintError("ERROR: could not create key map");
            return result;
        }
        map.reset(created);
    }
    QelUdpProcessor_Settings s;
    s.key_map = map.get();
    QEL_ToolStep step = ScanArguments(argc, argv, s);
    if (QEL_ToolStep_Emit(step)) return step.status;

    if (s.input_port == 0 || !s.output_host_given || s.output_port == 0 ||
        (s.encrypt && s.options.protection != QEL_TRAFFIC_PROTECTION_BBTS_2_0)) {
        PrintError(QEL_MSG_MISSING_ARGUMENTS);
        PrintUsage();
        return QEL_TOOL_STATUS_ARGUMENTS;
    }
    if (s.encrypt && s.crypto_period_given) {
        // The encrypter's refusal of the period comes before any socket is opened.
        ZPR_Int64 period = 0;
        if (std::string line = QEL_TakeNumber("--crypto-period", s.crypto_period_text, QEL_TOOL_MIN_CRYPTO_PERIOD,
                                              QEL_TOOL_MAX_CRYPTO_PERIOD, &period, QEL_NumberForm::kAnyBase);
            !line.empty()) {
            PrintError(QEL_Format("QEL_BbtsBufferEncrypter_Create Failed %d\n", QEL_TOOL_REFUSED_SETTING) + line);
            return QEL_TOOL_REFUSED_SETTING;
        }
        s.crypto_period = static_cast<ZPR_UInt32>(period);
    }
    if (s.encrypt) {
        // A fixed IV that could not be drawn is never used.
        if (ZPR_Result result = s.iv.Resolve(); result != ZPR_SUCCESS) {
            PrintError(QEL_Format("ERROR: could not draw a random IV (%d)\n", result));
            return result;
        }
    }
    s.options.criteria.Finish();
    return QelUdpProcessor_Run(s);
}

int main(int argc, char** argv) { return QelUdpProcessor_Main(argc, argv); }
