// QelEncrypt then QelDecrypt over every test stream: the clear stream comes back, third-party
// readers still see the programmes of the protected stream, and QelDecrypt reports what it finds.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "tools/ToolRunner.h"

namespace {

using tool_test::Packet;
using tool_test::Status;

const std::string kHex = "00112233445566778899aabbccddeeff";
const std::string kCid = "cid:marlin#Ptest@0000002a";

struct RoundTripCase {
    std::string fixture;
    std::vector<std::string> options;
    std::string encrypt_err = {};
};

class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {
protected:
    tool_test::ScratchDir dir_;
};

// Programme numbers, stream PIDs and kinds as ffprobe lists them (empty fields and lines dropped:
// ffprobe prints an extra empty field for streams it could not look into).
std::string ProbeProgrammesAndStreams(const std::string& file) {
    const std::string text = tool_test::Capture(
        "ffprobe -v error -show_entries program=program_num:stream=id,codec_type -of csv=p=0 '" + file +
        "' 2>/dev/null");
    std::string normal;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        while (!line.empty() && line.back() == ',') line.pop_back();
        if (!line.empty()) normal += line + "\n";
        start = end + 1;
    }
    return normal;
}

std::string StreamHash(const std::string& file) {
    return tool_test::Capture("ffmpeg -v error -i '" + file + "' -map 0 -c copy -f streamhash - 2>/dev/null");
}

TEST_P(RoundTripTest, DecryptingGivesBackTheSourcePackets) {
    const RoundTripCase& c = GetParam();
    const std::string source_path = tool_test::DataFile(c.fixture);
    const std::string protected_path = dir_ / "protected.ts";
    const std::string clear_path = dir_ / "clear.ts";

    std::vector<std::string> args = {"--key", kCid + "::" + kHex, "--protection", "bbts-2.0"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(source_path);
    args.push_back(protected_path);
    const tool_test::Run encrypt = tool_test::RunTool("QelEncrypt", args);
    ASSERT_EQ(encrypt.err, c.encrypt_err);
    ASSERT_EQ(encrypt.out, "\ndone encrypting file\n");
    ASSERT_EQ(encrypt.status, 0);

    const tool_test::Run decrypt = tool_test::RunTool("QelDecrypt", {"--key", kCid + "::" + kHex, protected_path, clear_path});
    EXPECT_EQ(decrypt.err, "");
    EXPECT_EQ(decrypt.status, 0);
    EXPECT_TRUE(decrypt.out.size() >= 21 && decrypt.out.substr(decrypt.out.size() - 21) == "done decrypting file\n")
        << decrypt.out;

    const auto source = tool_test::SplitPackets(tool_test::ReadBytes(source_path));
    const auto encrypted = tool_test::SplitPackets(tool_test::ReadBytes(protected_path));
    const auto clear = tool_test::SplitPackets(tool_test::ReadBytes(clear_path));
    const int pmt_pid = tool_test::FirstPmtPid(source);
    ASSERT_GT(pmt_pid, 0);

    // The protected stream adds the KSM (and CAT and rights-URL table) PIDs and scrambles media.
    const std::set<int> added = tool_test::NewPids(source, encrypted);
    EXPECT_FALSE(added.empty());
    std::size_t scrambled = 0;
    for (const Packet& p : encrypted) scrambled += tool_test::Scrambling(p) >= 2 ? 1 : 0;
    EXPECT_GT(scrambled, encrypted.size() / 2);

    // Every source packet but the re-emitted PAT and first-programme PMT comes back byte for byte.
    EXPECT_TRUE(tool_test::NewPids(source, clear).empty());
    const auto expected = tool_test::WithoutPids(source, {0, pmt_pid});
    const auto got = tool_test::WithoutPids(clear, {0, pmt_pid});
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(got[i] == expected[i]) << "packet " << i;

    if (!tool_test::HaveCommand("ffprobe") || !tool_test::HaveCommand("ffmpeg")) {
        GTEST_SKIP() << "ffprobe/ffmpeg not installed: third-party checks skipped";
    }
    const std::string listed = ProbeProgrammesAndStreams(source_path);
    EXPECT_FALSE(listed.empty());
    EXPECT_EQ(ProbeProgrammesAndStreams(protected_path), listed);
    const std::string hash = StreamHash(source_path);
    EXPECT_FALSE(hash.empty());
    EXPECT_EQ(StreamHash(clear_path), hash);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, RoundTripTest,
    ::testing::Values(RoundTripCase{"a_h264_aac.ts", {}},
                      RoundTripCase{"b_mpeg2_mp2.ts", {"--crypto-period", "1", "--varying-iv"}},
                      RoundTripCase{"c_two_programs.ts", {"--zero-iv", "--skip-payload-unit-start"},
                                    "programme 1 is protected; 1 other programme in the PAT passes in the clear\n"},
                      RoundTripCase{"d_hevc_dovi.ts",
                                    {"--rights-issuer", "http://ri.example/", "--preview-rights", "http://pv.example/",
                                     "--access-criteria", "01:ff", "--access-criteria", "0a:0102"}},
                      RoundTripCase{"b_mpeg2_mp2.ts", {"--single-key-layer"}}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) {
        return info.param.fixture.substr(0, 1) + "_" + std::to_string(info.index);
    });

class DecryptReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        const tool_test::Run run = tool_test::RunTool(
            "QelEncrypt", {"--key", kCid + "::" + kHex, "--protection", "bbts-2.0", "--rights-issuer", "http://ri/",
                           "--preview-rights", "http://pv/", tool_test::DataFile("b_mpeg2_mp2.ts"), protected_});
        ASSERT_EQ(run.status, 0);
    }

    tool_test::ScratchDir dir_;
    const std::string protected_ = dir_ / "protected.ts";
};

