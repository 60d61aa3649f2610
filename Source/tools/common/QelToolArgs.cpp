/*
 * Shared command-line and stream helpers for the tools. Option handlers read argv through an index
 * they advance past consumed values. They report through QEL_ToolStep (status, stop flag and text
 * for standard output and error) and leave printing to QEL_ToolStep_Emit; some refusals, such as a
 * bad crypto period, are produced later by a check function. Parsers for numbers, hex and key
 * arguments overwrite secret text and temporary copies once used. QEL_AccessCriteria builds a
 * size-limited block of tag/length/value records, and QEL_CopyWithSyncCheck reads through a
 * QEL_OutputBatch, checking sync bytes, with QEL_CopyOutcome_Step turning its end into a step.
 */
#include "QelToolArgs.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "QelCryptoInterface.h"
#include "QelKsmSection.h"
#include "QelNotice.h"
#include "QelProtectionTables.h"
#include "QelRightsUrlTable.h"
#include "QelRandom.h"
#include "QelTsPacket.h"
#include "ZprByteOrder.h"
#include "ZprPlatformSignals.h"
#include "ZprStreamHelpers.h"

namespace {

// Warning printed with the ignored value when the criteria set is full; parsing goes on.
constexpr char kTooManyCriteria[] = "Too many access criteria specified, ignoring %s ...\n";

// Shortest and longest criterion texts accepted before any parsing. The minimum of 5 is two tag
// digits, the colon and one value byte.
constexpr ZPR_Size kMinCriterionText = 5;
constexpr ZPR_Size kMaxCriterionText = 515;
// The length byte of a criterion holds at most 255 value bytes (510 digits after "tt:").
constexpr ZPR_Size kMaxCriterionValueBytes = 255;
// A KSM travels in one section; without criteria the largest the tools make takes 88 bytes.
constexpr ZPR_Size kMaxCriteriaBlock = QEL_KSM_SECTION_MAX_KSM_SIZE - 88;

// Wipes the characters of a string (secrets) before freeing it.
void WipeString(ZPR_String* s) {
    // Wipes the whole allocation reported by ZPR_String_GetAllocated, not only the text length,
    // before destroying. A null string is only destructed.
    if (*s != nullptr) QEL_WipeKeyMaterial(*s, ZPR_String_GetAllocated(s));
    ZPR_String_Destruct(s);
}

// Wipes the full buffer_size of the storage, not just the data size, and ignores null records or
// storage. The record itself is not freed.
void WipeDataBuffer(ZPR_DataBuffer* buffer) {
    if (buffer != nullptr && buffer->buffer != nullptr) QEL_WipeKeyMaterial(buffer->buffer, buffer->buffer_size);
}

// A data buffer record, destroyed on scope exit (its memory wiped first).
struct ScopedBuffer {
    ZPR_DataBuffer* buffer = nullptr;
    // Wipes before destroying, so an early return from the owning function still clears decoded
    // bytes.
    ~ScopedBuffer() {
        if (buffer != nullptr) {
            WipeDataBuffer(buffer);
            ZPR_DataBuffer_Destroy(buffer);
        }
    }
};

}  // namespace

QEL_ToolStep QEL_MissingValue(const char* option) {
    return QEL_Refuse(QEL_Format("ERROR: missing argument after %s option\n", option));
}

QEL_ToolStep QEL_RefuseWithUsage(const char* usage) { return QEL_Refuse(usage); }

QEL_ToolStep QEL_RefuseMissingArguments(const char* usage) {
    return QEL_Refuse(std::string(QEL_MSG_MISSING_ARGUMENTS) + usage);
}

bool QEL_IsHelpRequest(const char* word) { return std::strcmp(word, "--help") == 0; }

// Any word beginning with "--" is refused as an unknown option. Otherwise the word fills the first
// slot still null, so slot order decides which positional comes first. With every slot taken,
// message is formatted with the word.
QEL_ToolStep QEL_TakePositional(const char* word, std::initializer_list<const char**> slots, const char* message) {
    if (std::strncmp(word, "--", 2) == 0) return QEL_Refuse(QEL_Format(QEL_MSG_UNKNOWN_OPTION, word));
    for (const char** slot : slots) {
        if (*slot == nullptr) {
            *slot = word;
            return QEL_ToolStep::Go();
        }
    }
    return QEL_Refuse(QEL_Format(message, word));
}

