// Runs QelDumpECM on ECM files whose bytes were computed independently (Python: hmac/hashlib
// HMAC-SHA1 and SHA-1, `cryptography` AES-128) and on damaged copies of them.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/EcmVectors.h"
#include "tools/ToolRunner.h"

namespace {

using namespace ecm_vectors;
using tool_test::FromHex;
using tool_test::Status;

// Expected standard error for a run with no arguments, and after the error line for a run without
// a file. Note the tab inside the option line.
const char kUsage[] =
    "Mpeg2Ts Dump ECM - Version 3.0\n\nusage: QelDumpECM [options] <ecm file>\nOptions:\n  --drm-key <k> \t<k> a "
    "128-bit key in hex (for MAC verification)\n";

// A well-formed 32-digit key that the MAC checks of these ECMs reject.
const std::string kWrongKey = "000102030405060708090a0b0c0d0e0e";

// Programme block (encrypted PEK ab..ab, extension 1) and service block (extension 2), each with
// its MAC over every byte before it.
const std::string kBothBlocksEcm =
    "10ebf1001000000000000000000000000000000000000000000000000000000000000000001047c1aba838308769d0faa031f93175a9"
    "3562ecbcf9cbcbedd12a12ed896a847d0700abababababababababababababababab000000017e30eb2c618585b3177f65d000000002"
    "b4b513f0788296d3f1763e8f";
// Neither a programme nor a service block: no MAC at all.
const std::string kNoBlockEcm =
    "10e8f1001000000000000000000000000000000000000000000000000000000000000000001047c1aba838308769d0faa031f93175a9"
    "3562ecbcf9cbcbedd12a12ed896a847d07";
// key_material_size 200: the parser keeps no key material.
const std::string kOversizedKeyMaterialEcm =
    "10eaf100100000000000000000000000000000000000000000000000000000000000000000c8070000000001601a3a04c241b8d64c13c7fc";
// Content key index 5, cipher mode 5, 8-byte key materials, timestamp 0x123456789A, two criteria,
// permissions 7F, extension FFFFFFFF.
const std::string kUnusualEcm =
    "11ee55000847c1aba8383087693562ecbcf9cbcbed03123456789a00020101ff0a020102017fffffffffd7ba1ff8d3df777c9936d58b";

// Listing of kProgrammeEcm. '@' marks the lines printed only when a DRM key is given, and WithKey
// and WithoutKey turn it into either expected output.
const std::string kProgrammeListing =
    "protocol_version=1\n"
    "traffic_protection protocol=7\n"
    "content_key_index=0xf\n"
    "cipher_mode=QEL_KSM_CIPHER_MODE_CBC(1)\n"
    "current key is: even\n"
    "enc_key_material=47C1ABA838308769D0FAA031F93175A9\n"
    "@decrypted key_material=101112131415161718191A1B1C1D1E1F\n"
    "next_enc_key_material=3562ECBCF9CBCBEDD12A12ED896A847D\n"
    "@decrypted next_key_material=202122232425262728292A2B2C2D2E2F\n"
    "key_lifetime=128\n"
    "no access criteria found\n"
    "programme:\n"
    "permission_flag=00\n"
    "permissions=00\n"
    "cid_extension=1\n"
    "signed_payload_size=76\n"
    "mac=792A469BF10D506704B58B4E\n";

// The listing as printed without a DRM key: the lines marked '@' are left out.
std::string WithoutKey(const std::string& listing) {
    // Copies the listing line by line and drops a whole line when its first character is '@'. It
    // works on '\n'-ended lines such as those of kProgrammeListing.
    std::string out;
    std::size_t start = 0;
    while (start < listing.size()) {
        const std::size_t end = listing.find('\n', start) + 1;
        if (listing[start] != '@') {
            out += listing.substr(start, end - start);
        }
        start = end;
    }
    return out;
}

std::string WithKey(const std::string& listing) {
    // Keeps every line and deletes only the '@' marks, so "@decrypted key_material=…" becomes
    // "decrypted key_material=…".
    std::string out = listing;
    for (std::size_t at = out.find('@'); at != std::string::npos; at = out.find('@')) {
        out.erase(at, 1);
    }
    return out;
}

class DumpEcmTest : public ::testing::Test {
protected:
    // files_++ names the files ecm0, ecm1 and so on, so each call writes a new file. The string
    // overload first turns the hex into bytes with FromHex.
    std::string File(const std::vector<std::uint8_t>& bytes) {
        const std::string path = dir_ / ("ecm" + std::to_string(files_++));
        tool_test::WriteBytes(path, bytes);
        return path;
    }
    std::string File(const std::string& hex) { return File(FromHex(hex)); }

