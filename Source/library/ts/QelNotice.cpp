#include "QelNotice.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {
QEL_NoticeSink g_sink = nullptr;
void* g_context = nullptr;
}  // namespace

void QEL_Notice_SetSink(QEL_NoticeSink sink, void* context) {
    g_sink = sink;
    g_context = context;
}

void QEL_Notice_Post(const char* format, ...) {
    if (g_sink == nullptr) return;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed >= 0) {
        std::string text(static_cast<size_t>(needed) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(needed));
        g_sink(g_context, text.c_str());
    }
    va_end(args);
}