// The first 100 packets protected: a stream with a single key stream message.
std::string ProtectShortClip(const tool_test::ScratchDir& dir) {
    const auto head = tool_test::ReadBytes(tool_test::DataFile("b_mpeg2_mp2.ts"));
    tool_test::WriteBytes(dir / "short.ts", {head.begin(), head.begin() + 100 * 188});
    const std::string out = dir / "short-protected.ts";
    const tool_test::Run run =
        tool_test::RunTool("QelEncrypt", {"--key", kCid + "::" + kHex, "--protection", "bbts-2.0", dir / "short.ts", out});
    EXPECT_EQ(run.status, 0);
    return out;
}

TEST_F(DecryptReportTest, PrintsTheRightsUrlsOfEveryTable) {
    const tool_test::Run run = tool_test::RunTool("QelDecrypt", {"--key", kCid + "::" + kHex, protected_, dir_ / "c.ts"});
    EXPECT_EQ(run.status, 0);
    const std::string block = "preview_rights_url=http://pv/\nrights_issuer_url=http://ri/\nsilent_rights_url=N/A\n";
    const std::string done = "done decrypting file\n";
    ASSERT_GT(run.out.size(), done.size() + block.size());
    std::string urls = run.out.substr(0, run.out.size() - done.size());
    EXPECT_EQ(run.out.substr(urls.size()), done);
    ASSERT_EQ(urls.size() % block.size(), 0u);
    for (std::size_t at = 0; at < urls.size(); at += block.size()) EXPECT_EQ(urls.substr(at, block.size()), block);
}

TEST_F(DecryptReportTest, ReportsKeysThatDoNotFit) {
    const std::string wrong = "ffeeddccbbaa99887766554433221100";
    struct Case {
        std::string name;
        std::vector<std::string> keys;
        int result;
    };
    const std::string wrong_key = "the key given for content id " + kCid +
                                  " does not verify its key stream messages (a wrong key)\n";
    const std::string no_key = "no key was given for content id " + kCid + "\n";
    const std::vector<Case> cases = {
        {"wrong key", {"--key", kCid + "::" + wrong}, -120015},
        {"no key", {}, -120012},
        {"key under another letter", {"--key", "cid:marlin#Stest@0000002a::" + kHex}, -120012},
        {"key under upper-case digits", {"--key", "cid:marlin#Ptest@0000002A::" + kHex}, -120012},
        {"second key replaces the first", {"--key", kCid + "::" + kHex, "--key", kCid + "::" + wrong}, -120015},
    };
    // A stream that ends on its only key stream message fails the same way: nothing after it can
    // show that message damaged.
    for (const std::string& in : {protected_, ProtectShortClip(dir_)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + " " + in);
            std::vector<std::string> args = c.keys;
            args.push_back(in);
            args.push_back(dir_ / "c.ts");
            const tool_test::Run run = tool_test::RunTool("QelDecrypt", args);
            EXPECT_EQ(run.err, (c.result == -120015 ? wrong_key : no_key) + "decryption failed with error " +
                                   std::to_string(c.result) + "\n");
            EXPECT_EQ(run.status, Status(c.result));
        }
    }
}

