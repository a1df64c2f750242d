// Code generation: the routines the grammar's actions call to emit the
// instruction sequences of expressions and statements, with the types
// checked in typed functions, the branch widening, the moved code of loop
// conditions and assignment targets, and the peephole replacements that
// look at the instruction just emitted. Also the parser's value records.
#pragma once

#include <cstddef>
#include <cstdint>

struct identifier;

// ---- Values the parser keeps on its stack (plain records) -----------------

struct symbol_token {
  char* string;  // shared string (the compilation holds the reference)
  int32_t quotes;
};

struct declaration_head {
  uint32_t modifiers;  // MOD_* bits
  int32_t type;        // compile-time type (with TYPE_ARRAY_BIT); 0 when untyped
  bool typed;          // a basic type word was given
  identifier* ident;   // the declared name
};

struct name_token {
  identifier* ident;    // IDENTIFIER, or nullptr for a LOCAL token
  int32_t local_index;  // LOCAL
};

// How an expression can be turned into an lvalue.
enum lvalue_kind : uint8_t {
  LV_NONE = 0,
  LV_GLOBAL,     // identifier n (2 bytes at start)
  LV_VIRTUAL,    // virtual_variable n
  LV_LOCAL,      // local n
  LV_INDEX,      // base, i, index
  LV_RINDEX,     // base, i, rindex
  LV_MAP_INDEX,  // m, k, j, map_index
  LV_RANGE,      // base, a, b, ..
  LV_NR_RANGE,
  LV_RN_RANGE,
  LV_RR_RANGE,
  LV_EXTRACT,    // base, a, extract2
};

enum constant_kind : uint8_t {
  CONSTANT_NONE = 0,
  CONSTANT_ZERO,    // exactly `const0`
  CONSTANT_STRING,  // one cstring/string instruction
};

struct expr_value {
  int32_t start;         // code offset of the expression's first byte
  int32_t last;          // offset of the final instruction (index and range forms)
  int32_t type;          // compile-time type
  uint8_t lvalue;        // lvalue_kind
  bool base_variable;    // index/range forms: the base is one variable read at `start`
  uint8_t constant;      // constant_kind
  bool string_added;     // CONSTANT_STRING: the string entered the table for this constant
  int32_t string_index;  // CONSTANT_STRING
};

enum call_kind : uint8_t {
  CALL_FUNCTION,   // call_function_by_address
  CALL_INHERITED,  // call_explicit_inherited
  CALL_EFUN,
  CALL_SIMUL_EFUN,
  CALL_SIMUL_EFUN_OTHER,  // simul_efun 256 and above, through call_other
  CALL_OTHER,      // ob->name()
  CALL_NONE,       // an error was reported; arguments are popped
};

struct call_state {
  uint8_t kind;            // call_kind
  int32_t start;           // code offset where the call's code starts
  int32_t index;           // function, efun or simul_efun index
  int32_t inherit_index;   // CALL_INHERITED
  int32_t arg_type_base;   // argument types of this call start here
  char* name;              // the called name (shared string) for messages
};

struct case_value {
  bool is_string;
  int32_t number;
  char* string;  // shared string (held by the compilation)
  bool valid;
};

struct mapping_shape {
  int32_t keys;
  int32_t values;  // values per key
  bool inconsistent;
};

struct moved_code;  // code cut out of the code area, re-emitted later

// ---- Code area ------------------------------------------------------------
int32_t code_size();
void emit_byte(int b);
void emit_u16(uint32_t v);
void emit_u24(uint32_t v);
void emit_u32(uint32_t v);
// Emits an instruction (escape for 256 and above); it becomes the
// candidate `last_value_instruction`.
void emit_instruction(int code);
void emit_instruction_byte(int code, int operand);

// ---- Constants and variables ------------------------------------------
expr_value emit_number(int32_t n);
expr_value emit_float(double d);
expr_value emit_string_constant(char* shared);
expr_value emit_symbol(const symbol_token* symbol);
expr_value emit_closure_literal(int32_t code);
expr_value emit_global_variable(identifier* id);
expr_value emit_local_variable(int32_t index);
// Emits a constant string (used for call_other names); returns its index.
int32_t emit_string_by_name(char* shared);

// ---- Operators ------------------------------------------------------------
expr_value emit_binary(int instruction, expr_value* left, expr_value* right);
expr_value emit_unary_minus(expr_value* e);
expr_value emit_not(expr_value* e);
expr_value emit_complement(expr_value* e);
expr_value emit_increment(expr_value* e, int instruction);
expr_value emit_cast(int32_t type, expr_value* e, bool converting);
expr_value emit_index(expr_value* base, expr_value* index, bool reverse);
expr_value emit_map_index(expr_value* base, expr_value* key, expr_value* column);
expr_value emit_range(expr_value* base, expr_value* low, expr_value* high, int instruction);
expr_value emit_extract(expr_value* base, expr_value* low, bool reverse);

moved_code* begin_assignment(expr_value* lhs);
expr_value finish_assignment(expr_value* lhs, int instruction, moved_code* lvalue, expr_value* rhs);
int32_t begin_conditional();
int32_t begin_conditional_else();
expr_value finish_conditional(expr_value* cond, int32_t false_branch, expr_value* a, int32_t end_branch,
                              expr_value* b);
int32_t begin_logical(int instruction);
expr_value finish_logical(int instruction, expr_value* left, int32_t branch, expr_value* right);

