// "debug.log" in the mudlib directory: created on first use, kept open for
// the life of the process, flushed after every message.
#pragma once

// printf-style line into the log; with no format it only opens the file.
void write_debug_log(const char* format = nullptr, ...) __attribute__((format(printf, 1, 2)));
