/*
 * Tests the command-line tool helpers: key and access-criteria arguments, option and number
 * parsing, IV choice, sync-byte checks, opening and claiming files, held in-place output, the copy
 * loop with its output batching, and the detection of 192-byte packets. Each test calls a helper
 * directly, using argv vectors built from strings, scratch files or in-memory streams. It then
 * checks the values set or the QEL_ToolStep returned, whose stop, status, out and err fields say
 * whether and how the tool run ends. The random-bytes hook is global state, so the tests that set
 * it reset it right after the call under test.
 */
#include "QelToolArgs.h"
#include "QelToolOutput.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "QelRandom.h"
#include "ZprMemoryStream.h"
#include "ZprStreamHelpers.h"
#include "tools/ToolRunner.h"

namespace {

// Exactly 32 hex characters, the key length ParseKeyArgument takes; the 31- and 33-character cases
// are cut from it or extended.
const std::string kHexKey = "00112233445566778899aabbccddeeff";

// A null ZPR_String becomes "", so unset outputs can be compared as text.
std::string Text(const ZPR_String& s) { return s == nullptr ? std::string() : std::string(s); }

// Copies `size` bytes into a vector; a null pointer gives an empty vector, so a missing buffer
// compares equal to an empty expectation.
std::vector<std::uint8_t> Bytes(const ZPR_UInt8* data, ZPR_Size size) {
    return data == nullptr ? std::vector<std::uint8_t>() : std::vector<std::uint8_t>(data, data + size);
}

// ---- Key argument ----------------------------------------------------------------------------

struct KeyCase {
    // The whole argument word handed to ParseKeyArgument.
    std::string text;
    // Whether ParseKeyArgument must return ZPR_SUCCESS; if false, both outputs must stay null.
    bool accepted;
    // Expected text before the separator; the key itself is always expected as the last 32
    // characters.
    std::string content_id;
};

// The key is the last 32 characters, and the content id is whatever precedes the "::" right before
// them. So "a::b::KEY" gives "a::b", and "::KEY" gives an empty id. In "x:::" plus 31 hex digits,
// the last 32 characters begin with the third colon, and "x::" does end in a separator, so the
// case is refused only because the key text starts with ':'.
TEST(ParseKeyArgumentTest, SplitsAtTheLastSeparatorBeforeThe32KeyCharacters) {
    const std::vector<KeyCase> cases = {
        {"cid:marlin#Pabc@0000002a::" + kHexKey, true, "cid:marlin#Pabc@0000002a"},
        {"::" + kHexKey, true, ""},
        {"a::b::" + kHexKey, true, "a::b"},
        {"cid::" + kHexKey.substr(1), false, ""},   // 31 key characters
        {"cid::" + kHexKey + "0", false, ""},       // 33 key characters
        {"cid" + kHexKey, false, ""},               // no separator
        {"cid::" + kHexKey.substr(0, 20) + "::" + kHexKey.substr(0, 10), false, ""},  // "::" inside the key
        {"x:::" + kHexKey.substr(1), false, ""},    // key text starting with ':'
        {"", false, ""},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.text);
        ZPR_String cid = nullptr;
        ZPR_String key = nullptr;
        // Both outputs are destructed after every case, refused or not.
        const ZPR_Result result = ParseKeyArgument(c.text.c_str(), &cid, &key);
        EXPECT_EQ(result, c.accepted ? ZPR_SUCCESS : ZPR_FAILURE);
        if (c.accepted) {
            EXPECT_EQ(Text(cid), c.content_id);
            // The key comes back as its text, unconverted, so it is compared with the word's tail.
            EXPECT_EQ(Text(key), c.text.substr(c.text.size() - 32));
        } else {
            EXPECT_EQ(cid, nullptr);
            EXPECT_EQ(key, nullptr);
        }
        ZPR_String_Destruct(&cid);
        ZPR_String_Destruct(&key);
    }
}

// Take parses the word, turns the 32 hex digits into 16 bytes (uppercase digits accepted), and
// then overwrites the whole word, content id and separator included, with 'X'.
TEST(KeyArgumentTest, ConvertsTheKeyAndOverwritesTheWordWithX) {
    std::string word = "cid:marlin#Pabc@0000002a::00112233445566778899AABBCCDDEEFF";
    QEL_KeyArgument key;
    ASSERT_EQ(key.Take(word.data()), ZPR_SUCCESS);
    EXPECT_EQ(std::string(key.ContentId()), "cid:marlin#Pabc@0000002a");
    const std::vector<std::uint8_t> expected = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(Bytes(key.Key(), 16), expected);
    // Same length, all 'X': the key text no longer sits in the caller's buffer.
    EXPECT_EQ(word, std::string(word.size(), 'X'));
}

// A Take that fails leaves the earlier content id in place and leaves the refused word untouched.
TEST(KeyArgumentTest, RefusesNonHexadecimalKeysAndKeepsWhatItHeld) {
    std::string good = "cid:one::" + kHexKey;
    std::string bad = "cid:two::" + kHexKey.substr(0, 31) + "g";
    QEL_KeyArgument key;
    ASSERT_EQ(key.Take(good.data()), ZPR_SUCCESS);
    // The 32nd key character is 'g', so the length and separator are right but the hex conversion
    // fails.
    EXPECT_NE(key.Take(bad.data()), ZPR_SUCCESS);
    EXPECT_EQ(std::string(key.ContentId()), "cid:one");
    EXPECT_EQ(bad, "cid:two::" + kHexKey.substr(0, 31) + "g");  // only a converted key is wiped
}

// ---- Access criteria -------------------------------------------------------------------------

struct CriteriaCase {
    // Passed to Add in order; only the status of the last Add is checked.
    std::vector<std::string> values;
    // The block layout is 0x00, the count, then per criterion a type byte, a length byte and the
    // value bytes.
    std::vector<std::uint8_t> block;  // empty: the last value is refused
};