// Consumes the option and its value and leaves *index on the value, so the caller's loop increment
// moves past it. dvb-csa is accepted only when dvb_csa_known, and any refusal leaves *protection
// untouched.
QEL_ToolStep QEL_TakeProtectionOption(int argc, char** argv, int* index, bool dvb_csa_known,
                                      ZPR_Int32* protection) {
    const char* option = argv[*index];
    if (*index + 1 >= argc) return QEL_MissingValue(option);
    const char* value = argv[++*index];
    if (std::strcmp(value, "bbts-2.0") == 0) {
        *protection = QEL_TRAFFIC_PROTECTION_BBTS_2_0;
    } else if (dvb_csa_known && std::strcmp(value, "dvb-csa") == 0) {
        *protection = QEL_TRAFFIC_PROTECTION_DVB_CSA;
    } else {
        return QEL_Refuse(QEL_Format("ERROR: unexpected argument after --protection (%s)\n", value));
    }
    return QEL_ToolStep::Go();
}

// A second --crypto-period is refused at once. The value is always consumed and stored, but
// seconds changes only for a whole number in range; a bad value is refused later through Refusal,
// not here.
QEL_ToolStep QEL_CryptoPeriodOption::Take(int argc, char** argv, int* index) {
    if (text != nullptr) return QEL_Refuse("ERROR: crypto period already set\n");
    if (*index + 1 >= argc) return QEL_MissingValue(argv[*index]);
    text = argv[++*index];
    ZPR_Int64 period = 0;
    if (QEL_ParseWholeNumber(text, &period) && period >= QEL_TOOL_MIN_CRYPTO_PERIOD &&
        period <= QEL_TOOL_MAX_CRYPTO_PERIOD) {
        seconds = static_cast<ZPR_Int32>(period);
    }
    return QEL_ToolStep::Go();
}

// Returns empty when no period was given or the stored text parses within range. Otherwise returns
// the QEL_TakeNumber line that names the expected range, as for "0" or "121".
std::string QEL_CryptoPeriodOption::Refusal() const {
    if (text == nullptr) return {};
    ZPR_Int64 value = 0;
    return QEL_TakeNumber("--crypto-period", text, QEL_TOOL_MIN_CRYPTO_PERIOD, QEL_TOOL_MAX_CRYPTO_PERIOD, &value);
}

// Checks in order: crypto period, then the content id, then its use with a single key layer. The
// first failure is returned with its line, and success is an empty refusal.
QEL_SettingRefusal QEL_CheckEncrypterSettings(const char* option, const char* content_id, bool single_key_layer,
                                              const QEL_CryptoPeriodOption* period) {
    if (period != nullptr) {
        if (std::string line = period->Refusal(); !line.empty()) return {QEL_TOOL_REFUSED_SETTING, std::move(line)};
    }
    ZPR_String middle = nullptr;
    std::array<ZPR_UInt8, 4> extension{};
    ZPR_Int32 is_service = 0;
    ZPR_Result result = QEL_ProtectionTables_ParseContentId(content_id, &middle, extension.data(), &is_service);
    const bool has_middle = ZPR_String_GetLength(&middle) != 0;
    ZPR_String_Destruct(&middle);
    // A content id with an empty middle part parses but is still refused as invalid.
    if (result == ZPR_SUCCESS && !has_middle) result = QEL_ERROR_INVALID_CONTENT_ID;
    if (result != ZPR_SUCCESS) {
        return {result, QEL_Format("ERROR: invalid content id in %s (%s)\n", option, content_id)};
    }
    if (is_service != 0 && single_key_layer) {
        return {QEL_ERROR_INVALID_CONTENT_ID,
                QEL_Format("ERROR: the service content id in %s (%s) cannot be used with --single-key-layer\n", option,
                           content_id)};
    }
    return {};
}

QEL_SettingRefusal QEL_RightsUrlOptions::Check() const {
    struct Url {
        const char* option;
        const char* value;
        ZPR_Size limit;
    };
    const Url urls[] = {{"--rights-issuer", rights_issuer, QEL_RIGHTS_URL_MAX_LENGTH},
                        {"--silent-rights", silent_rights, QEL_SILENT_RIGHTS_URL_MAX_LENGTH},
                        {"--preview-rights", preview_rights, QEL_RIGHTS_URL_MAX_LENGTH}};
    for (const Url& url : urls) {
        // An unset URL counts as length 0. The first URL over its limit is reported and later ones
        // are not checked.
        const std::size_t length = url.value != nullptr ? std::strlen(url.value) : 0;
        if (length > url.limit) {
            return {ZPR_ERROR_NOT_ENOUGH_SPACE,
                    QEL_Format("ERROR: %s URL too long (%zu characters, at most %u)\n", url.option, length, url.limit)};
        }
    }
    return {};
}

QEL_ToolStep QEL_CheckStreamSettings(const char* content_id, bool single_key_layer,
                                     const QEL_CryptoPeriodOption* period, const QEL_RightsUrlOptions& urls) {
    // The URL limits are checked only when the encrypter settings passed. The refusal line follows
    // the stream-failed header formatted with the result.
    QEL_SettingRefusal refusal = QEL_CheckEncrypterSettings("--key", content_id, single_key_layer, period);
    if (refusal.result == ZPR_SUCCESS) refusal = urls.Check();
    if (refusal.result == ZPR_SUCCESS) return QEL_ToolStep::Go();
    return QEL_ToolStep::Stop(refusal.result, QEL_Format(QEL_MSG_STREAM_FAILED, refusal.result) + refusal.line);
}

