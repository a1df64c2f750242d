// The compiler's entry point and the state of the one compilation that can
// run at a time: the code area, the function, variable, inherit and string
// tables being built, the locals of the function being compiled, and the
// final assembly of the `program` block. Everything here is discarded when
// the program is built or the compilation fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "compiler/codegen.h"
#include "compiler/program.h"
#include "memory/allocate.h"

struct identifier;

// ---- Entry point ------------------------------------------------------------

struct compile_outcome {
  program* result;        // the new program with ref 0, or nullptr
  int errors;             // compile errors reported
  char* missing_inherit;  // shared string (one reference for the caller) or nullptr
};

// Compiles the open file `fd` whose name (as given, without a leading "/")
// is `file_name`. The caller keeps and closes the descriptor. When an
// inherit statement names a program that is not loaded, the compilation
// stops at once with `missing_inherit` set: the caller loads that file and
// compiles this one again.
compile_outcome compile_program_file(int fd, const char* file_name);

// Finds the program of a loaded object for an inherit statement: the name
// is the inherit string without a leading "/" and a trailing ".c". Returns
// nullptr when no such object is loaded. The object loader installs it;
// tests install their own.
extern program* (*find_inherited_program)(const char* name);

// ---- simul_efuns as the compiler sees them ---------------------------------
struct simul_efun_signature {
  int16_t min_args;
  int16_t max_args;  // -1 for any number
  bool nomask;
};
// The signature of simul_efun `index`, or false when there is none. Null
// until the simul_efun code installs it.
extern bool (*simul_efun_signature_of)(int32_t index, simul_efun_signature* out);
// The simul_efun object's name, used for simul_efuns of index 256 and up.
extern const char* (*simul_efun_object_name)();
// For "efun::name" when name is a nomask simul_efun: the master's
// privilege_violation answer, 1 positive (keep the efun), 0 for 0, -1 for
// anything else. Null without a master: the efun is kept.
extern int (*nomask_simul_efun_privilege)(const char* name);

// ---- Compilation state ------------------------------------------------------

template <typename T>
using compile_vector = std::vector<T, block_allocator<T>>;
using compile_string = std::basic_string<char, std::char_traits<char>, block_allocator<char>>;

struct function_entry {
  char* name;            // shared string, one reference held
  uint32_t offset;       // code offset of the start; inherit index; or redirect distance
  uint32_t flags;        // FN_* and MOD_* bits
  uint16_t type;         // return type (low byte kept in the header)
  uint8_t local_count;   // locals beyond the arguments (+ hidden switch slots)
  uint8_t arg_count;
  int32_t arg_types;     // first of its argument types in `arg_types`, or -1
  const program* origin_prog;  // inherited: the program holding the body
  int32_t origin_index;        // and its index there (to merge virtual repeats)
  int32_t inherit_batch;       // which inherit statement copied it (-1 for own)
};

struct variable_build {
  char* name;       // shared string, one reference held
  uint32_t flags;   // low byte type; MOD_*, FN_FROM_INHERIT, FN_INVISIBLE
};

struct inherit_build {
  program* prog;         // no reference held until the program is built
  uint32_t func_base;
  int32_t var_base;      // non-virtual: relative to the non-virtual block until the end
  bool virtual_block;    // its variables are in the virtual block
};

struct local_variable {
  char* name;   // the identifier's shared string (not counted)
  int32_t type;
};

// A recorded line-number event, replayed into the line table at the end.
enum line_event_kind : uint8_t {
  LINE_EVENT_MARK,       // code from `offset` on belongs to `line`
  LINE_EVENT_INCLUDE_START,
  LINE_EVENT_INCLUDE_END,
  LINE_EVENT_RELOCATION,  // `length` bytes from `offset` were compiled on `line`
};
struct line_event {
  uint8_t kind;
  int32_t offset;
  int32_t line;
  int32_t length;
  int32_t at_line;  // LINE_EVENT_RELOCATION: the line where the code was placed
  char* name;  // LINE_EVENT_INCLUDE_START: the include name (shared, held)
};

constexpr int MAX_LOCALS = 20;
constexpr int COMPILER_STACK_SIZE = 200;
constexpr int MAX_ARRAY_LITERAL = 3000;

