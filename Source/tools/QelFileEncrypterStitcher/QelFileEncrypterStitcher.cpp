// QelFileEncrypterStitcher: encrypts several clear transport-stream files, one after the other,
// into one continuous protected stream, with a new content id and key from each join on.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "QelBufferCrypter.h"
#include "QelCryptoInterface.h"
#include "QelToolArgs.h"
#include "QelNotice.h"
#include "QelPacketReader.h"
#include "QelToolOutput.h"
#include "QelTsPacket.h"
#include "ZprPlatformFile.h"
#include "ZprByteOrder.h"
#include "ZprMemoryStream.h"
#include "ZprStreamHelpers.h"

namespace {

constexpr char kUsage[] =
    "Mpeg2Ts file stitcher and encrypter - Version 3.0\n"
    "\n"
    "\n"
    "usage: QelFileEncrypterStitcher [options] <output>\n"
    "Options:\n"
    "  --media <path>::<cid>::<k>\tMANDATORY: <path> is a path of a ts clear text file\n"
    "                    \t                   <cid>  is a bbts formatted content id\n"
    "                    \t                   <k>    a 128-bit key in hex\n"
    "  --protection <prot>\tMANDATORY: <prot> is : bbts-2.0\n"
    "  --crypto-period <n>\t\tin seconds, between 1 and 120 (default: 2)\n"
    "  --varying-iv\t\t\ta different IV will be used for each ECM\n"
    "  --zero-iv\ta fixed all 0's IV will be used\n"
    "  --rights-issuer <url>\t\turi template for rights issuer\n"
    "  --silent-rights <url>\t\turi template for silent rights acquisition\n"
    "  --preview-rights <url>\turi template for preview rights acquisition\n"
    "  --skip-payload-unit-start\tSkip encryption if payload unit start indicator is encountered\n"
    "  --access-criteria <tag>:<value> this option can be repeated to add more than one access criteria, "
    "tag and value are in hex";

}  // namespace

// One "--media <path>::<cid>::<k>" value.
struct MediaArgument {
    ZPR_String path = nullptr;
    ZPR_String content_id = nullptr;
    std::array<ZPR_UInt8, QEL_TOOL_KEY_SIZE> key{};
};

void MediaArgument_Destroy(MediaArgument* media) {
    if (media == nullptr) return;
    QEL_WipeKeyMaterial(media->key.data(), media->key.size());
    ZPR_String_Destruct(&media->content_id);
    ZPR_String_Destruct(&media->path);
    delete media;
}