// Maps an option name to the field it sets, so QEL_ProtectionOptions::Take stores any of the three
// in one branch. Any other word gives null.
const char** QEL_RightsUrlOptions::Setting(const char* option) {
    if (std::strcmp(option, "--rights-issuer") == 0) return &rights_issuer;
    if (std::strcmp(option, "--silent-rights") == 0) return &silent_rights;
    if (std::strcmp(option, "--preview-rights") == 0) return &preview_rights;
    return nullptr;
}

void QEL_IgnoreBrokenPipe() { ZPR_Platform_IgnoreBrokenPipe(); }

void QEL_PrintNoticesOnStderr() {
    QEL_Notice_SetSink(
        [](void*, const char* text) {
            // stdout is flushed before each notice, so text already written there comes out first
            // when both streams share a terminal.
            std::fflush(stdout);
            std::fputs(text, stderr);
        },
        nullptr);
}

// Splits "content-id::key" at the last "::", which must lie exactly QEL_TOOL_KEY_TEXT_LENGTH + 2
// characters from the end. With key text length L, "abc::" plus L characters has length L+5 and
// "::" at 3 = (L+5)-L-2. The content id may be empty, and on success the caller must destroy both
// new strings; the working copy is wiped either way.
ZPR_Result ParseKeyArgument(const char* text, ZPR_String* content_id, ZPR_String* key_text) {
    if (text == nullptr || content_id == nullptr || key_text == nullptr) return ZPR_FAILURE;
    ZPR_String copy = ZPR_String_Create(text);
    const ZPR_Int32 at = ZPR_String_ReverseFind(&copy, "::");
    const ZPR_Size length = ZPR_String_GetLength(&copy);
    ZPR_Result result = ZPR_FAILURE;
    if (at >= 0 && length >= QEL_TOOL_KEY_TEXT_LENGTH + 2 &&
        static_cast<ZPR_Size>(at) == length - QEL_TOOL_KEY_TEXT_LENGTH - 2) {
        ZPR_String cid = ZPR_String_SubString(&copy, 0, static_cast<ZPR_Size>(at));
        ZPR_String key = ZPR_String_SubString(&copy, static_cast<ZPR_Size>(at) + 2, QEL_TOOL_KEY_TEXT_LENGTH);
        // A copy that ran out of memory comes back empty: refuse rather than hand out a short key.
        if (ZPR_String_GetLength(&key) == QEL_TOOL_KEY_TEXT_LENGTH &&
            ZPR_String_GetLength(&cid) == static_cast<ZPR_Size>(at)) {
            *content_id = cid;
            *key_text = key;
            result = ZPR_SUCCESS;
        } else {
            ZPR_String_Destruct(&cid);
            WipeString(&key);
        }
    }
    WipeString(&copy);
    return result;
}

// Checks only bytes that start a packet. r is how far chunk_offset lies past a packet boundary, so
// the first boundary in the chunk is at packet - r. With 188-byte packets, offset 200 gives r = 12
// and j = 176, which is stream offset 376; a chunk with no boundary inside passes.
ZPR_Result CheckSyncBytes(const ZPR_UInt8* chunk, ZPR_Size chunk_size, ZPR_UInt64 chunk_offset) {
    constexpr ZPR_UInt64 kPacket = QEL_MPEG2_TS_PACKET_SIZE;
    const ZPR_UInt64 r = chunk_offset % kPacket;
    for (ZPR_UInt64 j = (r == 0) ? 0 : kPacket - r; j < chunk_size; j += kPacket) {
        if (chunk[j] != QEL_MPEG2_TS_SYNC_BYTE) return QEL_ERROR_NO_SYNC_BYTE;
    }
    return ZPR_SUCCESS;
}

// Wipes the key bytes and frees the content id.
QEL_KeyArgument::~QEL_KeyArgument() {
    QEL_WipeKeyMaterial(key_.data(), key_.size());
    ZPR_String_Destruct(&content_id_);
}

