/*
 * Keeps the logging configuration as a process-wide list of key/value properties in g_store,
 * created by the first SetValue and freed by ZPR_LogConfig_Clear. ReadSources splits the source
 * list on '|', ParseSource sends each piece to a file or to inline text, ParseFile loads a bounded
 * regular file into a buffer, and ParseText cuts the text into key=value lines that go to
 * SetValue. Lookups walk the list and match a key as prefix plus suffix without building the
 * joined string. A level table maps between level names, values and ANSI colour digits.
 */
#include "ZprLogConfig.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string_view>

#include "ZprDataBuffer.h"
#include "ZprFile.h"
#include "ZprList.h"
#include "ZprLogScoped.h"
#include "ZprPlatformFile.h"

namespace {

struct LevelEntry {
    const char* name;
    ZPR_LogLevel value;
    const char* color;
};

// OFF has no colour, so GetAnsiColor gives null for it; ALL is not in the table and is handled
// apart.
constexpr LevelEntry kLevels[] = {
    {"FINEST", ZPR_LOG_LEVEL_FINEST, "36"}, {"FINER", ZPR_LOG_LEVEL_FINER, "35"},
    {"FINE", ZPR_LOG_LEVEL_FINE, "34"},     {"INFO", ZPR_LOG_LEVEL_INFO, "32"},
    {"WARNING", ZPR_LOG_LEVEL_WARNING, "33"}, {"SEVERE", ZPR_LOG_LEVEL_SEVERE, "31"},
    {"FATAL", ZPR_LOG_LEVEL_FATAL, "31"},   {"OFF", ZPR_LOG_LEVEL_OFF, nullptr},
};

constexpr std::string_view kTrimSet = "\r\n\t ";

// An all-whitespace or empty text gives an empty view. Example: "  a b \r" becomes "a b".
std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(kTrimSet);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kTrimSet);
    return text.substr(first, last - first + 1);
}

