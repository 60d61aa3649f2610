#pragma once
// Process-wide signal settings of the command-line programs.

// A write to a pipe whose reader has gone fails with an error instead of ending the process.
void ZPR_Platform_IgnoreBrokenPipe();
