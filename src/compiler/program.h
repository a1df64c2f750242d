// The compiled program: one block holding the record, the bytecode, the
// line-number table and the function, name-index, string, variable and
// inherit tables. Function words, their flags and their decoding through
// inherits and redirects; the function header in the code; limits; freeing
// and moving a program block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// ---- Flags of function words, compiler function entries and variables ----
constexpr uint32_t FN_FROM_INHERIT = 0x80000000;  // low 18 bits: inherit index (or redirect distance)
constexpr uint32_t MOD_STATIC = 0x40000000;
constexpr uint32_t MOD_NOMASK = 0x20000000;
constexpr uint32_t MOD_PRIVATE = 0x10000000;
constexpr uint32_t MOD_PUBLIC = 0x08000000;
constexpr uint32_t MOD_VARARGS = 0x04000000;
constexpr uint32_t MOD_VIRTUAL = 0x02000000;
constexpr uint32_t FN_REDIRECT = 0x00080000;      // with FN_FROM_INHERIT: low 18 bits - 0x20000 is a distance
// Compile-time only: never kept in a program's function words.
constexpr uint32_t FN_INVISIBLE = 0x00000800;
constexpr uint32_t FN_DECLARED_ONLY = 0x00000400;
constexpr uint32_t FN_NO_BODY = 0x00000200;
constexpr uint32_t FN_UNTYPED_ARGS = 0x00000100;

constexpr uint32_t MOD_MASK = MOD_STATIC | MOD_NOMASK | MOD_PRIVATE | MOD_PUBLIC | MOD_VARARGS | MOD_VIRTUAL;

// ---- Function words -------------------------------------------------------
// A program's own function: bits 0..19 code offset of its start, bits 20..31
// flags. An inherited one: bits 0..17 inherit index (or, with FN_REDIRECT,
// the redirect distance + 0x20000), bits 18..31 flags.
constexpr uint32_t FUNCTION_OFFSET_MASK = 0x000fffff;
constexpr uint32_t OWN_FUNCTION_FLAGS = 0xfff00000;
constexpr uint32_t INHERIT_INDEX_MASK = 0x0003ffff;
constexpr uint32_t INHERITED_FUNCTION_FLAGS = 0xfffc0000;
constexpr int32_t REDIRECT_BIAS = 0x20000;

inline uint32_t make_own_function_word(uint32_t code_offset, uint32_t flags) {
  return (code_offset & FUNCTION_OFFSET_MASK) | (flags & OWN_FUNCTION_FLAGS & ~FN_FROM_INHERIT);
}
inline uint32_t make_inherited_function_word(uint32_t inherit_index, uint32_t flags) {
  return FN_FROM_INHERIT | (inherit_index & INHERIT_INDEX_MASK) |
         (flags & INHERITED_FUNCTION_FLAGS & ~FN_REDIRECT);
}
// A word that stands for function (its own index + distance) of the same table.
inline uint32_t make_redirect_function_word(int32_t distance, uint32_t flags) {
  return FN_FROM_INHERIT | FN_REDIRECT |
         (static_cast<uint32_t>(distance + REDIRECT_BIAS) & INHERIT_INDEX_MASK) |
         (flags & INHERITED_FUNCTION_FLAGS);
}
inline bool is_inherited_word(uint32_t word) { return word & FN_FROM_INHERIT; }
inline bool is_redirect_word(uint32_t word) {
  return (word & (FN_FROM_INHERIT | FN_REDIRECT)) == (FN_FROM_INHERIT | FN_REDIRECT);
}
inline uint32_t word_code_offset(uint32_t word) { return word & FUNCTION_OFFSET_MASK; }
inline uint32_t word_inherit_index(uint32_t word) { return word & INHERIT_INDEX_MASK; }
inline int32_t word_redirect_distance(uint32_t word) {
  return static_cast<int32_t>(word & INHERIT_INDEX_MASK) - REDIRECT_BIAS;
}
// The flag bits a word keeps (for a redirect entry they include FN_REDIRECT).
inline uint32_t word_flags(uint32_t word) {
  return word & (is_inherited_word(word) ? INHERITED_FUNCTION_FLAGS : OWN_FUNCTION_FLAGS);
}

// ---- Function header in the code ------------------------------------------
// Before a function's start: its name (a shared string reference, one
// reference owned by the program; pointer-sized, 8 bytes on this host, not
// aligned) and its return type byte. At the start: arg_count, local_count,
// then the first instruction.
constexpr int FUNCTION_NAME_BYTES = sizeof(char*);
constexpr int FUNCTION_PREFIX_BYTES = FUNCTION_NAME_BYTES + 1;  // name + type before the start
constexpr int FUNCTION_HEADER_BYTES = FUNCTION_PREFIX_BYTES + 2;  // ... + arg_count, local_count
static_assert(FUNCTION_NAME_BYTES == 8, "the name reference is 8 bytes on the 64-bit host");

