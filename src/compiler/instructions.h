// The instruction and efun tables derived from instructions.def: codes,
// descriptors by code, efun lookup by name, operand layouts for the
// disassembler, and the compile-time type codes with their printer. The
// .def file is the only place where an instruction is listed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// ---- Compile-time types ---------------------------------------------------
// Low six bits: the base type; 0x40: array of; 0x80: reference argument.
// During compilation the modifier bits (MOD_*, program.h) ride in the high
// bits of the same 32-bit word.
constexpr uint16_t TYPE_UNKNOWN = 0;
constexpr uint16_t TYPE_NUMBER = 1;  // printed "int"
constexpr uint16_t TYPE_STRING = 2;
constexpr uint16_t TYPE_VOID = 3;
constexpr uint16_t TYPE_OBJECT = 4;
constexpr uint16_t TYPE_MAPPING = 5;
constexpr uint16_t TYPE_FLOAT = 6;
constexpr uint16_t TYPE_MIXED = 7;
// 8 has no name and is never produced.
constexpr uint16_t TYPE_CLOSURE = 9;
constexpr uint16_t TYPE_SYMBOL = 10;
constexpr uint16_t TYPE_QUOTED_ARRAY = 11;

constexpr uint16_t TYPE_BASE_MASK = 0x3f;
constexpr uint16_t TYPE_ARRAY_BIT = 0x40;
constexpr uint16_t TYPE_REF_BIT = 0x80;
constexpr uint16_t TYPE_MASK = 0xff;  // the part of a 32-bit word that is the type

// Shorthands used by the efun table.
constexpr uint16_t TYPE_NUMBER_ARRAY = TYPE_NUMBER | TYPE_ARRAY_BIT;
constexpr uint16_t TYPE_STRING_ARRAY = TYPE_STRING | TYPE_ARRAY_BIT;
constexpr uint16_t TYPE_OBJECT_ARRAY = TYPE_OBJECT | TYPE_ARRAY_BIT;
constexpr uint16_t TYPE_MIXED_ARRAY = TYPE_MIXED | TYPE_ARRAY_BIT;
constexpr uint16_t TYPE_MIXED_REF = TYPE_MIXED | TYPE_REF_BIT;
constexpr int LAST_BASE_TYPE = TYPE_QUOTED_ARRAY;

// Longest printed type: all five modifier words, the longest base name, "* & ".
constexpr size_t TYPE_NAME_SIZE = 64;

// Prints a type as compiler messages show it: the modifier words that are
// set ("static ", "nomask ", "private ", "public ", "varargs "), the base
// name and " ", then "* " for an array and "& " for a reference; e.g.
// "static nomask int * ". Returns buf. A base type above 11 is the fatal
// error "Bad type\n".
const char* print_type(uint32_t type, char (&buf)[TYPE_NAME_SIZE]);
// The base name alone ("int", "mixed", ...), nullptr for 8 and above 11.
const char* type_base_name(int base_type);

// ---- Instruction codes ----------------------------------------------------
enum instruction_code : int16_t {
#define INSTR(code, id, name, operands) I_##id = code,
#define EFUN(code, id, name, least, most, dflt, result, args) I_##id = code,
#include "interpreter/instructions.def"
#undef INSTR
#undef EFUN
};

constexpr int INSTRUCTION_COUNT = 340;       // codes 0..339
constexpr int ESCAPE_BASE = 256;             // first escape instruction
constexpr int LAST_ESCAPE_BYTE = 81;         // escape bytes 0..81 are valid in code
constexpr int FIRST_BYTE_EFUN = 99;          // one-byte efuns 99..221
constexpr int LAST_BYTE_EFUN = 221;
constexpr int FIRST_ESCAPE_EFUN = 278;       // escape efuns 278..339 (338, 339 aliases)
constexpr int LAST_ESCAPE_EFUN = 339;

