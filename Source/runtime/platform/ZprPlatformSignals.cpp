#include "ZprPlatformSignals.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

void ZPR_Platform_IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

namespace {

constexpr int kSlots = 4;
constexpr std::size_t kMaxName = 4096;
// Every signal whose default action ends the process when a user or a session stops a run.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The handler reads these: plain bytes in static storage, and a flag per slot that is set only
// once its name is complete.
char names[kSlots][kMaxName];
volatile std::sig_atomic_t held[kSlots];
bool handlers_installed = false;

extern "C" void RemoveHeldNamesAndEnd(int signal_number) {
    for (int i = 0; i < kSlots; ++i) {
        if (held[i] != 0) ::unlink(names[i]);
    }
    std::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

void InstallHandlers() {
    if (handlers_installed) return;
    handlers_installed = true;
    for (int signal_number : kSignals) {
        struct sigaction action {};
        struct sigaction previous {};
        action.sa_handler = RemoveHeldNamesAndEnd;
        sigemptyset(&action.sa_mask);
        for (int other : kSignals) sigaddset(&action.sa_mask, other);
        if (::sigaction(signal_number, &action, &previous) != 0) continue;
        // A signal the process was started to ignore (nohup, a background job) stays ignored.
        if (previous.sa_handler == SIG_IGN) ::sigaction(signal_number, &previous, nullptr);
    }
}

}  // namespace

bool ZPR_Platform_RemoveOnInterrupt(const char* name) {
    if (name == nullptr || std::strlen(name) >= kMaxName) return false;
    InstallHandlers();
    for (int i = 0; i < kSlots; ++i) {
        if (held[i] != 0) continue;
        std::strcpy(names[i], name);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        held[i] = 1;
        return true;
    }
    return false;
}

void ZPR_Platform_KeepOnInterrupt(const char* name) {
    if (name == nullptr) return;
    for (int i = 0; i < kSlots; ++i) {
        if (held[i] != 0 && std::strcmp(names[i], name) == 0) held[i] = 0;
    }
}

namespace {

sigset_t StopSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    for (int signal_number : kSignals) sigaddset(&stop, signal_number);
    return stop;
}

}  // namespace

ZPR_StopSignalsDeferred::ZPR_StopSignalsDeferred() {
    const sigset_t stop = StopSignals();
    ::sigprocmask(SIG_BLOCK, &stop, &previous_);
}

ZPR_StopSignalsDeferred::~ZPR_StopSignalsDeferred() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

namespace {

volatile std::sig_atomic_t stop_signal = 0;

extern "C" void NoteStop(int signal_number) { stop_signal = signal_number; }

}  // namespace

void ZPR_Platform_CatchStop() {
    for (int signal_number : {SIGINT, SIGTERM}) {
        struct sigaction action {};
        struct sigaction previous {};
        action.sa_handler = NoteStop;
        sigemptyset(&action.sa_mask);
        // No SA_RESTART: a wait in progress returns, so that the program sees the stop.
        action.sa_flags = SA_RESETHAND;
        if (::sigaction(signal_number, &action, &previous) != 0) continue;
        if (previous.sa_handler == SIG_IGN) ::sigaction(signal_number, &previous, nullptr);
    }
}

int ZPR_Platform_StopSignal() { return stop_signal; }

void ZPR_Platform_EndByStopSignal() {
    const int signal_number = stop_signal != 0 ? stop_signal : SIGTERM;
    RemoveHeldNamesAndEnd(signal_number);
    ::_exit(128 + signal_number);
}