// Writes a header at `at` (where the name goes); the function's start is
// at + FUNCTION_PREFIX_BYTES.
inline void write_function_header(uint8_t* at, char* name, uint8_t type, uint8_t arg_count,
                                  uint8_t local_count) {
  std::memcpy(at, &name, sizeof name);
  at[FUNCTION_NAME_BYTES] = type;
  at[FUNCTION_PREFIX_BYTES] = arg_count;
  at[FUNCTION_PREFIX_BYTES + 1] = local_count;
}
// Readers, given the function's start (its arg_count byte).
inline char* header_function_name(const uint8_t* start) {
  char* name;
  std::memcpy(&name, start - FUNCTION_PREFIX_BYTES, sizeof name);
  return name;
}
inline void set_header_function_name(uint8_t* start, char* name) {
  std::memcpy(start - FUNCTION_PREFIX_BYTES, &name, sizeof name);
}
inline uint8_t header_return_type(const uint8_t* start) { return start[-1]; }
inline uint8_t header_arg_count(const uint8_t* start) { return start[0]; }
inline uint8_t header_local_count(const uint8_t* start) { return start[1]; }
// The body of a function that was declared but never defined: escape, undef.
inline bool is_undef_stub(const uint8_t* start) { return start[2] == 89 && start[3] == 1; }

// ---- Table entries ----------------------------------------------------------
struct program;

struct variable_entry {
  char* name;      // shared string, one reference owned by the program
  uint32_t flags;  // low byte the compile-time type; MOD_*, FN_FROM_INHERIT, FN_INVISIBLE
};

struct inherit_entry {
  program* inherited_prog;  // one reference held
  uint16_t func_base;       // index here of the inherited program's function 0
  uint16_t var_base;        // index here of its variable 0
};

// prog_flags
constexpr uint16_t PROG_REPLACE_PENDING = 0x0001;  // replace_program is scheduled for an object using this program

// ---- The program record -------------------------------------------------
// One block: the record, then code, line-number table, name_index,
// func_words, string_table, var_table, inherit_table, arg_type_list,
// arg_type_start, each table starting on an 8-byte boundary. The pointers
// point into the block itself, so a moved block needs relocate_program
// (or locate_out before and locate_in after, as the swap file does).
struct program {
  int32_t ref;               // 0 when the compiler hands it over
  uint8_t* code;             // directly behind the record
  char* name;                // file name, without leading "/"; a private block owned by the program
  uint32_t prog_serial;
  int32_t compiled_at;       // driver time at the end of compilation
  uint8_t* line_table;
  uint16_t* name_index;      // name_index_count function indices sorted by name identity
  uint32_t* func_words;      // func_count words, inherited ones included
  char** string_table;       // string_count shared strings; the include names last
  variable_entry* var_table;
  inherit_entry* inherit_table;  // null when there are no inherits
  uint32_t block_size;       // bytes of the whole block
  uint16_t prog_flags;
  int16_t heart_beat_func;   // -1 when there is none
  uint16_t* arg_type_list;   // null unless the pragma save_types
  uint16_t* arg_type_start;  // per function, 0xffff unknown; null unless save_types
  uint32_t code_size;        // the full length of the code in bytes
  uint32_t line_table_size;  // bytes of the line-number table
  uint16_t name_index_count;
  uint16_t func_count;
  uint16_t string_count;
  uint16_t var_count;
  uint16_t inherit_count;
};

constexpr uint16_t UNKNOWN_ARG_TYPES = 0xffff;

// ---- Limits ---------------------------------------------------------------
// The counts are 16-bit and string and function indices are 16-bit
// operands, so every limit is one a 16-bit count holds.
constexpr uint32_t MAX_PROGRAM_STRINGS = 65535;  // include names counted too
// Function indices must stay below the closure codes of variables
// (0xe800 + v), which also keeps them apart from -1 (0xffff).
constexpr uint32_t MAX_PROGRAM_FUNCTIONS = 0xe800;
constexpr uint32_t MAX_PROGRAM_VARIABLES = 256;
constexpr uint32_t MAX_PROGRAM_INHERITS = 65535;
constexpr uint32_t MAX_PROGRAM_CODE = 0xfffff;
// arg_type_start entries are 16-bit with 0xffff meaning unknown.
constexpr uint32_t MAX_PROGRAM_ARG_TYPES = 0xffff;

