// The value printer: any value as readable literal text (numbers, quoted
// strings, nested arrays and mappings laid out one element per line,
// objects by name, closures by what they call). sprintf's "%O" uses it, and
// so may any other part that needs a value as text. The text grows in a
// buffer of its own up to a fixed limit, so printing never runs away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "values/svalue.h"

struct object;

// The most text one printing may produce, terminator included.
constexpr size_t VALUE_TEXT_LIMIT = 10000;
// The first size of the buffer; it doubles as needed up to the limit.
constexpr size_t VALUE_TEXT_INITIAL = 512;

// A growable text. Owns its block and frees it when it goes out of scope,
// so an error that unwinds through a printing leaks nothing. Once the text
// would grow beyond VALUE_TEXT_LIMIT - 1 characters, `overflowed` is set and
// nothing more is appended.
struct value_text {
  char* text = nullptr;  // NUL-terminated while not empty
  size_t length = 0;
  size_t capacity = 0;
  bool overflowed = false;

  value_text() = default;
  value_text(const value_text&) = delete;
  value_text& operator=(const value_text&) = delete;
  ~value_text();

  std::string_view view() const { return {text ? text : "", length}; }
  // Appends; false (and overflowed) when the limit is reached. Raises
  // "Out of memory\n" when the buffer cannot grow.
  bool append(std::string_view s);
  bool append_char(char c);
  bool append_spaces(size_t n);
  // Takes the block over: the caller frees it with free_block.
  char* release_text();
};

// Appends v to out, starting with `indent` spaces; with trailing_comma,
// ",\n" follows. Returns false when the text overflowed (out then holds what was
// printed before). Master applies made on the way ("object_name") may run Vesk
// code, which may print values itself: the printer keeps no state outside
// `out`, and holds its own references to the arrays and mappings it walks.
bool print_value(value_text* out, const svalue* v, int indent, bool trailing_comma);

// What the printer needs from other subsystems. Each hook may be empty.
struct value_printer_hooks_table {
  // The master's answer to "object_name"(ob) for a live object, or nullptr.
  // The answer only has to stay valid until the printer has copied it.
  // Default: the master apply through error_hooks.apply_master when that
  // exists; otherwise objects are printed by their name alone.
  const svalue* (*master_object_name)(object* ob);
  // For a closure of an object's function (kind 0) or variable (kind 1):
  // its object and the function's or variable's name (bringing a swapped
  // program back in). False when the record cannot be read; the closure is
  // then printed like a lambda. Default: none (printed like a lambda).
  bool (*lfun_closure_info)(const svalue* closure, object** ob, const char** name);
  // The name of simul_efun n, or nullptr. Default: the simul_efun table
  // through call_hooks.simul_efun.
  const char* (*simul_efun_name)(int32_t index);
};
extern value_printer_hooks_table value_printer_hooks;