// On any failure the previous key, content id and word stay as they were. On success the content
// id is replaced and the whole argv word, content id included, is overwritten with 'X'.
ZPR_Result QEL_KeyArgument::Take(char* word) {
    ZPR_String cid = nullptr;
    ZPR_String key_text = nullptr;
    ZPR_Result result = ParseKeyArgument(word, &cid, &key_text);
    if (result != ZPR_SUCCESS) return result;

    // The 16 bytes are decoded into memory of our own, wiped whatever happens.
    std::array<ZPR_UInt8, QEL_TOOL_KEY_SIZE> bytes{};
    ZPR_Size decoded = 0;
    result = QEL_HexToBytes(key_text, bytes.data(), static_cast<ZPR_Size>(bytes.size()), &decoded);
    // A decode that does not give exactly QEL_TOOL_KEY_SIZE bytes is refused.
    if (result == ZPR_SUCCESS && decoded != QEL_TOOL_KEY_SIZE) result = ZPR_FAILURE;
    WipeString(&key_text);
    if (result == ZPR_SUCCESS) {
        std::memcpy(key_.data(), bytes.data(), bytes.size());
        has_key_ = true;
        ZPR_String_Destruct(&content_id_);
        content_id_ = cid;
        cid = nullptr;
        std::memset(word, 'X', std::strlen(word));
    }
    QEL_WipeKeyMaterial(bytes.data(), bytes.size());
    ZPR_String_Destruct(&cid);
    return result;
}

const char* QEL_KeyArgument::ContentId() const { return ZPR_String_GetText(&content_id_); }

bool QEL_KeyArgument::HasContentId() const { return ZPR_String_GetLength(&content_id_) > 0; }

// Lends out, with capacity bytes, to a temporary data buffer and decodes the hex into it.
// *decoded, when asked for, is the decoded byte count, or 0 on failure.
ZPR_Result QEL_HexToBytes(const char* hex, ZPR_UInt8* out, ZPR_Size capacity, ZPR_Size* decoded) {
    ZPR_DataBuffer* buffer = nullptr;
    ZPR_Result result = ZPR_DataBuffer_Create(0, &buffer);
    if (result != ZPR_SUCCESS) return result;
    result = ZPR_DataBuffer_SetBuffer(buffer, out, capacity);
    if (result == ZPR_SUCCESS) result = ZPR_HexStringToBytes(hex, buffer);
    if (decoded != nullptr) *decoded = result == ZPR_SUCCESS ? ZPR_DataBuffer_GetDataSize(buffer) : 0;
    ZPR_DataBuffer_Destroy(buffer);
    return result;
}

// kSigned allows a leading '-'. kAnyBase reads "0x"/"0X" as hex and any other leading 0 followed
// by more characters as octal, so "010" is 8 and "0" stays decimal zero. Without kAnyBase the base
// is 10, and *value is written only on success.
bool QEL_ParseWholeNumber(const char* text, ZPR_Int64* value, QEL_NumberForm form) {
    if (text == nullptr) return false;
    const char* c = text;
    const bool negative = form == QEL_NumberForm::kSigned && *c == '-';
    if (negative) ++c;
    ZPR_UInt64 base = 10;
    if (form == QEL_NumberForm::kAnyBase && c[0] == '0' && (c[1] == 'x' || c[1] == 'X')) {
        base = 16;
        c += 2;
    } else if (form == QEL_NumberForm::kAnyBase && c[0] == '0' && c[1] != '\0') {
        base = 8;
        ++c;
    }
    // Empty text, a lone "-" and a bare prefix such as "0x" are refused.
    if (*c == '\0') return false;
    constexpr ZPR_UInt64 kLimit = static_cast<ZPR_UInt64>(INT64_MAX);
    ZPR_UInt64 magnitude = 0;
    for (; *c != '\0'; ++c) {
        // A character that is not a hex digit keeps digit = base, which the check below refuses.
        // Hex letters are likewise refused when the base is 8 or 10, and '-' is refused unless
        // kSigned consumed it.
        ZPR_UInt64 digit = base;
        if (*c >= '0' && *c <= '9') {
            digit = static_cast<ZPR_UInt64>(*c - '0');
        } else if (*c >= 'a' && *c <= 'f') {
            digit = static_cast<ZPR_UInt64>(*c - 'a' + 10);
        } else if (*c >= 'A' && *c <= 'F') {
            digit = static_cast<ZPR_UInt64>(*c - 'A' + 10);
        }
        // Keeps magnitude * base + digit within INT64_MAX; for base 10 and digit 7, magnitude may
        // be at most (INT64_MAX - 7) / 10. The most negative value accepted is therefore
        // -INT64_MAX.
        if (digit >= base || magnitude > (kLimit - digit) / base) return false;
        magnitude = magnitude * base + digit;
    }
    *value = negative ? -static_cast<ZPR_Int64>(magnitude) : static_cast<ZPR_Int64>(magnitude);
    return true;
}

