// Runs QelGenerateECM and compares its messages, exit status and ECM bytes with values computed
// independently (Python: hmac/hashlib HMAC-SHA1 and SHA-1, `cryptography` AES-128).

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QelEcmArgs.h"
#include "tools/EcmVectors.h"
#include "tools/ToolRunner.h"

namespace {

using namespace ecm_vectors;
using tool_test::FromHex;
using tool_test::Status;
using tool_test::ToHex;

// Expected usage text, compared exactly. It ends with a newline so that it can follow "ERROR:
// missing argument\n" directly.
const char kUsage[] =
    "Mpeg2Ts Generate ECM - Version 3.0\n\nusage: QelGenerateECM [options] <ecm file>\nOptions:\n  --drm-key <k>\t\t"
    "MANDATORY: <k> a 128-bit key in hex\n  --cid-ext <ext>\tMANDATORY: <ext> an integer representing the content id "
    "extension\n"
    "  --cw <cw>\t\tMANDATORY: <cw> a control word in hex, 128-bit for bbts-2.0 protection and 64-bit for dvb-csa "
    "protection\n  --next-cw <ncw>\tMANDATORY: <ncw> a control word in hex, 128-bit for bbts-2.0 protection and "
    "64-bit for dvb-csa protection\n  --protection <prot>\tMANDATORY: <prot> is one of:  bbts-2.0, or dvb-csa\n"
    "  --iv <iv>\t\t<iv> a 128-bit iv in hex\n  --next-iv <niv>\t<niv> a 128-bit iv in hex\n      Default for iv "
    "and next-iv is 00000000000000000000000000000000\n  --crypto-period <p>\t<p> crypto period (between 1 and 120), "
    "default is 120\n  --is-service\t\tgenerating an ECM for a service, if not set, "
    "generating an ECM for a programme\n  --access-criteria <tag>:<value> this option can be repeated to add more "
    "than one access criteria, tag and value are in hex  --odd\t\t\tspecify that the current key is the odd key, "
    "default is even.\n";

// 16 hex digits each: 64-bit control words for dvb-csa, against the 128-bit kCw and kNextCw used
// for bbts-2.0.
const std::string kCsaCw = "1011121314151617";
const std::string kCsaNextCw = "2021222324252627";
// 32 zeros: the default for --iv and --next-iv, and the only value dvb-csa accepts once it is set.
const std::string kZeroIv = "00000000000000000000000000000000";

// One criterion 01:AABB after the key_lifetime byte.
const std::string kCriterionEcm =
    "11eaf1001000000000000000000000000000000000000000000000000000000000000000001047c1aba838308769d0faa031f93175a9"
    "3562ecbcf9cbcbedd12a12ed896a847d0700010102aabb00000000016db5cb9769dbdd9c5d53634b";
// Extension 0 (an empty --cid-ext).
const std::string kExtensionZeroEcm =
    "10eaf1001000000000000000000000000000000000000000000000000000000000000000001047c1aba838308769d0faa031f93175a9"
    "3562ecbcf9cbcbedd12a12ed896a847d07000000000009f5a0bb694a1691449ea719";
// Crypto period 1, extension 4294967295, IV 11..11, next IV 22..22.
const std::string kIvsEcm =
    "10eaf1001011111111111111111111111111111111222222222222222222222222222222221047c1aba838308769d0faa031f93175a9"
    "3562ecbcf9cbcbedd12a12ed896a847d0100fffffffff687c7e28b4404ce2712f783";
// Crypto period 7 ("7s"), service, odd, extension 2147483647.
const std::string kPeriodSevenEcm =
    "10e9f9001000000000000000000000000000000000000000000000000000000000000000001047c1aba838308769d0faa031f93175a9"
    "3562ecbcf9cbcbedd12a12ed896a847d037fffffff8330a49358e297bc4b4b7037";

// One command line with its exit status, its exact standard error and its expected file bytes in
// lowercase hex.
struct Case {
    const char* name;
    std::vector<std::string> args;  // "@out" stands for the ECM file
    // Compared with the process status. Negative library codes are written through Status.
    int status;
    std::string err;
    std::string ecm_hex;  // empty: no file is written
};

// The options every complete line needs besides --protection and the output. extra comes after
// them, so a repeated option in extra is read last.
std::vector<std::string> Base(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--cid-ext", "1", "--drm-key", kDrmKey, "--cw", kCw, "--next-cw", kNextCw};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Base plus bbts-2.0, then extra, with "@out" always last. Tests that need another output
// overwrite args.back().
std::vector<std::string> Bbts(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = Base({"--protection", "bbts-2.0"});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("@out");
    return args;
}

// "Both" messages apply when no --protection appears at all. Otherwise the message names the
// chosen protection, even when --protection comes after the control word.
const std::string kCwBoth =
    "ERROR: --cw must be followed by a 128-bit cw for bbts-2.0 protection or 64-bit cw for dvb-csa protection\n";
const std::string kCwCsa = "ERROR: --cw must be followed by a 64-bit cw for dvb-csa protection\n";
const std::string kCwBbts = "ERROR: --cw must be followed by a 128-bit cw for bbts-2.0 protection\n";
const std::string kNextCwBoth =
    "ERROR: --next-cw must be followed by a 128-bit cw for bbts-2.0 protection or 64-bit cw for dvb-csa "
    "protection\n";
const std::string kNextCwCsa = "ERROR: --next-cw must be followed by a 64-bit cw for dvb-csa protection\n";
const std::string kNextCwBbts = "ERROR: --next-cw must be followed by a 128-bit cw for bbts-2.0 protection\n";
const std::string kCriterionError = "ERROR: --access-criteria must be followed by a <tag>:<value>\n";

// Complete lines must give exactly the listed bytes. Upper-case hex, options after the file, a
// doubled --odd, and "--cid-ext 5 --cid-ext 1" (the last value wins) all reproduce an existing
// vector.
std::vector<Case> Cases() {
    // A non-zero --iv before "--protection dvb-csa" is accepted and still gives kCsaEcm; after it,
    // the same --iv is refused. dvb-csa without --is-service passes parsing but fails in
    // QEL_Mpeg2TsCryptKSM_Create and writes no file. An empty --cid-ext gives extension 0.
    // 4294967295 is accepted and 4294967296 refused.
    return {
        // Complete command lines.
        {"programme", Bbts(), 0, "", kProgrammeEcm},
        {"service", Bbts({"--is-service"}), 0, "", kServiceEcm},
        {"odd", Bbts({"--odd", "--odd"}), 0, "", kOddEcm},
        {"upper_case_hex", {"--cid-ext", "1", "--drm-key", "000102030405060708090A0B0C0D0E0F", "--cw",
                            "101112131415161718191A1B1C1D1E1F", "--next-cw", kNextCw, "--protection", "bbts-2.0", "@out"},
         0, "", kProgrammeEcm},
        {"options_after_file", {"@out", "--protection", "bbts-2.0", "--next-cw", kNextCw, "--cw", kCw, "--drm-key",
                                kDrmKey, "--cid-ext", "1"}, 0, "", kProgrammeEcm},
        {"repeated_option_replaces", Bbts({"--cid-ext", "5", "--cid-ext", "1"}), 0, "", kProgrammeEcm},
        {"dvb_csa_service", {"--protection", "dvb-csa", "--is-service", "--cid-ext", "1", "--drm-key", kDrmKey,
                             "--cw", kCsaCw, "--next-cw", kCsaNextCw, "@out"}, 0, "", kCsaEcm},
        {"dvb_csa_nonzero_iv_before_protection", {"--iv", "00000000000000000000000000000001", "--protection",
                                                  "dvb-csa", "--is-service", "--cid-ext", "1", "--drm-key", kDrmKey,
                                                  "--cw", kCsaCw, "--next-cw", kCsaNextCw, "@out"},
         0, "", kCsaEcm},
        {"dvb_csa_zero_iv_after_protection", {"--protection", "dvb-csa", "--iv", kZeroIv, "--next-iv", kZeroIv,
                                              "--is-service", "--cid-ext", "1", "--drm-key", kDrmKey, "--cw", kCsaCw,
                                              "--next-cw", kCsaNextCw, "@out"},
         0, "", kCsaEcm},
        {"dvb_csa_programme", {"--protection", "dvb-csa", "--cid-ext", "1", "--drm-key", kDrmKey, "--cw", kCsaCw,
                               "--next-cw", kCsaNextCw, "@out"},
         Status(-10003), "ERROR: QEL_Mpeg2TsCryptKSM_Create\n", ""},
        {"one_criterion", Bbts({"--access-criteria", "01:AABB"}), 0, "", kCriterionEcm},
        {"two_criteria", Bbts({"--access-criteria", "01:ff", "--access-criteria", "0a:0102"}), 0, "",
         kTwoCriteriaEcm},
        {"empty_cid_ext", {"--cid-ext", "", "--drm-key", kDrmKey, "--cw", kCw, "--next-cw", kNextCw, "--protection",
                           "bbts-2.0", "@out"}, 0, "", kExtensionZeroEcm},
        {"ivs_period_one_largest_extension", {"--cid-ext", "4294967295", "--crypto-period", "1", "--drm-key", kDrmKey,
                                              "--cw", kCw, "--next-cw", kNextCw, "--protection", "bbts-2.0", "--iv",
                                              "11111111111111111111111111111111", "--next-iv",
                                              "22222222222222222222222222222222", "@out"},
         0, "", kIvsEcm},
        {"period_seven", {"--cid-ext", "2147483647", "--crypto-period", "7", "--drm-key", kDrmKey, "--cw", kCw,
                                "--next-cw", kNextCw, "--protection", "bbts-2.0", "--is-service", "--odd", "@out"},
         0, "", kPeriodSevenEcm},
        {"period_64", Bbts({"--crypto-period", "64"}), 0, "", kProgrammeEcm},

        // Command-line errors, in the order the options are tested.
        {"no_arguments", {}, 1, kUsage, ""},
        {"only_file", {"@out"}, 1, std::string("ERROR: missing argument\n") + kUsage, ""},
        {"no_protection", Base({"@out"}), 1, std::string("ERROR: missing argument\n") + kUsage, ""},
        {"cid_ext_missing", {"--cid-ext"}, 1, "ERROR: missing argument after --cid-ext arg\n", ""},
        {"cid_ext_letters", Bbts({"--cid-ext", "12a"}), 1, "ERROR: input integers for --cid-ext arg\n", ""},
        {"cid_ext_negative", Bbts({"--cid-ext", "-1"}), 1, "ERROR: input integers for --cid-ext arg\n", ""},
        {"cid_ext_above_32_bits", Bbts({"--cid-ext", "4294967296"}), 1, "ERROR: input integers for --cid-ext arg\n",
         ""},
        {"cid_ext_many_digits", Bbts({"--cid-ext", "99999999999999999999999"}), 1,
         "ERROR: input integers for --cid-ext arg\n", ""},
        {"period_missing", {"@out", "--crypto-period"}, 1, "ERROR: missing argument after --crypto-period arg\n", ""},
        {"period_zero", Bbts({"--crypto-period", "0"}), 1, "ERROR: --crypto-period arg must be between 1 and 120\n",
         ""},
        {"period_121", Bbts({"--crypto-period", "121"}), 1, "ERROR: --crypto-period arg must be between 1 and 120\n",
         ""},
        {"period_saturated", Bbts({"--crypto-period", "4294967297"}), 1,
         "ERROR: --crypto-period arg must be between 1 and 120\n", ""},
        // Numbers are read whole.
        {"period_with_suffix", Bbts({"--crypto-period", "7s"}), 1,
         "ERROR: invalid value for --crypto-period (7s): a whole number from 1 to 120 is expected\n", ""},
        {"period_with_space", Bbts({"--crypto-period", " 64"}), 1,
         "ERROR: invalid value for --crypto-period ( 64): a whole number from 1 to 120 is expected\n", ""},
        {"period_exponent", Bbts({"--crypto-period", "1e2"}), 1,
         "ERROR: invalid value for --crypto-period (1e2): a whole number from 1 to 120 is expected\n", ""},
        {"drm_key_missing", {"@out", "--drm-key"}, 1, "ERROR: --drm-key must be followed by a 128-bit key\n", ""},
        {"drm_key_31_digits", Bbts({"--drm-key", kDrmKey.substr(1)}), 1,
         "ERROR: --drm-key must be followed by a 128-bit key\n", ""},
        {"drm_key_not_hex", Bbts({"--drm-key", "000102030405060708090a0b0c0d0e0g"}), 1,
         "ERROR: parsing --drm-key arg\n", ""},
        {"cw_missing", {"@out", "--cw"}, 1, kCwBoth, ""},
        {"cw_20_digits", {"--cw", "01234567890123456789"}, 1, kCwBoth, ""},
        {"cw_short_after_bbts", {"--protection", "bbts-2.0", "--cw", kCsaCw}, 1, kCwBbts, ""},
        {"cw_long_after_csa", {"--protection", "dvb-csa", "--cw", kCw}, 1, kCwCsa, ""},
        {"cw_short_before_bbts", Bbts({"--cw", kCsaCw}), 1, kCwBbts, ""},
        {"cw_long_before_csa", {"--cw", kCw, "--next-cw", kCsaNextCw, "--protection", "dvb-csa", "--is-service",
                                "--cid-ext", "1", "--drm-key", kDrmKey, "@out"},
         1, kCwCsa, ""},
        {"cw_not_hex", {"--cw", "x011121314151617"}, 1, "ERROR: parsing --cw arg\n", ""},
        {"next_cw_missing", {"--next-cw"}, 1, kNextCwBoth, ""},
        {"next_cw_short_after_bbts", {"--protection", "bbts-2.0", "--next-cw", kCsaNextCw}, 1, kNextCwBbts, ""},
        {"next_cw_long_after_csa", {"--protection", "dvb-csa", "--next-cw", kNextCw}, 1, kNextCwCsa, ""},
        {"next_cw_short_before_bbts", Bbts({"--next-cw", kCsaNextCw}), 1, kNextCwBbts, ""},
        {"next_cw_not_hex", {"--next-cw", kNextCw.substr(0, 31) + "z"}, 1, "ERROR: parsing --next-cw arg\n", ""},
        {"protection_missing", {"@out", "--protection"}, 1, "ERROR: missing argument after --protection option\n", ""},
        {"protection_unknown", {"--protection", "BBTS-2.0"}, 1,
         "ERROR: unexpected argument after --protection (BBTS-2.0)\n", ""},
        {"iv_missing", {"--iv"}, 1, "ERROR: --iv must be followed by a 128-bit iv\n", ""},
        {"iv_short", {"--iv", kZeroIv.substr(1)}, 1, "ERROR: --iv must be followed by a 128-bit iv\n", ""},
        {"iv_not_zero_under_csa", {"--protection", "dvb-csa", "--iv", "00000000000000000000000000000001"}, 1,
         "ERROR: DVB-CSA protection has iv fixed to 0\n", ""},
        {"iv_not_hex", {"--iv", "0000000000000000000000000000000g"}, 1, "ERROR: parsing --iv arg\n", ""},
        {"next_iv_missing", {"--next-iv"}, 1, "ERROR: --next-iv must be followed by a 128-bit iv\n", ""},
        {"next_iv_not_zero_under_csa", {"--protection", "dvb-csa", "--next-iv", "10000000000000000000000000000000"},
         1, "ERROR: DVB-CSA protection has next-iv fixed to 0\n", ""},
        {"next_iv_not_hex", {"--next-iv", "-0000000000000000000000000000000"}, 1, "ERROR: parsing --next-iv arg\n",
         ""},
        {"criterion_missing", {"@out", "--access-criteria"}, 1, kCriterionError, ""},
        {"criterion_colon_at_1", {"--access-criteria", "1:fff"}, 1, kCriterionError, ""},
        {"criterion_too_short", {"--access-criteria", "01:f"}, 1, kCriterionError, ""},
        {"criterion_odd_digits", {"--access-criteria", "01:fff"}, 1, kCriterionError, ""},
        {"criterion_tag_not_hex", {"--access-criteria", "0g:ff"}, 1, kCriterionError, ""},
        {"criterion_value_256_bytes", {"--access-criteria", "01:" + std::string(512, 'a')}, 1, kCriterionError, ""},
        {"misspelt_option_is_named", Bbts({"--is_service"}), 1, "ERROR: unknown option (--is_service)\n", ""},
        {"second_file", {"@out", "second.ecm"}, 1, "ERROR, unexpected argument (second.ecm)\n", ""},
    };
}

// One test instance per Case from Cases().
class GenerateEcmTest : public ::testing::TestWithParam<Case> {};

TEST_P(GenerateEcmTest, MessagesStatusAndBytes) {
    const Case& c = GetParam();
    const tool_test::ScratchDir dir;
    // A fresh scratch directory for each case, so any out.ecm found there was written by this run.
    const std::string out = dir / "out.ecm";
    std::vector<std::string> args = c.args;
    std::string expected_err = c.err;
    // Every "@out" word becomes the real path, wherever it stands among the options.
    for (std::string& a : args) {
        if (a == "@out") {
            a = out;
        }
    }
    const std::string marker = "(@out)";
    // Only the first "(@out)" in the expected text is replaced.
    if (const auto at = expected_err.find(marker); at != std::string::npos) {
        expected_err.replace(at, marker.size(), "(" + out + ")");
    }
    const tool_test::Run r = tool_test::RunTool("QelGenerateECM", args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, expected_err);
    // Standard output stays empty in every case; the ECM goes only to the file.
    EXPECT_EQ(r.out, "");
    // An empty ecm_hex means the run must leave no file behind, whatever its status.
    if (c.ecm_hex.empty()) {
        EXPECT_FALSE(tool_test::FileExists(out));
    } else {
        EXPECT_EQ(ToHex(tool_test::ReadBytes(out)), c.ecm_hex);
    }
}

// Test names come from Case.name, which gtest allows only as letters, digits and underscores;
// hence names like "dvb_csa_service".
INSTANTIATE_TEST_SUITE_P(CommandLines, GenerateEcmTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The 256th criterion is ignored with a notice naming its value (or NULL when the line ends);
// words after it are still read.
TEST(GenerateEcmCriteria, OnlyTheFirst255AreKept) {
    const tool_test::ScratchDir dir;
    const std::string out = dir / "out.ecm";
    std::vector<std::string> args = Base({"--protection", "bbts-2.0"});
    // 255 copies of 01:ff reach the limit.
    for (int i = 0; i < 255; ++i) {
        args.insert(args.end(), {"--access-criteria", "01:ff"});
    }
    // 02:ee is the 256th criterion and is ignored. The output word comes before the final
    // --access-criteria, which has no value: it is reported as NULL instead of being refused, and
    // the status stays 0.
    args.insert(args.end(), {"--access-criteria", "02:ee", out, "--access-criteria"});
    const tool_test::Run r = tool_test::RunTool("QelGenerateECM", args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "Too many access criteria specified, ignoring 02:ee ...\n"
              "Too many access criteria specified, ignoring NULL ...\n");
    const std::vector<std::uint8_t> ecm = tool_test::ReadBytes(out);
    // Each kept 01:ff criterion adds 3 bytes: 88 + 2 + 255 × 3 = 855.
    ASSERT_EQ(ecm.size(), 88u + 2u + 255u * 3u);
    EXPECT_EQ(ecm[0], 0x11);
    EXPECT_EQ(ecm[1], 0xEA);
    EXPECT_EQ(ecm[71], 0x00);
    EXPECT_EQ(ecm[72], 0xFF);  // criteria count
    EXPECT_EQ(ToHex({ecm.begin() + 73, ecm.begin() + 76}), "0101ff");
    // The last 01:ff copy sits 20 bytes before the end, so nothing from 02:ee was added after it.
    EXPECT_EQ(ToHex({ecm.end() - 20, ecm.end() - 12}), "0101ff0000000001");
}

// An ECM must fit one section (at most 4093 bytes): the criterion that would overflow it is refused.
TEST(GenerateEcmCriteria, EcmLargerThanOneSectionIsRefused) {
    const tool_test::ScratchDir dir;
    const std::string out = dir / "out.ecm";
    std::vector<std::string> args = Bbts();
    args.back() = out;
    // 15 criteria of 510 hex digits (255 bytes, the largest accepted value). Each costs 255 + 2 =
    // 257 bytes.
    for (int i = 0; i < 15; ++i) {
        args.insert(args.end(), {"--access-criteria", "01:" + std::string(510, 'c')});
    }
    // 88 + 2 + 15 * 257 = 3945 bytes so far; 146 value bytes more reach 4093 exactly.
    tool_test::Run r = tool_test::RunTool("QelGenerateECM", args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> largest = args;
    // 292 digits is 146 bytes; 146 + 2 = 148 brings 3945 up to exactly 4093.
    largest.insert(largest.end(), {"--access-criteria", "01:" + std::string(292, 'c')});
    r = tool_test::RunTool("QelGenerateECM", largest);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tool_test::ReadBytes(out).size(), 4093u);
    // Removes the 4093-byte file so the refused run below can be shown to write nothing.
    std::remove(out.c_str());
    // 294 digits is 147 bytes, giving 4094 in total: one byte too many. It is refused with the
    // same message as a malformed criterion.
    args.insert(args.end(), {"--access-criteria", "01:" + std::string(294, 'c')});
    r = tool_test::RunTool("QelGenerateECM", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kCriterionError);
    EXPECT_FALSE(tool_test::FileExists(out));
}

// A file that cannot be written is named with the system's reason; the status is the file layer's.
TEST(GenerateEcmSave, FailuresNameTheFileAndTheReason) {
    // One output path with the status and standard error it must produce.
    struct Row {
        const char* name;
        std::string path;
        int status;
        std::string err;
    };
    // A path under a missing folder gives -10700 from the open. /dev/full opens but fails on write
    // with -1.
    const Row rows[] = {
        {"missing_folder", "/nonexistent-dir/out.ecm", Status(-10700),
         "cannot write file /nonexistent-dir/out.ecm: No such file or directory\n"},
        {"full_disk", "/dev/full", Status(-1), "cannot write file /dev/full: No space left on device\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = Bbts();
        // The bad path replaces "@out" as the last word.
        args.back() = row.path;
        const tool_test::Run r = tool_test::RunTool("QelGenerateECM", args);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST(GenerateEcmSave, StandardOutputGetsTheBytesOfTheFile) {
    const tool_test::ScratchDir dir;
    std::vector<std::string> args = Bbts();
    args.back() = dir / "out.ecm";
    // Reference ECM written to a file first.
    ASSERT_EQ(tool_test::RunTool("QelGenerateECM", args).status, 0);
    args.back() = "@STDOUT";
    const tool_test::Run r = tool_test::RunTool("QelGenerateECM", args);
    EXPECT_EQ(r.status, 0);
    // This tool prints nothing on standard error when it succeeds, even with "@STDOUT".
    EXPECT_EQ(r.err, "");
    // Standard output must match the reference file's bytes exactly.
    EXPECT_TRUE(r.out == tool_test::ReadText(dir / "out.ecm"));
}

// The DRM key and both control words leave the argument vector once converted; other words stay.
TEST(GenerateEcmSecrets, KeyAndControlWordsAreWipedFromTheArguments) {
    // Indices 2, 4 and 6 hold the DRM key and both control words. Index 8 holds the --cid-ext
    // value and index 12 the IV; these must stay untouched.
    std::vector<std::string> words = {"QelGenerateECM", "--drm-key", kDrmKey, "--cw", kCsaCw, "--next-cw",
                                      kNextCw, "--cid-ext", "1", "--protection", "dvb-csa", "--iv", kZeroIv, "f.ecm"};
    // argv points into the words' own buffers, so anything the parser writes there shows up in
    // words.
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    QEL_EcmArgs args;
    // dvb-csa with a 32-digit next control word: refused after the scan, yet already wiped.
    testing::internal::CaptureStderr();
    // Called in-process instead of running the tool. It returns 1 because a 32-digit next control
    // word does not fit dvb-csa.
    EXPECT_EQ(QEL_EcmArgs_Parse(QEL_EcmTool::GenerateEcm, static_cast<int>(argv.size()), argv.data(), &args,
                                [] {}),
              1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kNextCwCsa);
    // Each secret becomes 'X's of the same length: 32 for the key, 16 for the 64-bit control word,
    // 32 for the refused next control word.
    EXPECT_EQ(std::string(argv[2]), std::string(32, 'X'));
    EXPECT_EQ(std::string(argv[4]), std::string(16, 'X'));
    EXPECT_EQ(std::string(argv[6]), std::string(32, 'X'));
    // The extension and IV are left exactly as typed.
    EXPECT_EQ(std::string(argv[8]), "1");
    EXPECT_EQ(std::string(argv[12]), kZeroIv);
    // The key was still converted into args.drm_key before its text was overwritten.
    EXPECT_EQ(ToHex({args.drm_key.begin(), args.drm_key.end()}), kDrmKey);
    // The 64-bit word fills the first 8 bytes; the rest stays zero.
    EXPECT_EQ(ToHex({args.cw.begin(), args.cw.end()}), "10111213141516170000000000000000");
}

}  // namespace