// Only value is lowercased, so every word passed in must already be lowercase. The length check
// first keeps value[i] within the value. Example: "Yes" matches "yes".
bool EqualsIgnoringCase(const char* value, std::string_view word) {
    if (value == nullptr || std::strlen(value) != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = value[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

bool IsAnyWord(const char* value, std::initializer_list<std::string_view> words) {
    for (const std::string_view word : words) {
        if (EqualsIgnoringCase(value, word)) return true;
    }
    return false;
}

// One property; the store owns both strings.
struct Property {
    ZPR_String key = nullptr;
    ZPR_String value = nullptr;
    ~Property() {
        ZPR_String_Destruct(&key);
        ZPR_String_Destruct(&value);
    }
};

// The list's destructor callback; deleting the Property runs its destructor, which frees both
// strings.
ZPR_Result DestroyProperty(const ZPR_ListItemDestructor*, void* data, ZPR_UInt32) {
    delete static_cast<Property*>(data);
    return ZPR_SUCCESS;
}

// Null until the first SetValue creates it, and again after ZPR_LogConfig_Clear.
ZPR_List* g_store = nullptr;

// A configuration is a few lines of text; anything longer is no configuration.
constexpr ZPR_Size kMaxConfigurationFileSize = 1 << 20;

class PlatformFileCloser {
public:
    explicit PlatformFileCloser(ZPR_PlatformFile file) : file_(file) {}
    ~PlatformFileCloser() { ZPR_PlatformFile_Close(file_); }
    PlatformFileCloser(const PlatformFileCloser&) = delete;
    PlatformFileCloser& operator=(const PlatformFileCloser&) = delete;

private:
    ZPR_PlatformFile file_;
};

// Reads a regular file of at most kMaxConfigurationFileSize bytes whole. A FIFO, a device or a
// directory is refused without waiting on it or reading from it (-10009), a longer file (also one
// that grows while it is read) with -10006.
ZPR_Result LoadConfigurationFile(const char* name, ZPR_DataBuffer* into) {
    ZPR_PlatformFile file = ZPR_PLATFORM_FILE_INVALID;
    ZPR_CHECK(ZPR_PlatformFile_OpenRegularForReading(name, &file));
    const PlatformFileCloser closer(file);
    ZPR_UInt64 size = 0;
    ZPR_CHECK(ZPR_PlatformFile_GetSize(file, &size));
    // Refused before any allocation.
    if (size > kMaxConfigurationFileSize) return ZPR_ERROR_OUT_OF_RANGE;
    // One byte more than the size, so that the end of the file is seen in the first read.
    ZPR_Size capacity = static_cast<ZPR_Size>(size) + 1;
    ZPR_Size loaded = 0;
    for (;;) {
        ZPR_CHECK(ZPR_DataBuffer_Reserve(into, capacity));
        ZPR_Size count = 0;
        ZPR_CHECK(ZPR_PlatformFile_Read(file, ZPR_DataBuffer_GetWritableData(into) + loaded, capacity - loaded, &count));
        loaded += count;
        // Capacity never passes the limit plus one, so a file longer than the limit fills loaded
        // to limit plus one and is refused here rather than grown further.
        if (loaded > kMaxConfigurationFileSize) return ZPR_ERROR_OUT_OF_RANGE;
        if (count == 0) break;
        // Growth happens only when a read filled the buffer, as with a file that grew after its
        // size was taken.
        if (loaded == capacity) capacity = std::min<ZPR_Size>(2 * capacity, kMaxConfigurationFileSize + 1);
    }
    return ZPR_DataBuffer_SetDataSize(into, loaded);
}

// The property whose key is prefix followed by suffix.
Property* FindProperty(std::string_view prefix, std::string_view suffix = {}) {
    if (g_store == nullptr) return nullptr;
    for (ZPR_ListItem* item = ZPR_List_GetFirstItem(g_store); item != nullptr; item = ZPR_ListItem_GetNext(item)) {
        auto* property = static_cast<Property*>(ZPR_ListItem_GetData(item));
        const std::string_view stored(ZPR_String_GetText(&property->key), ZPR_String_GetLength(&property->key));
        // Case-sensitive. Example: key "net.level" matches prefix "net" with suffix ".level". The
        // first match is returned; SetValue keeps each key once, since it replaces an existing
        // one.
        if (stored.size() == prefix.size() + suffix.size() && stored.starts_with(prefix) && stored.ends_with(suffix)) {
            return property;
        }
    }
    return nullptr;
}

ZPR_Result SetValue(std::string_view key, std::string_view value) {
    if (g_store == nullptr) {
        const ZPR_ListItemDestructor destructor{nullptr, DestroyProperty};
        if (ZPR_List_CreateEx(&destructor, &g_store) != ZPR_SUCCESS) return ZPR_ERROR_OUT_OF_MEMORY;
    }
    // The new value is built first, so a failed allocation keeps the old value.
    if (Property* existing = FindProperty(key)) {
        ZPR_String replacement = nullptr;
        if (ZPR_String_AssignN(&replacement, value.data(), static_cast<ZPR_Size>(value.size())) != ZPR_SUCCESS) {
            return ZPR_ERROR_OUT_OF_MEMORY;
        }
        ZPR_String_Destruct(&existing->value);
        existing->value = replacement;
        return ZPR_SUCCESS;
    }
    // The unique_ptr frees the property and any string already assigned on every failing return;
    // it lets go only once the list owns the property.
    std::unique_ptr<Property> property(new (std::nothrow) Property);
    if (!property) return ZPR_ERROR_OUT_OF_MEMORY;
    if (ZPR_String_AssignN(&property->key, key.data(), static_cast<ZPR_Size>(key.size())) != ZPR_SUCCESS ||
        ZPR_String_AssignN(&property->value, value.data(), static_cast<ZPR_Size>(value.size())) != ZPR_SUCCESS) {
        return ZPR_ERROR_OUT_OF_MEMORY;
    }
    if (ZPR_List_AddData(g_store, property.get()) != ZPR_SUCCESS) return ZPR_ERROR_OUT_OF_MEMORY;
    property.release();
    return ZPR_SUCCESS;
}

}  // namespace

ZPR_LogLevel ZPR_LogLevel_FromName(const char* name) {
    if (name == nullptr) return -1;
    for (const LevelEntry& level : kLevels) {
        if (std::strcmp(level.name, name) == 0) return level.value;
    }
    // Checked after the table because ALL has no entry in it.
    if (std::strcmp(name, "ALL") == 0) return ZPR_LOG_LEVEL_ALL;
    return -1;
}

const char* ZPR_LogLevel_GetName(ZPR_LogLevel level) {
    for (const LevelEntry& entry : kLevels) {
        if (entry.value == level) return entry.name;
    }
    return "";
}

const char* ZPR_LogLevel_GetAnsiColor(ZPR_LogLevel level) {
    for (const LevelEntry& entry : kLevels) {
        if (entry.value == level) return entry.color;
    }
    return nullptr;
}

int ZPR_LogConfig_IsTrue(const char* value) { return IsAnyWord(value, {"true", "yes", "on", "1"}); }

int ZPR_LogConfig_IsFalse(const char* value) { return IsAnyWord(value, {"false", "no", "off", "0"}); }

const char* ZPR_LogConfig_GetValue(const char* prefix, const char* suffix) {
    // Null parts read as empty, so both null looks for the empty key.
    const Property* property = FindProperty(prefix != nullptr ? prefix : "", suffix != nullptr ? suffix : "");
    return property != nullptr ? ZPR_String_GetText(&property->value) : nullptr;
}

ZPR_Result ZPR_LogConfig_SetValue(const char* key, const char* value) {
    return SetValue(key != nullptr ? key : "", value != nullptr ? value : "");
}

void ZPR_LogConfig_Clear() {
    if (g_store == nullptr) return;
    ZPR_List_Destroy(g_store);
    g_store = nullptr;
}

ZPR_Result ZPR_LogConfig_ParseText(const char* text, ZPR_Size size) {
    if (text == nullptr) return ZPR_SUCCESS;
    const std::string_view all(text, size);
    std::size_t start = 0;
    // The `<=` visits the piece after the last separator; start past the end stops the loop.
    // Example: "a=1;b=2" gives "a=1" then "b=2". A CR LF pair yields an empty line between them,
    // which is skipped.
    while (start <= all.size()) {
        std::size_t end = all.find_first_of("\n\r;", start);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view line = all.substr(start, end - start);
        // The '#' test is on the untrimmed line, so " #x=1" stores key "#x".
        if (!line.empty() && line[0] != '#') {
            const auto equals = line.find('=');
            if (equals != std::string_view::npos) {
                // A pair that cannot be stored is dropped and parsing goes on.
                SetValue(Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)));
            }
        }
        start = end + 1;
    }
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_LogConfig_ParseFile(const char* name) {
    ZPR_DataBuffer* created = nullptr;
    ZPR_CHECK(ZPR_DataBuffer_Create(0, &created));
    // The scoped buffer frees the data on every return, the failing ones included.
    const ZPR_ScopedDataBuffer buffer(created);
    ZPR_CHECK(LoadConfigurationFile(name, buffer.get()));
    return ZPR_LogConfig_ParseText(reinterpret_cast<const char*>(ZPR_DataBuffer_GetData(buffer.get())),
                                   ZPR_DataBuffer_GetDataSize(buffer.get()));
}

ZPR_Result ZPR_LogConfig_ParseSource(const char* source) {
    if (source == nullptr) return ZPR_ERROR_INVALID_SYNTAX;
    constexpr std::string_view kFile = "file:";
    constexpr std::string_view kPlist = "plist:";
    const std::string_view text(source);
    if (text.starts_with(kFile)) {
        ZPR_LogConfig_ParseFile(source + kFile.size());
        return ZPR_SUCCESS;
    }
    if (text.starts_with(kPlist)) {
        const std::string_view rest = text.substr(kPlist.size());
        return ZPR_LogConfig_ParseText(rest.data(), static_cast<ZPR_Size>(rest.size()));
    }
    return ZPR_ERROR_INVALID_SYNTAX;
}

ZPR_Result ZPR_LogConfig_ReadSources() {
    // Set before the sources are read, so any source can replace it.
    ZPR_LogConfig_SetValue(".handlers", "ConsoleHandler");
    ZPR_ScopedString sources;
    // Without the variable the default source is used; if even that cannot be stored, only the
    // preset remains and the call still succeeds.
    if (ZPR_Environment_GetVariable(ZPR_LOG_CONFIG_ENV, sources.get()) != ZPR_SUCCESS &&
        ZPR_String_Assign(sources.get(), ZPR_LOG_CONFIG_DEFAULT_SOURCE) != ZPR_SUCCESS) {
        return ZPR_SUCCESS;
    }
    const std::string_view all(sources.text(), sources.length());
    std::size_t start = 0;
    // Unlike ParseText, `<` means a trailing '|' adds no piece; empty pieces are skipped below.
    while (start < all.size()) {
        std::size_t end = all.find('|', start);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view piece = Trim(all.substr(start, end - start));
        // The piece is a view into sources and is not NUL-terminated, so it is copied into an
        // owned string for ParseSource.
        ZPR_ScopedString source;
        if (!piece.empty() &&
            ZPR_String_AssignN(source.get(), piece.data(), static_cast<ZPR_Size>(piece.size())) == ZPR_SUCCESS) {
            ZPR_LogConfig_ParseSource(source.text());
        }
        start = end + 1;
    }
    return ZPR_SUCCESS;
}

int ZPR_LogConfig_HasLoggerKeys(const char* logger_name) {
    // Returns at the first suffix that is set.
    for (const char* suffix : {".level", ".handlers", ".forward"}) {
        if (ZPR_LogConfig_GetValue(logger_name, suffix) != nullptr) return 1;
    }
    return 0;
}