// Returns an empty string with *value set when text is a whole number in [min, max]. Otherwise it
// returns a message line, with a null text shown as empty, and leaves *value untouched.
std::string QEL_TakeNumber(const char* option, const char* text, ZPR_Int64 min, ZPR_Int64 max, ZPR_Int64* value,
                           QEL_NumberForm form) {
    ZPR_Int64 read = 0;
    if (QEL_ParseWholeNumber(text, &read, form) && read >= min && read <= max) {
        *value = read;
        return {};
    }
    return QEL_Format("ERROR: invalid value for %s (%s): a whole number from %lld to %lld is expected\n", option,
                      text != nullptr ? text : "", static_cast<long long>(min), static_cast<long long>(max));
}

// Returns 0 both for invalid or out-of-range text and for the text "0".
ZPR_UInt32 QEL_ParsePort(const char* text) {
    constexpr ZPR_Int64 kMaxPort = 0xFFFF;
    ZPR_Int64 port = 0;
    if (!QEL_ParseWholeNumber(text, &port) || port > kMaxPort) return 0;
    return static_cast<ZPR_UInt32>(port);
}

// On failure the buffer is wiped and left empty.
ZPR_Result QEL_HexToBuffer(const char* hex, ZPR_DataBuffer* out) {
    if (out == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    // Growth copies the old bytes into a new block: clear them first so no copy is left behind.
    WipeDataBuffer(out);
    ZPR_DataBuffer_SetDataSize(out, 0);
    ZPR_Result result = ZPR_HexStringToBytes(hex, out);
    if (result != ZPR_SUCCESS) {
        WipeDataBuffer(out);
        ZPR_DataBuffer_SetDataSize(out, 0);
    }
    return result;
}

QEL_SecretBuffer::~QEL_SecretBuffer() {
    if (buffer_ != nullptr) {
        WipeDataBuffer(buffer_);
        ZPR_DataBuffer_Destroy(buffer_);
    }
}

ZPR_Result QEL_SecretBuffer::Create(ZPR_Size reserved) {
    // A second Create is refused while a buffer is held.
    if (buffer_ != nullptr) return ZPR_ERROR_INVALID_STATE;
    return ZPR_DataBuffer_Create(reserved, &buffer_);
}

QEL_AccessCriteria::~QEL_AccessCriteria() {
    if (block_ != nullptr) ZPR_DataBuffer_Destroy(block_);
}

// Parses "tt:hex" into one record of tag byte, value length and value bytes; "0a:0102" appends 0a
// 02 01 02. The block starts with two bytes 00 00, and Finish later sets the second to the count.
// Malformed text, a value over 255 bytes, or a block that would pass kMaxCriteriaBlock gives
// kMalformed with nothing appended.
QEL_AccessCriteria::Status QEL_AccessCriteria::Add(const char* value) {
    if (value == nullptr) return Status::kMalformed;
    const std::size_t length = std::strlen(value);
    if (length < kMinCriterionText || length > kMaxCriterionText) return Status::kMalformed;

    ZPR_String text = ZPR_String_Create(value);
    ScopedBuffer bytes;
    // A created string shorter than the input means the copy failed.
    if (ZPR_String_GetLength(&text) != length || ZPR_DataBuffer_Create(512, &bytes.buffer) != ZPR_SUCCESS) {
        ZPR_String_Destruct(&text);
        return Status::kTextOutOfMemory;
    }
    ZPR_UInt8 tag = 0;
    // The colon must be at index 2, so the tag is exactly two hex digits, and the value digits
    // start right after it.
    const bool parsed = ZPR_String_Find(&text, ":") == 2 && ZPR_HexToByte(text, &tag) == ZPR_SUCCESS &&
                        ZPR_HexStringToBytes(text + 3, bytes.buffer) == ZPR_SUCCESS;
    ZPR_String_Destruct(&text);
    const ZPR_Size value_size = ZPR_DataBuffer_GetDataSize(bytes.buffer);
    if (!parsed || value_size > kMaxCriterionValueBytes) return Status::kMalformed;

    if (block_ == nullptr) {
        const ZPR_UInt8 header[2] = {0, 0};
        if (ZPR_DataBuffer_Create(10240, &block_) != ZPR_SUCCESS) return Status::kBlockOutOfMemory;
        if (ZPR_DataBuffer_SetData(block_, header, sizeof header) != ZPR_SUCCESS) return Status::kBlockOutOfMemory;
    }
    const ZPR_Size size = ZPR_DataBuffer_GetDataSize(block_);
    // The 2 counts the tag and length bytes of the new record.
    if (size + value_size + 2 > kMaxCriteriaBlock) return Status::kMalformed;
    if (ZPR_DataBuffer_Reserve(block_, size + value_size + 2) != ZPR_SUCCESS) return Status::kBlockOutOfMemory;
    const ZPR_UInt8 head[2] = {tag, static_cast<ZPR_UInt8>(value_size)};
    if (ZPR_DataBuffer_AppendData(block_, head, sizeof head) != ZPR_SUCCESS ||
        ZPR_DataBuffer_AppendData(block_, ZPR_DataBuffer_GetData(bytes.buffer), value_size) != ZPR_SUCCESS) {
        return Status::kBlockOutOfMemory;
    }
    ++count_;
    return Status::kAdded;
}

void QEL_AccessCriteria::Finish() {
    // Byte 1 receives the count. Without a block no criterion was added, and nothing changes.
    if (block_ != nullptr && ZPR_DataBuffer_GetDataSize(block_) >= 2) {
        ZPR_DataBuffer_GetWritableData(block_)[1] = static_cast<ZPR_UInt8>(count_);
    }
}

const ZPR_UInt8* QEL_AccessCriteria::Data() const {
    return block_ == nullptr ? nullptr : ZPR_DataBuffer_GetData(block_);
}

ZPR_Size QEL_AccessCriteria::Size() const { return block_ == nullptr ? 0 : ZPR_DataBuffer_GetDataSize(block_); }

// kMalformed falls through to the general bad-criteria message, and kAdded yields an empty line.
const char* QEL_AccessCriteria::Message(Status status) {
    switch (status) {
        case Status::kAdded:
            return "";
        case Status::kTextOutOfMemory:
            return QEL_MSG_CRITERION_OUT_OF_MEMORY;
        case Status::kBlockOutOfMemory:
            return QEL_MSG_CRITERIA_BLOCK_OUT_OF_MEMORY;
        case Status::kMalformed:
            break;
    }
    return QEL_MSG_BAD_ACCESS_CRITERIA;
}

// The following word is consumed whenever present, even when it is then ignored. A full set yields
// a default step that carries only the warning text. A missing value reaches Add as null and stops
// with the malformed message.
QEL_ToolStep QEL_TakeAccessCriteriaOption(int argc, char** argv, int* index, QEL_AccessCriteria* criteria) {
    const char* value = (*index + 1 < argc) ? argv[*index + 1] : nullptr;
    if (value != nullptr) ++*index;
    if (criteria->Full()) {
        QEL_ToolStep step;
        step.err = QEL_Format(kTooManyCriteria, value != nullptr ? value : "NULL");
        return step;
    }
    const QEL_AccessCriteria::Status status = criteria->Add(value);
    if (status == QEL_AccessCriteria::Status::kAdded) return QEL_ToolStep::Go();
    return QEL_ToolStep::Stop(QEL_TOOL_STATUS_ARGUMENTS, QEL_AccessCriteria::Message(status));
}

// Returns false for any other word so the caller can try its next option.
bool QEL_IvChoice::SelectByFlag(const char* word) {
    if (std::strcmp(word, "--varying-iv") == 0) {
        SelectVarying();
    } else if (std::strcmp(word, "--zero-iv") == 0) {
        SelectZero();
    } else {
        return false;
    }
    return true;
}

ZPR_Result QEL_IvChoice::Resolve() {
    // Only Kind::kRandom draws fresh bytes into iv_; every other kind returns success unchanged.
    if (kind_ != Kind::kRandom) return ZPR_SUCCESS;
    return QEL_GetRandomBytes(iv_.data(), static_cast<ZPR_Size>(iv_.size()));
}

// Returns nullopt for a word it does not handle, so the caller can try other option groups.
// --protection here never accepts dvb-csa.
std::optional<QEL_ToolStep> QEL_ProtectionOptions::Take(int argc, char** argv, int* index) {
    const char* word = argv[*index];
    if (std::strcmp(word, "--protection") == 0) return QEL_TakeProtectionOption(argc, argv, index, false, &protection);
    if (const char** url = urls.Setting(word)) {
        if (*index + 1 >= argc) return QEL_MissingValue(word);
        *url = argv[++*index];
        return QEL_ToolStep::Go();
    }
    if (std::strcmp(word, "--access-criteria") == 0) {
        QEL_ToolStep step = QEL_TakeAccessCriteriaOption(argc, argv, index, &criteria);
        // Only a stopping step is returned. A warning such as the full-criteria one is emitted
        // here, and parsing goes on.
        if (step.stop) return step;
        QEL_ToolStep_Emit(step);
        return QEL_ToolStep::Go();
    }
    return std::nullopt;
}

// Same contract as QEL_ProtectionOptions::Take, for the crypto period, the IV flags and
// --skip-payload-unit-start.
std::optional<QEL_ToolStep> QEL_KeyStreamOptions::Take(int argc, char** argv, int* index) {
    const char* word = argv[*index];
    if (std::strcmp(word, "--crypto-period") == 0) return crypto_period.Take(argc, argv, index);
    if (iv.SelectByFlag(word)) return QEL_ToolStep::Go();
    if (std::strcmp(word, "--skip-payload-unit-start") == 0) {
        skip_pusi = true;
        return QEL_ToolStep::Go();
    }
    return std::nullopt;
}

// Tries a heap block of at least QEL_TOOL_TRANSFER_SIZE bytes. If nothrow new fails, the batch
// falls back to the inline single_ array and works one QEL_TOOL_CHUNK_SIZE chunk at a time.
QEL_OutputBatch::QEL_OutputBatch(ZPR_OutputStream* to, ZPR_Size chunk)
    : to_(to), block_(new (std::nothrow) ZPR_UInt8[std::max(chunk, QEL_TOOL_TRANSFER_SIZE)]) {
    data_ = block_ != nullptr ? block_.get() : single_.data();
    capacity_ = block_ != nullptr ? std::max(chunk, QEL_TOOL_TRANSFER_SIZE) : QEL_TOOL_CHUNK_SIZE;
    chunk_ = block_ != nullptr ? chunk : QEL_TOOL_CHUNK_SIZE;
}

// Counts count more bytes as filled, and otherwise returns the stored failure_. It flushes only
// when less than one chunk of room is left, then starts again from the front. With room for four
// chunks, three chunk commits leave one chunk free and return, while the fourth flushes.
ZPR_Result QEL_OutputBatch::Commit(ZPR_Size count) {
    size_ += count;
    if (capacity_ - size_ >= chunk_) return failure_;
    const ZPR_Result result = Flush();
    size_ = sent_ = 0;
    return result;
}

// Copies in pieces no larger than the room left and commits each, so a full space is flushed
// before the next piece. The loop ends early once a write has failed.
ZPR_Result QEL_OutputBatch::Append(const ZPR_UInt8* bytes, ZPR_Size count) {
    while (count != 0 && failure_ == ZPR_SUCCESS) {
        const ZPR_Size n = std::min(count, capacity_ - size_);
        std::memcpy(data_ + size_, bytes, n);
        bytes += n;
        count -= n;
        Commit(n);
    }
    return failure_;
}

ZPR_Result QEL_OutputBatch::Flush() {
    // After one failed write nothing more is written, and bytes already sent are skipped.
    if (failure_ != ZPR_SUCCESS || sent_ == size_) return failure_;
    // Text buffered for standard output goes out before these bytes.
    std::fflush(stdout);
    failure_ = ZPR_OutputStream_WriteFully(to_, data_ + sent_, size_ - sent_);
    // Marked sent even on failure; failure_ keeps the error.
    sent_ = size_;
    return failure_;
}

std::string QEL_CountLine(const char* label, ZPR_UInt64 count) {
    // A zero count produces no line.
    if (count == 0) return {};
    return QEL_Format("%s: %llu\n", label, static_cast<unsigned long long>(count));
}

std::string QEL_DescribeSkippedInput(const QEL_StreamReport& report) {
    std::string text;
    if (report.damage.held_bytes != 0) {
        text += QEL_Format("partial last packet dropped: %llu bytes\n",
                           static_cast<unsigned long long>(report.damage.held_bytes));
    }
    text += QEL_CountLine("damaged PSI sections skipped", report.damaged_sections);
    text += QEL_CountLine("damaged key stream messages skipped", report.damaged_ksms);
    text += QEL_CountLine("damaged packets skipped", report.damaged_packets);
    return text;
}

QEL_ToolStep QEL_CheckEncryptedInput(const QEL_StreamReport& report) {
    QEL_ToolStep step;
    step.err = QEL_DescribeSkippedInput(report);
    // Bytes read without a single packet mean no sync byte was found, and packets without any
    // programme are refused too. Otherwise the status stays that of the default step.
    if (report.packets == 0 && QEL_PacketReaderDamage_HadBytes(report.damage)) {
        step.status = QEL_ERROR_NO_SYNC_BYTE;
        step.err += QEL_MSG_NO_PACKET;
    } else if (report.packets != 0 && report.programmes == 0) {
        step.status = QEL_ERROR_NO_PROGRAM;
        step.err += QEL_MSG_NO_PROGRAMME;
    }
    return step;
}

std::string QEL_DescribeUndecryptedPackets(const QEL_StreamReport& report) {
    std::string lines;
    lines += QEL_CountLine("scrambled packets dropped for want of a usable key", report.dropped_scrambled);
    lines += QEL_CountLine("scrambled packets passed on still scrambled, before a PMT named their PID",
                           report.passed_scrambled);
    return lines;
}

QEL_ToolStep QEL_CheckDecryptedInput(const QEL_StreamReport& report) {
    QEL_ToolStep step;
    step.err = QEL_DescribeSkippedInput(report);
    // The scrambled total adds decrypted, dropped and passed packets; 0 decrypted, 5 dropped and 2
    // passed gives "none of the 7".
    const ZPR_UInt64 scrambled = report.decrypted_packets + report.dropped_scrambled + report.passed_scrambled;
    step.err += QEL_DescribeUndecryptedPackets(report);
    if (report.packets == 0 && QEL_PacketReaderDamage_HadBytes(report.damage)) {
        step.status = QEL_ERROR_NO_SYNC_BYTE;
        step.err += QEL_MSG_NO_PACKET;
    } else if (scrambled != 0 && report.decrypted_packets == 0) {
        step.status = QEL_ERROR_NO_KEY;
        step.err += QEL_Format("ERROR: none of the %llu scrambled packets could be decrypted\n",
                               static_cast<unsigned long long>(scrambled));
    }
    return step;
}

// Copies input to output one chunk at a time. Each read lands in the batch's chunk space and is
// committed only after the checks, so a refused chunk is not written. The filter's report is
// refreshed after every read, and the sync check uses the running input offset. Each stop other
// than a failed commit first flushes what was committed before.
QEL_CopyOutcome QEL_CopyWithSyncCheck(ZPR_InputStream* from, ZPR_OutputStream* to) {
    QEL_OutputBatch output(to);
    ZPR_UInt64 offset = 0;
    QEL_CopyOutcome outcome;
    for (;;) {
        ZPR_UInt8* chunk = output.ChunkSpace();
        ZPR_Size got = 0;
        ZPR_Result result = from->Read(chunk, QEL_TOOL_CHUNK_SIZE, &got);
        outcome.has_report = QEL_StreamFilter_GetReport(from, &outcome.report) == ZPR_SUCCESS;
        const auto end = [&outcome](QEL_CopyOutcome::End how, ZPR_Result why) {
            outcome.end = how;
            outcome.result = why;
            return outcome;
        };
        if (result != ZPR_SUCCESS) {
            // The chunks before the end go out first; a failure to write them came first.
            if (ZPR_Result written = output.Flush(); written != ZPR_SUCCESS) {
                return end(QEL_CopyOutcome::End::kWriteFailed, written);
            }
            // Reaching the end of the stream is the normal finish.
            return end(result == ZPR_ERROR_END_OF_STREAM ? QEL_CopyOutcome::End::kDone : QEL_CopyOutcome::End::kReadFailed,
                       result);
        }
        // What was made of an input that is already protected is not written.
        if (outcome.report.protected_pmts != 0) {
            if (ZPR_Result written = output.Flush(); written != ZPR_SUCCESS) {
                return end(QEL_CopyOutcome::End::kWriteFailed, written);
            }
            return end(QEL_CopyOutcome::End::kAlreadyProtected, ZPR_ERROR_NOT_SUPPORTED);
        }
        if (CheckSyncBytes(chunk, got, offset) != ZPR_SUCCESS) {
            if (ZPR_Result written = output.Flush(); written != ZPR_SUCCESS) {
                return end(QEL_CopyOutcome::End::kWriteFailed, written);
            }
            return end(QEL_CopyOutcome::End::kSyncByte, QEL_ERROR_NO_SYNC_BYTE);
        }
        offset += got;
        result = output.Commit(got);
        if (result != ZPR_SUCCESS) return end(QEL_CopyOutcome::End::kWriteFailed, result);
    }
}

// A finished copy succeeds only if the report, when there is one, shows usable input. Only a
// sync-byte failure sets stop.
QEL_ToolStep QEL_CopyOutcome_Step(const QEL_CopyOutcome& outcome, const char* output_path) {
    QEL_ToolStep step;
    switch (outcome.end) {
        case QEL_CopyOutcome::End::kDone:
            if (outcome.has_report) step = QEL_CheckEncryptedInput(outcome.report);
            if (step.status == ZPR_SUCCESS) step.out = QEL_MSG_DONE_ENCRYPTING;
            break;
        case QEL_CopyOutcome::End::kAlreadyProtected:
            step.status = outcome.result;
            step.err = QEL_MSG_ALREADY_PROTECTED;
            break;
        case QEL_CopyOutcome::End::kReadFailed:
            step.status = outcome.result;
            step.err = QEL_Format(QEL_MSG_ENCRYPTION_FAILED, outcome.result);
            // A read that failed for want of sync bytes also gets the no-packet line.
            if (outcome.result == QEL_ERROR_NO_SYNC_BYTE) step.err += QEL_MSG_NO_PACKET;
            break;
        case QEL_CopyOutcome::End::kWriteFailed:
            step.status = outcome.result;
            step.err =
                QEL_LineNamingFile(QEL_Format("\nwriting to file failed with error %d", outcome.result), output_path);
            break;
        case QEL_CopyOutcome::End::kSyncByte:
            step.stop = true;
            step.status = QEL_ERROR_NO_SYNC_BYTE;
            step.err = QEL_MSG_SYNC_BYTE;
            break;
    }
    return step;
}
