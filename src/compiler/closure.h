// Closures: values of type T_CLOSURE. The secondary field holds the kind.
// Kinds below 0 (read as a signed 16-bit number) are efun, operator and
// simul_efun closures whose payload is the object they are bound to; kinds
// 0 to 5 point at a counted record (`lambda`) that refers to a function or
// variable of an object, or holds the code and constants of a lambda. This
// header is the interface of the closure machinery: creating, binding,
// calling, releasing and adjusting closures, and the lambda compiler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compiler/program.h"
#include "values/svalue.h"

struct array;
struct object;

// ---- Kinds ----------------------------------------------------------------
// Negative kinds, as unsigned 16-bit numbers: a base plus an instruction
// or simul_efun number.
constexpr uint16_t CLOSURE_OPERATOR_BASE = 0xe800;    // + core instruction
constexpr uint16_t CLOSURE_EFUN_BASE = 0xf000;        // + efun instruction
constexpr uint16_t CLOSURE_SIMUL_EFUN_BASE = 0xf800;  // + simul_efun number

// Kinds with a record.
constexpr int16_t CK_FUNCTION = 0;        // {ob, function index}
constexpr int16_t CK_VARIABLE = 1;        // {ob, variable index}, -1 when no longer valid
constexpr int16_t CK_UNRESOLVED = 2;      // {ob, closure code}, resolved when rebound
constexpr int16_t CK_BOUND_LAMBDA = 3;    // {ob, the shared lambda record}
constexpr int16_t CK_LAMBDA = 4;          // a lambda record bound to ob
constexpr int16_t CK_UNBOUND_LAMBDA = 5;  // a lambda record without object

// Closure codes: the operand of the `closure` instruction. Below 0xe800 a
// function index, from 0xe800 a global variable, from 0xf000 an efun or
// operator instruction, from 0xf800 a simul_efun.
constexpr uint16_t CLOSURE_CODE_VARIABLE = 0xe800;
constexpr uint16_t CLOSURE_CODE_EFUN = 0xf000;
constexpr uint16_t CLOSURE_CODE_SIMUL_EFUN = 0xf800;

inline uint16_t closure_kind_bits(const svalue* v) { return static_cast<uint16_t>(v->x); }
inline bool is_bound_object_kind(const svalue* v) { return v->x < 0; }
inline bool is_efun_closure(const svalue* v) {
  return closure_kind_bits(v) >= CLOSURE_EFUN_BASE && closure_kind_bits(v) < CLOSURE_SIMUL_EFUN_BASE;
}
inline bool is_operator_closure(const svalue* v) {
  return closure_kind_bits(v) >= CLOSURE_OPERATOR_BASE && closure_kind_bits(v) < CLOSURE_EFUN_BASE;
}
inline bool is_simul_efun_closure(const svalue* v) { return closure_kind_bits(v) >= CLOSURE_SIMUL_EFUN_BASE; }

// ---- The record ---------------------------------------------------------------
// Every kind from 0 up points at one. For the lambda kinds the same block
// holds, below the record, the constants: constant 0 directly below it,
// constant 1 below that, and so on. `code` is a function start as programs
// have them (arg_count, local_count, the instructions), preceded by a name
// reference and a type byte, so the interpreter enters a lambda like a
// function. local_count counts the argument symbols too; the interpreter
// reserves that many slots beyond the arguments.
struct lambda {
  uint32_t ref;
  uint8_t num_values;       // lambdas: the constant count, 255 for 255 or more
  object* ob;               // the bound object (one reference); none for unbound lambdas
  lambda* shared;           // CK_BOUND_LAMBDA: the lambda record shared (one reference)
  int32_t index;            // CK_FUNCTION, CK_VARIABLE: index in ob's program; CK_UNRESOLVED: the code
  uint32_t constant_count;  // lambdas: the full number of constants (the reserved slot 255 included)
  uint32_t code_size;       // lambdas: bytes from code[0] on
  uint8_t header[FUNCTION_PREFIX_BYTES];  // name reference and type byte before the function start
  uint8_t code[];           // lambdas: arg_count, local_count, instructions
};

