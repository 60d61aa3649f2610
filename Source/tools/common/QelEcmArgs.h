#pragma once
// Command line and key road shared by the two ECM writers (one ECM to a file, or PSI tables with
// the ECM as transport-stream packets): the options, their checks and messages, and the steps that
// turn a DRM key and two control words into one key stream message.

#include <array>

#include "QelKeyStreamEncrypter.h"
#include "QelPidHandlerMap.h"
#include "QelToolArgs.h"
#include "ZprDataBuffer.h"
#include "ZprResults.h"

struct QEL_Mpeg2TsCryptKSM;

enum class QEL_EcmTool {
    GenerateEcm,        // options of the single-ECM writer
    GenerateTablesEcms  // the same plus --ecm-pid and --service-name
};

// Lines of the usage texts that both ECM writers print.
inline constexpr char QEL_ECM_USAGE_KEY_OPTIONS[] =
    "  --drm-key <k>\t\tMANDATORY: <k> a 128-bit key in hex\n"
    "  --cid-ext <ext>\tMANDATORY: <ext> an integer representing the content id extension\n"
    "  --cw <cw>\t\tMANDATORY: <cw> a control word in hex, 128-bit for bbts-2.0 protection and 64-bit for dvb-csa "
    "protection\n"
    "  --next-cw <ncw>\tMANDATORY: <ncw> a control word in hex, 128-bit for bbts-2.0 protection and 64-bit for "
    "dvb-csa protection\n";
// Ends without a line break: one writer puts one before the last option, the other does not.
inline constexpr char QEL_ECM_USAGE_OTHER_OPTIONS[] =
    "  --iv <iv>\t\t<iv> a 128-bit iv in hex\n"
    "  --next-iv <niv>\t<niv> a 128-bit iv in hex\n"
    "      Default for iv and next-iv is 00000000000000000000000000000000\n"
    "  --crypto-period <p>\t<p> crypto period (between 1 and 120), default is 120\n"
    "  --is-service\t\tgenerating an ECM for a service, if not set, generating an ECM for a programme\n"
    "  --access-criteria <tag>:<value> this option can be repeated to add more than one access criteria, tag and "
    "value are in hex";
inline constexpr char QEL_ECM_USAGE_ODD_OPTION[] =
    "  --odd\t\t\tspecify that the current key is the odd key, default is even.\n";

inline constexpr ZPR_Int32 QEL_ECM_DEFAULT_CRYPTO_PERIOD = 120;
inline constexpr ZPR_Int32 QEL_ECM_MAX_PID = QEL_PID_COUNT - 1;
// The PID of the PMT that the tables writer announces in its PAT.
inline constexpr ZPR_UInt16 QEL_ECM_TABLES_PMT_PID = 0x0100;

struct QEL_EcmArgs {
    const char* output_file_name = nullptr;

    bool has_cid_extension = false;
    std::array<ZPR_UInt8, 4> cid_extension{};  // big-endian
    ZPR_Int32 crypto_period = QEL_ECM_DEFAULT_CRYPTO_PERIOD;
    bool has_drm_key = false;
    std::array<ZPR_UInt8, 16> drm_key{};
    // A 64-bit control word fills the first 8 bytes; the rest stays zero and is wrapped with it.
    bool has_cw = false;
    std::array<ZPR_UInt8, 16> cw{};
    ZPR_Size cw_digits = 0;
    bool has_next_cw = false;
    std::array<ZPR_UInt8, 16> next_cw{};
    ZPR_Size next_cw_digits = 0;
    ZPR_Int32 protection = QEL_TOOL_PROTECTION_NOT_GIVEN;
    bool has_iv = false;
    std::array<ZPR_UInt8, 16> iv{};
    bool has_next_iv = false;
    std::array<ZPR_UInt8, 16> next_iv{};
    bool is_service = false;
    bool odd = false;
    QEL_AccessCriteria access_criteria;  // 00, count, then tag/length/value per criterion

    bool has_ecm_pid = false;
    ZPR_Int32 ecm_pid = 0;
    const char* service_name = nullptr;

    QEL_EcmArgs() = default;
    QEL_EcmArgs(const QEL_EcmArgs&) = delete;
    QEL_EcmArgs& operator=(const QEL_EcmArgs&) = delete;
    ~QEL_EcmArgs();
};

// "--drm-key <k>" of the ECM tools: exactly 32 hexadecimal digits into *key, the word then
// overwritten with 'X'. 0, or the status 1 after the message on standard error.
int QEL_EcmArgs_TakeDrmKey(char* value, std::array<ZPR_UInt8, 16>* key);

// The MAC key of an ECM: HMAC-SHA1 under the DRM key over the BBTS label. The hash's result.
ZPR_Result QEL_EcmArgs_MacKey(const ZPR_UInt8* drm_key, std::array<ZPR_UInt8, QEL_BBTS_MAC_KEY_SIZE>* mac_key);
// The key that wraps an ECM's control words: for BBTS the first 16 bytes of the SHA-1 of the DRM
// key, otherwise the DRM key itself. The hash's result.
ZPR_Result QEL_EcmArgs_Kek(const ZPR_UInt8* drm_key, bool bbts, std::array<ZPR_UInt8, 16>* kek);

// Scans argv (argv[0] is the program). Returns 0 when the command line is complete; otherwise the
// message (and, where due, the usage text through print_usage) has been written to standard error
// and the result is the exit status 1. Key and control-word words are overwritten with 'X' once
// converted.
int QEL_EcmArgs_Parse(QEL_EcmTool tool, int argc, char** argv, QEL_EcmArgs* args, void (*print_usage)());

// Saves the bytes an ECM writer made (a regular file under a temporary name first, so a failed save
// leaves an existing file as it was); a failure is reported on standard error, naming the file and
// the system's reason. The save's result.
ZPR_Result QEL_EcmArgs_Save(const char* file_name, const ZPR_DataBuffer* bytes);

// The key road: MAC key, programme or service block, key-encryption key, wrapped control words and
// the key stream message. Each failing step prints its message to standard error and its result is
// returned; on success *ksm is the caller's, freed through its Destroy operation.
ZPR_Result QEL_EcmArgs_CreateKsm(QEL_EcmTool tool, const QEL_EcmArgs* args, QEL_Mpeg2TsCryptKSM** ksm);
