// QelAdaptiveAwareEncrypt then QelDecrypt: the segment-keyed stream decrypts back to its source.

#include <gtest/gtest.h>

#include "tools/ToolRunner.h"

namespace {

// Key arguments take the form content id, "::", then the key as 32 hex digits.
const std::string kCid = "cid:marlin#Pseg@00000010";
const std::string kHex = "00112233445566778899aabbccddeeff";

// One run: the fixture file, the text of points.txt with one rotation point per line, and extra
// options for the encrypting tool.
struct AdaptiveCase {
    std::string fixture;
    std::string points;
    std::vector<std::string> options;
};

class AdaptiveRoundTripTest : public ::testing::TestWithParam<AdaptiveCase> {
protected:
    tool_test::ScratchDir dir_;
};

TEST_P(AdaptiveRoundTripTest, DecryptsBackToTheSource) {
    const AdaptiveCase& c = GetParam();
    const std::string source_path = tool_test::DataFile(c.fixture);
    tool_test::WriteText(dir_ / "points.txt", c.points);
    std::vector<std::string> args = {"--key", kCid + "::" + kHex, "--traffic-seed", "0123456789abcdef0123456789abcdef", "--ksm-pid", "700",
                                     "--traffic-key-lifetime", "4", "--protection", "bbts-2.0", "--rotation-in",
                                     dir_ / "points.txt", "--rotation-out", dir_ / "out.txt"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {source_path, dir_ / "protected.ts"});
    const tool_test::Run encrypt = tool_test::RunTool("QelAdaptiveAwareEncrypt", args);
    // The encrypting run must write nothing on standard error.
    ASSERT_EQ(encrypt.err, "");
    ASSERT_EQ(encrypt.status, 0);

    const tool_test::Run decrypt =
        tool_test::RunTool("QelDecrypt", {"--key", kCid + "::" + kHex, dir_ / "protected.ts", dir_ / "clear.ts"});
    EXPECT_EQ(decrypt.err, "");
    ASSERT_EQ(decrypt.status, 0);

    const auto source = tool_test::SplitPackets(tool_test::ReadBytes(source_path));
    const int pmt_pid = tool_test::FirstPmtPid(source);
    // The PAT (PID 0) and the PMT are rewritten by protection, so they are left out; every other
    // packet must come back unchanged and in order.
    const auto expected = tool_test::WithoutPids(source, {0, pmt_pid});
    const auto got = tool_test::WithoutPids(tool_test::SplitPackets(tool_test::ReadBytes(dir_ / "clear.ts")), {0, pmt_pid});
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(got[i] == expected[i]) << "packet " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, AdaptiveRoundTripTest,
    ::testing::Values(AdaptiveCase{"b_mpeg2_mp2.ts", "100\n1000\n2500\n4000\n", {}},
                      AdaptiveCase{"a_h264_aac.ts", "200\n2000\n2001\n9000\n", {"--first-segment-index", "7"}},
                      AdaptiveCase{"d_hevc_dovi.ts", "500\n\r\n5000\n",
                                   {"--iv", kHex, "--rights-issuer", "http://ri/", "--access-criteria", "02:0a0b"}}),
    [](const ::testing::TestParamInfo<AdaptiveCase>& info) {
        // The test name is the fixture's name up to its first dot, e.g. b_mpeg2_mp2.
        return info.param.fixture.substr(0, info.param.fixture.find('.'));
    });

}  // namespace
