#pragma once
// The command-line layer shared by the file tools: the key argument "<cid>::<k>", the access
// criteria block, the IV choice, and the chunked copy loop with its sync-byte test (the outputs are
// opened and finished in QelToolOutput). Every step is a plain function that returns what the tool
// must print and whether (and with which status) it must stop, so it can be tested inside a process.

#include <array>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "QelEncryptingInputStream.h"
#include "QelKeyStreamEncrypter.h"
#include "QelMarlinCaDescriptor.h"
#include "QelMarlinInfo.h"
#include "QelStreamFilter.h"
#include "QelToolStep.h"
#include "ZprDataBuffer.h"
#include "ZprFile.h"
#include "ZprObject.h"
#include "ZprResults.h"
#include "ZprString.h"

// Texts of the shared steps, byte for byte.
inline constexpr char QEL_MSG_INVALID_KEY[] = "ERROR: invalid key argument\n";
inline constexpr char QEL_MSG_MISSING_ARGUMENTS[] = "ERROR: missing arguments\n";
inline constexpr char QEL_MSG_BAD_ACCESS_CRITERIA[] =
    "ERROR: --access-criteria must be followed by a <tag>:<value>\n";
inline constexpr char QEL_MSG_CRITERION_OUT_OF_MEMORY[] = "ERROR: Out of Memory\n";
inline constexpr char QEL_MSG_CRITERIA_BLOCK_OUT_OF_MEMORY[] = "ERROR: Out of memory\n";
inline constexpr char QEL_MSG_UNKNOWN_OPTION[] = "ERROR: unknown option (%s)\n";
inline constexpr char QEL_MSG_SYNC_BYTE[] = "invalid encrypted packet (sync byte problem)\n";
inline constexpr char QEL_MSG_DONE_ENCRYPTING[] = "\ndone encrypting file\n";
inline constexpr char QEL_MSG_ENCRYPTION_FAILED[] = "\nencryption failed with error %d\n";
inline constexpr char QEL_MSG_WRITE_FAILED[] = "\nwriting to file failed with error %d\n";
inline constexpr char QEL_MSG_STREAM_FAILED[] = "encrypting stream failed with error %d\n";
inline constexpr char QEL_MSG_UNEXPECTED_ARGUMENT[] = "ERROR, unexpected argument (%s)\n";
inline constexpr char QEL_MSG_NO_PACKET[] = "ERROR: no transport stream packet found in the input\n";
inline constexpr char QEL_MSG_NO_PROGRAMME[] =
    "ERROR: no PMT of the programme to protect came complete in the input: nothing was encrypted\n";
inline constexpr char QEL_MSG_ALREADY_PROTECTED[] =
    "ERROR: the input is already protected (its PMT carries a Marlin CA descriptor)\n";

inline constexpr ZPR_Size QEL_TOOL_CHUNK_SIZE = 4096;
// Bytes moved per platform call by the copy loops: the chunks are gathered up to this size before
// they are written, so the size is never seen in the output.
inline constexpr ZPR_Size QEL_TOOL_TRANSFER_SIZE = 128 * 1024;
inline constexpr ZPR_Size QEL_TOOL_KEY_SIZE = QEL_BBTS_KEY_SIZE;
// The key of a key argument is written with exactly this many hexadecimal digits.
inline constexpr ZPR_Size QEL_TOOL_KEY_TEXT_LENGTH = 2 * QEL_TOOL_KEY_SIZE;
inline constexpr ZPR_Size QEL_TOOL_MAX_CRITERIA = 255;
// The traffic protection a tool holds until "--protection" is given ("unsupported").
inline constexpr ZPR_Int32 QEL_TOOL_PROTECTION_NOT_GIVEN = QEL_TRAFFIC_PROTECTION_UNSUPPORTED;

// An option given as the last word, without its value.
QEL_ToolStep QEL_MissingValue(const char* option);
// Too few words: the usage text alone.
QEL_ToolStep QEL_RefuseWithUsage(const char* usage);
// A mandatory setting missing: "ERROR: missing arguments\n" and the usage text.
QEL_ToolStep QEL_RefuseMissingArguments(const char* usage);

// Handles "--protection" at argv[*index] (the option word itself); moves *index to its value.
// "bbts-2.0" is known to every tool, "dvb-csa" only where `dvb_csa_known`.
QEL_ToolStep QEL_TakeProtectionOption(int argc, char** argv, int* index, bool dvb_csa_known,
                                      ZPR_Int32* protection);

// The crypto periods the encrypters take, in seconds.
inline constexpr ZPR_Int32 QEL_TOOL_MIN_CRYPTO_PERIOD = QEL_BBTS_MIN_CRYPTO_PERIOD;
inline constexpr ZPR_Int32 QEL_TOOL_MAX_CRYPTO_PERIOD = QEL_BBTS_MAX_CRYPTO_PERIOD;
// What the encrypters give for settings they refuse.
inline constexpr ZPR_Result QEL_TOOL_REFUSED_SETTING = ZPR_ERROR_INVALID_PARAMETERS;

// "--crypto-period <n>" of the file encrypters: given once at most, a whole decimal number. A
// value Refusal() names leaves `seconds` at its default; the tools refuse the run before using it.
struct QEL_CryptoPeriodOption {
    ZPR_Int32 seconds = 2;
    const char* text = nullptr;  // the value given, or null

    // Handles the option at argv[*index] (the option word itself); moves *index to its value.
    QEL_ToolStep Take(int argc, char** argv, int* index);
    // Empty when the value given is a whole number from 1 to 120 (or none was given), else the line
    // naming it, for the tool to print after its own message of the refused setting.
    std::string Refusal() const;
};

// A setting the encrypter would refuse, found before any output is opened: the encrypter's result
// for it (0 when the settings pass) and the line that names the option and the value.
struct QEL_SettingRefusal {
    ZPR_Result result = ZPR_SUCCESS;
    std::string line;
};

// The crypto period (when the tool takes one) and the content id given with `option`.
QEL_SettingRefusal QEL_CheckEncrypterSettings(const char* option, const char* content_id, bool single_key_layer,
                                              const QEL_CryptoPeriodOption* period);

// The rights URL options of the encrypting tools; the last one given wins.
struct QEL_RightsUrlOptions {
    const char* rights_issuer = nullptr;
    const char* silent_rights = nullptr;
    const char* preview_rights = nullptr;

    // Where the value of `option` goes, or null when it is no rights URL option.
    const char** Setting(const char* option);
    // A URL too long for the rights-URL table.
    QEL_SettingRefusal Check() const;
};

// What an encrypting stream would refuse of the "--key" content id, the crypto period (when the
// tool takes one) and the rights URLs, found before any file is opened: the stream's failure line
// and the line naming the option.
QEL_ToolStep QEL_CheckStreamSettings(const char* content_id, bool single_key_layer,
                                     const QEL_CryptoPeriodOption* period, const QEL_RightsUrlOptions& urls);

// "--help" where an option may stand: the tool prints its usage alone and ends with status 1, as
// for too few words.
bool QEL_IsHelpRequest(const char* word);

// Fills the first empty slot of `slots` with a positional word; a word beyond them is refused
// with `message` (a printf format taking the word). A word starting with "--" reaches this only
// when no option took it: it is refused as an unknown option.
QEL_ToolStep QEL_TakePositional(const char* word, std::initializer_list<const char**> slots,
                                const char* message = QEL_MSG_UNEXPECTED_ARGUMENT);

// A std::unique_ptr deleter for objects that a plain function destroys.
template <auto Destroy>
struct QEL_DestroyWith {
    template <class T>
    void operator()(T* object) const {
        Destroy(object);
    }
};
template <class T, auto Destroy>
using QEL_Owned = std::unique_ptr<T, QEL_DestroyWith<Destroy>>;

