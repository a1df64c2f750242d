// "debug.log" in the mudlib directory: created (truncated) on first use,
// which is during start-up, kept open for the life of the process, and
// flushed after every message so it is complete even after a crash.
#pragma once

#include <cstdarg>

// printf-style message into the log; with no format it only makes sure the
// file is open. A log that cannot be opened aborts the process.
void write_debug_log(const char* format = nullptr, ...) __attribute__((format(printf, 1, 2)));
void write_debug_log_v(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
