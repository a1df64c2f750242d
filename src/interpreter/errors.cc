// Raising runtime errors and ending the driver on fatal ones.
#include "interpreter/errors.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "driver/debug_log.h"

char runtime_error_message[2048];

namespace {
constexpr size_t kStringArgumentCut = 200;
}

void format_error_message(char* buf, size_t size, const char* format, va_list args) {
  // Walk the format ourselves so each "%s" argument can be cut; every other
  // conversion is handed to vsnprintf one at a time.
  size_t used = 0;
  auto append = [&](const char* text, size_t n) {
    if (used + 1 >= size) return;
    size_t room = size - 1 - used;
    if (n > room) n = room;
    std::memcpy(buf + used, text, n);
    used += n;
  };
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      const char* start = p;
      while (*p && *p != '%') p++;
      append(start, size_t(p - start));
      continue;
    }
    // One conversion: flags, width, precision, length, conversion letter.
    const char* start = p++;
    while (*p && std::strchr("-+ #0", *p)) p++;
    while (*p >= '0' && *p <= '9') p++;
    if (*p == '.') {
      p++;
      while (*p >= '0' && *p <= '9') p++;
    }
    while (*p && std::strchr("hlLqjzt", *p)) p++;
    char conv = *p ? *p++ : '\0';
    char spec[32];
    size_t spec_len = size_t(p - start);
    if (spec_len >= sizeof spec) spec_len = sizeof spec - 1;
    std::memcpy(spec, start, spec_len);
    spec[spec_len] = '\0';
    char piece[512];
    int n = 0;
    switch (conv) {
      case '%':
        append("%", 1);
        continue;
      case 's': {
        const char* s = va_arg(args, const char*);
        if (!s) s = "(null)";
        size_t len = strnlen(s, kStringArgumentCut);
        char cut[kStringArgumentCut + 1];
        std::memcpy(cut, s, len);
        cut[len] = '\0';
        n = std::snprintf(piece, sizeof piece, spec, cut);
        break;
      }
      case 'c':
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        if (std::strstr(spec, "ll") || std::strchr(spec, 'j'))
          n = std::snprintf(piece, sizeof piece, spec, va_arg(args, long long));
        else if (std::strchr(spec, 'l') || std::strchr(spec, 'z'))
          n = std::snprintf(piece, sizeof piece, spec, va_arg(args, long));
        else
          n = std::snprintf(piece, sizeof piece, spec, va_arg(args, int));
        break;
      case 'e':
      case 'f':
      case 'g':
      case 'E':
      case 'G':
        n = std::snprintf(piece, sizeof piece, spec, va_arg(args, double));
        break;
      case 'p':
        n = std::snprintf(piece, sizeof piece, spec, va_arg(args, void*));
        break;
      default:
        append(start, size_t(p - start));
        continue;
    }
    if (n > 0) append(piece, size_t(n) < sizeof piece ? size_t(n) : sizeof piece - 1);
  }
  buf[used] = '\0';
}

void raise_runtime_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  format_error_message(runtime_error_message, sizeof runtime_error_message, format, args);
  va_end(args);
  throw runtime_error_unwind{0};
}

void fatal_error(const char* format, ...) {
  char message[2048];
  va_list args;
  va_start(args, format);
  format_error_message(message, sizeof message, format, args);
  va_end(args);
  std::fputs(message, stderr);
  write_debug_log("%s", message);
  std::abort();
}