// A write to a closed pipe gives a write error instead of ending the process.
void QEL_IgnoreBrokenPipe();
// The library's notices about the input (damaged regions, tables ignored) go to standard error.
void QEL_PrintNoticesOnStderr();

// Splits "<cid>::<k>" at its last "::", which must start exactly 34 characters before the end.
// On success the caller owns both strings (an empty content id is the empty string); on failure
// (-1) neither is set.
ZPR_Result ParseKeyArgument(const char* text, ZPR_String* content_id, ZPR_String* key_text);

// 0, or -120001 when a packet that starts inside the chunk does not begin with 0x47. The offset
// counts every byte of the output before the chunk.
ZPR_Result CheckSyncBytes(const ZPR_UInt8* chunk, ZPR_Size chunk_size, ZPR_UInt64 chunk_offset);

// Content id and 16-byte key of a key argument. The key bytes are wiped when replaced or freed.
class QEL_KeyArgument {
public:
    QEL_KeyArgument() = default;
    QEL_KeyArgument(const QEL_KeyArgument&) = delete;
    QEL_KeyArgument& operator=(const QEL_KeyArgument&) = delete;
    ~QEL_KeyArgument();

    // Parses and converts `word`; on success replaces the content id and key held so far and
    // overwrites the word with 'X' over its whole length. -1 or the conversion's result on failure,
    // with the held values unchanged.
    ZPR_Result Take(char* word);

    const char* ContentId() const;
    bool HasContentId() const;
    bool HasKey() const { return has_key_; }
    const ZPR_UInt8* Key() const { return key_.data(); }

private:
    ZPR_String content_id_{};
    std::array<ZPR_UInt8, QEL_TOOL_KEY_SIZE> key_{};
    bool has_key_ = false;
};

// Decodes hexadecimal text into caller memory of `capacity` bytes; *decoded (when given) gets the
// number of bytes written. The conversion's result: a bad digit, an odd length or too many bytes fail.
ZPR_Result QEL_HexToBytes(const char* hex, ZPR_UInt8* out, ZPR_Size capacity, ZPR_Size* decoded = nullptr);

// How a numeric option's value is written.
enum class QEL_NumberForm {
    kUnsigned,  // decimal digits
    kSigned,    // decimal digits after an optional '-'
    kAnyBase,   // hexadecimal after "0x" or "0X", octal after a leading 0, else decimal
};

// Reads a number whole: the digits of `form` and nothing else, so "1e3", "10abc", " 5", "+5" and an
// empty word are refused, as is a value beyond 64 bits. The one number reader of every program.
bool QEL_ParseWholeNumber(const char* text, ZPR_Int64* value, QEL_NumberForm form = QEL_NumberForm::kUnsigned);

// Reads the value of `option` whole and checks it against [min, max]: empty when it is taken, else
// the line that names the option, the value and the range.
std::string QEL_TakeNumber(const char* option, const char* text, ZPR_Int64 min, ZPR_Int64 max, ZPR_Int64* value,
                           QEL_NumberForm form = QEL_NumberForm::kUnsigned);

// A UDP port written whole in decimal: 1 to 65535, or 0 when the text gives no valid port (a port
// beyond 16 bits would reach another one).
ZPR_UInt32 QEL_ParsePort(const char* text);

// Converts hexadecimal text into `out` (its bytes are wiped first); the text itself is left as is.
ZPR_Result QEL_HexToBuffer(const char* hex, ZPR_DataBuffer* out);

// An owned data buffer for secret bytes (seeds, keys): its memory is wiped before it is freed.
class QEL_SecretBuffer {
public:
    QEL_SecretBuffer() = default;
    QEL_SecretBuffer(const QEL_SecretBuffer&) = delete;
    QEL_SecretBuffer& operator=(const QEL_SecretBuffer&) = delete;
    ~QEL_SecretBuffer();

    ZPR_Result Create(ZPR_Size reserved);
    // Replaces the content by the bytes of the hexadecimal text; emptied on failure.
    ZPR_Result SetFromHex(const char* hex) { return QEL_HexToBuffer(hex, buffer_); }
    bool Exists() const { return buffer_ != nullptr; }
    const ZPR_UInt8* Data() const { return buffer_ == nullptr ? nullptr : ZPR_DataBuffer_GetData(buffer_); }
    ZPR_Size Size() const { return buffer_ == nullptr ? 0 : ZPR_DataBuffer_GetDataSize(buffer_); }

private:
    ZPR_DataBuffer* buffer_ = nullptr;
};

// The access criteria block of repeated "--access-criteria <tag>:<value>" options:
// 0, count, then per criterion tag, length, value.
class QEL_AccessCriteria {
public:
    enum class Status { kAdded, kMalformed, kTextOutOfMemory, kBlockOutOfMemory };

    QEL_AccessCriteria() = default;
    QEL_AccessCriteria(const QEL_AccessCriteria&) = delete;
    QEL_AccessCriteria& operator=(const QEL_AccessCriteria&) = delete;
    ~QEL_AccessCriteria();

    bool Full() const { return count_ >= QEL_TOOL_MAX_CRITERIA; }
    // Adds one criterion from its option value (null when the value word is missing).
    Status Add(const char* value);
    // Stores the count in byte 1 of the block.
    void Finish();

    ZPR_UInt32 Count() const { return count_; }
    const ZPR_UInt8* Data() const;
    ZPR_Size Size() const;

    static const char* Message(Status status);

private:
    ZPR_DataBuffer* block_ = nullptr;
    ZPR_UInt32 count_ = 0;
};

// Handles "--access-criteria" at argv[*index] (the option word itself); moves *index to the last
// word used. Too many criteria: the value is skipped with a notice and the scan goes on.
QEL_ToolStep QEL_TakeAccessCriteriaOption(int argc, char** argv, int* index,
                                          QEL_AccessCriteria* criteria);

// The IV of a run: a fixed random IV (default), a fixed zero IV, or none (a new IV per period).
class QEL_IvChoice {
public:
    enum class Kind { kRandom, kZero, kVarying };

    void SelectZero() { kind_ = Kind::kZero; }
    void SelectVarying() { kind_ = Kind::kVarying; }
    // Takes the flags "--varying-iv" and "--zero-iv"; false for any other word.
    bool SelectByFlag(const char* word);
    Kind GetKind() const { return kind_; }

    // Draws the random IV when no other choice was made; the random source's failure is returned.
    ZPR_Result Resolve();
    // The fixed IV, or null when it varies.
    const ZPR_UInt8* Get() const { return kind_ == Kind::kVarying ? nullptr : iv_.data(); }

private:
    Kind kind_ = Kind::kRandom;
    std::array<ZPR_UInt8, 16> iv_{};
};

// The options every encrypting tool takes: "--protection", the rights URLs and "--access-criteria".
struct QEL_ProtectionOptions {
    ZPR_Int32 protection = QEL_TOOL_PROTECTION_NOT_GIVEN;
    QEL_RightsUrlOptions urls;
    QEL_AccessCriteria criteria;

    // Handles argv[*index] when it is one of these options (moving *index to its last word) and
    // gives whether the scan goes on; nothing for any other word. A notice (a criterion ignored)
    // is printed at once.
    std::optional<QEL_ToolStep> Take(int argc, char** argv, int* index);
};

// The key stream options of the tools that choose their own crypto periods: "--crypto-period",
// the IV flags and "--skip-payload-unit-start".
struct QEL_KeyStreamOptions {
    QEL_CryptoPeriodOption crypto_period;
    QEL_IvChoice iv;
    bool skip_pusi = false;

    // As QEL_ProtectionOptions::Take.
    std::optional<QEL_ToolStep> Take(int argc, char** argv, int* index);
};

// Lines for standard error on what a finished run went past in its input: a partial last packet
// dropped, damaged sections, key stream messages and packets skipped (damaged byte runs were
// named as they came); empty when there was nothing.
std::string QEL_DescribeSkippedInput(const QEL_StreamReport& report);

