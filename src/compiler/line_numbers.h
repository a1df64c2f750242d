// The line-number table of a program: a byte sequence that maps code
// offsets to source lines and include files. The encoder is driven by the
// compiler while it emits code; the decoder maps an offset back to the line
// and the include file that was current there.
//
// Bytes: 0..59 the next b code bytes are the next line; 60 the next 60 code
// bytes belong to the line of the following entry; 61 include start; 62
// include end; 63 hi lo 63 relocation (long); 64..127 line + (b >> 3) - 6
// with (b & 7) + 1 code bytes; 128..223 relocation by b - 192; 224..255
// 256 - b empty lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "memory/allocate.h"

struct program;

enum : uint8_t {
  LINE_CODE_MAX = 59,           // 0..59: code bytes of the next line
  LINE_CODE_60 = 60,            // 60 code bytes, line of the following entry
  LINE_INCLUDE_START = 61,
  LINE_INCLUDE_END = 62,
  LINE_RELOCATE_LONG = 63,      // 63, hi, lo, 63
  LINE_COMBINED_FIRST = 64,     // 64..127
  LINE_RELOCATE_SHORT_FIRST = 128,  // 128..223: value b - 192
  LINE_SKIP_FIRST = 224,        // 224..255: 256 - b empty lines
};

// ---- Encoder ------------------------------------------------------------
// The compiler keeps one per compilation. It records, before the first
// instruction of a new line, the code emitted since the last record
// together with the line that code belongs to.
struct line_number_encoder {
  struct open_include {
    size_t before_flush;        // table length before the line skips in front of the 61
    int32_t line_before_flush;  // recorded line before those skips
    size_t after_start;         // table length behind the 61
    int32_t return_line;        // the line the 62 brings the table back to
  };
  std::vector<uint8_t, block_allocator<uint8_t>> bytes;
  uint32_t recorded_code = 0;  // code length at the last record
  int32_t recorded_line = 0;   // the line the table has reached
  std::vector<open_include, block_allocator<open_include>> includes;
  // Names of the include files that left code, in the order of their
  // 61 bytes; one shared-string reference each, owned by the encoder.
  std::vector<char*, block_allocator<char*>> include_names;
};

// Starts a new table (releasing whatever the encoder still holds).
void line_numbers_begin(line_number_encoder* e);
// Records the code from recorded_code up to code_length as belonging to
// `line` (the line on which that code was compiled). Nothing happens when
// no code is pending.
void line_numbers_record(line_number_encoder* e, uint32_t code_length, int32_t line);
// An include file starts. Pending code must have been recorded; the table
// is brought up to the line before `directive_line` (the line of the
// #include), then 61 follows and counting restarts at line 0. The encoder
// takes over one reference to `name` (a shared string).
void line_numbers_include_start(line_number_encoder* e, uint32_t code_length, int32_t directive_line,
                                char* name);
// The include file ends; `last_line` is the line of its pending code. An
// include that contributed no code leaves no trace (its 61, the skips in
// front of it and its name are removed); otherwise 62 follows, and the
// table continues in the including file after the directive's line.
void line_numbers_include_end(line_number_encoder* e, uint32_t code_length, int32_t last_line);
// Code compiled on `moved_line` was placed behind the code recorded so far
// (a loop's condition, a for loop's increment): records the relocation and
// then the pending (moved) code.
void line_numbers_relocate(line_number_encoder* e, uint32_t code_length, int32_t moved_line);
// One code byte was inserted at `position` (a branch widened to its 2-byte
// form): the entry covering it grows by one byte. Code at or behind
// recorded_code is pending and needs nothing.
void line_numbers_insert_code_byte(line_number_encoder* e, uint32_t position);
// Moves the include names into `dest` (room for include_names.size()
// entries), the most recently pushed first, as the string table ends with
// them; the references go with them.
void line_numbers_take_include_names(line_number_encoder* e, char** dest);
// Releases the include names and the buffers (after a failed compilation
// or after the names were taken).
void line_numbers_release(line_number_encoder* e);

// ---- Decoder ------------------------------------------------------------
struct line_position {
  int32_t line;
  const char* include_name;  // the include file current there, or nullptr
};

// Decodes `table` (size bytes) for `offset`, the position just behind the
// first byte of an instruction (as code_pos is once it was fetched): an
// instruction at code byte p is found with offset p + 1. Include names come
// from the end of `strings` (the first include is the last string).
line_position decode_line_number(const uint8_t* table, size_t size, uint32_t offset,
                                 char* const* strings, uint32_t string_count);
// The same for a program's table and strings.
line_position line_for_offset(const program* prog, uint32_t offset);