    tool_test::ScratchDir dir_;
    int files_ = 0;
};

// With a key, the listing gains the decrypted key lines and a final verdict line. Without one,
// both are absent. Standard error is checked only for the keyed run.
TEST_F(DumpEcmTest, ProgrammeEcmListingWithAndWithoutKey) {
    const std::string path = File(kProgrammeEcm);
    tool_test::Run r = tool_test::RunTool("QelDumpECM", {"--drm-key", kDrmKey, path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, WithKey(kProgrammeListing) + "mac verification: SUCCESS\n");

    r = tool_test::RunTool("QelDumpECM", {path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, WithoutKey(kProgrammeListing));
}

TEST_F(DumpEcmTest, ServiceAndCsaListings) {
    // The file comes before --drm-key here, so options are also taken after the file.
    tool_test::Run r = tool_test::RunTool("QelDumpECM", {File(kServiceEcm), "--drm-key", kDrmKey});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("no access criteria found\nservice:\ncid_extension=1\nsigned_payload_size=75\n"
                         "mac=6940170324DC78E6FC29DF23\nmac verification: SUCCESS\n"),
              std::string::npos)
        << r.out;
    // A service block must not be listed as a programme block.
    EXPECT_EQ(r.out.find("programme:"), std::string::npos);

    r = tool_test::RunTool("QelDumpECM", {"--drm-key", kDrmKey, File(kCsaEcm)});
    EXPECT_EQ(r.status, 0);
    // The CSA ECM is checked against its full listing, decrypted key lines included.
    EXPECT_EQ(r.out,
              "protocol_version=1\n"
              "traffic_protection protocol=7\n"
              "content_key_index=0x0\n"
              "cipher_mode=QEL_KSM_CIPHER_MODE_CSA(2)\n"
              "current key is: even\n"
              "enc_key_material=8DE6D8C0DD5BCC98DF463ACAE0F52A75\n"
              "decrypted key_material=10111213141516170000000000000000\n"
              "next_enc_key_material=03EDE1ED5BE344C2DBA53A7089C661B9\n"
              "decrypted next_key_material=20212223242526270000000000000000\n"
              "key_lifetime=128\n"
              "no access criteria found\n"
              "service:\n"
              "cid_extension=1\n"
              "signed_payload_size=42\n"
              "mac=82D6F399F3F27B681F404315\n"
              "mac verification: SUCCESS\n");
}

TEST_F(DumpEcmTest, UnusualFieldsArePrintedAsTheyStand) {
    const tool_test::Run r = tool_test::RunTool("QelDumpECM", {File(kUnusualEcm)});
    EXPECT_EQ(r.status, 0);
    // Without a key there are no decrypted lines and no verdict. The unexpected content key index
    // only warns on standard error, and the status stays 0.
    EXPECT_EQ(r.err, "WARNING: unexpected ContentKeyIndex: 5\n");
    // Cipher mode 5 has no name, so only "(5)" is printed. The timestamp 0x123456789A is printed
    // in decimal as 78187493530, and the extension FFFFFFFF as the signed value -1.
    EXPECT_EQ(r.out,
              "protocol_version=1\n"
              "traffic_protection protocol=7\n"
              "content_key_index=0x5\n"
              "(5)\n"
              "current key is: even\n"
              "enc_key_material=47C1ABA838308769\n"
              "next_enc_key_material=3562ECBCF9CBCBED\n"
              "key_lifetime=8\n"
              "timestamp=78187493530\n"
              "found 2 access criteria\n"
              "programme:\n"
              "permission_flag=01\n"
              "permissions=7F\n"
              "cid_extension=-1\n"
              "signed_payload_size=42\n"
              "mac=D7BA1FF8D3DF777C9936D58B\n");
}

TEST_F(DumpEcmTest, TwoCriteriaAreCounted) {
    const tool_test::Run r = tool_test::RunTool("QelDumpECM", {"--drm-key", kDrmKey, File(kTwoCriteriaEcm)});
    EXPECT_EQ(r.status, 0);
    // The count line is matched with the newlines around it, so it cannot match part of another
    // line.
    EXPECT_NE(r.out.find("\nfound 2 access criteria\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nsigned_payload_size=85\n"), std::string::npos);
    EXPECT_NE(r.out.find("mac verification: SUCCESS\n"), std::string::npos);
}

// Verdicts: every block is checked over its own signed bytes; exit status 0 whatever the verdict.
TEST_F(DumpEcmTest, MacVerdicts) {
    struct Row {
        const char* name;
        std::string hex;
        int flip_at;  // -1: unchanged
        std::string key;
        const char* verdict;  // "" for no verdict line
    };
    // Index of the final byte: a hex string of 2n digits gives n bytes, the last at n - 1, and
    // flipping it changes the stored MAC.
    const int last = static_cast<int>(kProgrammeEcm.size() / 2) - 1;
    const Row rows[] = {
        {"good", kProgrammeEcm, -1, kDrmKey, "mac verification: SUCCESS\n"},
        {"upper_case_key", kProgrammeEcm, -1, "000102030405060708090A0B0C0D0E0F", "mac verification: SUCCESS\n"},
        {"wrong_key", kProgrammeEcm, -1, kWrongKey, "mac verification: FAILURE\n"},
        {"flipped_key_material", kProgrammeEcm, 40, kDrmKey, "mac verification: FAILURE\n"},
        {"flipped_extension", kProgrammeEcm, 75, kDrmKey, "mac verification: FAILURE\n"},
        {"flipped_mac", kProgrammeEcm, last, kDrmKey, "mac verification: FAILURE\n"},
        {"both_blocks", kBothBlocksEcm, -1, kDrmKey, "mac verification: SUCCESS\n"},
        {"both_blocks_programme_mac", kBothBlocksEcm, 92, kDrmKey, "mac verification: FAILURE\n"},
        {"both_blocks_service_mac", kBothBlocksEcm, 119, kDrmKey, "mac verification: FAILURE\n"},
        {"both_blocks_wrong_key", kBothBlocksEcm, -1, kWrongKey, "mac verification: FAILURE\n"},
        {"no_block", kNoBlockEcm, -1, kDrmKey, ""},
    };
    // SCOPED_TRACE labels every failure inside the loop with the row name.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint8_t> bytes = FromHex(row.hex);
        // XOR with 0x01 flips the lowest bit of one byte, enough to change either the signed bytes
        // or the MAC.
        if (row.flip_at >= 0) {
            bytes[static_cast<std::size_t>(row.flip_at)] ^= 0x01;
        }
        const tool_test::Run r = tool_test::RunTool("QelDumpECM", {"--drm-key", row.key, File(bytes)});
        // The status is 0 and standard error empty for every verdict, FAILURE included.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const std::string verdict = row.verdict;
        if (verdict.empty()) {
            // With neither block there is no MAC, so no verdict line is printed even though a key
            // is given.
            EXPECT_EQ(r.out.find("mac verification"), std::string::npos) << r.out;
        } else {
            // The verdict must be the last line of the output. The ASSERT keeps substr in range
            // when the output is shorter than the verdict.
            ASSERT_GE(r.out.size(), verdict.size());
            EXPECT_EQ(r.out.substr(r.out.size() - verdict.size()), verdict);
        }
    }
}

TEST_F(DumpEcmTest, BothBlocksAreListed) {
    // Without a key, both blocks are still listed in full, programme first, each with its own
    // signed size and MAC.
    const tool_test::Run r = tool_test::RunTool("QelDumpECM", {File(kBothBlocksEcm)});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("programme:\npermission_flag=00\npermissions=00\n"
                         "encrypted_pek=ABABABABABABABABABABABABABABABAB\ncid_extension=1\n"
                         "signed_payload_size=92\nmac=7E30EB2C618585B3177F65D0\n"
                         "service:\ncid_extension=2\nsigned_payload_size=108\nmac=B4B513F0788296D3F1763E8F\n"),
              std::string::npos)
        << r.out;
}