// The type must be exactly two hex digits, followed by ':' and an even number of hex digits. For
// example, "01:ff" then "0a:0102" gives 00 02 | 01 01 ff | 0a 02 01 02. "1:fff", "01:f", "01:fff",
// "0g:ff" and "01-ff" each break one of these rules.
TEST(AccessCriteriaTest, BuildsTheBlockOrRefusesMalformedValues) {
    // 510 hex digits make 255 bytes, the most a one-byte length holds; 512 digits would need 256.
    const std::string max_value = "7f:" + std::string(510, 'a');   // 255 value bytes
    const std::string too_long = "7f:" + std::string(512, 'a');    // 256 value bytes
    // Header 0, count 1, type 0x7f, length 255, followed by 255 bytes of 0xaa.
    std::vector<std::uint8_t> max_block = {0, 1, 0x7f, 255};
    max_block.insert(max_block.end(), 255, 0xaa);
    const std::vector<CriteriaCase> cases = {
        {{"01:ff"}, {0x00, 0x01, 0x01, 0x01, 0xff}},
        {{"01:ff", "0a:0102"}, {0x00, 0x02, 0x01, 0x01, 0xff, 0x0a, 0x02, 0x01, 0x02}},
        {{max_value}, max_block},
        {{"1:fff"}, {}},
        {{"01:f"}, {}},
        {{"01:fff"}, {}},
        {{"0g:ff"}, {}},
        {{"01-ff"}, {}},
        {{too_long}, {}},
    };
    for (const CriteriaCase& c : cases) {
        // Only the first 16 characters are traced, so the 512-digit value does not flood the
        // output.
        SCOPED_TRACE(c.values.back().substr(0, 16));
        QEL_AccessCriteria criteria;
        QEL_AccessCriteria::Status status = QEL_AccessCriteria::Status::kAdded;
        for (const std::string& v : c.values) status = criteria.Add(v.c_str());
        if (c.block.empty()) {
            EXPECT_EQ(status, QEL_AccessCriteria::Status::kMalformed);
            EXPECT_STREQ(QEL_AccessCriteria::Message(status), QEL_MSG_BAD_ACCESS_CRITERIA);
            continue;
        }
        EXPECT_EQ(status, QEL_AccessCriteria::Status::kAdded);
        // Finish builds the block; Data and Size are read only after it.
        criteria.Finish();
        EXPECT_EQ(Bytes(criteria.Data(), criteria.Size()), c.block);
    }
}

// With no criterion, Finish yields no block at all (null, size 0), not a bare two-byte header.
TEST(AccessCriteriaTest, NoCriterionGivesNoBlock) {
    QEL_AccessCriteria criteria;
    criteria.Finish();
    EXPECT_EQ(criteria.Data(), nullptr);
    EXPECT_EQ(criteria.Size(), 0u);
}

// Each value of 510 digits makes a 257-byte criterion: type, length and 255 bytes. Add keeps
// accepting until the block would grow past the limit.
TEST(AccessCriteriaTest, RefusesABlockThatNoKsmSectionCanCarry) {
    const std::string value = "01:" + std::string(510, 'b');
    QEL_AccessCriteria criteria;
    int added = 0;
    while (criteria.Add(value.c_str()) == QEL_AccessCriteria::Status::kAdded) ++added;
    // 15 criteria of 257 bytes plus the two header bytes fit; a 16th would pass 4005 bytes.
    EXPECT_EQ(added, 15);
    // With 15 criteria, Size is 15 × 257 + 2 = 3857, and 3857 + 88 = 3945 stays within 4093.
    EXPECT_LE(criteria.Size() + 88, 4093u);
}

// There are 256 "--access-criteria 01:ff" pairs, then one last option with no value. Past the
// limit, each further option only draws a notice and does not stop the scan. Even the valueless
// last one does not stop it; its value is printed as NULL, unlike the missing-value case below
// that stops with room left.
TEST(AccessCriteriaTest, The256thOptionIsIgnoredWithANotice) {
    QEL_AccessCriteria criteria;
    std::vector<std::string> words = {"prog"};
    for (int i = 0; i < 256; ++i) {
        words.push_back("--access-criteria");
        words.push_back("01:ff");
    }
    words.push_back("--access-criteria");
    std::vector<char*> argv;
    // argv needs mutable char*, so it points into `words`, which must outlive it.
    for (std::string& w : words) argv.push_back(w.data());
    const int argc = static_cast<int>(argv.size());
    std::vector<QEL_ToolStep> steps;
    // QEL_TakeAccessCriteriaOption moves i past the value word it uses, so each call starts on an
    // option word; 257 steps means one step per option.
    for (int i = 1; i < argc; ++i) steps.push_back(QEL_TakeAccessCriteriaOption(argc, argv.data(), &i, &criteria));
    ASSERT_EQ(steps.size(), 257u);
    for (std::size_t i = 0; i < 255; ++i) EXPECT_TRUE(steps[i].err.empty());
    // The first refused option (the 256th) is skipped with a notice; the run goes on.
    EXPECT_FALSE(steps[255].stop);
    EXPECT_EQ(steps[255].err, "Too many access criteria specified, ignoring 01:ff ...\n");
    EXPECT_EQ(steps[256].err, "Too many access criteria specified, ignoring NULL ...\n");
    criteria.Finish();
    EXPECT_EQ(criteria.Count(), 255u);
    // Byte 1 is the count, and 255 is the most it can hold.
    EXPECT_EQ(criteria.Data()[1], 255);
}

// With room left, an option at the end of argv with no value stops the run with status 1.
TEST(AccessCriteriaTest, AMissingValueEndsTheScan) {
    QEL_AccessCriteria criteria;
    std::string prog = "prog";
    std::string option = "--access-criteria";
    char* argv[] = {prog.data(), option.data()};
    int index = 1;
    const QEL_ToolStep step = QEL_TakeAccessCriteriaOption(2, argv, &index, &criteria);
    EXPECT_TRUE(step.stop);
    EXPECT_EQ(step.status, 1);
    EXPECT_EQ(step.err, QEL_MSG_BAD_ACCESS_CRITERIA);
}

// ---- Protection and numbers ------------------------------------------------------------------