struct compilation_state {
  compile_vector<uint8_t> code;
  compile_vector<function_entry> functions;
  compile_vector<variable_build> virtual_variables;
  compile_vector<variable_build> nonvirtual_variables;
  compile_vector<inherit_build> inherits;
  compile_vector<identifier*> variable_names;  // records whose variable_index is set
  compile_vector<uint16_t> arg_types;          // saved argument types, all functions
  compile_vector<char*> strings;               // program strings, one reference each
  compile_vector<int32_t> string_chain;        // per string: next index of its hash chain
  int32_t string_heads[256];
  uint32_t string_present[8];                  // 256-bit presence map of the heads
  compile_vector<line_event> line_events;
  compile_vector<char*> held_strings;          // token strings, released at the end
  compile_vector<int32_t> call_arg_types;      // types of the arguments of open calls

  local_variable locals[MAX_LOCALS];
  int32_t local_count;        // arguments and locals of the current function
  int32_t arg_count;
  int32_t local_declaration_type;
  bool locals_overflowed;

  int32_t checked_return_type;  // 0 unchecked, else the declared type with modifiers
  int32_t function_start;       // code offset of the current function's start
  int32_t current_function;     // its index, -1 outside functions
  bool defined_functions;       // a function definition was seen (no inherits after)
  declaration_head current_head;
  int32_t current_global;       // the variable an initializer is for
  int32_t initializer_instruction;

  // __INIT chunks.
  bool has_initializers;
  bool compiled_variable_initializer;  // an initialiser of a variable (not only inherited __INITs)
  bool virtual_insert_reported;
  int32_t init_pending_jump;    // offset of the last chunk's jump operand, -1 none
  int32_t init_function_start;  // start of "__INIT"'s code, -1 before the first chunk

  int16_t heart_beat_func;
  int32_t virtual_group_end;    // virtual variables from inherits come first
  int32_t inherit_batches;      // inherit statements so far
  int32_t compiler_stack_depth;

  // Inheritance qualifiers collected for the inherit statement being read.
  uint32_t inherit_function_modifiers;
  uint32_t inherit_variable_modifiers;

  char* missing_inherit;
  bool out_of_memory_reported;
};

extern compilation_state compilation;

// Emission helpers shared by the compiler's files.
inline bool type_checking() { return compilation.checked_return_type != 0; }
// Counts entries of the compiler stack ("Compiler stack overflow" beyond 200).
void push_compiler_stack(int entries);
void pop_compiler_stack(int entries);

// Strings of the program: the index of a shared string (entered once).
// `added` tells whether it was new.
int32_t store_program_string(char* shared, bool* added);
// Takes back the string added last (constant folding).
void take_back_last_string(int32_t index);
// The compilation keeps one reference to a token string until its end.
char* hold_token_string(char* shared);

// ---- Declarations (declarations.cc) -----------------------------------------
declaration_head make_declaration_head(uint32_t modifiers, int32_t type, bool typed, identifier* id);
declaration_head current_declaration_head();
bool inherit_program(uint32_t modifiers, char* name);
void note_inheritance_qualifier(uint32_t modifiers, identifier* word);
void begin_function_arguments(declaration_head* head);
void declare_argument(int32_t type, bool typed, const name_token* name);
int32_t declare_function_prototype(declaration_head* head, int32_t arg_count);
void begin_function_body();
void finish_function(declaration_head* head, int32_t index, bool has_body);
void declare_global_variable(declaration_head* head, int32_t type);
void begin_initializer(int32_t instruction);
void finish_initializer(expr_value* e);
void set_local_declaration_type(int32_t type);
void declare_local_variable(int32_t star, const name_token* name);

// The global record of an identifier token (an unclassified name becomes
// global); nullptr when a local or macro stands in front.
identifier* global_record(identifier* id);
// A call of an unknown name: defines it as an undefined function.
int32_t define_undefined_function(identifier* id);
// Emitted index of a global variable (virtual block first).
bool is_virtual_variable_index(int32_t index);
const variable_build* variable_at(int32_t index);

// End of compilation: assembles the program (nullptr on error).
program* assemble_program(const char* file_name);
void release_compilation_state();

// The parser (grammar.y): true when it reached the end of input.
bool run_parser();

// Line-number recording (driven by the lexer's hooks and the loops).
void record_line_start();
void record_relocation(int32_t offset, int32_t length, int32_t line);
// Keeps line events in step with code moved or cut out: events from `at`
// on move by `delta` (which must not carry them before earlier events).
void shift_line_events(int32_t at, int32_t delta);
// Events in [from, to) move back by delta (at most from's distance to the
// events before them).
void move_line_events_back(int32_t from, int32_t to, int32_t delta);
// Events inside cut-out code move to its start; returns the line of the
// first line mark among them, or -1.
int32_t drop_line_events_in(int32_t from, int32_t to);