// A key material size the parser does not keep (above 128) is reported as absent.
TEST_F(DumpEcmTest, OversizedKeyMaterialIsReportedAbsent) {
    const tool_test::Run r = tool_test::RunTool("QelDumpECM", {"--drm-key", kDrmKey, File(kOversizedKeyMaterialEcm)});
    EXPECT_EQ(r.status, 0);
    // Both key materials are reported absent, yet the listing goes on and the MAC still verifies.
    EXPECT_NE(r.out.find("current key is: even\nno enc_key_material\nno next_enc_key_material\nkey_lifetime=128\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("mac verification: SUCCESS\n"), std::string::npos);
}

TEST_F(DumpEcmTest, FilesThatAreNotOneKsm) {
    std::vector<std::uint8_t> truncated = FromHex(kProgrammeEcm);
    // One byte short, one byte extra, and 0x20 as the first byte each make the parser refuse the
    // whole buffer. The expected status is what tool_test::Status gives for that library result.
    truncated.pop_back();
    std::vector<std::uint8_t> extended = FromHex(kProgrammeEcm);
    extended.push_back(0);
    std::vector<std::uint8_t> version_two = FromHex(kProgrammeEcm);
    version_two[0] = 0x20;
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
        int status;
    };
    const Row rows[] = {
        {"truncated", truncated, Status(-10500)},
        {"extra_byte", extended, Status(-120004)},
        {"protocol_version_2", version_two, Status(-120009)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const tool_test::Run r = tool_test::RunTool("QelDumpECM", {"--drm-key", kDrmKey, File(row.bytes)});
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, "ERROR: QEL_KSM_CreateFromBuffer\n");
        EXPECT_EQ(r.out, "");
    }
    // An empty file fails with the same error line; only a nonzero status is required.
    const tool_test::Run r = tool_test::RunTool("QelDumpECM", {File(std::vector<std::uint8_t>{})});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err, "ERROR: QEL_KSM_CreateFromBuffer\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(DumpEcmTest, CommandLine) {
    const std::string ecm = File(kProgrammeEcm);
    // Never created, so opening it fails with the system's reason.
    const std::string missing = dir_ / "missing.ecm";
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // All rows fail before any listing, so standard output stays empty. A 31-digit key gets the
    // length message, while 32 characters with one non-hex character get the parse message, so
    // length is checked first. A second file name is named in its error, and an unknown option is
    // refused even before the file.
    const Row rows[] = {
        {"no_arguments", {}, 1, kUsage},
        {"no_file", {"--drm-key", kDrmKey}, 1, std::string("ERROR: missing ecm file argument\n") + kUsage},
        {"key_missing", {ecm, "--drm-key"}, 1, "ERROR: --drm-key must be followed by a 128-bit key\n"},
        {"key_31_digits", {"--drm-key", kDrmKey.substr(1), ecm}, 1,
         "ERROR: --drm-key must be followed by a 128-bit key\n"},
        {"key_not_hex", {"--drm-key", "x00102030405060708090a0b0c0d0e0f", ecm}, 1, "ERROR: parsing --drm-key arg\n"},
        {"two_files", {ecm, "other.ecm"}, 1, "ERROR, unexpected argument (other.ecm)\n"},
        {"unknown_option", {"--verbose", ecm}, 1, "ERROR: unknown option (--verbose)\n"},
        {"missing_file", {missing}, Status(-10700), "cannot open file " + missing + ": No such file or directory\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const tool_test::Run r = tool_test::RunTool("QelDumpECM", row.args);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, "");
    }
    // A repeated key replaces the earlier one.
    const tool_test::Run r = tool_test::RunTool("QelDumpECM", {"--drm-key", kWrongKey, "--drm-key", kDrmKey, ecm});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("mac verification: SUCCESS\n"), std::string::npos);
}

// The file is read only as far as one ECM can reach (plus a margin): an endless device or a huge
// file is refused, not read until memory runs out.
TEST_F(DumpEcmTest, ReadsNoMoreThanOneEcmCanHold) {
    // near_limit is kProgrammeEcm padded with zeros to 8189 bytes. The parser therefore sees
    // trailing bytes, as in the extra_byte row, and refuses with that row's result. over_limit has
    // 8190 bytes and is refused before parsing.
    std::vector<std::uint8_t> near_limit = FromHex(kProgrammeEcm);
    near_limit.resize(8189, 0);  // the most the parser still gets to see
    std::vector<std::uint8_t> over_limit = near_limit;
    over_limit.push_back(0);
    const std::string over = File(over_limit);
    struct Row {
        const char* name;
        std::string file;
        int status;
        std::string err;
    };
    // /dev/zero gets the too-large error, so reading stops at the limit rather than at end of
    // file. A folder fails at open, with the system's reason.
    const Row rows[] = {
        {"endless_device", "/dev/zero", Status(-120004), "ERROR: ecm file too large (/dev/zero)\n"},
        {"one_byte_over", over, Status(-120004), "ERROR: ecm file too large (" + over + ")\n"},
        {"within_the_margin", File(near_limit), Status(-120004), "ERROR: QEL_KSM_CreateFromBuffer\n"},
        {"folder", dir_.path(), Status(-10007), "cannot open file " + dir_.path() + ": Is a directory\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const tool_test::Run r = tool_test::RunTool("QelDumpECM", {row.file});
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, "");
    }
}

// ECMs written by the ECM writer of the build verify with the same DRM key (skipped when the
// writer is not built).
TEST_F(DumpEcmTest, EcmsOfTheWriterVerify) {
    // Skipped rather than failed when the generator program is absent.
    if (!tool_test::FileExists(tool_test::Program("QelGenerateECM"))) {
        GTEST_SKIP() << "QelGenerateECM is not built";
    }
    // Options shared by every row. Each listing must then show cid_extension=305419896 and
    // key_lifetime=16.
    const std::vector<std::string> common = {"--drm-key", kDrmKey, "--cid-ext", "305419896", "--crypto-period", "9"};
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string decrypted;
    };
    const Row rows[] = {
        {"bbts_programme", {"--protection", "bbts-2.0", "--cw", "00112233445566778899aabbccddeeff", "--next-cw",
                            "ffeeddccbbaa99887766554433221100", "--access-criteria", "7f:00"},
         "decrypted key_material=00112233445566778899AABBCCDDEEFF\n"},
        {"bbts_service", {"--protection", "bbts-2.0", "--is-service", "--odd", "--cw",
                          "00112233445566778899aabbccddeeff", "--next-cw", "ffeeddccbbaa99887766554433221100"},
         "decrypted key_material=00112233445566778899AABBCCDDEEFF\n"},
        {"csa_service", {"--protection", "dvb-csa", "--is-service", "--cw", "0011223344556677", "--next-cw",
                         "8899aabbccddeeff"},
         "decrypted key_material=00112233445566770000000000000000\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir_ / (std::string(row.name) + ".ecm");
        std::vector<std::string> args = common;
        args.insert(args.end(), row.args.begin(), row.args.end());
        // The output path goes last, after the common and row options.
        args.push_back(path);
        // If the generator fails there is no file to dump, so the row stops here.
        ASSERT_EQ(tool_test::RunTool("QelGenerateECM", args).status, 0);
        const tool_test::Run r = tool_test::RunTool("QelDumpECM", {"--drm-key", kDrmKey, path});
        EXPECT_EQ(r.status, 0);
        // Each row's control word must come back as the decrypted key material, so the dump
        // decrypts what the generator wrote with the same key. The 8-byte CSA word is shown
        // followed by zeros.
        EXPECT_NE(r.out.find(row.decrypted), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("cid_extension=305419896\n"), std::string::npos);
        EXPECT_NE(r.out.find("key_lifetime=16\n"), std::string::npos);
        EXPECT_NE(r.out.find("mac verification: SUCCESS\n"), std::string::npos);
    }
}

}  // namespace
