// Reading and writing instructions and operands in bytecode: the escape
// byte, 8-, 16-, 24- and 32-bit operands (little-endian), the float
// constant, the high-byte-first lambda constant index, and the switch
// header and table. Code is an unaligned byte stream, so every access
// goes byte by byte.
#pragma once

#include <cstdint>

constexpr uint8_t ESCAPE_BYTE = 89;

// ---- Instruction codes ------------------------------------------------------
// Codes 256 and above are the escape byte followed by code - 256.
inline int write_instruction(uint8_t* at, int code) {
  if (code >= 256) {
    at[0] = ESCAPE_BYTE;
    at[1] = static_cast<uint8_t>(code - 256);
    return 2;
  }
  at[0] = static_cast<uint8_t>(code);
  return 1;
}
// Reads an instruction code and advances past it.
inline int read_instruction(const uint8_t*& pc) {
  int b = *pc++;
  if (b == ESCAPE_BYTE) return 256 + *pc++;
  return b;
}

// ---- Fixed-width operands -----------------------------------------------------
inline uint8_t read_u8(const uint8_t* p) { return p[0]; }
inline uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline int16_t read_s16(const uint8_t* p) { return static_cast<int16_t>(read_u16(p)); }
inline uint32_t read_u24(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16);
}
inline uint32_t read_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline int32_t read_s32(const uint8_t* p) { return static_cast<int32_t>(read_u32(p)); }
inline uint64_t read_u64(const uint8_t* p) {
  return static_cast<uint64_t>(read_u32(p)) | (static_cast<uint64_t>(read_u32(p + 4)) << 32);
}
inline int64_t read_s64(const uint8_t* p) { return static_cast<int64_t>(read_u64(p)); }