// With the clear stream on standard output, the reports move to standard error in the same order,
// and the stream is byte for byte the one a run to a file writes.
TEST_F(DecryptReportTest, OutputToStandardOutputCarriesOnlyTheStream) {
    const std::vector<std::string> key = {"--key", kCid + "::" + kHex, protected_};
    std::vector<std::string> to_file = key;
    to_file.push_back(dir_ / "c.ts");
    const tool_test::Run file_run = tool_test::RunTool("QelDecrypt", to_file);
    ASSERT_EQ(file_run.status, 0);
    std::vector<std::string> to_stdout = key;
    to_stdout.push_back("@STDOUT");
    const tool_test::Run run = tool_test::RunTool("QelDecrypt", to_stdout);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, file_run.out);
    EXPECT_NE(run.err.find("preview_rights_url="), std::string::npos);
    EXPECT_TRUE(run.out == tool_test::ReadText(dir_ / "c.ts"));
}

// Runs a program with its standard streams on /dev/null; its peak resident memory in KiB, or -1
// when it did not end with status 0.
long PeakKibOfRun(const std::string& name, const std::vector<std::string>& args) {
    tool_test::ChildDescriptors fds;
    fds.Open(0, "/dev/null", O_RDONLY).Open(1, "/dev/null", O_WRONLY).Open(2, "/dev/null", O_WRONLY);
    const pid_t pid = tool_test::Start(tool_test::Program(name), args, fds);
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

// GCC and clang tell an AddressSanitizer build in different ways.
#if defined(__SANITIZE_ADDRESS__)
#define QEL_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEL_TEST_UNDER_ASAN 1
#endif
#endif

TEST(LargeFileTest, BothDirectionsRunInBoundedMemory) {
#if defined(QEL_TEST_UNDER_ASAN)
    GTEST_SKIP() << "the sanitizer's own memory counts as resident";
#endif
    // About 25 MB: well beyond the 16 MB the programs may hold, whatever they buffer. The file is
    // written piece by piece: a program is started with this process's memory until it runs, and
    // its peak counts that memory's peak.
    tool_test::ScratchDir dir;
    std::uintmax_t size = 0;
    {
        const auto fixture = tool_test::ReadBytes(tool_test::DataFile("a_h264_aac.ts"));
        std::ofstream large(dir / "large.ts", std::ios::binary);
        for (; size < 25'000'000; size += fixture.size()) {
            large.write(reinterpret_cast<const char*>(fixture.data()), static_cast<std::streamsize>(fixture.size()));
        }
    }
    constexpr long kLimitKib = 16 * 1024;

    const long encrypt = PeakKibOfRun("QelEncrypt", {"--key", kCid + "::" + kHex, "--protection", "bbts-2.0",
                                                     dir / "large.ts", dir / "protected.ts"});
    ASSERT_GT(encrypt, 0);
    EXPECT_LT(encrypt, kLimitKib);
    const long decrypt =
        PeakKibOfRun("QelDecrypt", {"--key", kCid + "::" + kHex, dir / "protected.ts", dir / "clear.ts"});
    ASSERT_GT(decrypt, 0);
    EXPECT_LT(decrypt, kLimitKib);
    EXPECT_EQ(std::filesystem::file_size(dir / "clear.ts"), size);
}

}  // namespace
