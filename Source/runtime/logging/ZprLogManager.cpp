/*
 * Keeps one process-wide registry of named loggers, plus a separate root logger, in g_manager.
 * Loggers are created on demand and configured from the log configuration.
 * ZPR_LogManager_GetLogger starts the manager on first use, registers an exit callback once, then
 * finds or creates a logger and links it to its nearest configured ancestor by dotted name.
 * ZPR_Logger_LogV formats the message, checks only the calling logger's level, and hands the
 * record to that logger's handlers and then to each parent's while forwarding stays on. Terminate
 * destroys all loggers and the root and counts each shutdown in a generation number.
 */
#include "ZprLogManager.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "ZprByteOrder.h"
#include "ZprList.h"
#include "ZprLogScoped.h"

namespace {

struct ManagerState {
    // The list owns every named logger and destroys each through DestroyLoggerItem; the root is
    // kept outside the list and destroyed separately.
    ZPR_List* loggers = nullptr;
    ZPR_Logger* root = nullptr;
    void* context[2] = {nullptr, nullptr};
    bool initialised = false;
    // Rises by one at each successful Terminate and is never reset, so it distinguishes one start
    // of the manager from the next.
    ZPR_UInt32 generation = 0;
    // Survives Terminate, so later starts never register the exit callback a second time.
    bool exit_callback_registered = false;
};

ManagerState g_manager;

constexpr std::size_t kFirstFormatSize = 512;
// Upper bound for the growing format buffer in ZPR_Logger_LogV.
constexpr std::size_t kMaxFormatSize = 65536;

void AtExit() { ZPR_LogManager_TerminateAtExit(); }

ZPR_Result DestroyLoggerItem(const ZPR_ListItemDestructor*, void* data, ZPR_UInt32) {
    return ZPR_Logger_Destroy(static_cast<ZPR_Logger*>(data));
}

void DispatchTo(const ZPR_Logger* logger, const ZPR_LogRecord* record) {
    // Handler results are ignored. Handlers run from the head of the list, so the most recently
    // added one runs first.
    for (ZPR_LogHandlerNode* node = logger->handlers; node != nullptr; node = node->next) {
        node->handler.iface->Log(&node->handler, record);
    }
}

// Applies the ".handlers" list: each listed class is created and pushed at the head.
void CreateHandlers(ZPR_Logger* logger, const char* list) {
    // Items are split at commas and trimmed of CR, LF, tab and space. "ConsoleHandler,
    // FileHandler" creates both, and the file handler runs first since each is pushed at the head.
    // Empty items, as in "A,,B", are skipped, and unknown class names are ignored.
    const std::string_view all(list);
    std::size_t start = 0;
    // The `<=` lets the text after the last comma be handled; start then becomes size + 1, which
    // ends the loop.
    while (start <= all.size()) {
        std::size_t end = all.find(',', start);
        if (end == std::string_view::npos) end = all.size();
        ZPR_ScopedString item;
        if (end > start &&
            ZPR_String_AssignN(item.get(), all.data() + start, static_cast<ZPR_Size>(end - start)) == ZPR_SUCCESS) {
            ZPR_String_TrimChars(item.get(), "\r\n\t ");
            ZPR_LogHandler handler{};
            if (ZPR_LogHandler_Create(ZPR_String_GetText(&logger->name), &handler, item.text()) == ZPR_SUCCESS &&
                ZPR_Logger_AddHandler(logger, &handler) != ZPR_SUCCESS) {
                // A handler that could not be added is destroyed here, because no logger owns it.
                handler.iface->Destroy(&handler);
            }
        }
        start = end + 1;
    }
}

// The nearest ancestor name of `name` that has a logger or keys of its own (created now), else
// the root. Intermediate names without either get no logger.
ZPR_Logger* FindParent(const char* name) {
    // For "a.b.c" the search checks "a.b" and then "a". An ancestor with its own keys but no
    // logger is created through ZPR_LogManager_GetLogger, which in turn finds that ancestor's own
    // parent.
    ZPR_ScopedString cut;
    if (ZPR_String_Assign(cut.get(), name) != ZPR_SUCCESS) return g_manager.root;
    for (;;) {
        const ZPR_Int32 dot = ZPR_String_ReverseFindChar(cut.get(), '.');
        if (dot < 0) return g_manager.root;
        ZPR_String_SetLength(cut.get(), static_cast<ZPR_Size>(dot));
        if (ZPR_Logger* found = ZPR_LogManager_FindLogger(cut.text())) return found;
        if (ZPR_LogConfig_HasLoggerKeys(cut.text())) {
            ZPR_Logger* created = ZPR_LogManager_GetLogger(cut.text());
            return created != nullptr ? created : g_manager.root;
        }
    }
}

}  // namespace

ZPR_Logger* ZPR_Logger_Create(const char* name) {
    // A new logger starts at level OFF until configuration or its parent changes that. A null or
    // empty name leaves the name string unassigned.
    auto* logger = new (std::nothrow) ZPR_Logger{nullptr, ZPR_LOG_LEVEL_OFF, 1, 1, nullptr, nullptr};
    if (logger == nullptr) return nullptr;
    if (name != nullptr && name[0] != '\0' && ZPR_String_Assign(&logger->name, name) != ZPR_SUCCESS) {
        delete logger;
        return nullptr;
    }
    return logger;
}

