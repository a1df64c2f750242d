// The compiled program: one block holding the record, the bytecode, the
// line-number table and the function, name-index, string, variable and
// inherit tables. Function words, their flags and their decoding through
// inherits and redirects; the function header in the code; limits.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Flags of function words, compiler function entries and variables ----
enum : uint32_t {
  FN_FROM_INHERIT = 0x80000000,  // low 18 bits: inherit index (or redirect distance)
  MOD_STATIC = 0x40000000,
  MOD_NOMASK = 0x20000000,
  MOD_PRIVATE = 0x10000000,
  MOD_PUBLIC = 0x08000000,
  MOD_VARARGS = 0x04000000,
  MOD_VIRTUAL = 0x02000000,
  FN_REDIRECT = 0x00080000,      // with FN_FROM_INHERIT: low 18 bits - 0x20000 is a distance
  // Compile-time only: never kept in a program's function words.
  FN_INVISIBLE = 0x00000800,
  FN_DECLARED_ONLY = 0x00000400,
  FN_NO_BODY = 0x00000200,
  FN_UNTYPED_ARGS = 0x00000100,

  MOD_MASK = MOD_STATIC | MOD_NOMASK | MOD_PRIVATE | MOD_PUBLIC | MOD_VARARGS | MOD_VIRTUAL,
};