// Rewrites the code of e into a reference lvalue (call arguments "&x",
// sscanf and parse_command targets).
void make_reference_lvalue(expr_value* e, bool for_scanning);

// ---- Literals, catch, scanning ----------------------------------------
void note_array_element(expr_value* e);
expr_value emit_array_literal(int32_t start, int32_t count, int32_t quotes);
mapping_shape join_mapping_shapes(const mapping_shape* a, const mapping_shape* b);
expr_value emit_mapping_literal(int32_t start, const mapping_shape* shape);
int32_t begin_catch();
expr_value finish_catch(int32_t placeholder);
expr_value emit_sscanf(expr_value* s, expr_value* format, int32_t targets);
expr_value emit_parse_command(expr_value* s, expr_value* ob, expr_value* format, int32_t targets);

// ---- Calls ------------------------------------------------------------------
// prefix: the identifier before "::" (nullptr without one); explicit: "::" given.
call_state begin_call(identifier* prefix, identifier* name, bool explicit_inherit);
call_state begin_call_other(expr_value* ob, const name_token* name);
void note_call_argument(expr_value* arg);
expr_value finish_call(call_state* call, int32_t arg_count);

// ---- Statements -----------------------------------------------------------
void discard_value();
void discard_expression_statement();
void emit_return_nothing();
void emit_return_value(expr_value* e);
void emit_break();
void emit_continue();

int32_t begin_if();
int32_t begin_else();
void finish_if(int32_t false_branch);
void finish_if_else(int32_t false_branch, int32_t end_branch);

void begin_while();
moved_code* cut_loop_condition();
void finish_while(moved_code* condition);
void begin_do();
void begin_do_condition();
void finish_do();
void begin_for();
void emit_empty_for_condition();
moved_code* cut_for_increment();
void finish_for(moved_code* condition, moved_code* increment);

void begin_switch();
void finish_switch();
case_value case_number(int32_t n);
case_value case_string(char* shared);
case_value fold_case_unary(int op, const case_value* a);
case_value fold_case_binary(int op, const case_value* a, const case_value* b);
void add_case_label(const case_value* low, const case_value* high);
void add_default_label();

// ---- Internals shared with declarations.cc and switch_table.cc ----------

// Position of the last instruction emitted, or -1; an instruction without
// operands is "the last value instruction" while it ends the code.
extern int32_t last_value_instruction;
bool last_instruction_is(int code);
void remove_last_byte();
void truncate_code(int32_t size);
void patch_u16(int32_t at, uint32_t v);
void patch_u24(int32_t at, uint32_t v);
// Opens a gap of n bytes at position at, keeping every recorded position
// behind it in step.
void insert_code_bytes(int32_t at, int32_t n);
// Recorded positions of open loops and switches move with inserted code.
void shift_code_positions(int32_t at, int32_t n);

// Cuts the code from `from` to the end into a block; blocks are freed in
// the reverse order of their allocation.
moved_code* cut_code(int32_t from);
void free_moved_code(moved_code* m);
// Appends a block's code; with `relocate` its line is recorded apart.
void append_moved_code(moved_code* m, bool relocate);
void set_moved_code_absorbed_not(moved_code* m);
bool moved_code_absorbed_not(const moved_code* m);
// Frees every moved block still held (end of a compilation).
void free_moved_code_blocks();

// Forward branches: the operand position is returned; patching widens the
// branch to its 16-bit form when the distance exceeds one byte.
int32_t emit_forward_branch(int instruction);
void patch_forward_branch(int32_t operand);
void patch_forward_branch_to(int32_t operand, int32_t target);
// The position behind the (possibly widened) branch whose operand is given.
int32_t end_of_branch(int32_t operand);
void emit_backward_branch(bool when_zero, int32_t target);
// Writes target - slot into a 16-bit relative slot ("offset overflow").
void patch_offset16(int32_t slot, int32_t target);

// Types in messages and their compatibility.
const char* type_text(int32_t type, char (&buf)[64]);
void type_error(const char* text, int32_t type);
void type_pair_text(int32_t a, int32_t b, char* out, size_t size);
bool types_compatible(int32_t a, int32_t b);

// An efun instruction with its count byte and the const0 of void efuns.
void emit_efun(int code, int arg_count);

// Starts a new function's code state (loops, switches, hidden slots).
void reset_function_codegen();
// Deepest switch nesting of the function being compiled.
int max_switch_depth();
// The 32-bit arithmetic of constant folding: wraps, never traps.
int32_t fold_integer(int op, int32_t a, int32_t b, bool* division_by_zero);

// Open loops and switches, innermost last.
struct breakable {
  bool is_switch;
  int32_t entry_branch;    // loops: the operand of the branch to the condition
  int32_t condition_start; // loops: where the condition code started
  int32_t body_start;      // loops: target of the backward branch
  int32_t switch_start;    // switches: the byte after the `switch` opcode
  int32_t case_base;       // switches: first of its labels
  int32_t default_offset;  // switches: relative to switch_start, -1 none
  int32_t case_depth;      // switches: nesting of if/loop bodies at the switch
  bool has_string_labels;
  bool has_number_labels;  // non-zero numbers
};
extern int32_t conditional_body_depth;  // open if and loop bodies
breakable* innermost_breakable();
void push_breakable(const breakable& b);
void pop_breakable();
void switch_depth_changed(int delta);
// Labels of open switches (switch_table.cc).
void shift_case_labels(int32_t at, int32_t n);
void reset_case_labels();