// The lines counting the scrambled packets a decrypting stream did not decrypt: dropped for want of
// a usable key, or passed on still scrambled. Empty when there are none.
std::string QEL_DescribeUndecryptedPackets(const QEL_StreamReport& report);
// One count line of a run's report, "<label>: <count>", or nothing when the count is 0.
std::string QEL_CountLine(const char* label, ZPR_UInt64 count);

// How an encrypting run ends once its input is spent: a failure when the input held bytes but no
// packet, or packets but no complete PMT of the programme to protect (a clear copy is no
// protected file).
QEL_ToolStep QEL_CheckEncryptedInput(const QEL_StreamReport& report);
// How a decrypting run ends once its input is spent: the scrambled packets dropped for want of a
// usable key, and those passed on still scrambled, are told; a run in which none of the scrambled
// packets could be decrypted, or whose input held no packet, fails.
QEL_ToolStep QEL_CheckDecryptedInput(const QEL_StreamReport& report);

// How a copy loop ended.
struct QEL_CopyOutcome {
    enum class End { kDone, kReadFailed, kWriteFailed, kSyncByte, kAlreadyProtected };
    End end = End::kDone;
    ZPR_Result result = ZPR_SUCCESS;  // -10500 when done
    QEL_StreamReport report{};        // of the protection stream, when it has one
    bool has_report = false;
};

// The output of a copy loop, written in large blocks: the loop reads each chunk straight into
// ChunkSpace and commits it; a block is written once it has no room for another chunk, and Flush
// writes what is committed. The output gets the same bytes, in the same order and up to the same
// chunk, as with one write per chunk. A write failure is kept and returned by every later Commit
// and Flush.
class QEL_OutputBatch {
public:
    // `chunk`: the most one chunk may take. A chunk larger than the block makes the block that
    // size (falling back to chunks of QEL_TOOL_CHUNK_SIZE without the memory for it).
    explicit QEL_OutputBatch(ZPR_OutputStream* to, ZPR_Size chunk = QEL_TOOL_CHUNK_SIZE);
    QEL_OutputBatch(const QEL_OutputBatch&) = delete;
    QEL_OutputBatch& operator=(const QEL_OutputBatch&) = delete;

    // Room for one chunk of up to ChunkSize() bytes.
    ZPR_UInt8* ChunkSpace() { return data_ + size_; }
    ZPR_Size ChunkSize() const { return chunk_; }
    ZPR_Result Commit(ZPR_Size count);
    // Copies bytes in (any count), writing each block as it fills.
    ZPR_Result Append(const ZPR_UInt8* bytes, ZPR_Size count);
    // Writes the chunks committed and not yet written (standard output is flushed first: the output
    // may be descriptor 1). The chunk space stays where it is, so a Read under way may call it.
    ZPR_Result Flush();

private:
    ZPR_OutputStream* to_;
    std::unique_ptr<ZPR_UInt8[]> block_;
    // Without memory for a block, every chunk is written on its own from here.
    std::array<ZPR_UInt8, QEL_TOOL_CHUNK_SIZE> single_;
    ZPR_UInt8* data_;
    ZPR_Size capacity_;
    ZPR_Size chunk_;
    ZPR_Size size_ = 0;  // committed
    ZPR_Size sent_ = 0;  // written, of those committed
    ZPR_Result failure_ = ZPR_SUCCESS;
};

// Copies a protection stream to the output in chunks of 4096 bytes, testing every packet start.
// Output made from an input that is already protected is not written.
QEL_CopyOutcome QEL_CopyWithSyncCheck(ZPR_InputStream* from, ZPR_OutputStream* to);

// Texts and exit status of an encrypting copy loop's end (the result of the failing step, 0 when
// done); a write failure names `output_path`. Taken right after the loop, while the system's
// reason for a failed write is still known.
QEL_ToolStep QEL_CopyOutcome_Step(const QEL_CopyOutcome& outcome, const char* output_path = nullptr);