struct ProtectionCase {
    // argv after "prog"; the option word comes first and an optional value follows it.
    std::vector<std::string> words;  // after the program name; the option is the first
    // Passed to QEL_TakeProtectionOption to say whether "dvb-csa" is a value it may accept.
    bool dvb_csa_known;
    // Expected setting after the call; a refused option leaves the initial
    // QEL_TOOL_PROTECTION_NOT_GIVEN.
    ZPR_Int32 protection;  // what the setting holds afterwards
    // Expected err; an empty string also means the step must not stop.
    std::string err;       // empty: accepted
};

// "dvb-csa" is accepted only when dvb_csa_known is true; otherwise it is refused like any unknown
// value. Matching is case-sensitive ("BBTS-2.0" is refused). An option with no value gets its own
// message.
TEST(ProtectionOptionTest, KnowsDvbCsaOnlyWhereAskedAndNamesWhatItRefuses) {
    const std::vector<ProtectionCase> cases = {
        {{"--protection", "bbts-2.0"}, false, QEL_TRAFFIC_PROTECTION_BBTS_2_0, ""},
        {{"--protection", "dvb-csa"}, true, QEL_TRAFFIC_PROTECTION_DVB_CSA, ""},
        {{"--protection", "dvb-csa"}, false, QEL_TOOL_PROTECTION_NOT_GIVEN,
         "ERROR: unexpected argument after --protection (dvb-csa)\n"},
        {{"--protection", "BBTS-2.0"}, true, QEL_TOOL_PROTECTION_NOT_GIVEN,
         "ERROR: unexpected argument after --protection (BBTS-2.0)\n"},
        {{"--protection"}, true, QEL_TOOL_PROTECTION_NOT_GIVEN, "ERROR: missing argument after --protection option\n"},
    };
    for (const ProtectionCase& c : cases) {
        SCOPED_TRACE(c.words.back() + (c.dvb_csa_known ? " (csa known)" : ""));
        std::vector<std::string> words = {"prog"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        int index = 1;
        // Starts as NOT_GIVEN so the check sees whether the function wrote the setting.
        ZPR_Int32 protection = QEL_TOOL_PROTECTION_NOT_GIVEN;
        const QEL_ToolStep step =
            QEL_TakeProtectionOption(static_cast<int>(argv.size()), argv.data(), &index, c.dvb_csa_known, &protection);
        EXPECT_EQ(protection, c.protection);
        EXPECT_EQ(step.stop, !c.err.empty());
        EXPECT_EQ(step.err, c.err);
        if (c.err.empty()) {
            // index starts at the option (1) and must end on its value (2), so the caller's loop
            // goes on past the value.
            EXPECT_EQ(index, 2);  // the value word is used up
        }
    }
}

// kUnsigned takes decimal digits only, with no sign, space, exponent or prefix, and nothing past
// INT64_MAX; leading zeros are allowed ("007" is 7). kSigned also takes a single leading '-'.
// kAnyBase reads 0x/0X as hex, a leading 0 as octal ("010" is 8, "08" is refused) and anything
// else as decimal. Every case must use up the whole string.
TEST(ParseWholeNumberTest, TakesOnlyTheDigitsOfItsForm) {
    struct Case {
        std::string text;
        QEL_NumberForm form;
        bool taken;
        ZPR_Int64 value;
    };
    // Short aliases to keep the case table to one line per case.
    constexpr auto kU = QEL_NumberForm::kUnsigned;
    constexpr auto kS = QEL_NumberForm::kSigned;
    constexpr auto kAny = QEL_NumberForm::kAnyBase;
    const Case cases[] = {
        {"120", kU, true, 120},
        {"0", kU, true, 0},
        {"007", kU, true, 7},
        {"9223372036854775807", kU, true, INT64_MAX},
        {"9223372036854775808", kU, false, 0},
        {"99999999999999999999999", kU, false, 0},
        {"1e3", kU, false, 0},
        {"10abc", kU, false, 0},
        {" 5", kU, false, 0},
        {"5 ", kU, false, 0},
        {"+5", kU, false, 0},
        {"-1", kU, false, 0},
        {"", kU, false, 0},
        {"-1", kS, true, -1},
        {"-9223372036854775807", kS, true, -INT64_MAX},
        {"-", kS, false, 0},
        {"--1", kS, false, 0},
        {"0x10", kAny, true, 16},
        {"0X1f", kAny, true, 31},
        {"010", kAny, true, 8},
        {"0", kAny, true, 0},
        {"08", kAny, false, 0},
        {"0x", kAny, false, 0},
        {"0x1g", kAny, false, 0},
        {"12", kAny, true, 12},
        {"0x10", kU, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        // value is checked only when the text is taken; the table says nothing of its content
        // after a refusal.
        ZPR_Int64 value = 0;
        EXPECT_EQ(QEL_ParseWholeNumber(c.text.c_str(), &value, c.form), c.taken);
        if (c.taken) {
            EXPECT_EQ(value, c.value);
        }
    }
}

// The result is "" on success; otherwise it is the full message naming the option, the value as
// given and the inclusive range, so 120 passes and 121 is refused.
TEST(TakeNumberTest, NamesTheOptionTheValueAndTheRange) {
    ZPR_Int64 value = 0;
    EXPECT_EQ(QEL_TakeNumber("--crypto-period", "120", 1, 120, &value), "");
    EXPECT_EQ(value, 120);
    EXPECT_EQ(QEL_TakeNumber("--crypto-period", "121", 1, 120, &value),
              "ERROR: invalid value for --crypto-period (121): a whole number from 1 to 120 is expected\n");
    EXPECT_EQ(QEL_TakeNumber("--crypto-period", "1e3", 1, 120, &value),
              "ERROR: invalid value for --crypto-period (1e3): a whole number from 1 to 120 is expected\n");
    // Still 120 from the first call: neither refusal wrote to value.
    EXPECT_EQ(value, 120);  // a refused value changes nothing
}

// ---- IV choice -------------------------------------------------------------------------------

ZPR_Result FailingRandom(void*, ZPR_UInt8*, ZPR_Size) { return QEL_ERROR_RANDOM_UNAVAILABLE; }
// Sets buffer[i] = 0xA0 + i, so a 16-byte draw reads 0xA0 through 0xAF.
ZPR_Result PatternRandom(void*, ZPR_UInt8* buffer, ZPR_Size size) {
    for (ZPR_Size i = 0; i < size; ++i) buffer[i] = static_cast<ZPR_UInt8>(0xA0 + i);
    return ZPR_SUCCESS;
}

// Of SelectZero and SelectVarying, the last call decides. Varying resolves to a null IV and zero
// to 16 zero bytes. Without either call, Resolve draws 16 bytes from the random source.
TEST(IvChoiceTest, TheLaterFlagWinsAndTheDefaultIsDrawnOnce) {
    QEL_IvChoice varying;
    varying.SelectZero();
    varying.SelectVarying();
    EXPECT_EQ(varying.Resolve(), ZPR_SUCCESS);
    EXPECT_EQ(varying.Get(), nullptr);

    QEL_IvChoice zero;
    zero.SelectVarying();
    zero.SelectZero();
    EXPECT_EQ(zero.Resolve(), ZPR_SUCCESS);
    EXPECT_EQ(Bytes(zero.Get(), 16), std::vector<std::uint8_t>(16, 0));

    // The hook is global; it is reset before any ASSERT can leave the test early, so later tests
    // see the default source.
    QEL_SetRandomBytesHookForTesting(PatternRandom, nullptr);
    QEL_IvChoice drawn;
    EXPECT_EQ(drawn.Resolve(), ZPR_SUCCESS);
    QEL_SetRandomBytesHookForTesting(nullptr, nullptr);
    ASSERT_NE(drawn.Get(), nullptr);
    EXPECT_EQ(drawn.Get()[0], 0xA0);
    EXPECT_EQ(drawn.Get()[15], 0xAF);
}

// Resolve passes on the hook's error code unchanged.
TEST(IvChoiceTest, AFailingRandomSourceIsReported) {
    QEL_SetRandomBytesHookForTesting(FailingRandom, nullptr);
    QEL_IvChoice drawn;
    const ZPR_Result result = drawn.Resolve();
    QEL_SetRandomBytesHookForTesting(nullptr, nullptr);
    EXPECT_EQ(result, QEL_ERROR_RANDOM_UNAVAILABLE);
}

// ---- Sync bytes ------------------------------------------------------------------------------

TEST(CheckSyncBytesTest, TestsOnlyThePacketStartsInsideTheChunk) {
    // A 4096-byte chunk with a sync byte 0x47 every 188 bytes from byte 0.
    std::vector<ZPR_UInt8> chunk(4096, 0x00);
    for (std::size_t j = 0; j < chunk.size(); j += 188) chunk[j] = 0x47;
    // The last argument is the stream offset of the chunk's first byte; at 0, packets start at
    // bytes 0, 188, 376 and so on.
    EXPECT_EQ(CheckSyncBytes(chunk.data(), 4096, 0), ZPR_SUCCESS);
    // At offset 4096, the checker looks at bytes 40, 228, … of this chunk, which are all 0x00
    // here.
    EXPECT_EQ(CheckSyncBytes(chunk.data(), 4096, 4096), QEL_ERROR_NO_SYNC_BYTE);

    // 4096 mod 188 = 148: the next packet starts 40 bytes into the chunk.
    std::vector<ZPR_UInt8> shifted(4096, 0x00);
    for (std::size_t j = 40; j < shifted.size(); j += 188) shifted[j] = 0x47;
    EXPECT_EQ(CheckSyncBytes(shifted.data(), 4096, 4096), ZPR_SUCCESS);
    // 228 = 40 + 188, the second packet start in the chunk, so one bad start is enough to refuse.
    shifted[228] = 0x46;
    EXPECT_EQ(CheckSyncBytes(shifted.data(), 4096, 4096), QEL_ERROR_NO_SYNC_BYTE);
    // Bytes 0 to 39 hold no packet start, so nothing is checked.
    EXPECT_EQ(CheckSyncBytes(shifted.data(), 40, 4096), ZPR_SUCCESS);   // no packet starts inside
    // Now byte 40 is inside and is 0x47; the damaged byte 228 lies outside the 41 bytes.
    EXPECT_EQ(CheckSyncBytes(shifted.data(), 41, 4096), ZPR_SUCCESS);
    // The offset is taken modulo 188 on its whole 64-bit value.
    EXPECT_EQ(CheckSyncBytes(chunk.data(), 4096, 188ull * 0x100000000ull), ZPR_SUCCESS);
}

// ---- Input and output ------------------------------------------------------------------------

TEST(OpenInputAndOutputTest, RefusesOneFileAsBothBeforeTouchingIt) {
    // A scratch directory for the test; `/` joins a name onto its path.
    tool_test::ScratchDir dir;
    const std::string input = dir / "in.ts";
    tool_test::WriteText(input, "payload");
    ASSERT_EQ(symlink(input.c_str(), (dir / "link.ts").c_str()), 0);
    // The same path, a "/./" spelling and a symlink must all be recognised as the input itself.
    // The input still reads "payload" afterwards, so the check comes before any output is opened.
    for (const std::string& output : {input, dir.path() + "/./in.ts", dir / "link.ts"}) {
        SCOPED_TRACE(output);
        QEL_ToolFiles files;
        const QEL_ToolStep step = QEL_OpenInputAndOutput(input.c_str(), output.c_str(), &files);
        EXPECT_TRUE(step.stop);
        EXPECT_EQ(step.status, 1);
        // The message quotes the output exactly as it was given.
        EXPECT_EQ(step.err, "ERROR: input and output are the same file (" + output + ")\n");
        EXPECT_EQ(tool_test::ReadText(input), "payload");
    }
}

// Failures carry the system error as status and as text after the path, without an "ERROR:"
// prefix. A missing input and an output in a missing directory fail the same way.
TEST(OpenInputAndOutputTest, ReportsTheFileThatCannotBeOpened) {
    tool_test::ScratchDir dir;
    const std::string input = dir / "in.ts";
    tool_test::WriteText(input, "payload");
    {
        QEL_ToolFiles files;
        const QEL_ToolStep step = QEL_OpenInputAndOutput((dir / "missing.ts").c_str(), (dir / "out.ts").c_str(), &files);
        EXPECT_EQ(step.status, ZPR_ERROR_NO_SUCH_FILE);
        EXPECT_EQ(step.err, "cannot open file " + (dir / "missing.ts") + ": No such file or directory\n");
    }
    {
        QEL_ToolFiles files;
        const std::string output = dir / "no-dir/out.ts";
        const QEL_ToolStep step = QEL_OpenInputAndOutput(input.c_str(), output.c_str(), &files);
        EXPECT_EQ(step.status, ZPR_ERROR_NO_SUCH_FILE);
        EXPECT_EQ(step.err, "cannot open file " + output + ": No such file or directory\n");
    }
    {
        QEL_ToolFiles files;
        const QEL_ToolStep step = QEL_OpenInputAndOutput(input.c_str(), (dir / "out.ts").c_str(), &files);
        EXPECT_FALSE(step.stop);
        // On success, both file handles are set.
        EXPECT_TRUE(files.input && files.output);
    }
}

// A file written in place (here: one with another hard link, or a name too long for a temporary
// file beside it) keeps its bytes until the run's first bytes are ready or the run succeeds; a
// refused run leaves it as it was, and removes it when the run made it.
TEST(ToolOutputTest, AFileWrittenInPlaceIsCutOnlyOnceItsFirstBytesAreReady) {
    tool_test::ScratchDir dir;
    const std::string path = dir / "out.ts";
    const std::string old = "the old bytes";
    // Writes the whole string through WriteFully and returns its result.
    const auto write = [](ZPR_OutputStream* stream, const std::string& bytes) {
        return ZPR_OutputStream_WriteFully(stream, bytes.data(), static_cast<ZPR_Size>(bytes.size()));
    };
    enum class End { kDiscard, kCommit };
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, bool>> writes;  // bytes, and whether the run is ready by then
        End end;
        std::string left;
    };
    // Before the output is ready, bytes are held and the file keeps its old content. Once a write
    // finds it ready, the file is cut and gets the held bytes plus the new ones, and a later
    // refusal no longer restores the old bytes. A commit without readiness writes the held bytes,
    // and a commit with no writes leaves the file empty.
    const std::vector<Row> rows = {
        {"refused before the first bytes were ready", {{"abc", false}, {"def", false}}, End::kDiscard, old},
        {"ready at the second write", {{"abc", false}, {"def", true}}, End::kCommit, "abcdef"},
        {"refused after the first bytes went out", {{"abc", false}, {"def", true}}, End::kDiscard, "abcdef"},
        {"a success that was never ready", {{"abc", false}}, End::kCommit, "abc"},
        {"a success that wrote nothing", {}, End::kCommit, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from the old content and adds a second hard link. By the comment above
        // the test, that makes the output get written in place rather than through a temporary
        // file.
        tool_test::WriteText(path, old);
        ASSERT_EQ(link(path.c_str(), (dir / "other.ts").c_str()), 0);
        {
            QEL_ToolOutput output;
            QEL_FileHolder file;
            ZPR_Ref<ZPR_OutputStream> stream;
            ASSERT_FALSE(QEL_OpenOutput(path.c_str(), &output, &file, &stream).stop);
            bool ready = false;
            // The predicate captures `ready` by reference, so setting it before a write changes
            // what the output sees during that write.
            output.HoldUntil([&ready] { return ready; });
            for (const auto& [bytes, ready_now] : row.writes) {
                ready = ready_now;
                ASSERT_EQ(write(stream.get(), bytes), ZPR_SUCCESS);
            }
            // Rows ending in kDiscard call nothing: leaving the scope without Commit is the
            // refusal checked here.
            if (row.end == End::kCommit) {
                EXPECT_FALSE(output.Commit().stop);
            }
        }
        EXPECT_EQ(tool_test::ReadText(path), row.left);
        // Reading through the other link shows the shared file was rewritten in place, not
        // replaced by a new one.
        EXPECT_EQ(tool_test::ReadText(dir / "other.ts"), row.left);
        ASSERT_EQ(unlink((dir / "other.ts").c_str()), 0);
    }

    // Past the limit of what is held, the file is cut and gets every byte.
    {
        ASSERT_EQ(link(path.c_str(), (dir / "other.ts").c_str()), 0);
        QEL_ToolOutput output;
        QEL_FileHolder file;
        ZPR_Ref<ZPR_OutputStream> stream;
        ASSERT_FALSE(QEL_OpenOutput(path.c_str(), &output, &file, &stream).stop);
        output.HoldUntil([] { return false; });
        // Four blocks bring the held bytes up to the limit without passing it, so the file stays
        // empty; one more byte passes the limit and the whole content goes out.
        const std::string block(QEL_TOOL_MAX_HELD_OUTPUT / 4, 'b');
        for (int i = 0; i < 4; ++i) ASSERT_EQ(write(stream.get(), block), ZPR_SUCCESS);
        EXPECT_EQ(std::filesystem::file_size(path), 0u);
        ASSERT_EQ(write(stream.get(), "c"), ZPR_SUCCESS);
        EXPECT_EQ(std::filesystem::file_size(path), QEL_TOOL_MAX_HELD_OUTPUT + 1u);
        output.Discard();
    }

    // A file the run made in place goes again when the run is refused.
    const std::string long_name = dir / std::string(250, 'n');
    for (const End end : {End::kDiscard, End::kCommit}) {
        QEL_ToolOutput output;
        QEL_FileHolder file;
        ZPR_Ref<ZPR_OutputStream> stream;
        const QEL_ToolStep step = QEL_OpenOutput(long_name.c_str(), &output, &file, &stream);
        ASSERT_FALSE(step.stop);
        EXPECT_EQ(step.err, "note: no temporary file can be made beside " + long_name +
                                " (File name too long): it is written in place\n");
        output.HoldUntil([] { return false; });
        ASSERT_EQ(write(stream.get(), "abc"), ZPR_SUCCESS);
        if (end == End::kCommit) {
            EXPECT_FALSE(output.Commit().stop);
            EXPECT_EQ(tool_test::ReadText(long_name), "abc");
        } else {
            output.Discard();
            // The run made this file, so a refusal removes it again.
            EXPECT_FALSE(tool_test::FileExists(long_name));
        }
    }
}

// Two files a run writes must not be one file, whether it exists yet or not.
TEST(ClaimOutputsTest, RefusesTwoOutputsThatNameOneFile) {
    // Outputs are compared as files, even before they exist. Relative and absolute spellings, ".."
    // paths and symlinks to one file all count as the same file, and so does "@STDOUT" given
    // twice. "@STDERR" beside a file is accepted, and the message names the second output.
    tool_test::ScratchDir dir;
    const std::string existing = dir / "existing.ts";
    tool_test::WriteText(existing, "payload");
    ASSERT_EQ(symlink(existing.c_str(), (dir / "link.ts").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    struct Row {
        const char* name;
        std::string first;
        std::string second;
        bool refused;
    };
    const Row rows[] = {
        {"one spelling of a new file", dir / "new.ts", dir / "new.ts", true},
        {"two spellings of a new file", dir / "new.ts", dir / "sub/../new.ts", true},
        {"a relative and an absolute spelling", "relative-new.ts", "./relative-new.ts", true},
        {"an existing file and a link to it", existing, dir / "link.ts", true},
        {"both on standard output", "@STDOUT", "@STDOUT", true},
        {"two new files", dir / "a.ts", dir / "b.ts", false},
        {"one name in two folders", dir / "new.ts", dir / "sub/new.ts", false},
        {"a new and an existing file", dir / "new.ts", existing, false},
        {"standard error and a file", "@STDERR", dir / "new.ts", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QEL_ToolStep step = QEL_ClaimOutputs({row.first.c_str(), row.second.c_str()});
        EXPECT_EQ(step.stop, row.refused);
        EXPECT_EQ(step.err, row.refused ? "ERROR: two outputs are the same file (" + row.second + ")\n" : "");
    }
    // Claiming outputs never creates them.
    EXPECT_FALSE(tool_test::FileExists(dir / "new.ts"));
}

// ---- Copy loop -------------------------------------------------------------------------------

// An input stream over bytes, delivering at most `step` bytes per Read.
class ChunkedStream final : public ZPR_RefCountedObject<ZPR_InputStream, ZPR_RefCounted> {
public:
    // `end` is what Read returns once every byte has been delivered, so a test can end on
    // end-of-stream or on a read error.
    ChunkedStream(std::vector<std::uint8_t> bytes, ZPR_Result end) : bytes_(std::move(bytes)), end_(end) {}
    ZPR_Result Read(void* buffer, ZPR_Size size, ZPR_Size* count) override {
        *count = 0;
        if (at_ >= bytes_.size()) return end_;
        // At most 1000 bytes per Read, so chunk edges do not line up with 188-byte packets.
        const std::size_t n = std::min<std::size_t>({size, bytes_.size() - at_, 1000});
        std::memcpy(buffer, bytes_.data() + at_, n);
        at_ += n;
        *count = static_cast<ZPR_Size>(n);
        return ZPR_SUCCESS;
    }
    ZPR_Result Seek(ZPR_UInt64) override { return ZPR_FAILURE; }
    ZPR_Result Tell(ZPR_UInt64* p) override { return *p = 0, ZPR_SUCCESS; }
    ZPR_Result GetSize(ZPR_UInt64* s) override { return *s = 0, ZPR_SUCCESS; }
    ZPR_Result GetAvailable(ZPR_UInt64* a) override { return *a = 0, ZPR_SUCCESS; }

private:
    std::vector<std::uint8_t> bytes_;
    ZPR_Result end_;
    std::size_t at_ = 0;
};

struct CopyCase {
    // Packet whose byte 0 is set to 0x48, or SIZE_MAX for none.
    std::size_t bad_packet;  // index of a packet without sync byte, or SIZE_MAX
    // What the input returns after its last byte.
    ZPR_Result end;
    // How QEL_CopyWithSyncCheck must end.
    QEL_CopyOutcome::End expected;
    // Expected out of the step made from the outcome.
    std::string out;
    // Expected err of that step.
    std::string err;
    // Expected status of that step.
    int status;
};

// A clean end reports done on out with status 0. A read error reports its code on err and as
// status without stopping. A bad sync byte stops with QEL_ERROR_NO_SYNC_BYTE.
TEST(CopyWithSyncCheckTest, EndsAsTheStreamAndTheSyncBytesSay) {
    const std::vector<CopyCase> cases = {
        {SIZE_MAX, ZPR_ERROR_END_OF_STREAM, QEL_CopyOutcome::End::kDone, "\ndone encrypting file\n", "", 0},
        {SIZE_MAX, -120006, QEL_CopyOutcome::End::kReadFailed, "", "\nencryption failed with error -120006\n", -120006},
        // Packet 30 starts in the middle of a chunk that is not packet aligned (chunks of 1000 bytes).
        {30, ZPR_ERROR_END_OF_STREAM, QEL_CopyOutcome::End::kSyncByte, "",
         "invalid encrypted packet (sync byte problem)\n", QEL_ERROR_NO_SYNC_BYTE},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.err);
        std::vector<tool_test::Packet> packets;
        // Fifty 188-byte packets, 9400 bytes in all.
        for (int i = 0; i < 50; ++i) packets.push_back(tool_test::MakePacket(0x100, static_cast<std::uint8_t>(i), 0x5A));
        // Byte 0 is the sync byte that CheckSyncBytes tests, so 0x48 makes this packet fail.
        if (c.bad_packet != SIZE_MAX) packets[c.bad_packet][0] = 0x48;
        ZPR_Ref<ZPR_InputStream> input(new ChunkedStream(tool_test::Join(packets), c.end));
        ZPR_MemoryStream* memory = nullptr;
        ASSERT_EQ(ZPR_MemoryStream_Create(0, &memory), ZPR_SUCCESS);
        // A memory stream collects what the copy writes, so the byte count can be read back.
        ZPR_Ref<ZPR_OutputStream> output(static_cast<ZPR_OutputStream*>(memory));

        const QEL_CopyOutcome outcome = QEL_CopyWithSyncCheck(input.get(), output.get());
        EXPECT_EQ(outcome.end, c.expected);
        const QEL_ToolStep step = QEL_CopyOutcome_Step(outcome);
        EXPECT_EQ(step.out, c.out);
        EXPECT_EQ(step.err, c.err);
        EXPECT_EQ(step.status, c.status);
        // Only a sync-byte failure stops; a read error reports its status but does not stop.
        EXPECT_EQ(step.stop, c.expected == QEL_CopyOutcome::End::kSyncByte);
        // Packet 30 starts at 30 × 188 = 5640, inside the sixth read (bytes 5000 to 5999).
        const ZPR_Size written = ZPR_DataBuffer_GetDataSize(memory->Buffer());
        if (c.expected == QEL_CopyOutcome::End::kSyncByte) {
            // Reads of 1000 bytes: the chunks before the one holding packet 30 are written, nothing after.
            EXPECT_EQ(written, 5000u);
        } else {
            EXPECT_EQ(written, 50u * 188u);
        }
    }
}

// An output stream that keeps the bytes and the size of every Write; it takes at most `capacity`
// bytes and fails every Write after that.
class RecordingOutput final : public ZPR_RefCountedObject<ZPR_OutputStream, ZPR_RefCounted> {
public:
    // Default SIZE_MAX means the output takes every byte.
    explicit RecordingOutput(std::size_t capacity = SIZE_MAX) : capacity_(capacity) {}
    // Records each requested size, keeps what still fits, and reports ZPR_ERROR_ACCESS_DENIED only
    // when nothing fits. With capacity 2500, a large write keeps 2500 bytes and succeeds, and the
    // next write fails.
    ZPR_Result Write(const void* buffer, ZPR_Size size, ZPR_Size* written) override {
        writes.push_back(size);
        const std::size_t n = std::min<std::size_t>(size, capacity_ - bytes.size());
        const auto* from = static_cast<const std::uint8_t*>(buffer);
        bytes.insert(bytes.end(), from, from + n);
        *written = static_cast<ZPR_Size>(n);
        return n == 0 && size != 0 ? ZPR_ERROR_ACCESS_DENIED : ZPR_SUCCESS;
    }
    ZPR_Result Seek(ZPR_UInt64) override { return ZPR_FAILURE; }
    ZPR_Result Tell(ZPR_UInt64* p) override { return *p = bytes.size(), ZPR_SUCCESS; }
    ZPR_Result Flush() override { return ZPR_SUCCESS; }

    // Public, so tests can read what arrived and how it was split into writes.
    std::vector<std::uint8_t> bytes;
    std::vector<ZPR_Size> writes;

private:
    // Bytes the output takes before every further Write fails.
    std::size_t capacity_;
};

// `count` packets whose content varies with the index; when bad_packet < count, that packet's byte
// 0 is set to 0x48.
std::vector<std::uint8_t> PacketBytes(std::size_t count, std::size_t bad_packet = SIZE_MAX) {
    std::vector<tool_test::Packet> packets;
    for (std::size_t i = 0; i < count; ++i) {
        packets.push_back(tool_test::MakePacket(0x100, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i * 7)));
    }
    if (bad_packet < count) packets[bad_packet][0] = 0x48;
    return tool_test::Join(packets);
}

// Once a write fails, the outcome is kWriteFailed, whatever the input would have done next (end,
// read error or bad sync byte). The output holds exactly the first `capacity` input bytes: 0,
// 2500, or 300000 of the 376000.
TEST(CopyWithSyncCheckTest, AFailedWriteEndsTheCopyWhateverCameAfterIt) {
    struct Case {
        std::string name;
        std::size_t bad_packet;
        ZPR_Result end;
        std::size_t capacity;  // bytes the output takes before it fails
    };
    const std::vector<Case> cases = {
        {"nothing taken, then the end", SIZE_MAX, ZPR_ERROR_END_OF_STREAM, 0},
        {"nothing taken, then a read failure", SIZE_MAX, -120006, 0},
        {"nothing taken, then a bad sync byte", 30, ZPR_ERROR_END_OF_STREAM, 0},
        {"part taken, then the end", SIZE_MAX, ZPR_ERROR_END_OF_STREAM, 2500},
        {"part taken in a later block", SIZE_MAX, ZPR_ERROR_END_OF_STREAM, 300000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> input_bytes = PacketBytes(2000, c.bad_packet);
        ZPR_Ref<ZPR_InputStream> input(new ChunkedStream(input_bytes, c.end));
        auto* recording = new RecordingOutput(c.capacity);
        ZPR_Ref<ZPR_OutputStream> output(recording);

        const QEL_CopyOutcome outcome = QEL_CopyWithSyncCheck(input.get(), output.get());
        EXPECT_EQ(outcome.end, QEL_CopyOutcome::End::kWriteFailed);
        const QEL_ToolStep step = QEL_CopyOutcome_Step(outcome, "out.ts");
        // rfind from position 0 checks a prefix: the message starts with a newline and the error
        // code, then the name passed to QEL_CopyOutcome_Step.
        EXPECT_EQ(step.err.rfind("\nwriting to file failed with error -10007 (out.ts", 0), 0u) << step.err;
        EXPECT_EQ(step.status, ZPR_ERROR_ACCESS_DENIED);
        EXPECT_EQ(step.out, "");
        // Nothing may be lost or reordered before the failure: the taken bytes must be the input's
        // exact prefix.
        const std::vector<std::uint8_t> taken(input_bytes.begin(), input_bytes.begin() + c.capacity);
        EXPECT_TRUE(recording->bytes == taken);
    }
}

// Every write but the last is larger than QEL_TOOL_TRANSFER_SIZE − QEL_TOOL_CHUNK_SIZE. So the
// loop gathers read chunks into blocks and writes a block only when it is within one chunk of
// full.
TEST(CopyWithSyncCheckTest, WritesTheStreamInLargeBlocks) {
    // 376,000 bytes in Reads of 1000: the output spans several blocks and ends in a partial one.
    const std::vector<std::uint8_t> input_bytes = PacketBytes(2000);
    ZPR_Ref<ZPR_InputStream> input(new ChunkedStream(input_bytes, ZPR_ERROR_END_OF_STREAM));
    auto* recording = new RecordingOutput;
    ZPR_Ref<ZPR_OutputStream> output(recording);

    EXPECT_EQ(QEL_CopyWithSyncCheck(input.get(), output.get()).end, QEL_CopyOutcome::End::kDone);
    EXPECT_TRUE(recording->bytes == input_bytes);
    ASSERT_GE(recording->writes.size(), 2u);
    for (std::size_t i = 0; i + 1 < recording->writes.size(); ++i) {
        EXPECT_GT(recording->writes[i], QEL_TOOL_TRANSFER_SIZE - QEL_TOOL_CHUNK_SIZE) << "write " << i;
    }
}

// ChunkSpace gives room for the next chunk, Commit(n) accepts n bytes placed there, Append copies
// in outside bytes, and Flush writes all committed bytes. This test checks that the output order
// matches the order of those calls.
TEST(OutputBatchTest, KeepsTheOrderOfChunksAcrossFlushesAndBlocks) {
    auto* recording = new RecordingOutput;
    ZPR_Ref<ZPR_OutputStream> output(recording);
    QEL_OutputBatch batch(output.get());
    std::vector<std::uint8_t> expected;
    // Fills `count` bytes at `at` and appends the same bytes to what the output must end up
    // holding.
    auto put = [&](ZPR_UInt8* at, std::size_t count, std::uint8_t value) {
        std::memset(at, value, count);
        expected.insert(expected.end(), count, value);
    };

    put(batch.ChunkSpace(), 100, 'a');
    EXPECT_EQ(batch.Commit(100), ZPR_SUCCESS);
    // A Flush while the next chunk is being read into its space (a report printed during a Read)
    // writes the chunks before it and leaves the one under way in place.
    ZPR_UInt8* space = batch.ChunkSpace();
    put(space, 60, 'b');
    EXPECT_EQ(batch.Flush(), ZPR_SUCCESS);
    // Only the 100 committed bytes went out; the 60 uncommitted ones stayed in the chunk space.
    EXPECT_EQ(recording->bytes.size(), 100u);
    // The same pointer is still used after the Flush, so that Flush must not move or reuse the
    // chunk space; this chunk ends up as 60 'b' then 40 'c'.
    put(space + 60, 40, 'c');
    EXPECT_EQ(batch.Commit(100), ZPR_SUCCESS);

    // Bytes copied in that fill more than a block.
    const std::vector<std::uint8_t> many(2 * QEL_TOOL_TRANSFER_SIZE + 5, 'd');
    EXPECT_EQ(batch.Append(many.data(), static_cast<ZPR_Size>(many.size())), ZPR_SUCCESS);
    expected.insert(expected.end(), many.begin(), many.end());
    put(batch.ChunkSpace(), QEL_TOOL_CHUNK_SIZE, 'e');
    EXPECT_EQ(batch.Commit(QEL_TOOL_CHUNK_SIZE), ZPR_SUCCESS);
    EXPECT_EQ(batch.Flush(), ZPR_SUCCESS);
    // A second Flush with nothing pending must not write; the loop at the end rejects any empty
    // write.
    EXPECT_EQ(batch.Flush(), ZPR_SUCCESS);  // nothing left: no empty write

    EXPECT_TRUE(recording->bytes == expected);
    for (ZPR_Size size : recording->writes) EXPECT_GT(size, 0u);
}

// ---- Framing of the first bytes ----------------------------------------------------------

TEST(Has192BytePacketsTest, GoesByMostSyncPositionsOfTheFirstBytes) {
    // The first ten 188-byte packets of a sample stream make the plain case.
    const std::vector<std::uint8_t> stream = tool_test::ReadBytes(tool_test::DataFile("a_h264_aac.ts"));
    const std::vector<std::uint8_t> plain(stream.begin(), stream.begin() + 10 * 188);
    std::vector<std::uint8_t> m2ts;
    for (std::size_t at = 0; at < plain.size(); at += 188) {
        // Four non-sync bytes before each packet make 192-byte packets with the sync byte at
        // offset 4.
        m2ts.insert(m2ts.end(), {0x00, 0x12, 0x34, 0x56});
        m2ts.insert(m2ts.end(), plain.begin() + static_cast<long>(at), plain.begin() + static_cast<long>(at + 188));
    }
    // Returns a copy with one byte zeroed, to damage a single sync position.
    const auto damaged = [](std::vector<std::uint8_t> bytes, std::size_t at) {
        bytes[at] = 0x00;
        return bytes;
    };
    // One damaged sync byte, first or later, does not change the answer. Two 192-byte packets (384
    // bytes) are enough to detect them, 196 bytes are not, and all zeros gives false.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool m2ts;
    } cases[] = {
        {"188-byte packets", plain, false},
        {"192-byte packets", m2ts, true},
        {"192-byte packets, the first sync byte damaged", damaged(m2ts, 4), true},
        {"192-byte packets, a later sync byte damaged", damaged(m2ts, 4 + 2 * 192), true},
        {"188-byte packets, the first sync byte damaged", damaged(plain, 0), false},
        {"two 192-byte packets", std::vector<std::uint8_t>(m2ts.begin(), m2ts.begin() + 2 * 192), true},
        {"less than two 192-byte packets", std::vector<std::uint8_t>(m2ts.begin(), m2ts.begin() + 196), false},
        {"zeros", std::vector<std::uint8_t>(2000, 0), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QEL_Has192BytePackets(c.bytes.data(), static_cast<ZPR_Size>(c.bytes.size())), c.m2ts) << c.name;
    }
}

}  // namespace
