// The instruction loop's interface and its thin dispatch layer. Every
// instruction body is written once between vm_case() and vm_next(); with
// DRIVER_COMPUTED_GOTO the bodies are threaded through a table of label
// addresses (each body ends in its own fetch and indirect jump), otherwise
// they are the cases of a switch. The out-of-line halves of the operator,
// indexing and lvalue instructions (operators.cc, lvalues.cc) are declared
// here too: each takes the stack top and returns the new one.
#pragma once

#include <cstdint>

#include "values/svalue.h"

// Runs code from `start` with stack_top = sp until a `return` reaches a frame
// entered from native code; that frame is popped and the result is left on
// the stack. The caller has pushed the frame and set every register.
void run_bytecode(const uint8_t* start, svalue* sp);

// --- The dispatch layer ------------------------------------------------------
// vm_dispatch(op) { vm_case(I_X) { ...; vm_next(); } ... vm_default { ... } }
// vm_next() continues with the next instruction (fetch, cost, dispatch).

#ifdef DRIVER_COMPUTED_GOTO
#define vm_dispatch(op) goto* vm_labels[op];
#define vm_case(code) vm_label_##code:
#define vm_default vm_label_default:
#define vm_label_address(code) &&vm_label_##code
#else
#define vm_dispatch(op) switch (op)
#define vm_case(code) case code:
#define vm_default default:
#endif

// --- Out-of-line instruction halves -------------------------------------------
// Each is called with the registers stored (code_pos, stack_top, eval_cost)
// and may raise a runtime error; the operands are on the stack with the last
// one on top. The result replaces them; the new stack top is returned.

// operators.cc
svalue* op_add(svalue* sp);
svalue* op_subtract(svalue* sp);
svalue* op_multiply(svalue* sp);
svalue* op_divide(svalue* sp);
svalue* op_mod(svalue* sp);
// "<", ">", "<=", ">=" (instruction code in `code`)
svalue* op_order(svalue* sp, int code);
// "==" (negate false) and "!=" (negate true)
svalue* op_equality(svalue* sp, bool negate);
// "&", "|", "^", "<<", ">>" (instruction code in `code`)
svalue* op_bitwise(svalue* sp, int code);
svalue* op_compl(svalue* sp);
svalue* op_negate(svalue* sp);
// "++", "--", "++x", "--x", "x++", "x--": the lvalue is on top.
svalue* op_increment(svalue* sp, int code);
// "+=", "(void)+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>=":
// [value][lvalue].
svalue* op_assign_operator(svalue* sp, int code);
// Equality as "==" sees it (also used by the switch on strings).
bool values_equal(const svalue* a, const svalue* b);

// lvalues.cc
svalue* op_index(svalue* sp);
svalue* op_rindex(svalue* sp);
svalue* op_map_index(svalue* sp);
// "..", nr_range, rn_range, rr_range: [container][from][to].
svalue* op_range(svalue* sp, int code);
svalue* op_extract2(svalue* sp);
svalue* op_extract1(svalue* sp);
// The efun extract(s, from, to).
svalue* op_extract3(svalue* sp);
// [container][index] -> lvalue, and the protected variants.
svalue* op_push_indexed_lvalue(svalue* sp, bool reverse, bool is_protected);
// [mapping][key][i] -> lvalue.
svalue* op_push_indexed_map_lvalue(svalue* sp, bool is_protected);
// [index][lvalue] -> lvalue (index_lvalue, rindex_lvalue and protected ones).
svalue* op_index_lvalue(svalue* sp, bool reverse, bool is_protected);
// [start][end][lvalue] and [start][lvalue] -> lvalue of a range.
svalue* op_range_lvalue(svalue* sp, int code);
// `virtual_variable` i and `push_virtual_variable_lvalue` i.
svalue* op_virtual_variable(svalue* sp, int index, bool as_lvalue);
// assign and void_assign when the value or the target needs more than a
// plain copy: [value][lvalue].
svalue* op_assign(svalue* sp, bool keep_value);

// The global protector slot of protected lvalues (lvalues.cc).
extern svalue lvalue_protector;
// The scratch lvalue slot (lvalues.cc).
extern svalue scratch_lvalue;

// efun_table.cc: enters efun `code` (also sscanf and parse_command) with
// num_args arguments on the stack: the arguments are checked against the
// instruction table ("Bad argument %d to %s()\n"), references that the efun
// would keep are replaced by the values they refer to, and the efun's result
// replaces the arguments. Returns the new stack top.
svalue* call_efun(int code, svalue* sp, int num_args);

// The body of an efun: the num_args arguments end at sp (the last on top);
// it replaces them by its result (nothing for a void efun) and returns the
// new stack top. Bodies are entered only after the argument checks.
using efun_function = svalue* (*)(svalue* sp, int num_args);
// Installs the body of an efun (the subsystems that own efuns call this
// at start-up); an efun without a body raises an error naming it.
void register_efun(int code, efun_function body);
// The same for a body that checks its arguments' types itself because it
// accepts more at run time than its compile-time types say (to_int of a
// number, strlen of 0, ...): the entry layer checks only the count.
void register_self_checking_efun(int code, efun_function body);

// Replaces a T_LVALUE in *v by a copy of the value it refers to, so that a
// reference never outlives the place it points at.
void dereference_value(svalue* v);

// --- Hooks for the closure machinery ---------------------------------------------
// The `closure` instruction: pushes the closure of a literal's code at *sp + 1
// and returns the new top. `lambda_cconstant`/`lambda_constant`: the constant
// of the lambda whose code starts at function_start. Empty hooks raise an
// error naming the missing feature.
extern svalue* (*closure_literal_hook)(svalue* sp, uint16_t code);
extern const svalue* (*lambda_constant_hook)(const uint8_t* function_start, int index);