ZPR_Result ZPR_Logger_Configure(ZPR_Logger* logger) {
    if (logger == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    const char* name = ZPR_String_GetText(&logger->name);
    if (const char* level_text = ZPR_LogConfig_GetValue(name, ".level")) {
        ZPR_Int32 level = ZPR_LogLevel_FromName(level_text);
        // The text is tried as a level name first, then as an integer. Anything else, or a
        // negative number, leaves the level untouched and still inherited.
        if (level < 0 && ZPR_ParseInteger32(level_text, &level, 0) != ZPR_SUCCESS) level = -1;
        if (level >= 0) {
            logger->level = level;
            // With a level of its own, the logger keeps it when ZPR_Logger_SetParent runs.
            logger->level_inherited = 0;
        }
    }
    // Handlers are added on every call, so configuring the same logger twice gives it each handler
    // twice.
    if (const char* handlers = ZPR_LogConfig_GetValue(name, ".handlers")) CreateHandlers(logger, handlers);
    if (const char* forward = ZPR_LogConfig_GetValue(name, ".forward")) {
        // Any value that is not a true word turns forwarding off; without the key the logger
        // forwards.
        if (!ZPR_LogConfig_IsTrue(forward)) logger->forward = 0;
    }
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_Logger_SetParent(ZPR_Logger* parent, ZPR_Logger* logger) {
    if (logger == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    logger->parent = parent;
    // The level is copied at this call from the first ancestor that has its own level or no
    // parent. If a.b.c and a.b both inherit and a is set to 2, a.b.c gets 2. Later changes to a do
    // not reach a.b.c.
    if (logger->level_inherited) {
        const ZPR_Logger* ancestor = logger;
        while (ancestor->level_inherited && ancestor->parent != nullptr) ancestor = ancestor->parent;
        logger->level = ancestor->level;
    }
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_Logger_AddHandler(ZPR_Logger* logger, const ZPR_LogHandler* handler) {
    if (logger == nullptr || handler == nullptr || handler->iface == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    // The {instance, table} pair is copied into the node, and from now on the logger destroys the
    // handler.
    auto* node = new (std::nothrow) ZPR_LogHandlerNode{*handler, logger->handlers};
    if (node == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    logger->handlers = node;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_Logger_Destroy(ZPR_Logger* logger) {
    if (logger == nullptr) return ZPR_SUCCESS;
    // Each handler is destroyed before its node is freed, and the name goes last.
    while (ZPR_LogHandlerNode* node = logger->handlers) {
        logger->handlers = node->next;
        node->handler.iface->Destroy(&node->handler);
        delete node;
    }
    ZPR_String_Destruct(&logger->name);
    delete logger;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_Logger_LogV(ZPR_Logger* logger, ZPR_LogLevel level, const char* file, ZPR_UInt32 line,
                           const char* function, const char* format, va_list args) {
    // Only this logger's level is checked. Parents reached by forwarding receive the record
    // whatever their own level.
    if (logger == nullptr || level < logger->level) return ZPR_SUCCESS;
    char local[kFirstFormatSize];
    std::unique_ptr<char[]> heap;
    char* buffer = local;
    std::size_t size = kFirstFormatSize;
    for (;;) {
        va_list copy;
        // vsnprintf consumes its va_list, so each attempt formats from a fresh copy.
        va_copy(copy, args);
        const int needed = std::vsnprintf(buffer, size, format != nullptr ? format : "", copy);
        va_end(copy);
        if (needed < 0) {
            // A formatting error still logs the record, with an empty message.
            buffer[0] = '\0';
            break;
        }
        // A text fits with room for two more bytes; otherwise the buffer grows to 2 * size + 8192,
        // and past the largest size the last attempt is cut to that size less two.
        if (static_cast<std::size_t>(needed) <= size - 2) break;
        // The sizes tried are 512, 9216, 26624 and 61440. The next would be 131072, above the
        // limit, so a longer text is cut to 61438 characters.
        const std::size_t next = 2 * size + 8192;
        if (next > kMaxFormatSize) {
            buffer[size - 2] = '\0';
            break;
        }
        heap.reset(new (std::nothrow) char[next]);
        // If the larger buffer cannot be allocated, the record is dropped and success is still
        // returned.
        if (!heap) return ZPR_SUCCESS;
        buffer = heap.get();
        size = next;
    }

    ZPR_LogRecord record{};
    record.logger_name = ZPR_String_GetText(&logger->name);
    record.level = level;
    record.message = buffer;
    // The time stamp is taken after formatting, so it marks when dispatch starts.
    ZPR_Time_GetNow(&record.time_stamp);
    record.source_file = file;
    record.source_line = line;
    record.source_function = function;

    const ZPR_Logger* current = logger;
    for (;;) {
        DispatchTo(current, &record);
        // Forwarding stops at the first logger with forwarding off, or at the root, which has no
        // parent.
        if (!current->forward || current->parent == nullptr) break;
        current = current->parent;
    }
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_Logger_Log(ZPR_Logger* logger, ZPR_LogLevel level, const char* file, ZPR_UInt32 line,
                          const char* function, const char* format, ...) {
    // The same level check runs before va_start, so filtered calls skip argument handling
    // entirely.
    if (logger == nullptr || level < logger->level) return ZPR_SUCCESS;
    va_list args;
    va_start(args, format);
    const ZPR_Result result = ZPR_Logger_LogV(logger, level, file, line, function, format, args);
    va_end(args);
    return result;
}

ZPR_Result ZPR_LogManager_Init() {
    // Repeated calls do nothing until Terminate.
    if (g_manager.initialised) return ZPR_SUCCESS;
    const ZPR_ListItemDestructor destructor{nullptr, DestroyLoggerItem};
    // If the list cannot be created, loggers stays null. The manager still counts as started, but
    // ZPR_LogManager_GetLogger then returns null for every name.
    if (ZPR_List_CreateEx(&destructor, &g_manager.loggers) != ZPR_SUCCESS) g_manager.loggers = nullptr;
    // The configuration is read before the root is configured, because ZPR_Logger_Configure reads
    // its keys from it.
    ZPR_LogConfig_ReadSources();
    g_manager.root = ZPR_Logger_Create(nullptr);
    if (g_manager.root != nullptr) {
        // The root keeps its own level, which is OFF unless configured, and so ends every
        // inheritance walk in ZPR_Logger_SetParent.
        g_manager.root->level_inherited = 0;
        ZPR_Logger_Configure(g_manager.root);
    }
    g_manager.initialised = true;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_LogManager_Terminate() {
    // After a manual Terminate, the exit callback gets this error and does nothing.
    if (!g_manager.initialised) return ZPR_ERROR_INVALID_STATE;
    ZPR_LogConfig_Clear();
    // Destroying the list runs DestroyLoggerItem on each named logger, which frees its handlers.
    if (g_manager.loggers != nullptr) ZPR_List_Destroy(g_manager.loggers);
    g_manager.loggers = nullptr;
    ZPR_Logger_Destroy(g_manager.root);
    g_manager.root = nullptr;
    g_manager.initialised = false;
    ++g_manager.generation;
    return ZPR_SUCCESS;
}

void ZPR_LogManager_TerminateAtExit() { ZPR_LogManager_Terminate(); }

ZPR_Logger* ZPR_LogManager_FindLogger(const char* name) {
    if (g_manager.loggers == nullptr) return nullptr;
    // A linear search by exact name, with null treated as "". The root is not in the list, so it
    // is never found here.
    const char* wanted = name != nullptr ? name : "";
    for (ZPR_ListItem* item = ZPR_List_GetFirstItem(g_manager.loggers); item != nullptr;
         item = ZPR_ListItem_GetNext(item)) {
        auto* logger = static_cast<ZPR_Logger*>(ZPR_ListItem_GetData(item));
        if (std::strcmp(ZPR_String_GetText(&logger->name), wanted) == 0) return logger;
    }
    return nullptr;
}

ZPR_Result ZPR_LogManager_SetContext(void* first, void* second) {
    g_manager.context[0] = first;
    g_manager.context[1] = second;
    return ZPR_SUCCESS;
}

// Null before the first start and after Terminate.
ZPR_Logger* ZPR_LogManager_GetRootLogger() { return g_manager.initialised ? g_manager.root : nullptr; }

ZPR_UInt32 ZPR_LogManager_GetGeneration() { return g_manager.generation; }

ZPR_Logger* ZPR_LogManager_GetLogger(const char* name) {
    if (!g_manager.initialised) {
        ZPR_LogManager_Init();
        // One registration serves every later start: the callback ends whichever manager runs.
        if (!g_manager.exit_callback_registered) g_manager.exit_callback_registered = std::atexit(AtExit) == 0;
    }
    // Null when the start could not create the list or the root.
    if (g_manager.loggers == nullptr || g_manager.root == nullptr) return nullptr;
    const char* wanted = name != nullptr ? name : "";
    if (ZPR_Logger* existing = ZPR_LogManager_FindLogger(wanted)) return existing;

    ZPR_Logger* logger = ZPR_Logger_Create(wanted);
    if (logger == nullptr) return nullptr;
    // Configuration runs before the parent is set, so a configured level is kept and only a
    // missing one is copied from the ancestor.
    ZPR_Logger_Configure(logger);

    ZPR_Logger* parent = FindParent(wanted);
    ZPR_Logger_SetParent(parent, logger);
    // FindParent may already have added ancestors to the list. If adding this logger fails, it
    // alone is destroyed and those ancestors stay registered.
    if (ZPR_List_AddData(g_manager.loggers, logger) != ZPR_SUCCESS) {
        ZPR_Logger_Destroy(logger);
        return nullptr;
    }
    return logger;
}
