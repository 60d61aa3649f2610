// QelFileEncrypterStitcher then QelDecrypt: several clear files with their own content ids and
// keys become one protected stream that decrypts back to the files one after the other.

#include <gtest/gtest.h>

#include "tools/ToolRunner.h"

namespace {

using tool_test::Packet;

// One clear source: the stitcher gets it as path::content_id::key and the decrypter as
// content_id::key, both joined with "::".
struct Media {
    std::string fixture;
    std::string content_id;
    std::string key;
};

// Order matters here. The stitched stream, the expected clear packets and the expected stitcher
// lines all follow this order. The partial run at the end expects the second entry's content id to
// be the first one missing a key.
const std::vector<Media> kMedia = {
    {"a_h264_aac.ts", "cid:marlin#Pfirst@00000001", "000102030405060708090a0b0c0d0e0f"},
    {"b_mpeg2_mp2.ts", "cid:marlin#Psecond@00000002", "101112131415161718191a1b1c1d1e1f"},
    {"d_hevc_dovi.ts", "cid:marlin#Sthird@00000003", "202122232425262728292a2b2c2d2e2f"},
};

// The parameter is a set of extra stitcher options, inserted after --protection and before the
// output path.
class StitchedRoundTripTest : public ::testing::TestWithParam<std::vector<std::string>> {
protected:
    tool_test::ScratchDir dir_;
};

TEST_P(StitchedRoundTripTest, DecryptsToTheSourcesOneAfterTheOther) {
    const std::string stitched = dir_ / "stitched.ts";
    const std::string clear = dir_ / "clear.ts";
    std::vector<std::string> stitch_args;
    std::vector<std::string> decrypt_args;
    std::vector<Packet> sources;
    std::string expected_out;
    for (const Media& m : kMedia) {
        const std::string path = tool_test::DataFile(m.fixture);
        stitch_args.insert(stitch_args.end(), {"--media", path + "::" + m.content_id + "::" + m.key});
        decrypt_args.insert(decrypt_args.end(), {"--key", m.content_id + "::" + m.key});
        const auto packets = tool_test::SplitPackets(tool_test::ReadBytes(path));
        sources.insert(sources.end(), packets.begin(), packets.end());
        expected_out += "media " + path + " done!\n";
    }
    stitch_args.insert(stitch_args.end(), {"--protection", "bbts-2.0"});
    stitch_args.insert(stitch_args.end(), GetParam().begin(), GetParam().end());
    stitch_args.push_back(stitched);
    decrypt_args.insert(decrypt_args.end(), {stitched, clear});

    const tool_test::Run stitch = tool_test::RunTool("QelFileEncrypterStitcher", stitch_args);
    ASSERT_EQ(stitch.err, "");
    ASSERT_EQ(stitch.out, expected_out + "Successfully encrypted the file " + stitched + "\n");
    ASSERT_EQ(stitch.status, 0);

    const tool_test::Run decrypt = tool_test::RunTool("QelDecrypt", decrypt_args);
    EXPECT_EQ(decrypt.err, "");
    // The size check keeps substr in range: the tail "done decrypting file\n" is 21 characters
    // long, and substr with a start past the end would throw.
    ASSERT_GE(decrypt.out.size(), 21u);
    EXPECT_EQ(decrypt.out.substr(decrypt.out.size() - 21), "done decrypting file\n");
    ASSERT_EQ(decrypt.status, 0);

    // PAT (PID 0) and PMT packets are dropped from both sides, so only the other PIDs are
    // compared. The PMT PID comes from the first PAT of the concatenated sources, which is the
    // first fixture's.
    const int pmt_pid = tool_test::FirstPmtPid(sources);
    const auto expected = tool_test::WithoutPids(sources, {0, pmt_pid});
    const auto got = tool_test::WithoutPids(tool_test::SplitPackets(tool_test::ReadBytes(clear)), {0, pmt_pid});
    // Equal counts are checked first, so the indexed loop stays within both vectors.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(got[i] == expected[i]) << "packet " << i;

    // Without the later keys the stream stops decrypting at the first join, and says for which
    // content id a key is missing.
    const tool_test::Run partial =
        tool_test::RunTool("QelDecrypt", {decrypt_args[0], decrypt_args[1], stitched, dir_ / "partial.ts"});
    // decrypt_args[0] and [1] are the first --key pair, so only the first source's key is given.
    EXPECT_EQ(partial.err, "no key was given for content id cid:marlin#Psecond@00000002\n"
                           "decryption failed with error -120012\n");
}

// Names follow the order of the Values list below; a new option set needs a name here, or kNames
// is read past its end.
std::string OptionsName(const ::testing::TestParamInfo<std::vector<std::string>>& info) {
    static const char* const kNames[] = {"Defaults", "ShortPeriodsAndRightsUrls", "ZeroIvAndAccessCriteria"};
    return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(Options, StitchedRoundTripTest,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--crypto-period", "1", "--varying-iv",
                                                                    "--rights-issuer", "http://ri/"},
                                           std::vector<std::string>{"--zero-iv", "--access-criteria", "01:ff"}),
                         OptionsName);

}  // namespace