struct program_counts {
  uint32_t strings;        // constants
  uint32_t include_names;  // appended after the constants
  uint32_t functions;      // inherited ones included
  uint32_t variables;      // inherited ones included
  uint32_t inherits;
  uint32_t code_size;
  uint32_t saved_arg_types;  // argument types kept in the program (save_types), else 0
};

// The compile error for counts beyond the limits ("Too many strings",
// "Too many functions", "Too many variables", "Program too large"), or
// nullptr when they fit. The include names count into the strings, since
// both share the 16-bit string count; more than 65535 inherits or more
// than 65535 kept argument types (whose 16-bit starts must stay apart from
// 0xffff, "unknown"), which only an absurd file can have, count as
// "Program too large".
const char* check_program_limits(const program_counts& counts);
// True when a function with this index can be added (its index stays below
// MAX_PROGRAM_FUNCTIONS).
inline bool function_index_allowed(uint32_t index) { return index < MAX_PROGRAM_FUNCTIONS; }

// ---- Building a block ---------------------------------------------------
struct program_sizes {
  uint32_t code_size;
  uint32_t line_table_size;
  uint32_t name_index_count;
  uint32_t func_count;
  uint32_t string_count;
  uint32_t var_count;
  uint32_t inherit_count;
  bool save_types;          // arg_type_list and arg_type_start present
  uint32_t arg_type_count;  // entries of arg_type_list
};

// Size of the block for these tables.
size_t program_block_bytes(const program_sizes& sizes);
// A new zeroed block with every table pointer and count set: ref 0,
// heart_beat_func -1, no name, inherit_table null without inherits,
// arg_type_* null without save_types, every arg_type_start entry 0xffff.
// nullptr when memory is short (the caller reports "Out of memory").
program* allocate_program(const program_sizes& sizes);

// Sorts name_index by the identity of each function's name (read from the
// function header through inherits). Tables and headers must be filled.
void sort_name_index(program* prog);

// ---- Decoding ---------------------------------------------------------------
struct resolved_function {
  const program* prog;      // the program holding the body
  int32_t index;            // function index in prog
  uint32_t start;           // code offset of the start (arg_count byte) in prog
  uint32_t flags;           // word_flags of the word asked for, after the redirect step
  int32_t function_offset;  // sum of the func_bases passed: index asked for - index
  int32_t variable_offset;  // sum of the var_bases passed
};

// Follows a redirect entry (one step), then inherit entries down to the
// program that holds the body.
resolved_function resolve_function(const program* prog, int index);
inline const uint8_t* resolved_start(const resolved_function& r) { return r.prog->code + r.start; }

// The function's name, read from the header of its body.
char* function_name(const program* prog, int index);
// The function index whose name is this very shared string, or -1.
int lookup_function_name(const program* prog, const char* name);
// The function's argument types (arg_count of them), or nullptr when not
// known (no save_types, or 0xffff).
const uint16_t* function_arg_types(const program* prog, int index);

// The number of variables at the front of p's table that p got from
// virtual inherits (the variables after them are p's own).
uint32_t virtual_group_variables(const program* p);
// Whether inherit entry e of prog holds the inherited program virtually:
// that program's own variables (those after the ones it got from virtual
// inherits itself) lie in prog's virtual block, shared with every other
// virtual inherit of it. A program without own variables answers false.
bool inherit_holds_virtually(const program* prog, const inherit_entry& e);

// ---- Lifetime -------------------------------------------------------------
// Programs in memory and their bytes (the "Prog blocks" of "status"): a
// program counts from the moment it is made (the compiler's finished
// program, later one read back from the swap file) until free_prog lets
// its block go.
extern int32_t programs_in_memory;
extern int64_t program_bytes_in_memory;
void note_program_in_memory(const program* prog);

// The serial counter: the serial of the last program numbered.
extern uint32_t program_serial_counter;
// Called when the counter wraps to 0: renumbers the programs in memory
// and returns the serial for the new program. Installed by the garbage
// collector's code; without it the counter restarts at 1.
extern uint32_t (*reassign_program_serials_hook)();
uint32_t next_program_serial();

// One more reference (with debug_level set: "reference_prog: %s ref %d (%s)\n"
// on standard output).
void reference_prog(program* prog, const char* reason);
// One reference less; at 0 the program is freed: with free_texts, the names
// of its own functions, its strings, its variable names, one reference to
// each inherited program (freed the same way) and its file name are
// released too; then the block. A negative count is the fatal error
// "Negative ref count for prog ref.\n".
void free_prog(program* prog, bool free_texts);

// Pointers to offsets from the block start and back (the swap file keeps
// the offsets form). A null table stays 0.
void locate_out(program* prog);
void locate_in(program* prog);
// After the block was copied to a new address with its pointers unchanged:
// makes every table pointer point into the block at its new place.
void relocate_program(program* prog);
