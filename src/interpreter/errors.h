// Runtime and fatal errors. A runtime error stops the running Vesk code and
// unwinds (as a C++ exception) to the innermost catch, master apply or
// recovery point; RAII and clean-up hooks on the value stack release what
// the unwound code held. Fatal errors end the process.
#pragma once

#include <cstdarg>
#include <cstddef>

// Thrown by raise_runtime_error; the message is in `runtime_error_message`.
struct runtime_error_unwind {
  int error_kind;  // 0 for an ordinary error; other kinds belong to catch/throw
};

// The message of the error being unwound (NUL-terminated).
extern char runtime_error_message[];

[[noreturn]] void raise_runtime_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats an error message: like vsnprintf into buf (always terminated),
// with every "%s" argument cut at 200 characters.
void format_error_message(char* buf, size_t size, const char* format, va_list args);