// The constants of a lambda record (kinds CK_LAMBDA and CK_UNBOUND_LAMBDA).
inline uint32_t lambda_constant_count(const lambda* l) { return l->constant_count; }
inline svalue* lambda_constant(lambda* l, uint32_t i) { return reinterpret_cast<svalue*>(l) - 1 - i; }
// The start of the block that holds a lambda record (its last constant).
inline void* lambda_block(lambda* l) { return reinterpret_cast<svalue*>(l) - l->constant_count; }
// The lambda record whose code starts at function_start.
inline lambda* lambda_of_code(const uint8_t* function_start) {
  return reinterpret_cast<lambda*>(const_cast<uint8_t*>(function_start) - offsetof(lambda, code));
}
// The lambda record holding the code of a closure of a lambda kind (the
// shared record of a bound lambda), or nullptr for other kinds.
lambda* closure_code_record(const svalue* closure);

// The name that trace lines and stack traces show for lambda code.
extern char lambda_function_name[];

// ---- Counting and releasing ----------------------------------------------------
void free_closure(svalue* v);           // drops one reference
void add_closure_ref(const svalue* v);  // counts one more

// The object a closure is bound to (the payload of negative kinds, the
// record's object otherwise); nullptr for unbound lambdas.
object* closure_object(const svalue* closure);

// ---- Making closures -------------------------------------------------------------
// The `closure` instruction: the closure of a literal's code, pushed at sp + 1
// (the new top is returned). Function and variable codes are relative to
// the running program.
svalue* push_closure_literal(svalue* sp, uint16_t code);
// A closure of a negative kind bound to ob (counted), into raw storage.
void make_bound_object_closure(svalue* out, uint16_t kind, object* ob);
// A new CK_FUNCTION or CK_VARIABLE record closure bound to ob, into raw
// storage; "Out of memory\n" on failure. The object is marked or the
// closure recorded for a pending replace_program.
void make_function_closure(svalue* out, object* ob, int32_t index);
void make_variable_closure(svalue* out, object* ob, int32_t index);
// A CK_UNRESOLVED closure of ob for a closure code, resolved when the
// closure is rebound to a new object.
void make_unresolved_closure(svalue* out, object* ob, uint16_t code);

// symbol_function(name, ob): the closure into raw storage `out` (the number
// 0 when nothing matches). ob is the number 0, an object or an object name.
void symbol_function(svalue* out, const svalue* name, const svalue* ob);

// ---- The lambda compiler (lambda_compiler.cc) --------------------------------------
// Compiles body with the argument symbols of args (an array, or nullptr for
// none) for ob (nullptr for an unbound lambda): returns a record with one
// reference. Errors end the compilation and raise the runtime error.
lambda* compile_lambda(array* args, const svalue* body, object* ob);
// Releases a lambda record's last reference: its constants, its object and
// its block.
void free_lambda_record(lambda* l);

// ---- Calling -----------------------------------------------------------------------
// Calls the closure with the num_args arguments on the stack; the result
// replaces them. Raises the errors of a closure that cannot be called.
void invoke_closure(const svalue* closure, int num_args);

// ---- Binding ----------------------------------------------------------------------
// bind_lambda(closure, ob): *closure (on the stack, one reference) is
// replaced by the closure bound to ob; ob == nullptr means "no object given"
// (current_object). Raises "Bad argument 1 to bind_lambda()\n" for kinds
// that cannot be re-bound to an object that was given.
void bind_lambda(svalue* closure, object* ob);

// Rebinding when a new object takes over values stored in its variables:
// efun, operator and simul_efun closures move to ob, a CK_UNRESOLVED
// closure is resolved against ob's program; other kinds stay as they are.
void rebind_closure(svalue* closure, object* ob);

// ---- replace_program ------------------------------------------------------------------
// Called after ob's program was replaced by the inherited program whose
// function 0 and variable 0 were at the given offsets (at the top of a
// backend iteration, outside any evaluation): the closures recorded for
// ob are adjusted to the new program and the records freed. A lambda that
// compiles differently for the new program ("Cannot adjust lambda closure
// after replace_program()\n") or no longer compiles is reported as a
// runtime error of its own and left returning 0; the others go on.
void adjust_closures_after_replace(object* ob, int32_t function_offset, int32_t variable_offset);
// Drops the records for ob (its replacement will not happen).
void forget_closure_adjustments(object* ob);
// The values the pending records hold, for the garbage collector.
void walk_closure_adjustments(void (*fn)(svalue* v, void* context), void* context);

// ---- Efun bodies (sp: the stack top with the arguments below it) ---------------------
svalue* f_funcall(svalue* sp, int num_args);
svalue* f_apply(svalue* sp, int num_args);
svalue* f_symbol_function(svalue* sp, int num_args);
svalue* f_lambda(svalue* sp, int num_args);
svalue* f_unbound_lambda(svalue* sp, int num_args);
svalue* f_bind_lambda(svalue* sp, int num_args);
