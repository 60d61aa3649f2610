#pragma once
// Process-wide signal settings of the command-line programs.

#include <signal.h>

// A write to a pipe whose reader has gone fails with an error instead of ending the process.
void ZPR_Platform_IgnoreBrokenPipe();

// While a name is held here, a signal that ends the run (SIGINT, SIGTERM, SIGHUP, SIGQUIT) removes
// that file before the process ends as the signal ends it; a signal ignored when the process started
// (nohup) stays ignored. A few names at a time: false when every slot
// is taken or the name is too long to hold.
bool ZPR_Platform_RemoveOnInterrupt(const char* name);
// The name is no longer removed by a signal.
void ZPR_Platform_KeepOnInterrupt(const char* name);

// While an object of this class lives, the signals that end a run (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT) wait: a file made and then held for removal is never left behind by a signal that came
// between the two steps. They are delivered when it ends. Never to be held across a call that can
// wait (an open of a FIFO, a write to a pipe): the run could then not be stopped.
class ZPR_StopSignalsDeferred {
public:
    ZPR_StopSignalsDeferred();
    ~ZPR_StopSignalsDeferred();
    ZPR_StopSignalsDeferred(const ZPR_StopSignalsDeferred&) = delete;
    ZPR_StopSignalsDeferred& operator=(const ZPR_StopSignalsDeferred&) = delete;

private:
    sigset_t previous_;
};

// For a program that ends its work itself when asked to stop: from this call on, an interrupt or
// termination signal (SIGINT, SIGTERM) is only noted and interrupts the wait in progress (a socket
// receive returns with nothing). A second one ends the process at once. Signals the process was
// started to ignore stay ignored.
void ZPR_Platform_CatchStop();
// The stop signal noted, or 0.
int ZPR_Platform_StopSignal();
// Ends the process as the noted stop signal ends it (removing the names held for removal first).
[[noreturn]] void ZPR_Platform_EndByStopSignal();
