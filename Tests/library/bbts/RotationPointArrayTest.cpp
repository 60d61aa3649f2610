/*
 * Tests a growable array of signed 32-bit rotation points and its text-file form. The fixture
 * makes a fresh temporary directory for each test, writes input files into it and reads saved
 * files back. Items copies an array out through GetCount and GetItem, so whole contents compare as
 * vectors. The cases show that lines hold unsigned decimals that may wrap to negative, that blank
 * lines and carriage returns are skipped, that any failure leaves the out-pointer null, and that
 * saving writes signed decimals over earlier content.
 */
#include "QelRotationPointArray.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

class RotationPointFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the new directory's
        // path.
        char pattern[] = "/tmp/qel-points-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // Removes the directory and every file the test wrote; the shell command's status is not
    // checked.
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        // Binary mode keeps "\r\n" and embedded NUL bytes exactly as each case spells them.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string dir_;
};

std::vector<ZPR_Int32> Items(const QEL_RotationPointArray* array) {
    std::vector<ZPR_Int32> items;
    for (ZPR_UInt32 i = 0; i < QEL_RotationPointArray_GetCount(array); ++i) {
        ZPR_Int32 value = 0;
        EXPECT_EQ(QEL_RotationPointArray_GetItem(array, i, &value), ZPR_SUCCESS);
        items.push_back(value);
    }
    return items;
}

struct FileCase {
    std::string text;
    ZPR_Result result;
    std::vector<ZPR_Int32> items;
};

TEST_F(RotationPointFileTest, ReadsOneUnsignedDecimalPerLine) {
    // Limits: 4294967295 fits 32 bits and reads back as -1, while 4294967296 overflows; a line of
    // 1023 zeros reads as 0, but 1024 digits report NOT_ENOUGH_SPACE. A lone "\r" inside a line is
    // dropped, so "1\r0" reads as 10.
    const std::vector<FileCase> cases = {
        {"100\n\n200\r\n300", ZPR_SUCCESS, {100, 200, 300}},
        {"1\r0\r\n", ZPR_SUCCESS, {10}},
        {"", ZPR_SUCCESS, {}},
        {"\n\r\n\n", ZPR_SUCCESS, {}},
        {"4294967295\n", ZPR_SUCCESS, {-1}},
        {"4294967296\n", ZPR_ERROR_OVERFLOW, {}},
        {" 100\n", ZPR_ERROR_INVALID_PARAMETERS, {}},
        {"+100\n", ZPR_ERROR_INVALID_PARAMETERS, {}},
        {"-1\n", ZPR_ERROR_INVALID_PARAMETERS, {}},
        {"100 \n", ZPR_ERROR_INVALID_PARAMETERS, {}},
        {"100\n0x20\n", ZPR_ERROR_INVALID_PARAMETERS, {}},
        {std::string("10\0" "5\n", 5), ZPR_ERROR_INVALID_PARAMETERS, {}},
        {std::string(1023, '1').replace(0, 1023, std::string(1023, '0')) + "\n", ZPR_SUCCESS, {0}},
        {std::string(1024, '0') + "\n", ZPR_ERROR_NOT_ENOUGH_SPACE, {}},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        // A non-null value that is not a real array, so a failing create is seen to set the
        // out-pointer to null rather than leave it as it was.
        QEL_RotationPointArray* array = reinterpret_cast<QEL_RotationPointArray*>(this);
        // Each case rewrites the same file name, so the file holds only that case's text.
        EXPECT_EQ(QEL_RotationPointArray_CreateFromFile(Write("points.txt", c.text).c_str(), &array), c.result);
        if (c.result != ZPR_SUCCESS) {
            EXPECT_EQ(array, nullptr);
            continue;
        }
        ASSERT_NE(array, nullptr);
        EXPECT_EQ(Items(array), c.items);
        QEL_RotationPointArray_Destroy(array);
    }
}

TEST_F(RotationPointFileTest, AMissingFileGivesTheFileLayersResult) {
    QEL_RotationPointArray* array = nullptr;
    EXPECT_EQ(QEL_RotationPointArray_CreateFromFile((dir_ + "/missing").c_str(), &array), ZPR_ERROR_NO_SUCH_FILE);
    EXPECT_EQ(array, nullptr);
}

TEST_F(RotationPointFileTest, SavesSignedDecimalsAndTruncates) {
    // Longer stale content is written first, so an exact match after saving shows the file was
    // truncated, not overwritten in place.
    const std::string path = Write("out.txt", "an older and longer content\n");
    QEL_RotationPointArray* array = nullptr;
    ASSERT_EQ(QEL_RotationPointArray_Create(0, &array), ZPR_SUCCESS);
    ASSERT_EQ(QEL_RotationPointArray_SaveToFile(array, path.c_str()), ZPR_SUCCESS);
    EXPECT_EQ(Read(path), "");
    ASSERT_EQ(QEL_RotationPointArray_Append(array, 100), ZPR_SUCCESS);
    ASSERT_EQ(QEL_RotationPointArray_Append(array, 201), ZPR_SUCCESS);
    ASSERT_EQ(QEL_RotationPointArray_Append(array, -1), ZPR_SUCCESS);
    ASSERT_EQ(QEL_RotationPointArray_SaveToFile(array, path.c_str()), ZPR_SUCCESS);
    EXPECT_EQ(Read(path), "100\n201\n-1\n");
    // The parent directory does not exist, so the file cannot be opened for writing.
    EXPECT_NE(QEL_RotationPointArray_SaveToFile(array, (dir_ + "/no-dir/out.txt").c_str()), ZPR_SUCCESS);
    QEL_RotationPointArray_Destroy(array);
}

TEST(RotationPointArrayTest, GrowsFrom16ByDoublingAndChecksIndices) {
    QEL_RotationPointArray* array = nullptr;
    ASSERT_EQ(QEL_RotationPointArray_Create(0, &array), ZPR_SUCCESS);
    // Create(0) reserves nothing; the first Append is what allocates.
    EXPECT_EQ(array->capacity, 0u);
    std::vector<ZPR_UInt32> capacities;
    for (ZPR_Int32 i = 0; i < 33; ++i) {
        ASSERT_EQ(QEL_RotationPointArray_Append(array, i * 10), ZPR_SUCCESS);
        capacities.push_back(array->capacity);
    }
    // The first append reserves 16, the 17th (index 16) doubles to 32, and the 33rd (index 32)
    // doubles to 64.
    EXPECT_EQ(capacities[0], 16u);
    EXPECT_EQ(capacities[15], 16u);
    EXPECT_EQ(capacities[16], 32u);
    EXPECT_EQ(capacities[32], 64u);
    EXPECT_EQ(QEL_RotationPointArray_GetCount(array), 33u);

    ZPR_Int32 value = 77;
    // Index 33 equals the count, the first invalid index; value keeps its 77 because a failed get
    // writes nothing.
    EXPECT_EQ(QEL_RotationPointArray_GetItem(array, 33, &value), ZPR_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(value, 77);
    EXPECT_EQ(QEL_RotationPointArray_SetItem(array, 33, 5), ZPR_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(QEL_RotationPointArray_SetItem(array, 32, 5), ZPR_SUCCESS);
    EXPECT_EQ(QEL_RotationPointArray_GetItem(array, 32, &value), ZPR_SUCCESS);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(QEL_RotationPointArray_GetItem(array, 0, &value), ZPR_SUCCESS);
    EXPECT_EQ(value, 0);
    QEL_RotationPointArray_Destroy(array);
}

}  // namespace