// Splits at the first "::" and the next one; the key after them must have 32 hexadecimal digits.
// -10003 for a malformed value, the conversion's result for a bad digit.
ZPR_Result MediaArgument_Parse(const char* text, MediaArgument** out) {
    if (text == nullptr || out == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *out = nullptr;
    const char* first = std::strstr(text, "::");
    if (first == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    const char* second = std::strstr(first + 2, "::");
    if (second == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    const char* key_text = second + 2;
    if (std::strlen(key_text) != QEL_TOOL_KEY_TEXT_LENGTH) return ZPR_ERROR_INVALID_PARAMETERS;

    std::unique_ptr<MediaArgument, void (*)(MediaArgument*)> media(new (std::nothrow) MediaArgument,
                                                                   MediaArgument_Destroy);
    if (!media) return ZPR_ERROR_OUT_OF_MEMORY;
    ZPR_CHECK(QEL_HexToBytes(key_text, media->key.data(), static_cast<ZPR_Size>(media->key.size())));
    if (ZPR_String_AssignN(&media->path, text, static_cast<ZPR_Size>(first - text)) != ZPR_SUCCESS ||
        ZPR_String_AssignN(&media->content_id, first + 2, static_cast<ZPR_Size>(second - first - 2)) != ZPR_SUCCESS) {
        return ZPR_ERROR_OUT_OF_MEMORY;
    }
    *out = media.release();
    return ZPR_SUCCESS;
}

namespace {

using MediaPtr = std::unique_ptr<MediaArgument, void (*)(MediaArgument*)>;

struct Settings {
    std::vector<MediaPtr> media;
    QEL_ProtectionOptions options;
    QEL_KeyStreamOptions stream;
    const char* output = nullptr;
};

// The media value as shown in a message: everything after the first "::" masked, so no key is
// echoed.
std::string MaskedMediaValue(const char* value) {
    std::string shown(value);
    const std::size_t at = shown.find("::");
    if (at != std::string::npos) {
        for (std::size_t i = at + 2; i < shown.size(); ++i) shown[i] = 'X';
    }
    return shown;
}

QEL_ToolStep ScanArguments(int argc, char** argv, Settings& s) {
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        const bool has_value = i + 1 < argc;
        if (std::strcmp(word, "--media") == 0) {
            if (!has_value) return QEL_MissingValue(word);
            char* value = argv[++i];
            MediaArgument* media = nullptr;
            const ZPR_Result result = MediaArgument_Parse(value, &media);
            if (result != ZPR_SUCCESS) {
                std::string message = QEL_Format("ERROR: couldn't parse media arg (%s)\n", MaskedMediaValue(value).c_str());
                std::memset(value, 'X', std::strlen(value));
                return QEL_Refuse(std::move(message));
            }
            s.media.emplace_back(media, MediaArgument_Destroy);
            std::memset(value, 'X', std::strlen(value));
        } else if (std::optional<QEL_ToolStep> step = s.options.Take(argc, argv, &i)) {
            if (step->stop) return *step;
        } else if (std::optional<QEL_ToolStep> step = s.stream.Take(argc, argv, &i)) {
            if (step->stop) return *step;
        } else if (QEL_IsHelpRequest(word)) {
            return QEL_RefuseWithUsage(kUsage);
        } else if (QEL_ToolStep step = QEL_TakePositional(word, {&s.output}); step.stop) {
            return step;
        }
    }
    return QEL_ToolStep::Go();
}

void PrintOut(const std::string& text) { QEL_ToolStep_Emit(QEL_ToolStep{false, 0, {}, text}); }
void PrintErr(const std::string& text) { QEL_ToolStep_Emit(QEL_ToolStep{false, 0, text, {}}); }


// Opens a file object with one of its streams; the message names the failing call and the file.
// `shown` names the file in messages (the output's own name when it is written under another).
template <class Stream>
ZPR_Result OpenFileStream(const char* path, ZPR_UInt32 mode, QEL_FileHolder* file, ZPR_Ref<Stream>* stream,
                          const char* stream_call, const char* shown = nullptr) {
    if (shown == nullptr) shown = path;
    ZPR_Result result = ZPR_File_Create(path, file->out());
    if (result != ZPR_SUCCESS) {
        PrintErr(QEL_LineNamingFile(QEL_Format("ZPR_File_Create failed=%i", result), shown));
        return result;
    }
    result = ZPR_File_Open(file->get(), mode);
    if (result != ZPR_SUCCESS) {
        PrintErr(QEL_LineNamingFile(QEL_Format("ZPR_File_Open failed=%i", result), shown));
        return result;
    }
    if constexpr (std::is_same_v<Stream, ZPR_InputStream>) {
        result = ZPR_File_GetInputStream(file->get(), stream->out());
    } else {
        result = ZPR_File_GetOutputStream(file->get(), stream->out());
    }
    if (result != ZPR_SUCCESS) PrintErr(QEL_LineNamingFile(QEL_Format("%s failed=%i", stream_call, result), shown));
    return result;
}

// A failed write ends the run with its message.
ZPR_Result Written(ZPR_Result result, const char* output_path) {
    if (result != ZPR_SUCCESS) PrintErr(QEL_LineNamingFile("ERROR, can't write in output file", output_path));
    return result;
}

// A media without a packet is refused as QelEncrypt refuses such an input, naming the media.
ZPR_Result RefuseMediaWithoutPacket(const char* media_path) {
    PrintErr(QEL_NoPacketLine(media_path));
    return QEL_ERROR_NO_SYNC_BYTE;
}

// A media file opened before the output, with its stream.
struct MediaInput {
    QEL_FileHolder file;
    ZPR_Ref<ZPR_InputStream> input;
};

// What the packet reader makes of a media read in its turn. kNoPacket: it would end the media
// with -120001; kUnread: the media could not be read (its turn names the failure).
enum class MediaVerdict { kPacket, kNoPacket, kUnread };

// Gives the reader one piece of the media, as the encrypter is given a chunk, and reads until it
// takes a packet or has used the piece. A piece without bytes ends the input.
ZPR_Result FeedPiece(QEL_Mpeg2TsPacketReader* reader, const ZPR_UInt8* data, ZPR_Size size) {
    ZPR_MemoryStream* memory = nullptr;
    ZPR_CHECK(ZPR_MemoryStream_CreateFromBuffer(data, size, &memory));
    ZPR_InputStream* piece = nullptr;
    ZPR_Result result = ZPR_MemoryStream_GetInputStream(memory, &piece);
    if (result == ZPR_SUCCESS) result = QEL_Mpeg2TsPacketReader_SetInputStream(reader, piece);
    if (result == ZPR_SUCCESS) result = QEL_Mpeg2TsPacketReader_ReadPacket(reader);
    if (piece != nullptr) ZPR_Release(piece);
    ZPR_MemoryStream_Destroy(memory);
    return result;
}

// Reads the media with a packet reader of its own, fed in the blocks and chunks of the media's
// turn, up to its first packet: the reader's own scan and its bound on input without packets
// decide, as they will in the turn. `carried` is the start of a packet the reader holds from the
// media before. The damage the reader names before giving up is kept in *notices; a media that
// holds a packet names its damage in its turn.
MediaVerdict ReadLikeItsTurn(ZPR_InputStream* input, const char* path, std::span<const ZPR_UInt8> carried,
                             ZPR_UInt8* block, std::string* notices) {
    QEL_Owned<QEL_Mpeg2TsPacketReader, QEL_Mpeg2TsPacketReader_Destroy> reader;
    {
        QEL_Mpeg2TsPacketReader* created = nullptr;
        if (QEL_Mpeg2TsPacketReader_Create(nullptr, nullptr, &created) != ZPR_SUCCESS) return MediaVerdict::kUnread;
        reader.reset(created);
    }
    QEL_Mpeg2TsPacketReader_SkipDamagedInput(reader.get());
    if (!carried.empty() && FeedPiece(reader.get(), carried.data(), carried.size()) != ZPR_ERROR_END_OF_STREAM) {
        return MediaVerdict::kUnread;
    }
    if (QEL_Mpeg2TsPacketReader_StartInput(reader.get(), path) != ZPR_SUCCESS) return MediaVerdict::kUnread;
    QEL_Notice_SetSink([](void* context, const char* text) { static_cast<std::string*>(context)->append(text); },
                       notices);
    ZPR_Result result = ZPR_ERROR_END_OF_STREAM;
    bool input_left = true;
    while (input_left && result == ZPR_ERROR_END_OF_STREAM) {
        ZPR_Size got = 0;
        const ZPR_Result read = input->Read(block, QEL_TOOL_TRANSFER_SIZE, &got);
        if (read != ZPR_SUCCESS && read != ZPR_ERROR_END_OF_STREAM) {
            result = read;
            break;
        }
        // As in the turn, the end of the file ends the input without the bytes of that read.
        if (read != ZPR_SUCCESS) got = 0;
        input_left = got != 0;
        if (!input_left) result = FeedPiece(reader.get(), nullptr, 0);
        for (ZPR_Size at = 0; at < got && result == ZPR_ERROR_END_OF_STREAM; at += QEL_TOOL_CHUNK_SIZE) {
            result = FeedPiece(reader.get(), block + at, std::min(got - at, QEL_TOOL_CHUNK_SIZE));
        }
    }
    reader.reset();
    QEL_PrintNoticesOnStderr();
    if (result == ZPR_SUCCESS) return MediaVerdict::kPacket;
    return result == QEL_ERROR_NO_SYNC_BYTE || result == ZPR_ERROR_END_OF_STREAM ? MediaVerdict::kNoPacket
                                                                                  : MediaVerdict::kUnread;
}

// The last bytes of a media file, fewer than a packet: the reader may still hold the start of a
// packet among them when the next media starts, and that packet may go on into it. False when
// they cannot be known (not a regular file, or one shorter than a packet, whose start may have
// been held from the media before it). The caller reads the media again from its start.
bool ReadTail(MediaInput& media, std::vector<ZPR_UInt8>* tail) {
    constexpr ZPR_Size kTail = QEL_MPEG2_TS_PACKET_SIZE - 1;
    ZPR_UInt64 size = 0;
    if (ZPR_File_GetSize(media.file.get(), &size) != ZPR_SUCCESS || size <= kTail) return false;
    tail->assign(kTail, 0);
    ZPR_Size got = 0;
    bool read = media.input->Seek(size - kTail) == ZPR_SUCCESS;
    while (read && got < kTail) {
        ZPR_Size part = 0;
        read = media.input->Read(tail->data() + got, kTail - got, &part) == ZPR_SUCCESS && part != 0;
        got += part;
    }
    return read;
}

// Whether the reader takes no packet in the media's turn, whatever it holds of the media before:
// the media alone, and after each start of a packet that the tail of the media before may leave
// held. A media after one whose tail is unknown is left to its turn when it alone holds no packet.
bool HoldsNoPacket(MediaInput& media, const char* path, const std::vector<ZPR_UInt8>* tail_before,
                   ZPR_UInt8* block, std::string* notices) {
    if (ReadLikeItsTurn(media.input.get(), path, {}, block, notices) != MediaVerdict::kNoPacket) return false;
    if (tail_before == nullptr) return false;
    for (ZPR_Size at = 0; at < tail_before->size(); ++at) {
        if ((*tail_before)[at] != QEL_MPEG2_TS_SYNC_BYTE) continue;
        std::string ignored;
        if (media.input->Seek(0) != ZPR_SUCCESS) return false;
        const std::span<const ZPR_UInt8> carried(tail_before->data() + at, tail_before->size() - at);
        if (ReadLikeItsTurn(media.input.get(), path, carried, block, &ignored) != MediaVerdict::kNoPacket) return false;
    }
    return true;
}

// The encrypter of the run, starting with `media`'s content id and key.
ZPR_Result CreateEncrypter(const Settings& s, const MediaArgument& media, QEL_BbtsBufferEncrypter** created) {
    return QEL_BbtsBufferEncrypter_Create(
        ZPR_String_GetText(&media.content_id), media.key.data(), s.stream.iv.Get(), s.options.protection,
        static_cast<ZPR_UInt32>(s.stream.crypto_period.seconds), s.options.urls.rights_issuer,
        s.options.urls.silent_rights, s.options.urls.preview_rights, s.stream.skip_pusi ? 1 : 0, 0,
        s.options.criteria.Data(), s.options.criteria.Size(), created);
}

// Input read, at most, to find whether a media's programme is already protected before its turn.
constexpr ZPR_UInt64 kProtectionCheckBound = 16 * 1024 * 1024;

enum class ProtectionVerdict { kClear, kProtected, kUndecided };

// Reads the media up to its first PMT of the programme to protect, as its turn's encrypter does,
// and tells whether that PMT carries protection already; undecided when no such PMT comes within
// the bound. The encrypter's notices are left to the turn.
ProtectionVerdict JudgeProtection(const Settings& s, const MediaArgument& argument, MediaInput& media,
                                  ZPR_UInt8* block) {
    QEL_Owned<QEL_BbtsBufferEncrypter, QEL_BbtsBufferEncrypter_Destroy> encrypter;
    QEL_Owned<ZPR_DataBuffer, ZPR_DataBuffer_Destroy> out;
    {
        QEL_BbtsBufferEncrypter* created = nullptr;
        if (CreateEncrypter(s, argument, &created) != ZPR_SUCCESS) return ProtectionVerdict::kUndecided;
        encrypter.reset(created);
        ZPR_DataBuffer* buffer = nullptr;
        if (ZPR_DataBuffer_Create(8192, &buffer) != ZPR_SUCCESS) return ProtectionVerdict::kUndecided;
        out.reset(buffer);
    }
    QEL_Notice_SetSink([](void*, const char*) {}, nullptr);
    ProtectionVerdict verdict = ProtectionVerdict::kUndecided;
    for (ZPR_UInt64 read = 0; read < kProtectionCheckBound && verdict == ProtectionVerdict::kUndecided;) {
        ZPR_Size got = 0;
        if (media.input->Read(block, QEL_TOOL_TRANSFER_SIZE, &got) != ZPR_SUCCESS || got == 0) break;
        read += got;
        for (ZPR_Size at = 0; at < got && verdict == ProtectionVerdict::kUndecided; at += QEL_TOOL_CHUNK_SIZE) {
            if (QEL_BbtsBufferEncrypter_EncryptBuffer(encrypter.get(), block + at, std::min(got - at, QEL_TOOL_CHUNK_SIZE),
                                                      out.get()) != ZPR_SUCCESS) {
                break;
            }
            const QEL_StreamReport report = QEL_BbtsBufferEncrypter_GetReport(encrypter.get());
            if (report.protected_pmts != 0) verdict = ProtectionVerdict::kProtected;
            else if (report.programmes != 0) verdict = ProtectionVerdict::kClear;
        }
    }
    QEL_PrintNoticesOnStderr();
    return verdict;
}

// What was found of the media before the output is opened.
struct MediaJudgement {
    ZPR_UInt64 total_size = 0;
    bool sizes_known = true;
    // Media judged only in their turn (standard input, FIFOs, devices): the output written in place
    // is held until the last of them is accepted. 0: none; else the last one's index + 1.
    std::size_t judged_in_turn = 0;
};

// Judges every media before the output is opened, so that a missing media, a directory, or a later
// media that is a regular file in which the packet reader will find no packet (or 192-byte packets)
// ends the run before an output written in place is cut (the first media is read before the cut
// anyway, and names its damage as it is read). Each is closed again: any number of media may
// follow. Standard input and FIFOs are not opened (they cannot be read twice, and a FIFO's writer
// may wait for the media before it), and devices not read: they are judged in their turn.
ZPR_Result JudgeMedia(const Settings& s, MediaJudgement* judgement) {
    std::unique_ptr<ZPR_UInt8[]> block(new (std::nothrow) ZPR_UInt8[QEL_TOOL_TRANSFER_SIZE]);
    if (block == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    std::vector<ZPR_UInt8> tail;
    bool tail_known = false;  // of the media before
    for (std::size_t i = 0; i < s.media.size(); ++i) {
        const char* path = ZPR_String_GetText(&s.media[i]->path);
        const ZPR_PlatformFileKind kind = ZPR_PlatformFile_KindOf(path);
        const bool tail_before_known = tail_known;
        tail_known = false;
        if (ZPR_File_IsStandardName(path) || kind == ZPR_PlatformFileKind::kFifo) {
            judgement->sizes_known = false;
            judgement->judged_in_turn = i + 1;
            continue;
        }
        MediaInput media;
        ZPR_CHECK(OpenFileStream(path, ZPR_FILE_OPEN_MODE_READ, &media.file, &media.input, "ZPR_File_GetInputStream"));
        ZPR_UInt64 size = 0;
        judgement->sizes_known = judgement->sizes_known && kind == ZPR_PlatformFileKind::kRegular &&
                                 ZPR_File_GetSize(media.file.get(), &size) == ZPR_SUCCESS && size != 0;
        judgement->total_size += size;
        if (kind != ZPR_PlatformFileKind::kRegular) {
            judgement->judged_in_turn = i + 1;
            continue;
        }
        if (i != 0) {
            // The first block is judged as its turn judges it; a read error is left to the turn,
            // which names it.
            ZPR_Size got = 0;
            if (media.input->Read(block.get(), QEL_TOOL_TRANSFER_SIZE, &got) == ZPR_SUCCESS &&
                QEL_Has192BytePackets(block.get(), got)) {
                PrintErr(QEL_MSG_192_BYTE_PACKETS);
                return QEL_ERROR_NO_SYNC_BYTE;
            }
            ZPR_CHECK(media.input->Seek(0));
            std::string notices;
            if (HoldsNoPacket(media, path, tail_before_known ? &tail : nullptr, block.get(), &notices)) {
                PrintErr(notices);
                return RefuseMediaWithoutPacket(path);
            }
            ZPR_CHECK(media.input->Seek(0));
            // A media that is protected already is refused as its turn refuses it; one whose
            // programme is not found early is left to its turn.
            switch (JudgeProtection(s, *s.media[i], media, block.get())) {
                case ProtectionVerdict::kProtected:
                    PrintErr(QEL_MSG_ALREADY_PROTECTED);
                    return ZPR_ERROR_NOT_SUPPORTED;
                case ProtectionVerdict::kUndecided:
                    judgement->judged_in_turn = i + 1;
                    break;
                case ProtectionVerdict::kClear:
                    break;
            }
        }
        if (i + 1 < s.media.size()) tail_known = ReadTail(media, &tail);
    }
    return ZPR_SUCCESS;
}

// Which media the output written in place may be cut after: every media judged only in its turn
// must first be accepted there, by a PMT of its programme taken or by its end.
struct MediaAcceptance {
    std::size_t needed = 0;    // media to accept (MediaJudgement::judged_in_turn)
    std::size_t accepted = 0;  // media accepted, from the first
    std::size_t turn = 0;
    ZPR_UInt64 programmes_before_turn = 0;
};

// Encrypts one chunk of a media into the output; a null chunk ends the media's input and gives
// what the encrypter still held of it. A failure ends the run with its message.
ZPR_Result EncryptChunk(QEL_BbtsBufferEncrypter* encrypter, const ZPR_UInt8* chunk, ZPR_Size size,
                        ZPR_DataBuffer* chunk_out, QEL_OutputBatch* output, const char* output_path,
                        const char* media_path, MediaAcceptance* acceptance) {
    const ZPR_Result result = chunk != nullptr ? QEL_BbtsBufferEncrypter_EncryptBuffer(encrypter, chunk, size, chunk_out)
                                               : QEL_BbtsBufferEncrypter_EndInput(encrypter, chunk_out);
    if (result != ZPR_SUCCESS) {
        ZPR_CHECK(Written(output->Flush(), output_path));
        // The media's first MiB held no packet.
        if (result == QEL_ERROR_NO_SYNC_BYTE) return RefuseMediaWithoutPacket(media_path);
        PrintErr("ERROR: encrypt buffer failed\n");
        return result;
    }
    // What was made of an input that is already protected is not written.
    const QEL_StreamReport report = QEL_BbtsBufferEncrypter_GetReport(encrypter);
    if (report.protected_pmts != 0) {
        ZPR_CHECK(Written(output->Flush(), output_path));
        PrintErr(QEL_MSG_ALREADY_PROTECTED);
        return ZPR_ERROR_NOT_SUPPORTED;
    }
    if (report.programmes > acceptance->programmes_before_turn) {
        acceptance->accepted = std::max(acceptance->accepted, acceptance->turn + 1);
    }
    return Written(output->Append(ZPR_DataBuffer_GetData(chunk_out), ZPR_DataBuffer_GetDataSize(chunk_out)),
                   output_path);
}

// Encrypts one media file into the output. Returns a failure that ends the run; a read error only
// ends this media and is reported through *read_failure. The media is read in large blocks and
// encrypted in chunks of QEL_TOOL_CHUNK_SIZE bytes; what was encrypted is written before anything
// is printed. Each media is an input of its own to the encrypter: damage is named by offsets
// within it and by its path, and a media without a packet (within its first MiB, or by
// its end) ends the run with -120001.
ZPR_Result StitchMedia(const MediaArgument& media, QEL_BbtsBufferEncrypter* encrypter, ZPR_DataBuffer* chunk_out,
                       QEL_OutputBatch* output, const char* output_path, MediaAcceptance* acceptance,
                       ZPR_Result* read_failure) {
    const char* path = ZPR_String_GetText(&media.path);
    MediaInput opened;
    ZPR_CHECK(OpenFileStream(path, ZPR_FILE_OPEN_MODE_READ, &opened.file, &opened.input, "ZPR_File_GetInputStream"));
    ZPR_InputStream* const input = opened.input.get();
    ZPR_CHECK(QEL_BbtsBufferEncrypter_StartInput(encrypter, path));
    const ZPR_UInt64 packets_before = QEL_BbtsBufferEncrypter_GetReport(encrypter).packets;
    acceptance->programmes_before_turn = QEL_BbtsBufferEncrypter_GetReport(encrypter).programmes;
    std::unique_ptr<ZPR_UInt8[]> block(new (std::nothrow) ZPR_UInt8[QEL_TOOL_TRANSFER_SIZE]);
    std::array<ZPR_UInt8, QEL_TOOL_CHUNK_SIZE> single;
    ZPR_UInt8* const data = block != nullptr ? block.get() : single.data();
    const ZPR_Size capacity = block != nullptr ? QEL_TOOL_TRANSFER_SIZE : QEL_TOOL_CHUNK_SIZE;
    for (bool first_block = true;; first_block = false) {
        ZPR_Size got = 0;
        ZPR_Result result = input->Read(data, capacity, &got);
        if (first_block && result == ZPR_SUCCESS && QEL_Has192BytePackets(data, got)) {
            ZPR_CHECK(Written(output->Flush(), output_path));
            PrintErr(QEL_MSG_192_BYTE_PACKETS);
            return QEL_ERROR_NO_SYNC_BYTE;
        }
        if (result != ZPR_SUCCESS && result != ZPR_ERROR_END_OF_STREAM) {
            // The message takes the system's reason before the write of the chunks held replaces it.
            const std::string message = QEL_LineNamingFile(QEL_Format("error reading from the file: %i", result), path);
            ZPR_CHECK(EncryptChunk(encrypter, nullptr, 0, chunk_out, output, output_path, path, acceptance));
            ZPR_CHECK(Written(output->Flush(), output_path));
            PrintErr(message);
            *read_failure = result;
            return ZPR_SUCCESS;
        }
        if (result == ZPR_ERROR_END_OF_STREAM || got == 0) {
            ZPR_CHECK(EncryptChunk(encrypter, nullptr, 0, chunk_out, output, output_path, path, acceptance));
            if (QEL_BbtsBufferEncrypter_GetReport(encrypter).packets == packets_before) {
                ZPR_CHECK(Written(output->Flush(), output_path));
                return RefuseMediaWithoutPacket(path);
            }
            // Its end accepts the media: what it gave may reach the file.
            acceptance->accepted = std::max(acceptance->accepted, acceptance->turn + 1);
            ZPR_CHECK(Written(output->Flush(), output_path));
            PrintOut(QEL_Format("media %s done!\n", path));
            return ZPR_SUCCESS;
        }
        for (ZPR_Size at = 0; at < got; at += QEL_TOOL_CHUNK_SIZE) {
            ZPR_CHECK(EncryptChunk(encrypter, data + at, std::min(got - at, QEL_TOOL_CHUNK_SIZE), chunk_out, output,
                                   output_path, path, acceptance));
        }
    }
}

// What the encrypter would refuse is refused before the output is opened, with the message of the
// step that would fail and a line naming the option.
ZPR_Result CheckSettings(const Settings& s) {
    for (std::size_t i = 0; i < s.media.size(); ++i) {
        const bool first = i == 0;
        const QEL_SettingRefusal refusal = QEL_CheckEncrypterSettings(
            "--media", ZPR_String_GetText(&s.media[i]->content_id), false, first ? &s.stream.crypto_period : nullptr);
        if (refusal.result != ZPR_SUCCESS) {
            PrintErr((first ? QEL_Format("QEL_BbtsBufferEncrypter_Create failed=%i\n", refusal.result)
                            : std::string("couldn't reset the drm\n")) +
                     refusal.line);
            return refusal.result;
        }
    }
    const QEL_SettingRefusal refusal = s.options.urls.Check();
    if (refusal.result != ZPR_SUCCESS) PrintErr("ERROR: encrypt buffer failed\n" + refusal.line);
    return refusal.result;
}

// The run after the scan: the first failure, or 0 when every media was encrypted.
ZPR_Result Stitch(Settings& s) {
    ZPR_CHECK(CheckSettings(s));
    MediaJudgement judgement;
    ZPR_CHECK(JudgeMedia(s, &judgement));
    QEL_ToolOutput target;
    target.Prepare(s.output);
    // Room for a file written in place is reserved from the sizes of the media, when all are known.
    target.ReserveForInput(judgement.total_size, judgement.sizes_known);
    QEL_FileHolder output_file;
    ZPR_Ref<ZPR_OutputStream> output;
    QEL_OutputFailure failed = QEL_OutputFailure::kNone;
    if (const ZPR_Result result = target.Open(&output_file, &output, &failed); result != ZPR_SUCCESS) {
        const char* step = failed == QEL_OutputFailure::kCreate ? "ZPR_File_Create"
                           : failed == QEL_OutputFailure::kOpen ? "ZPR_File_Open"
                                                                 : "ZPR_File_GetOutputStream";
        PrintErr(QEL_LineNamingFile(QEL_Format("%s failed=%i", step, result), s.output));
        return result;
    }
    PrintErr(target.InPlaceNote());

    const MediaArgument& first = *s.media.front();
    QEL_Owned<QEL_BbtsBufferEncrypter, QEL_BbtsBufferEncrypter_Destroy> encrypter;
    {
        QEL_BbtsBufferEncrypter* created = nullptr;
        const ZPR_Result result = CreateEncrypter(s, first, &created);
        if (result != ZPR_SUCCESS) {
            PrintErr(QEL_Format("QEL_BbtsBufferEncrypter_Create failed=%i\n", result));
            return result;
        }
        encrypter.reset(created);
    }
    // A media's output may wait past a chunk's end for the PMTs of its other programmes.
    ZPR_CHECK(QEL_BbtsBufferEncrypter_HoldAcrossBuffers(encrypter.get()));
    MediaAcceptance acceptance;
    acceptance.needed = judgement.judged_in_turn;
    target.HoldUntil([e = encrypter.get(), &acceptance] {
        return QEL_BbtsBufferEncrypter_GetReport(e).programmes != 0 && acceptance.accepted >= acceptance.needed;
    });
    QEL_Owned<ZPR_DataBuffer, ZPR_DataBuffer_Destroy> chunk_out;
    {
        ZPR_DataBuffer* created = nullptr;
        ZPR_CHECK(ZPR_DataBuffer_Create(8192, &created));
        chunk_out.reset(created);
    }
    QEL_OutputBatch batch(output.get());

    ZPR_Result first_failure = ZPR_SUCCESS;
    bool later_media = false;
    for (std::size_t i = 0; i < s.media.size(); ++i) {
        const MediaPtr& media = s.media[i];
        if (later_media) {
            const ZPR_Result result = QEL_BbtsBufferEncrypter_ResetDrm(
                encrypter.get(), ZPR_String_GetText(&media->content_id), media->key.data());
            if (result != ZPR_SUCCESS) {
                PrintErr("couldn't reset the drm\n");
                return first_failure != ZPR_SUCCESS ? first_failure : result;
            }
        }
        ZPR_Result read_failure = ZPR_SUCCESS;
        acceptance.turn = i;
        const ZPR_Result result =
            StitchMedia(*media, encrypter.get(), chunk_out.get(), &batch, s.output, &acceptance, &read_failure);
        if (first_failure == ZPR_SUCCESS) first_failure = (result != ZPR_SUCCESS) ? result : read_failure;
        if (result != ZPR_SUCCESS) return first_failure;
        later_media = true;
    }
    if (first_failure != ZPR_SUCCESS) return first_failure;
    // A run in which no PMT came complete wrote a clear copy: that is no success.
    const QEL_ToolStep check = QEL_FinishOutputs(
        QEL_CheckEncryptedInput(QEL_BbtsBufferEncrypter_GetReport(encrypter.get())), {&target});
    PrintErr(check.err);
    return check.status;
}

}  // namespace

int QelFileEncrypterStitcher_Main(int argc, char** argv) {
    QEL_FillClosedStandardFiles();
    QEL_IgnoreBrokenPipe();
    QEL_PrintNoticesOnStderr();
    if (argc < 4) {
        QEL_ToolStep_Emit(QEL_RefuseWithUsage(kUsage));
        return QEL_TOOL_STATUS_ARGUMENTS;
    }
    Settings s;
    QEL_ToolStep step = ScanArguments(argc, argv, s);
    if (QEL_ToolStep_Emit(step)) return step.status;
    if (ZPR_Result result = s.stream.iv.Resolve(); result != ZPR_SUCCESS) {
        PrintErr(QEL_Format("QEL_BbtsBufferEncrypter_Create failed=%i\n", result));
        PrintOut("Couldn't encrypt the file(s)\n");
        return result;
    }
    if (s.media.empty() || s.output == nullptr || s.options.protection != QEL_TRAFFIC_PROTECTION_BBTS_2_0) {
        QEL_ToolStep_Emit(QEL_RefuseMissingArguments(kUsage));
        return QEL_TOOL_STATUS_ARGUMENTS;
    }
    s.options.criteria.Finish();
    // The output is truncated before any media is read: it must not be one of them.
    for (const MediaPtr& media : s.media) {
        if (QEL_IsSameFile(ZPR_String_GetText(&media->path), s.output)) {
            QEL_ToolStep_Emit(QEL_Refuse(QEL_Format(QEL_MSG_SAME_FILE, s.output)));
            return QEL_TOOL_STATUS_ARGUMENTS;
        }
    }
    step = QEL_ClaimOutputs({s.output});
    if (QEL_ToolStep_Emit(step)) return step.status;

    const ZPR_Result result = Stitch(s);
    if (result == ZPR_SUCCESS) {
        PrintOut(QEL_Format("Successfully encrypted the file %s\n", s.output));
    } else {
        PrintOut("Couldn't encrypt the file(s)\n");
    }
    return result;
}

int main(int argc, char** argv) { return QelFileEncrypterStitcher_Main(argc, argv); }
