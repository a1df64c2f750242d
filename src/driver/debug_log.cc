// The debug log writer. The file is opened in the current directory, which
// by the time start-up first writes is the mudlib directory.
#include "driver/debug_log.h"

#include <cstdio>
#include <cstdlib>

namespace {

FILE* debug_log_file = nullptr;

void open_debug_log() {
  // "e": close-on-exec, so programs the driver starts never inherit it.
  debug_log_file = std::fopen("debug.log", "we");
  if (!debug_log_file) {
    std::perror("debug.log");
    std::abort();
  }
}

}  // namespace

void write_debug_log_v(const char* format, va_list args) {
  if (!debug_log_file) open_debug_log();
  if (!format) return;
  std::vfprintf(debug_log_file, format, args);
  std::fflush(debug_log_file);
}

void write_debug_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_debug_log_v(format, args);
  va_end(args);
}
