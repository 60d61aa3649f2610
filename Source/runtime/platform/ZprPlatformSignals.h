#pragma once
// Process-wide signal settings of the command-line programs.

// A write to a pipe whose reader has gone fails with an error instead of ending the process.
void ZPR_Platform_IgnoreBrokenPipe();

// While a name is held here, a signal that ends the run (SIGINT, SIGTERM, SIGHUP, SIGQUIT) removes
// that file before the process ends as the signal ends it; a signal ignored when the process started
// (nohup) stays ignored. A few names at a time: false when every slot
// is taken or the name is too long to hold.
bool ZPR_Platform_RemoveOnInterrupt(const char* name);
// The name is no longer removed by a signal.
void ZPR_Platform_KeepOnInterrupt(const char* name);
