#include "ZprPlatformSignals.h"

#include <csignal>

void ZPR_Platform_IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }
