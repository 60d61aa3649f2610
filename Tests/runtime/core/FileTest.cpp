/*
 * Exercises the file object against real files in a fresh temporary directory per test. It covers
 * how open mode bits map to results and to the streams that can be obtained, and how input and
 * output streams share one position and follow the file's current size. It also checks that the
 * descriptor stays open until the last stream is released, and covers whole-file load and save.
 * The exact standard stream names are tested for standard output and input, where the process's
 * own descriptors are used and left open. Counting descriptors and temporarily redirecting
 * standard descriptors let the tests observe what the library does with descriptors.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ZprFile.h"
#include "ZprFileHandle.h"
#include "ZprStreamHelpers.h"

namespace {

constexpr ZPR_UInt32 kRead = ZPR_FILE_OPEN_MODE_READ;
constexpr ZPR_UInt32 kWrite = ZPR_FILE_OPEN_MODE_WRITE;
constexpr ZPR_UInt32 kCreate = ZPR_FILE_OPEN_MODE_CREATE;
constexpr ZPR_UInt32 kTruncate = ZPR_FILE_OPEN_MODE_TRUNCATE;
constexpr ZPR_UInt32 kAppend = ZPR_FILE_OPEN_MODE_APPEND;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Counts entries under the process's descriptor directory. The total also includes the dot entries
// and the descriptor the listing itself holds, so only the difference between two calls means
// anything. It returns 0 when the directory cannot be opened.
int OpenDescriptorCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

// A file object that is destroyed at scope exit.
struct File {
    explicit File(const std::string& name) { EXPECT_EQ(ZPR_File_Create(name.c_str(), &f), ZPR_SUCCESS); }
    ~File() {
        if (f) ZPR_Disposable_Destroy(ZPR_GetInterface<ZPR_Disposable>(f));
    }
    ZPR_File* f = nullptr;
};

class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing Xs in place with a unique name and creates the directory,
        // so each test starts with its own empty folder.
        char pattern[] = "/tmp/zpr-file-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string Path(const char* name) const { return dir_ + "/" + name; }
    std::string dir_;
};

TEST_F(FileTest, EveryFaceAnswersTheSameIds) {
    File file(Path("x"));
    ZPR_Disposable* disposable = ZPR_GetInterface<ZPR_Disposable>(file.f);
    ASSERT_NE(disposable, nullptr);
    // Whether asked through the file pointer or its disposable face, the file gives the same
    // answers. Three of these ids resolve, to the file or to the disposable face. The rest give
    // null, including one that differs from the file id only in its second field.
    const ZPR_InterfaceId base{1, 1}, rc{2, 1}, disp{3, 1}, in{5, 1}, file_id{13, 1}, wrong{13, 2};
    for (ZPR_Interface* face : {static_cast<ZPR_Interface*>(file.f), static_cast<ZPR_Interface*>(disposable)}) {
        EXPECT_EQ(face->GetInterface(&base), file.f);
        EXPECT_EQ(face->GetInterface(&file_id), file.f);
        EXPECT_EQ(face->GetInterface(&disp), disposable);
        EXPECT_EQ(face->GetInterface(&rc), nullptr);
        EXPECT_EQ(face->GetInterface(&in), nullptr);
        EXPECT_EQ(face->GetInterface(&wrong), nullptr);
    }
}

TEST_F(FileTest, OpenResults) {
    WriteAll(Path("existing"), "0123456789");
    mkdir(Path("dir").c_str(), 0755);
    struct Case {
        std::string name;
        ZPR_UInt32 mode;
        ZPR_Result result;
    };
    // Writing without the create bit never makes a file, even with truncate. A directory is
    // reported as access denied rather than missing, and mode 0 opens an existing file.
    const Case cases[] = {
        {Path("missing"), kRead, ZPR_ERROR_NO_SUCH_FILE},
        {Path("missing"), kWrite | kTruncate, ZPR_ERROR_NO_SUCH_FILE},
        {Path("missing"), kWrite, ZPR_ERROR_NO_SUCH_FILE},
        {Path("nodir/file"), kWrite | kCreate, ZPR_ERROR_NO_SUCH_FILE},
        {Path("existing/below"), kRead, ZPR_ERROR_NO_SUCH_FILE},  // a file used as a directory
        {Path("dir"), kRead, ZPR_ERROR_ACCESS_DENIED},
        {Path("dir"), kWrite | kCreate, ZPR_ERROR_ACCESS_DENIED},
        {Path("existing"), kRead, ZPR_SUCCESS},
        {Path("existing"), 0, ZPR_SUCCESS},
        {"@stdout", kRead, ZPR_ERROR_NO_SUCH_FILE},  // only the exact names are standard streams
        {"@STDOUT ", kRead, ZPR_ERROR_NO_SUCH_FILE},
    };
    for (const Case& c : cases) {
        File file(c.name);
        EXPECT_EQ(ZPR_File_Open(file.f, c.mode), c.result) << c.name << " mode " << c.mode;
        if (c.result != ZPR_SUCCESS) {
            // The size query reports the file as not open, even with a null out pointer.
            EXPECT_EQ(ZPR_File_GetSize(file.f, nullptr), ZPR_ERROR_FILE_NOT_OPEN);  // still closed
        }
    }
    // This only checks that an empty name is accepted at create time; the object is never opened.
    File unnamed("");
    ZPR_File* nameless = nullptr;
    ASSERT_EQ(ZPR_File_Create(nullptr, &nameless), ZPR_SUCCESS);
    // A null name passes create, and the missing name is reported only when open is tried.
    EXPECT_EQ(ZPR_File_Open(nameless, kRead), ZPR_ERROR_INVALID_PARAMETERS);
    ZPR_Disposable_Destroy(ZPR_GetInterface<ZPR_Disposable>(nameless));
    EXPECT_EQ(ReadAll(Path("existing")), "0123456789");
}

TEST(FileNameTest, OnlyTheExactNamesStandForTheStandardStreams) {
    const struct {
        const char* name;
        bool standard;
    } cases[] = {
        {"@STDIN", true},   {"@STDOUT", true},   {"@STDERR", true},  {"@stdout", false},
        {"@STDOUT ", false}, {"./@STDOUT", false}, {"", false},       {nullptr, false},
    };
    // Matching is exact and case-sensitive, so lower case, a trailing space or a path prefix
    // fails, and null or empty names are not standard.
    for (const auto& c : cases) {
        EXPECT_EQ(ZPR_File_IsStandardName(c.name), c.standard) << (c.name != nullptr ? c.name : "(null)");
    }
}

TEST_F(FileTest, UnreadableFileIsAccessDenied) {
    // Permission bits do not stop the superuser, so the denial can only be checked as another
    // user.
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    WriteAll(Path("secret"), "x");
    chmod(Path("secret").c_str(), 0);
    File file(Path("secret"));
    EXPECT_EQ(ZPR_File_Open(file.f, kRead), ZPR_ERROR_ACCESS_DENIED);
}

TEST_F(FileTest, CreateAndTruncateDispositions) {
    WriteAll(Path("f"), "0123456789");
    {
        File file(Path("f"));
        // The write below starts at offset 0 and overwrites only the first two bytes.
        ASSERT_EQ(ZPR_File_Open(file.f, kWrite | kCreate), ZPR_SUCCESS);  // keeps content and length
        ZPR_UInt64 size = 0;
        ASSERT_EQ(ZPR_File_GetSize(file.f, &size), ZPR_SUCCESS);
        EXPECT_EQ(size, 10u);
        ZPR_Ref<ZPR_OutputStream> out;
        ASSERT_EQ(ZPR_File_GetOutputStream(file.f, out.out()), ZPR_SUCCESS);
        ASSERT_EQ(ZPR_OutputStream_WriteFully(out.get(), "ab", 2), ZPR_SUCCESS);  // from position 0
    }
    EXPECT_EQ(ReadAll(Path("f")), "ab23456789");
    {
        File file(Path("f"));
        // Opening with truncate and closing at scope end empties the file even though nothing is
        // written.
        ASSERT_EQ(ZPR_File_Open(file.f, kWrite | kTruncate), ZPR_SUCCESS);
    }
    EXPECT_EQ(ReadAll(Path("f")), "");
    {
        File file(Path("new"));
        ASSERT_EQ(ZPR_File_Open(file.f, kWrite | kCreate | kTruncate), ZPR_SUCCESS);
        ZPR_UInt64 size = 99;
        ASSERT_EQ(ZPR_File_GetSize(file.f, &size), ZPR_SUCCESS);
        EXPECT_EQ(size, 0u);
    }
    EXPECT_EQ(access(Path("new").c_str(), F_OK), 0);
}

TEST_F(FileTest, StreamGettersFollowTheModeBits) {
    WriteAll(Path("f"), "abc");
    File file(Path("f"));
    // Both pointers are preset to non-null so the checks can show that failed getters clear their
    // out pointer.
    ZPR_InputStream* in = reinterpret_cast<ZPR_InputStream*>(0x1);
    ZPR_OutputStream* out = reinterpret_cast<ZPR_OutputStream*>(0x1);
    EXPECT_EQ(ZPR_File_GetInputStream(file.f, &in), ZPR_ERROR_FILE_NOT_OPEN);
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(ZPR_File_GetOutputStream(file.f, &out), ZPR_ERROR_FILE_NOT_OPEN);
    EXPECT_EQ(ZPR_File_GetSize(file.f, nullptr), ZPR_ERROR_FILE_NOT_OPEN);

    ASSERT_EQ(ZPR_File_Open(file.f, kRead), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_File_GetOutputStream(file.f, &out), ZPR_ERROR_FILE_NOT_WRITABLE);
    EXPECT_EQ(out, nullptr);
    ZPR_Ref<ZPR_InputStream> input;
    ASSERT_EQ(ZPR_File_GetInputStream(file.f, input.out()), ZPR_SUCCESS);
    // Every file stream has both faces; writing through a read-only open is refused.
    ZPR_OutputStream* writer = ZPR_GetInterface<ZPR_OutputStream>(input.get());
    ASSERT_NE(writer, nullptr);
    ZPR_Size n = 9;
    // The write is refused with access denied, and the written count is set to 0 from its preset
    // 9.
    EXPECT_EQ(writer->Write("x", 1, &n), ZPR_ERROR_ACCESS_DENIED);
    EXPECT_EQ(n, 0u);

    ASSERT_EQ(ZPR_File_Close(file.f), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_File_Close(file.f), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_File_GetInputStream(file.f, &in), ZPR_ERROR_FILE_NOT_OPEN);
    // The same object reopens by name in another mode, and the new mode bits now govern the
    // getters.
    ASSERT_EQ(ZPR_File_Open(file.f, kWrite), ZPR_SUCCESS);  // reopened under the same name
    EXPECT_EQ(ZPR_File_GetInputStream(file.f, &in), ZPR_ERROR_FILE_NOT_READABLE);
}

TEST_F(FileTest, FailedOpenLeavesTheOpenFileAlone) {
    WriteAll(Path("f"), "abc");
    File file(Path("f"));
    ASSERT_EQ(ZPR_File_Open(file.f, kRead), ZPR_SUCCESS);
    // Removing the name does not close the descriptor already held. The failed reopen below must
    // keep the first open in place, and Load still reads its three bytes.
    std::remove(Path("f").c_str());
    EXPECT_EQ(ZPR_File_Open(file.f, kRead), ZPR_ERROR_NO_SUCH_FILE);
    ZPR_DataBuffer* data = nullptr;
    ASSERT_EQ(ZPR_File_Load(file.f, &data), ZPR_SUCCESS);  // still the first open
    EXPECT_EQ(ZPR_DataBuffer_GetDataSize(data), 3u);
    ZPR_DataBuffer_Destroy(data);
}

TEST_F(FileTest, ReadSemantics) {
    WriteAll(Path("f"), "0123456789");
    File file(Path("f"));
    ASSERT_EQ(ZPR_File_Open(file.f, kRead), ZPR_SUCCESS);
    ZPR_Ref<ZPR_InputStream> in;
    ASSERT_EQ(ZPR_File_GetInputStream(file.f, in.out()), ZPR_SUCCESS);
    ZPR_UInt64 available = 0;
    ASSERT_EQ(in->GetAvailable(&available), ZPR_SUCCESS);
    EXPECT_EQ(available, 10u);
    char buf[16];
    ZPR_Size n = 7;
    // A zero-byte request reports end of stream with a count of 0, although 10 bytes remain.
    EXPECT_EQ(in->Read(buf, 0, &n), ZPR_ERROR_END_OF_STREAM);  // a 0-byte read, mid-file
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(in->Read(buf, 4, &n), ZPR_SUCCESS);
    EXPECT_EQ(n, 4u);
    // A request larger than what is left succeeds with the short count 6; only the next read
    // reports end of stream.
    ASSERT_EQ(in->Read(buf, 16, &n), ZPR_SUCCESS);  // meets the end part-way
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(std::string(buf, 6), "456789");
    n = 7;
    EXPECT_EQ(in->Read(buf, 16, &n), ZPR_ERROR_END_OF_STREAM);
    EXPECT_EQ(n, 0u);
    ZPR_UInt64 position = 0;
    in->Tell(&position);
    EXPECT_EQ(position, 10u);
    EXPECT_EQ(in->Tell(nullptr), ZPR_SUCCESS);
}

TEST_F(FileTest, SeekBoundsFollowTheFileSize) {
    WriteAll(Path("f"), "0123456789");
    File file(Path("f"));
    ASSERT_EQ(ZPR_File_Open(file.f, kRead), ZPR_SUCCESS);
    ZPR_Ref<ZPR_InputStream> in;
    ASSERT_EQ(ZPR_File_GetInputStream(file.f, in.out()), ZPR_SUCCESS);
    // Seeking to exactly the size is allowed. One past it is refused, and the position stays at
    // 10.
    ASSERT_EQ(in->Seek(10), ZPR_SUCCESS);
    EXPECT_EQ(in->Seek(11), ZPR_ERROR_OUT_OF_RANGE);
    ZPR_UInt64 position = 0;
    in->Tell(&position);
    EXPECT_EQ(position, 10u);
    ZPR_UInt64 available = 99;
    ASSERT_EQ(in->GetAvailable(&available), ZPR_SUCCESS);
    EXPECT_EQ(available, 0u);

    std::ofstream(Path("f"), std::ios::binary | std::ios::app) << "abcde";  // grows behind our back
    // The bound follows the file's current size, now 15 after the outside append, so 13 is
    // accepted and the read returns 'd', the fourth appended byte.
    ASSERT_EQ(in->Seek(13), ZPR_SUCCESS);
    char c = 0;
    ASSERT_EQ(ZPR_InputStream_ReadFully(in.get(), &c, 1), ZPR_SUCCESS);
    EXPECT_EQ(c, 'd');

    // Shrunk below the position: nothing is available (never a wrapped count).
    ASSERT_EQ(truncate(Path("f").c_str(), 3), 0);
    // With the position at 14 and the size at 3, the answer is 0, while GetSize reports the new
    // size.
    ASSERT_EQ(in->GetAvailable(&available), ZPR_SUCCESS);
    EXPECT_EQ(available, 0u);
    ZPR_UInt64 size = 0;
    ASSERT_EQ(in->GetSize(&size), ZPR_SUCCESS);
    EXPECT_EQ(size, 3u);
}

TEST_F(FileTest, InputAndOutputStreamsShareOnePosition) {
    WriteAll(Path("f"), "0123456789");
    File file(Path("f"));
    ASSERT_EQ(ZPR_File_Open(file.f, kRead | kWrite), ZPR_SUCCESS);
    ZPR_Ref<ZPR_InputStream> in;
    ZPR_Ref<ZPR_OutputStream> out;
    ASSERT_EQ(ZPR_File_GetInputStream(file.f, in.out()), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_File_GetOutputStream(file.f, out.out()), ZPR_SUCCESS);
    // The output stream writes AB over bytes 0 and 1, and the input stream then reads byte 2. Both
    // streams therefore move one file position, which is 3 for either stream after the read.
    ASSERT_EQ(ZPR_OutputStream_WriteFully(out.get(), "AB", 2), ZPR_SUCCESS);
    char c = 0;
    ASSERT_EQ(ZPR_InputStream_ReadFully(in.get(), &c, 1), ZPR_SUCCESS);
    EXPECT_EQ(c, '2');
    ZPR_UInt64 position = 0;
    out->Tell(&position);
    EXPECT_EQ(position, 3u);
    // Seeking through the output stream also moves where the input stream reads.
    ASSERT_EQ(out->Seek(9), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_InputStream_ReadFully(in.get(), &c, 1), ZPR_SUCCESS);
    EXPECT_EQ(c, '9');
}

TEST_F(FileTest, AppendModeWritesAtTheEnd) {
    WriteAll(Path("log"), "first\n");
    File file(Path("log"));
    ASSERT_EQ(ZPR_File_Open(file.f, kWrite | kCreate | kAppend), ZPR_SUCCESS);
    ZPR_Ref<ZPR_OutputStream> out;
    ASSERT_EQ(ZPR_File_GetOutputStream(file.f, out.out()), ZPR_SUCCESS);
    // In append mode the seek is accepted, but the write still lands at the end. The position
    // afterwards is 6 old bytes plus 7 new, which is 13.
    ASSERT_EQ(out->Seek(0), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_OutputStream_WriteFully(out.get(), "second\n", 7), ZPR_SUCCESS);
    ZPR_UInt64 position = 0;
    out->Tell(&position);
    EXPECT_EQ(position, 13u);
    EXPECT_EQ(ReadAll(Path("log")), "first\nsecond\n");
}

TEST_F(FileTest, StreamsOutliveTheFileObject) {
    WriteAll(Path("f"), "stays readable");
    // Descriptor counts taken around each step show exactly when the one descriptor is closed.
    const int before = OpenDescriptorCount();
    ZPR_File* file = nullptr;
    ASSERT_EQ(ZPR_File_Create(Path("f").c_str(), &file), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_File_Open(file, kRead), ZPR_SUCCESS);
    ZPR_InputStream* first = nullptr;
    ZPR_InputStream* second = nullptr;
    ASSERT_EQ(ZPR_File_GetInputStream(file, &first), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_File_GetInputStream(file, &second), ZPR_SUCCESS);
    char buf[6] = {};
    ASSERT_EQ(ZPR_InputStream_ReadFully(first, buf, 5), ZPR_SUCCESS);
    // Closing and destroying the file object leaves its descriptor open, one above the start,
    // because both streams still hold it.
    ASSERT_EQ(ZPR_File_Close(file), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_Disposable_Destroy(ZPR_GetInterface<ZPR_Disposable>(file)), ZPR_SUCCESS);
    EXPECT_EQ(OpenDescriptorCount(), before + 1);
    // The second stream continues where the first left off: one shared position.
    ASSERT_EQ(ZPR_InputStream_ReadFully(second, buf, 5), ZPR_SUCCESS);
    EXPECT_STREQ(buf, " read");
    ZPR_Release(first);
    EXPECT_EQ(OpenDescriptorCount(), before + 1);
    ZPR_Release(second);
    EXPECT_EQ(OpenDescriptorCount(), before);  // the last release closed the file
}

TEST_F(FileTest, DestroyWithoutCloseReleasesTheFile) {
    WriteAll(Path("f"), "x");
    const int before = OpenDescriptorCount();
    {
        // Leaving scope destroys the open file without a close, and the descriptor count returns
        // to where it was.
        File file(Path("f"));
        ASSERT_EQ(ZPR_File_Open(file.f, kRead), ZPR_SUCCESS);
        EXPECT_EQ(OpenDescriptorCount(), before + 1);
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST_F(FileTest, LoadAndSaveWholeFiles) {
    WriteAll(Path("empty"), "");
    ZPR_DataBuffer* data = nullptr;
    // An empty file still loads into a non-null buffer with no data, and saving that buffer
    // creates a file of zero length.
    ASSERT_EQ(ZPR_LoadFile(Path("empty").c_str(), &data), ZPR_SUCCESS);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(ZPR_DataBuffer_GetDataSize(data), 0u);
    ASSERT_EQ(ZPR_SaveFile(Path("saved-empty").c_str(), data), ZPR_SUCCESS);
    EXPECT_EQ(access(Path("saved-empty").c_str(), F_OK), 0);
    EXPECT_EQ(ReadAll(Path("saved-empty")), "");

    std::string bytes(70000, 0);
    // Multiplying by 31 and truncating to a char makes the bytes vary with a period of 256, so a
    // misplaced block would show.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
    ZPR_DataBuffer_SetData(data, reinterpret_cast<const ZPR_UInt8*>(bytes.data()), 70000);
    // The file already exists with other text, and the save must leave only the new bytes.
    WriteAll(Path("saved"), "longer old content that must be cut away entirely, and then some more bytes");
    ASSERT_EQ(ZPR_SaveFile(Path("saved").c_str(), data), ZPR_SUCCESS);
    EXPECT_EQ(ReadAll(Path("saved")), bytes);
    // The data is cut to 5 bytes first, so the check after the load shows that all 70000 bytes
    // came from the file.
    ZPR_DataBuffer_SetDataSize(data, 5);
    ASSERT_EQ(ZPR_LoadFile(Path("saved").c_str(), &data), ZPR_SUCCESS);  // refills the caller's buffer
    ASSERT_EQ(ZPR_DataBuffer_GetDataSize(data), 70000u);
    EXPECT_EQ(std::memcmp(ZPR_DataBuffer_GetData(data), bytes.data(), 70000), 0);
    ZPR_DataBuffer_Destroy(data);

    ZPR_DataBuffer* none = nullptr;
    EXPECT_EQ(ZPR_LoadFile(Path("missing").c_str(), &none), ZPR_ERROR_NO_SUCH_FILE);
    EXPECT_EQ(none, nullptr);
}

TEST_F(FileTest, CopiesAFileThroughTheStreamsByteForByte) {
    // The source comes from the test data directory set at build time. It must be over 100000
    // bytes so the copy spans many 4096-byte reads.
    const std::string source = std::string(QEL_TEST_DATA_DIR) + "/b_mpeg2_mp2.ts";
    const std::string original = ReadAll(source);
    ASSERT_GT(original.size(), 100000u);
    File in_file(source), out_file(Path("copy.ts"));
    ASSERT_EQ(ZPR_File_Open(in_file.f, kRead), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_File_Open(out_file.f, kWrite | kCreate | kTruncate), ZPR_SUCCESS);
    ZPR_Ref<ZPR_InputStream> in;
    ZPR_Ref<ZPR_OutputStream> out;
    ASSERT_EQ(ZPR_File_GetInputStream(in_file.f, in.out()), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_File_GetOutputStream(out_file.f, out.out()), ZPR_SUCCESS);
    char chunk[4096];
    ZPR_Result result;
    ZPR_Size n = 0;
    // Each read's count is written out in full. The loop ends at the first result other than
    // success, which must be end of stream.
    while ((result = in->Read(chunk, sizeof chunk, &n)) == ZPR_SUCCESS)
        ASSERT_EQ(ZPR_OutputStream_WriteFully(out.get(), chunk, n), ZPR_SUCCESS);
    EXPECT_EQ(result, ZPR_ERROR_END_OF_STREAM);
    ZPR_UInt64 size = 0;
    ASSERT_EQ(ZPR_File_GetSize(out_file.f, &size), ZPR_SUCCESS);
    EXPECT_EQ(size, original.size());
    EXPECT_EQ(ReadAll(Path("copy.ts")), original);
}

// Runs `body` with descriptor `fd` temporarily replaced by `replacement`.
template <class Body>
void WithDescriptor(int fd, int replacement, Body body) {
    // Flushing every stdio stream before the swap keeps earlier buffered output on the old target.
    // Flushing again after the body keeps the body's output on the replacement.
    std::fflush(nullptr);
    const int saved = dup(fd);
    ASSERT_GE(saved, 0);
    ASSERT_GE(dup2(replacement, fd), 0);
    body();
    std::fflush(nullptr);
    dup2(saved, fd);
    close(saved);
}

TEST_F(FileTest, StandardOutputIsWrittenAfterPendingStdioAndNeverClosed) {
    const int capture = open(Path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(capture, 0);
    WithDescriptor(STDOUT_FILENO, capture, [] {
        // The expected output puts this text first. That means the stream's write flushed stdio
        // before adding its own bytes, and the truncate flag did not erase it.
        std::printf("printed first;");  // still in stdio's buffer when the stream writes
        ZPR_File* file = nullptr;
        ASSERT_EQ(ZPR_File_Create("@STDOUT", &file), ZPR_SUCCESS);
        ASSERT_EQ(ZPR_File_Open(file, kWrite | kTruncate), ZPR_SUCCESS);  // no truncation applied
        ZPR_OutputStream* out = nullptr;
        ASSERT_EQ(ZPR_File_GetOutputStream(file, &out), ZPR_SUCCESS);
        // The file object is destroyed before the write, and the stream keeps working on its own.
        ZPR_Disposable_Destroy(ZPR_GetInterface<ZPR_Disposable>(file));
        ASSERT_EQ(ZPR_OutputStream_WriteFully(out, "streamed", 8), ZPR_SUCCESS);
        ZPR_Release(out);
        // F_GETFD returns -1 on a closed descriptor, so this shows that releasing the last stream
        // left descriptor 1 open.
        EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);
    });
    close(capture);
    EXPECT_EQ(ReadAll(Path("stdout")), "printed first;streamed");
}

TEST_F(FileTest, ModeBitsDecideTheStreamsOfAStandardHandle) {
    File file("@STDOUT");
    // For a standard name the mode bits alone decide the faces: @STDOUT opened for reading gives
    // an input stream and refuses an output one.
    ASSERT_EQ(ZPR_File_Open(file.f, kRead), ZPR_SUCCESS);
    ZPR_Ref<ZPR_InputStream> in;
    EXPECT_EQ(ZPR_File_GetInputStream(file.f, in.out()), ZPR_SUCCESS);
    ZPR_OutputStream* out = nullptr;
    EXPECT_EQ(ZPR_File_GetOutputStream(file.f, &out), ZPR_ERROR_FILE_NOT_WRITABLE);
    in.Reset();
    ZPR_File_Close(file.f);
    EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);
}

TEST_F(FileTest, StandardInputFromAPipeLoadsWithoutTrustingItsSize) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const std::string payload(10000, 'p');
    // All 10000 bytes go into the pipe before the reader starts. The write end is closed so the
    // reader sees end of input after them.
    ASSERT_EQ(write(pipe_fds[1], payload.data(), 5000), 5000);
    ASSERT_EQ(write(pipe_fds[1], payload.data(), 5000), 5000);
    close(pipe_fds[1]);
    WithDescriptor(STDIN_FILENO, pipe_fds[0], [&] {
        File file("@STDIN");
        ASSERT_EQ(ZPR_File_Open(file.f, kRead), ZPR_SUCCESS);
        ZPR_Ref<ZPR_InputStream> in;
        ASSERT_EQ(ZPR_File_GetInputStream(file.f, in.out()), ZPR_SUCCESS);
        ZPR_UInt64 available = 99;
        ASSERT_EQ(in->GetAvailable(&available), ZPR_SUCCESS);
        // A pipe has no size to report, so the available count is 0 even though 10000 bytes are
        // waiting.
        EXPECT_EQ(available, 0u);
        EXPECT_EQ(in->Seek(0), ZPR_FAILURE);  // a pipe cannot seek
        ZPR_DataBuffer* data = nullptr;
        ASSERT_EQ(ZPR_File_Load(file.f, &data), ZPR_SUCCESS);
        EXPECT_EQ(ZPR_DataBuffer_GetDataSize(data), 10000u);
        // Load reads until end of input instead of relying on a reported size. The capacity bound
        // shows it did not reserve a large block for the unknown length.
        EXPECT_LT(ZPR_DataBuffer_GetBufferSize(data), 100000u);
        ZPR_DataBuffer_Destroy(data);
    });
    close(pipe_fds[0]);
    EXPECT_NE(fcntl(STDIN_FILENO, F_GETFD), -1);
}

}  // namespace