// ---- Operand layouts ------------------------------------------------------
// What follows the instruction byte(s). The number is the operand width in
// bits; SWITCH and SIMUL_EFUN8 have a length that depends on the code.
enum operand_layout : uint8_t {
  OP_NONE,
  OP_VAR8,              // 1-byte global variable index
  OP_LOCAL8,            // 1-byte local variable index
  OP_STRING16,          // 2-byte string table index
  OP_CSTRING8,          // 1-byte low string index; high part from the code (cstring0..3)
  OP_NUMBER32,          // 32-bit integer
  OP_NUMBER8,           // 1-byte unsigned number (clit, nclit)
  OP_FLOAT48,           // 32-bit mantissa, then 16-bit exponent
  OP_CLOSURE16,         // 2-byte closure code
  OP_SYMBOL24,          // 2-byte string index, 1-byte quote count
  OP_FORWARD8,          // 1-byte forward offset d at p: continue at p + 1 + d
  OP_BACKWARD8,         // 1-byte backward offset d at p: continue at p - d
  OP_OFFSET16,          // signed 16-bit offset d at p: continue at p + d
  OP_JUMP24,            // 3-byte absolute code offset (widened "jump")
  OP_CONTINUE16,        // signed 16-bit offset d at p: continue at p + d (break_continue)
  OP_BREAKN_CONTINUE24, // 1-byte further break levels, then OP_CONTINUE16
  OP_COUNT8,            // 1-byte argument count (sscanf, parse_command, efuns)
  OP_COUNT16,           // 2-byte element count (aggregate)
  OP_MAPPING32,         // 2-byte key count, 2-byte values per key
  OP_MAPPING16,         // 1-byte key count, 1-byte values per key
  OP_FUNCTION24,        // 2-byte function index, 1-byte argument count
  OP_INHERIT40,         // 2-byte inherit index, 2-byte function index, 1-byte argument count
  OP_SIMUL_EFUN8,       // 1-byte simul_efun index [, 1-byte count for varargs simul_efuns]
  OP_LAMBDA_CONST8,     // 1-byte lambda constant index
  OP_LAMBDA_CONST16,    // 2-byte lambda constant index, high byte first
  OP_ESCAPE8,           // 1-byte: instruction - 256
  OP_SWITCH,            // switch header, body and table (bytecode.h)
};

// ---- Descriptors ----------------------------------------------------------
struct instruction_descriptor {
  int16_t most_args;      // -1: any number
  int16_t least_args;
  int16_t default_instr;  // -1: core instruction; 0: no default; else the instruction pushed
  uint16_t result_type;   // compile-time type
  uint16_t arg_types_at;  // first group in efun_arg_types
  uint8_t operands;       // operand_layout
  uint8_t arg_groups;     // argument type groups at arg_types_at
  const char* name;       // nullptr for unused codes
};

// Descriptor of every code 0..339; unused codes (222..255 and gaps) have a
// null name. Operators usable as closures carry their fixed argument count
// and the result type mixed; the other core and escape instructions have
// 0, 0, default -1 and type unknown.
extern const std::array<instruction_descriptor, INSTRUCTION_COUNT> instrs;

// The efun argument type list: for each efun, one group per argument (for
// efuns with any number of arguments one more, empty group standing for
// "..."), each group the accepted types ended by 0.
extern const uint16_t* const efun_arg_types;
extern const size_t efun_arg_types_count;

// Whether argument `arg` (0-based) of efun `code` accepts the compile-time
// type `type`: the reference bits must agree; then a group entry e accepts
// t when they are equal, when e is mixed, when e is mixed* and t an array,
// when t is mixed, or when t is mixed* and e an array; unknown is accepted
// only by mixed. Arguments beyond the listed groups ("...") accept anything.
bool efun_argument_accepts(int code, int arg, uint32_t type);

// Efun code for a name ("add_action" -> 99), aliases included; -1 when the
// name is no efun. Operators are never found here.
int lookup_efun(std::string_view name);

inline bool is_efun(int code) {
  return (code >= FIRST_BYTE_EFUN && code <= LAST_BYTE_EFUN) ||
         (code >= FIRST_ESCAPE_EFUN && code <= LAST_ESCAPE_EFUN);
}
// The instruction the compiler emits for an efun: the alias target for
// m_sizeof and slice_array, else the code itself.
int emitted_instruction(int code);

// The instruction's name from the table, or nullptr for an unused code.
const char* instruction_name(int code);
// The name for tracing and listings: the table's name, or "<OTHER %d>"
// formatted with the code into buf.
const char* instruction_name_for_trace(int code, char* buf, size_t size);

// Bytes the instruction itself takes in code: 1, or 2 for escapes.
inline int instruction_code_bytes(int code) { return code >= ESCAPE_BASE ? 2 : 1; }
// Fixed operand bytes of the instruction; -1 when the length depends on the
// code (switch, simul_efun). Efuns have one count byte when least != most.
int operand_bytes(int code);
// Bytes of one operand layout; -1 for the variable ones.
int operand_layout_bytes(operand_layout layout);