inline void write_u8(uint8_t* p, uint32_t v) { p[0] = static_cast<uint8_t>(v); }
inline void write_u16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void write_s16(uint8_t* p, int32_t v) { write_u16(p, static_cast<uint32_t>(v)); }
inline void write_u24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
}
inline void write_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void write_s32(uint8_t* p, int32_t v) { write_u32(p, static_cast<uint32_t>(v)); }
inline void write_u64(uint8_t* p, uint64_t v) {
  write_u32(p, static_cast<uint32_t>(v));
  write_u32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline void write_s64(uint8_t* p, int64_t v) { write_u64(p, static_cast<uint64_t>(v)); }

// ---- The float constant: 32-bit mantissa, then 16-bit exponent ---------------
constexpr int FLOAT_OPERAND_BYTES = 6;
inline void write_float_operand(uint8_t* p, int32_t mantissa, int16_t exponent) {
  write_s32(p, mantissa);
  write_s16(p + 4, exponent);
}
inline void read_float_operand(const uint8_t* p, int32_t* mantissa, int16_t* exponent) {
  *mantissa = read_s32(p);
  *exponent = read_s16(p + 4);
}

// ---- lambda_constant: 16-bit index, high byte first ---------------------------
inline uint16_t read_lambda_constant_index(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline void write_lambda_constant_index(uint8_t* p, uint32_t index) {
  p[0] = static_cast<uint8_t>(index >> 8);
  p[1] = static_cast<uint8_t>(index);
}

// ---- Branches ---------------------------------------------------------------
// p is the position of the offset operand itself.
inline const uint8_t* forward8_target(const uint8_t* p) { return p + 1 + p[0]; }   // branch, &&, ||, catch
inline const uint8_t* backward8_target(const uint8_t* p) { return p - p[0]; }     // bbranch_*
inline const uint8_t* offset16_target(const uint8_t* p) { return p + read_s16(p); }  // lbranch*, break_continue
// jump: a 3-byte absolute offset from the start of the program's code.
constexpr int JUMP_OPERAND_BYTES = 3;
inline const uint8_t* jump_target(const uint8_t* code_start, const uint8_t* p) {
  return code_start + read_u24(p);
}
// The range of the 16-bit relative branches the compiler may emit.
constexpr int32_t MAX_FORWARD_OFFSET16 = 32765;
constexpr int32_t MIN_BACKWARD_OFFSET16 = -32768;
inline bool fits_offset16(int32_t distance) {
  return distance >= MIN_BACKWARD_OFFSET16 && distance <= MAX_FORWARD_OFFSET16;
}

// ---- Switch ----------------------------------------------------------------------
// S is the position of the byte after the `switch` opcode. All offsets are
// unsigned, from S, SWITCH_OFFSET_BYTES wide, so a switch can span the
// whole of a large program:
//
//   S + 0   1 byte    table type: numeric 0xF0 + k, string 16 k + 0x0F, for
//                     a table of 2^k .. 2^(k+1) - 1 entries
//   S + 1   3 bytes   offset of the table
//   S + 4   3 bytes   offset of the end of the switch (where `break` continues)
//   S + 7   3 bytes   offset of the default code (the closing `break` without one)
//   S + 10            the body, then the closing `break`, then the table:
//   entries of SWITCH_ENTRY_BYTES {key: 8 bytes signed, address: 3 bytes},
//   sorted by key as signed numbers. Numeric keys are the label values;
//   string keys are the full addresses of the label strings (shared strings
//   are identified by address), and `case 0` in a string switch uses
//   SWITCH_CASE0_STRING_KEY. An address of 1 (or 0, with a sub-table of
//   3-byte offsets) marks the low end of a range whose high end is the next
//   entry. A direct table (size class 14, never produced by the compiler)
//   keeps its 8-byte lowest key just before the end and 3-byte slots.
constexpr int SWITCH_OFFSET_BYTES = 3;
constexpr int SWITCH_KEY_BYTES = 8;
constexpr int SWITCH_TYPE_AT = 0;
constexpr int SWITCH_TABLE_AT = 1;
constexpr int SWITCH_END_AT = 4;
constexpr int SWITCH_DEFAULT_AT = 7;
constexpr int SWITCH_HEADER_BYTES = 10;
constexpr int SWITCH_ENTRY_BYTES = SWITCH_KEY_BYTES + SWITCH_OFFSET_BYTES;
constexpr uint32_t SWITCH_RANGE_START = 1;  // entry address: a range with one target
constexpr uint32_t SWITCH_RANGE_TABLE = 0;  // entry address: a range with a sub-table
constexpr uint32_t MAX_SWITCH_OFFSET = 0xffffff;
// No string address is 1 (and 0 is the "not a shared string" key).
constexpr int64_t SWITCH_CASE0_STRING_KEY = 1;

inline int64_t string_switch_key(const char* shared_string) {
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(shared_string));
}
inline uint32_t read_switch_offset(const uint8_t* p) { return read_u24(p); }
inline void write_switch_offset(uint8_t* p, uint32_t v) { write_u24(p, v); }
inline int64_t switch_entry_key(const uint8_t* entry) { return read_s64(entry); }
inline uint32_t switch_entry_address(const uint8_t* entry) { return read_u24(entry + SWITCH_KEY_BYTES); }
inline void write_switch_entry(uint8_t* entry, int64_t key, uint32_t address) {
  write_s64(entry, key);
  write_u24(entry + SWITCH_KEY_BYTES, address);
}
// The table type byte for a table of `entries` entries (at least 1).
inline uint8_t switch_table_type(bool string_keys, uint32_t entries) {
  int k = 0;
  while ((entries >> (k + 1)) != 0) k++;
  return static_cast<uint8_t>(string_keys ? 16 * k + 0x0F : 0xF0 + k);
}
// Where the search of a size class starts: entry 2^c - 1, as a byte offset.
inline uint32_t switch_search_start(int size_class) {
  return ((1u << size_class) - 1) * SWITCH_ENTRY_BYTES;
}
