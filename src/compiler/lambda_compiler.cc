// The lambda compiler: turns a program given as data (arrays whose first
// element is a closure stand for calls, quoted symbols for locals) into the
// code and constants of a lambda record. Each value is compiled knowing
// whether its result is needed and whether a reference may stand there;
// forward branches start short and are widened in place when their target
// lies farther than one byte can reach, backward branches pick their form
// from the known distance.
#include <cstring>

#include "compiler/bytecode.h"
#include "compiler/closure.h"
#include "compiler/compiler.h"
#include "compiler/instructions.h"
#include "interpreter/calls.h"
#include "interpreter/errors.h"
#include "memory/allocate.h"
#include "values/array.h"
#include "values/shared_string.h"
#include "values/string_block.h"
#include "world/object.h"

namespace {

constexpr int MAX_LAMBDA_DEPTH = 200;
constexpr uint32_t MAX_LAMBDA_SYMBOLS = 255;     // one-byte local indexes
constexpr uint32_t MAX_LAMBDA_CONSTANTS = 65536;  // two-byte constant indexes
constexpr uint32_t MAX_CCONSTANT_INDEX = 254;
constexpr uint32_t RESERVED_CONSTANT = 255;
// A body built from shared sub-arrays can describe far more code than it
// occupies; the code of one lambda stays below the size of a program's.
constexpr size_t MAX_LAMBDA_CODE = MAX_PROGRAM_CODE;
constexpr size_t INITIAL_CODE_SIZE = 1024;
constexpr uint32_t INITIAL_CONSTANTS = 32;
constexpr uint32_t INITIAL_SYMBOL_BUCKETS = 16;
constexpr int LAMBDA_HEADER_BYTES = 2;  // arg_count, local_count

// What the context of a value allows.
enum : int {
  ACCEPT_VOID = 1,    // the value is not needed: the code may leave nothing
  REF_ALLOWED = 2,    // a reference may stand here (call arguments)
  ZERO_ACCEPTED = 4,  // the value is needed, but a 0 may be left as nothing
                      // (the body of a lambda: return0 gives the 0)
};

struct symbol_entry {
  const char* name;  // the symbol's shared string (held by the body)
  int32_t index;     // local index
  symbol_entry* next;
};

struct lambda_compiler {
  object* ob;
  const program* prog;
  uint8_t* code = nullptr;
  size_t size = 0;
  size_t capacity = 0;
  svalue* constants = nullptr;
  uint32_t constant_count = 0;
  uint32_t constant_capacity = 0;
  symbol_entry** buckets = nullptr;
  uint32_t bucket_count = 0;
  uint32_t symbol_count = 0;
  int depth = 0;

  explicit lambda_compiler(object* bound) : ob(bound), prog(bound ? bound->prog : nullptr) {}
  lambda_compiler(const lambda_compiler&) = delete;
  lambda_compiler& operator=(const lambda_compiler&) = delete;
  ~lambda_compiler() {
    for (uint32_t i = 0; i < constant_count; i++) release_value(&constants[i]);
    if (constants) free_block(constants);
    if (code) free_block(code);
    for (uint32_t b = 0; b < bucket_count; b++) {
      for (symbol_entry* s = buckets[b]; s;) {
        symbol_entry* next = s->next;
        free_block(s);
        s = next;
      }
    }
    if (buckets) free_block(buckets);
  }

  // ---- Code buffer -----------------------------------------------------------
  void reserve(size_t n) {
    if (size + n <= capacity) return;
    if (size + n > MAX_LAMBDA_CODE) raise_runtime_error("Lambda closure too large\n");
    size_t want = capacity ? capacity : INITIAL_CODE_SIZE;
    while (want < size + n) want *= 2;
    auto* grown = static_cast<uint8_t*>(reallocate_block(code, want));
    if (!grown) raise_runtime_error("Out of memory\n");
    code = grown;
    capacity = want;
  }
  void emit(int b) {
    reserve(1);
    code[size++] = uint8_t(b);
  }
  void emit_instruction(int instruction) {
    reserve(2);
    size += size_t(write_instruction(code + size, instruction));
  }
  void emit_u16(uint32_t v) {
    reserve(2);
    write_u16(code + size, v);
    size += 2;
  }
  // ---- Branches ----------------------------------------------------------------
  // Every branch and loop start is kept in `branches`, so that widening one
  // branch (which opens bytes in the middle of the code) can move the
  // positions behind the gap and lengthen every finished branch that spans
  // it; a finished one-byte branch that no longer reaches is widened in
  // turn. Callers hold indexes into the table, never positions.
  enum : uint8_t { BRANCH_PENDING, BRANCH_FORWARD, BRANCH_BACKWARD, BRANCH_LABEL };
  struct branch_record {
    int32_t operand;  // position of the offset operand (labels: unused)
    int32_t target;   // where it goes (labels: the position); not yet for pending ones
    uint8_t state;
  };
  compile_vector<branch_record> branches;

  static bool is_short_forward(int op) {
    return op == I_BRANCH || op == I_BRANCH_WHEN_ZERO || op == I_BRANCH_WHEN_NON_ZERO || op == I_LAND ||
           op == I_LOR;
  }
  static bool is_short_backward(int op) { return op == I_BBRANCH_WHEN_ZERO || op == I_BBRANCH_WHEN_NON_ZERO; }

  // A forward branch in its one-byte form, its target not known yet.
  int32_t emit_forward(int instruction) {
    emit_instruction(instruction);
    branches.push_back({int32_t(size), 0, BRANCH_PENDING});
    emit(0);
    return int32_t(branches.size() - 1);
  }
  // Points a pending forward branch at the end of the code.
  void patch_forward(int32_t h) {
    branches[size_t(h)].target = int32_t(size);
    branches[size_t(h)].state = BRANCH_FORWARD;
    write_branch(h);
  }
  // The current position, kept up to date while branches widen.
  int32_t mark_label() {
    branches.push_back({0, int32_t(size), BRANCH_LABEL});
    return int32_t(branches.size() - 1);
  }
  // A backward conditional branch to a label: the one-byte form when it
  // reaches, else the 16-bit form with a negative offset.
  void emit_backward(bool when_zero, int32_t label) {
    int32_t target = branches[size_t(label)].target;
    emit_instruction(when_zero ? I_BBRANCH_WHEN_ZERO : I_BBRANCH_WHEN_NON_ZERO);
    branches.push_back({int32_t(size), target, BRANCH_BACKWARD});
    emit(0);
    write_branch(int32_t(branches.size() - 1));
  }

  // Writes the offset of a finished branch, widening it when its form
  // cannot reach the target.
  void write_branch(int32_t h) {
    const branch_record& r = branches[size_t(h)];
    int32_t at = r.operand;
    int op = code[at - 1];
    if (is_short_forward(op)) {
      int32_t distance = r.target - (at + 1);
      if (distance >= 0 && distance <= 255) {
        code[at] = uint8_t(distance);
        return;
      }
    } else if (is_short_backward(op)) {
      int32_t distance = at - r.target;
      if (distance >= 0 && distance <= 255) {
        code[at] = uint8_t(distance);
        return;
      }
    } else {
      int32_t offset = r.target - at;
      if (!fits_offset16(offset)) raise_runtime_error("Unimplemented\n");
      write_s16(code + at, offset);
      return;
    }
    widen_branch(h);
  }

  // The 16-bit form of a one-byte branch: branch and the conditional
  // branches take their long instruction; && and || become dup, the long
  // conditional branch and pop_value.
  void widen_branch(int32_t h) {
    int32_t at = branches[size_t(h)].operand;
    int op = code[at - 1];
    if (op == I_LAND || op == I_LOR) {
      open_gap(at + 1, 3, h);
      // Branches widened while the gap opened may have moved this one.
      at = branches[size_t(h)].operand;
      code[at - 1] = I_DUP;
      code[at] = op == I_LAND ? I_LBRANCH_WHEN_ZERO : I_LBRANCH_WHEN_NON_ZERO;
      code[at + 3] = I_POP_VALUE;
      branches[size_t(h)].operand = at + 1;
    } else {
      switch (op) {
        case I_BRANCH: code[at - 1] = I_LBRANCH; break;
        case I_BRANCH_WHEN_ZERO:
        case I_BBRANCH_WHEN_ZERO: code[at - 1] = I_LBRANCH_WHEN_ZERO; break;
        default: code[at - 1] = I_LBRANCH_WHEN_NON_ZERO; break;
      }
      open_gap(at + 1, 1, h);
    }
    write_branch(h);
  }

  // Opens n bytes at `at`, moving the code behind it up. Positions at or
  // behind the gap move with it; finished branches whose span now covers
  // the gap are written again (the one being widened, `widening`, is
  // written by its caller).
  void open_gap(int32_t at, int32_t n, int32_t widening) {
    reserve(size_t(n));
    std::memmove(code + at + n, code + at, size - size_t(at));
    size += size_t(n);
    compile_vector<int32_t> spanning;
    for (size_t i = 0; i < branches.size(); i++) {
      branch_record& r = branches[i];
      bool operand_moves = r.state != BRANCH_LABEL && r.operand >= at;
      bool target_moves = r.state != BRANCH_PENDING && r.target >= at;
      if (operand_moves) r.operand += n;
      if (target_moves) r.target += n;
      bool finished = r.state == BRANCH_FORWARD || r.state == BRANCH_BACKWARD;
      if (finished && operand_moves != target_moves && int32_t(i) != widening) spanning.push_back(int32_t(i));
    }
    for (int32_t h : spanning) write_branch(h);
  }

  // ---- Constants ----------------------------------------------------------------
  void grow_constants() {
    uint32_t want = constant_capacity ? constant_capacity * 2 : INITIAL_CONSTANTS;
    auto* grown = static_cast<svalue*>(reallocate_block(constants, sizeof(svalue) * want));
    if (!grown) raise_runtime_error("Out of memory\n");
    constants = grown;
    constant_capacity = want;
  }
  uint32_t append_constant_slot() {
    if (constant_count >= MAX_LAMBDA_CONSTANTS) raise_runtime_error("Too many constants in lambda()\n");
    if (constant_count == constant_capacity) grow_constants();
    put_number(&constants[constant_count], 0);
    return constant_count++;
  }
  // Stores a copy of v (strings become shared strings, destructed objects
  // the number 0) and pushes it.
  void emit_constant(const svalue* v) {
    uint32_t index = append_constant_slot();
    if (index == RESERVED_CONSTANT) index = append_constant_slot();  // slot 255 stays a dummy
    svalue* slot = &constants[index];
    if (v->type == T_STRING && v->x != STRING_SHARED) {
      char* shared = share_string(std::string_view(v->u.string, string_value_length(v)));
      if (!shared) raise_runtime_error("Out of memory\n");
      slot->type = T_STRING;
      slot->x = STRING_SHARED;
      slot->u.pointer = nullptr;
      slot->u.string = shared;
    } else if (v->type == T_OBJECT && is_destructed(v->u.ob)) {
      put_number(slot, 0);
    } else {
      copy_value_into(slot, v);
    }
    if (index <= MAX_CCONSTANT_INDEX) {
      emit_instruction(I_LAMBDA_CCONSTANT);
      emit(int(index));
    } else {
      emit_instruction(I_LAMBDA_CONSTANT);
      reserve(2);
      write_lambda_constant_index(code + size, index);
      size += 2;
    }
  }
  void emit_string_constant(const char* text) {
    char* shared = share_string(text);
    if (!shared) raise_runtime_error("Out of memory\n");
    svalue v = string_value(shared, STRING_SHARED);
    emit_constant(&v);
    release_shared_string(shared);
  }

  // ---- Symbols --------------------------------------------------------------------
  uint32_t bucket_of(const char* name) const {
    uintptr_t a = reinterpret_cast<uintptr_t>(name);
    return uint32_t((a >> 3) ^ (a >> 11)) & (bucket_count - 1);
  }
  symbol_entry* find_symbol(const char* name) const {
    if (!bucket_count) return nullptr;
    for (symbol_entry* s = buckets[bucket_of(name)]; s; s = s->next)
      if (s->name == name) return s;
    return nullptr;
  }
  void grow_buckets() {
    uint32_t old_count = bucket_count;
    symbol_entry** old = buckets;
    uint32_t want = old_count ? old_count * 2 : INITIAL_SYMBOL_BUCKETS;
    auto* fresh = static_cast<symbol_entry**>(allocate_block(sizeof(symbol_entry*) * want));
    if (!fresh) raise_runtime_error("Out of memory\n");
    std::memset(static_cast<void*>(fresh), 0, sizeof(symbol_entry*) * want);
    buckets = fresh;
    bucket_count = want;
    for (uint32_t b = 0; b < old_count; b++) {
      for (symbol_entry* s = old[b]; s;) {
        symbol_entry* next = s->next;
        uint32_t at = bucket_of(s->name);
        s->next = buckets[at];
        buckets[at] = s;
        s = next;
      }
    }
    if (old) free_block(old);
  }
  symbol_entry* add_symbol(const char* name) {
    if (symbol_count >= MAX_LAMBDA_SYMBOLS) raise_runtime_error("Too many symbols in lambda()\n");
    if (symbol_count >= bucket_count) grow_buckets();
    auto* s = static_cast<symbol_entry*>(allocate_block(sizeof(symbol_entry)));
    if (!s) raise_runtime_error("Out of memory\n");
    s->name = name;
    s->index = int32_t(symbol_count++);
    uint32_t at = bucket_of(name);
    s->next = buckets[at];
    buckets[at] = s;
    return s;
  }

  // ---- Values -------------------------------------------------------------------------
  struct depth_guard {
    lambda_compiler* c;
    explicit depth_guard(lambda_compiler* compiler) : c(compiler) {
      if (++c->depth > MAX_LAMBDA_DEPTH) {
        c->depth--;
        raise_runtime_error("Too deep recursion inside lambda()\n");
      }
    }
    ~depth_guard() { c->depth--; }
    depth_guard(const depth_guard&) = delete;
    depth_guard& operator=(const depth_guard&) = delete;
  };

  void emit_number(int32_t n) {
    if (n == 0) {
      emit_instruction(I_CONST0);
    } else if (n == 1) {
      emit_instruction(I_CONST1);
    } else if (n >= 2 && n <= 255) {
      emit_instruction(I_CLIT);
      emit(n);
    } else if (n >= -255 && n <= -1) {
      emit_instruction(I_NCLIT);
      emit(-n);
    } else {
      svalue v = number_value(n);
      emit_constant(&v);
    }
  }

  // Compiles v; returns whether a value was left on the stack (only with
  // ACCEPT_VOID or ZERO_ACCEPTED may nothing be left).
  bool compile_value(const svalue* v, int flags) {
    depth_guard guard(this);
    switch (v->type) {
      case T_NUMBER:
        if (v->u.number == 0 && (flags & (ACCEPT_VOID | ZERO_ACCEPTED))) return false;
        emit_number(v->u.number);
        return true;
      case T_SYMBOL: {
        if (v->x == 1) {
          symbol_entry* s = find_symbol(v->u.string);
          if (!s) raise_runtime_error("Symbol '%s' not bound\n", v->u.string);
          emit_instruction(I_LOCAL);
          emit(s->index);
          return true;
        }
        svalue less = *v;
        less.x = int16_t(v->x - 1);
        emit_constant(&less);
        return true;
      }
      case T_QUOTED_ARRAY: {
        svalue less = *v;
        if (v->x <= 1) {
          less.type = T_ARRAY;
          less.x = 0;
        } else {
          less.x = int16_t(v->x - 1);
        }
        emit_constant(&less);
        return true;
      }
      case T_ARRAY:
        return compile_call(v->u.vec, flags);
      case T_STRING:
      case T_FLOAT:
      case T_OBJECT:
      case T_MAPPING:
      case T_CLOSURE:
        emit_constant(v);
        return true;
      default:
        raise_runtime_error("Illegal type in lambda()\n");
    }
  }

  // A value whose result is not needed: whatever it leaves is popped.
  void compile_void(const svalue* v) {
    if (compile_value(v, ACCEPT_VOID)) emit_instruction(I_POP_VALUE);
  }
  // A value in the context of the enclosing form.
  bool compile_in_context(const svalue* v, int flags) {
    if (flags & ACCEPT_VOID) {
      compile_void(v);
      return false;
    }
    compile_value(v, 0);
    return true;
  }

  static bool is_operator(const svalue* v, int instruction) {
    return v->type == T_CLOSURE && is_operator_closure(v) &&
           closure_kind_bits(v) - CLOSURE_OPERATOR_BASE == instruction;
  }

  // A condition for a branch: ({ #'!, x }) compiles x and tells the caller
  // to branch the other way. Returns whether the sense is negated.
  bool compile_condition(const svalue* v) {
    depth_guard guard(this);
    if (v->type == T_ARRAY && v->u.vec->size == 2 && is_operator(&v->u.vec->item[0], I_NOT))
      return !compile_condition(&v->u.vec->item[1]);
    compile_value(v, 0);
    return false;
  }

  bool is_own(const svalue* closure) const { return ob && closure->u.lambda->ob == ob; }

  // ---- Calls ----------------------------------------------------------------------------
  bool compile_call(array* block, int flags) {
    if (block->size == 0 || block->item[0].type != T_CLOSURE) raise_runtime_error("Missing function\n");
    const svalue* fn = &block->item[0];
    const svalue* args = block->item + 1;
    int32_t n = int32_t(block->size) - 1;
    if (fn->x < 0) {
      if (is_simul_efun_closure(fn))
        return compile_simul_efun_call(closure_kind_bits(fn) - CLOSURE_SIMUL_EFUN_BASE, args, n);
      if (is_efun_closure(fn)) return compile_efun_call(closure_kind_bits(fn) - CLOSURE_EFUN_BASE, args, n, flags);
      return compile_operator(closure_kind_bits(fn) - CLOSURE_OPERATOR_BASE, args, n, flags);
    }
    switch (fn->x) {
      case CK_FUNCTION:
        return compile_function_call(fn, args, n);
      case CK_VARIABLE:
        return compile_variable(fn, n);
      default:
        raise_runtime_error("Unimplemented closure type for lambda()\n");
    }
  }

  void compile_arguments(const svalue* args, int32_t n) {
    for (int32_t i = 0; i < n; i++) compile_value(&args[i], REF_ALLOWED);
  }

  // An efun, or an operator that has an argument count: the checks and
  // encoding of a compiled efun call.
  bool compile_efun_call(int instruction, const svalue* args, int32_t n, int flags) {
    if (n > 255) raise_runtime_error("Too many arguments to efun closure\n");
    const instruction_descriptor& d = instrs[instruction];
    if (!d.name) raise_runtime_error("Unimplemented closure type for lambda()\n");
    compile_arguments(args, n);
    if (instruction == I_EXTRACT && (n == 1 || n == 2)) {
      emit_instruction(n == 2 ? I_EXTRACT2 : I_EXTRACT1);
      return true;
    }
    if (instruction == I_PREVIOUS_OBJECT && n == 0) {
      emit_instruction(I_PREVIOUS_OBJECT0);
      return true;
    }
    if (instruction == I_INDEX && n == 3) {
      emit_instruction(I_MAP_INDEX);
      return true;
    }
    int32_t count = n;
    if (count < d.least_args) {
      if (d.default_instr > 0 && count == d.least_args - 1) {
        emit_instruction(d.default_instr);
        const instruction_descriptor& dd = instrs[d.default_instr];
        if (is_efun(d.default_instr) && dd.least_args != dd.most_args) emit(0);
        count++;
      } else {
        raise_runtime_error("Too few arguments to %s\n", d.name);
      }
    } else if (d.most_args >= 0 && count > d.most_args) {
      raise_runtime_error("Too many arguments to %s\n", d.name);
    }
    emit_instruction(emitted_instruction(instruction));
    if (d.least_args != d.most_args) emit(count);
    if (d.result_type == TYPE_VOID) {
      if (flags & (ACCEPT_VOID | ZERO_ACCEPTED)) return false;
      emit_instruction(I_CONST0);
    }
    return true;
  }

  bool compile_simul_efun_call(int index, const svalue* args, int32_t n) {
    simul_efun_entry* entry = call_hooks.simul_efun ? call_hooks.simul_efun(index) : nullptr;
    const char* name = entry && entry->name ? entry->name : "";
    simul_efun_signature sig{0, -1, false};
    bool known = simul_efun_signature_of && simul_efun_signature_of(index, &sig);
    bool fixed = known && sig.max_args >= 0;
    if (fixed && n > sig.max_args) raise_runtime_error("Too many arguments to simul_efun %s\n", name);
    if (index >= 256) {
      // Beyond the one-byte index: a call_other on the simul_efun object,
      // whose count byte holds the two names and the arguments.
      if (n + 2 > 255) raise_runtime_error("Argument number overflow\n");
      const char* object_name = simul_efun_object_name ? simul_efun_object_name() : "";
      emit_string_constant(object_name ? object_name : "");
      emit_string_constant(name);
      compile_arguments(args, n);
      emit_instruction(I_CALL_OTHER);
      emit(n + 2);
      return true;
    }
    if (n > 255) raise_runtime_error("Too many arguments to simul_efun %s\n", name);
    compile_arguments(args, n);
    if (fixed)
      for (int32_t i = n; i < sig.max_args; i++) emit_instruction(I_CONST0);
    emit_instruction(I_SIMUL_EFUN);
    emit(index);
    if (!fixed) emit(n);
    return true;
  }

  bool compile_function_call(const svalue* fn, const svalue* args, int32_t n) {
    const lambda* l = fn->u.lambda;
    if (is_own(fn) && prog && l->index >= 0 && l->index < prog->func_count) {
      if (n > 255) raise_runtime_error("Too many arguments to lfun closure\n");
      compile_arguments(args, n);
      emit_instruction(I_CALL_FUNCTION_BY_ADDRESS);
      emit_u16(uint32_t(l->index));
      emit(n);
      return true;
    }
    // Another object's function: funcall of the closure.
    if (n + 1 > 255) raise_runtime_error("Too many arguments to lfun closure\n");
    emit_constant(fn);
    compile_arguments(args, n);
    emit_instruction(I_FUNCALL);
    emit(n + 1);
    return true;
  }

  bool compile_variable(const svalue* fn, int32_t n) {
    if (n > 0) raise_runtime_error("Argument to variable\n");
    const lambda* l = fn->u.lambda;
    if (is_own(fn)) {
      if (!prog || l->index < 0 || l->index >= prog->var_count) raise_runtime_error("Variable not inherited\n");
      emit_instruction(I_IDENTIFIER);
      emit(l->index);
      return true;
    }
    emit_constant(fn);
    emit_instruction(I_FUNCALL);
    emit(1);
    return true;
  }

  // ---- Lvalues ----------------------------------------------------------------------------
  // A local symbol or a variable of the own object: an lvalue reached
  // through a variable.
  bool is_variable_lvalue(const svalue* v) const {
    if (v->type == T_SYMBOL) return v->x == 1;
    return v->type == T_CLOSURE && v->x == CK_VARIABLE && is_own(v);
  }

  // With `protect`, elements and ranges use the protected instructions
  // (the reference may outlive the expression).
  void compile_lvalue(const svalue* v, bool protect) {
    depth_guard guard(this);
    if (v->type == T_SYMBOL && v->x == 1) {
      symbol_entry* s = find_symbol(v->u.string);
      if (!s) s = add_symbol(v->u.string);
      emit_instruction(I_PUSH_LOCAL_VARIABLE_LVALUE);
      emit(s->index);
      return;
    }
    if (v->type == T_CLOSURE && v->x == CK_VARIABLE && is_own(v)) {
      const lambda* l = v->u.lambda;
      if (!prog || l->index < 0 || l->index >= prog->var_count) raise_runtime_error("Variable not inherited\n");
      emit_instruction(I_PUSH_IDENTIFIER_LVALUE);
      emit(l->index);
      return;
    }
    if (v->type == T_ARRAY && v->u.vec->size >= 1 && v->u.vec->item[0].type == T_CLOSURE &&
        is_operator_closure(&v->u.vec->item[0])) {
      int op = closure_kind_bits(&v->u.vec->item[0]) - CLOSURE_OPERATOR_BASE;
      const svalue* args = v->u.vec->item + 1;
      int32_t n = int32_t(v->u.vec->size) - 1;
      switch (op) {
        case I_INDEX:
          if (n == 2) return compile_element_lvalue(args, false, protect);
          if (n == 3) return compile_map_lvalue(args, protect);
          break;
        case I_RINDEX:
          if (n == 2) return compile_element_lvalue(args, true, protect);
          break;
        case I_MAP_INDEX:
          if (n == 3) return compile_map_lvalue(args, protect);
          break;
        case I_RANGE:
        case I_NR_RANGE:
        case I_RN_RANGE:
        case I_RR_RANGE:
          if (n == 3 && is_variable_lvalue(&args[0])) return compile_range_lvalue(op, args, protect);
          break;
        case I_EXTRACT2:
        case I_EXTRACT_LVALUE:
          if (n == 2 && is_variable_lvalue(&args[0])) return compile_extract_lvalue(op == I_EXTRACT_LVALUE, args, protect);
          break;
        default:
          break;
      }
    }
    raise_runtime_error("Illegal lvalue\n");
  }

  // x[i] and x[<i]: through the variable ([index][lvalue]) when x is one,
  // else from the value ([container][index]).
  void compile_element_lvalue(const svalue* args, bool reverse, bool protect) {
    if (is_variable_lvalue(&args[0])) {
      compile_value(&args[1], 0);
      compile_lvalue(&args[0], false);
      emit_instruction(protect ? (reverse ? I_PROTECTED_RINDEX_LVALUE : I_PROTECTED_INDEX_LVALUE)
                               : (reverse ? I_RINDEX_LVALUE : I_INDEX_LVALUE));
      return;
    }
    compile_value(&args[0], 0);
    compile_value(&args[1], 0);
    emit_instruction(protect ? (reverse ? I_PUSH_PROTECTED_RINDEXED_LVALUE : I_PUSH_PROTECTED_INDEXED_LVALUE)
                             : (reverse ? I_PUSH_RINDEXED_LVALUE : I_PUSH_INDEXED_LVALUE));
  }

  void compile_map_lvalue(const svalue* args, bool protect) {
    for (int i = 0; i < 3; i++) compile_value(&args[i], 0);
    emit_instruction(protect ? I_PUSH_PROTECTED_INDEXED_MAP_LVALUE : I_PUSH_INDEXED_MAP_LVALUE);
  }

  // [start][end][lvalue] for the four ranges.
  void compile_range_lvalue(int op, const svalue* args, bool protect) {
    compile_value(&args[1], 0);
    compile_value(&args[2], 0);
    compile_lvalue(&args[0], false);
    int code;
    switch (op) {
      case I_RANGE: code = protect ? I_PROTECTED_RANGE_LVALUE : I_RANGE_LVALUE; break;
      case I_NR_RANGE: code = protect ? I_PROTECTED_NR_RANGE_LVALUE : I_NR_RANGE_LVALUE; break;
      case I_RN_RANGE: code = protect ? I_PROTECTED_RN_RANGE_LVALUE : I_RN_RANGE_LVALUE; break;
      default: code = protect ? I_PROTECTED_RR_RANGE_LVALUE : I_RR_RANGE_LVALUE; break;
    }
    emit_instruction(code);
  }

  // [start][lvalue]: x[a..], and x[<a..] with the start negated.
  void compile_extract_lvalue(bool reverse, const svalue* args, bool protect) {
    if (reverse)
      compile_negated(&args[1]);
    else
      compile_value(&args[1], 0);
    compile_lvalue(&args[0], false);
    emit_instruction(protect ? I_PROTECTED_EXTRACT_LVALUE : I_EXTRACT_LVALUE);
  }

  // -x: negated now for a number, else by the efun negate.
  void compile_negated(const svalue* v) {
    if (v->type == T_NUMBER) {
      emit_number(int32_t(0u - uint32_t(v->u.number)));
      return;
    }
    compile_value(v, 0);
    emit_instruction(I_NEGATE);
  }

  // ---- Operator forms ----------------------------------------------------------------------
  bool compile_operator(int op, const svalue* args, int32_t n, int flags) {
    switch (op) {
      case I_RETURN:
        return compile_return(args, n, flags);
      case I_ASSIGN:
        return compile_assignment(args, n, flags);
      case I_ADD_EQ:
        if (n != 2) raise_runtime_error("Bad number of arguments to #'+=\n");
        compile_value(&args[1], 0);
        compile_lvalue(&args[0], false);
        if (flags & ACCEPT_VOID) {
          emit_instruction(I_VOID_ADD_EQ);
          return false;
        }
        emit_instruction(I_ADD_EQ);
        return true;
      case I_SUB_EQ:
      case I_DIV_EQ:
      case I_MULT_EQ:
      case I_MOD_EQ:
      case I_AND_EQ:
      case I_OR_EQ:
      case I_XOR_EQ:
      case I_LSH_EQ:
      case I_RSH_EQ:
        if (n != 2) raise_runtime_error("Bad number of arguments to #'%s\n", instrs[op].name);
        compile_value(&args[1], 0);
        compile_lvalue(&args[0], false);
        emit_instruction(op);
        return true;
      case I_SSCANF:
        if (n < 2) raise_runtime_error("Missing argument(s) to #'sscanf\n");
        if (n > 255) raise_runtime_error("Too many arguments to #'sscanf\n");
        compile_value(&args[0], 0);
        compile_value(&args[1], 0);
        for (int32_t i = 2; i < n; i++) compile_lvalue(&args[i], true);
        emit_instruction(I_SSCANF);
        emit(n);
        return true;
      case I_AND:
        return compile_and(args, n, flags);
      case I_NOT:
        if (n != 1) raise_runtime_error("Wrong number of arguments to #'!\n");
        compile_value(&args[0], 0);
        emit_instruction(I_NOT);
        return true;
      case I_POP_VALUE:
        if (n == 0) return compile_value(&const0, flags & (ACCEPT_VOID | ZERO_ACCEPTED));
        for (int32_t i = 0; i < n - 1; i++) compile_void(&args[i]);
        return compile_value(&args[n - 1], flags);
      case I_BRANCH_WHEN_ZERO:
      case I_BRANCH_WHEN_NON_ZERO:
        return compile_conditional(args, n, op == I_BRANCH_WHEN_NON_ZERO, flags);
      case I_LAND:
      case I_LOR:
        return compile_logical(op == I_LAND, args, n, flags);
      case I_BBRANCH_WHEN_ZERO:
        return compile_while(args, n, flags);
      case I_BBRANCH_WHEN_NON_ZERO:
        return compile_do(args, n, flags);
      case I_AGGREGATE:
        if (n > 0xffff) raise_runtime_error("Illegal array size: %d.\n", int(n));
        for (int32_t i = 0; i < n; i++) compile_value(&args[i], 0);
        emit_instruction(I_AGGREGATE);
        emit_u16(uint32_t(n));
        return true;
      case I_M_CAGGREGATE:
        return compile_mapping(args, n);
      case I_EXTRACT_LVALUE:
        if (n != 2) raise_runtime_error("Bad number of arguments to #'[<..\n");
        compile_value(&args[0], 0);
        compile_negated(&args[1]);
        emit_instruction(I_EXTRACT2);
        return true;
      default: {
        const instruction_descriptor& d = instrs[op];
        if (d.least_args != 0 || d.most_args != 0) return compile_efun_call(op, args, n, flags);
        raise_runtime_error("Unimplemented operator %s for lambda()\n", d.name ? d.name : "?");
      }
    }
  }

  bool compile_return(const svalue* args, int32_t n, int flags) {
    if (n > 1) raise_runtime_error("Too many arguments to #'return\n");
    if (n == 0) {
      emit_instruction(I_RETURN0);
    } else {
      compile_value(&args[0], 0);
      emit_instruction(I_RETURN);
    }
    // Nothing runs after a return; a context that wants a value still
    // gets the shape of one.
    if (flags & (ACCEPT_VOID | ZERO_ACCEPTED)) return false;
    emit_instruction(I_CONST0);
    return true;
  }

  bool compile_assignment(const svalue* args, int32_t n, int flags) {
    if (n == 0 || n % 2 != 0) raise_runtime_error("Missing value in assignment\n");
    bool keep = !(flags & ACCEPT_VOID);
    for (int32_t i = 0; i < n; i += 2) {
      compile_value(&args[i + 1], 0);
      compile_lvalue(&args[i], false);
      bool last = i + 2 == n;
      emit_instruction(last && keep ? I_ASSIGN : I_VOID_ASSIGN);
    }
    return keep;
  }

  bool compile_and(const svalue* args, int32_t n, int flags) {
    if (n == 0) raise_runtime_error("Missing argument(s) to #'&\n");
    if (n == 1) {
      if (!(flags & REF_ALLOWED)) raise_runtime_error("Reference value in bad position\n");
      compile_lvalue(&args[0], true);
      return true;
    }
    compile_value(&args[0], 0);
    for (int32_t i = 1; i < n; i++) {
      compile_value(&args[i], 0);
      emit_instruction(I_AND);
    }
    return true;
  }

  // #'? and #'?!: pairs of condition and value, an odd last argument the
  // value when no condition held.
  bool compile_conditional(const svalue* args, int32_t n, bool negated_form, int flags) {
    bool void_context = flags & ACCEPT_VOID;
    compile_vector<int32_t> ends;
    int32_t i = 0;
    for (; i + 1 < n; i += 2) {
      bool negated = compile_condition(&args[i]) != negated_form;
      int32_t next = emit_forward(negated ? I_BRANCH_WHEN_NON_ZERO : I_BRANCH_WHEN_ZERO);
      compile_in_context(&args[i + 1], flags & ACCEPT_VOID);
      // In void context the last value without an else falls through.
      if (i + 2 < n || !void_context) ends.push_back(emit_forward(I_BRANCH));
      patch_forward(next);
    }
    if (i < n)
      compile_in_context(&args[i], flags & ACCEPT_VOID);
    else if (!void_context)
      emit_instruction(I_CONST0);
    for (int32_t end : ends) patch_forward(end);
    return !void_context;
  }

  bool compile_logical(bool is_and, const svalue* args, int32_t n, int flags) {
    bool void_context = flags & ACCEPT_VOID;
    if (n == 0) {
      if (void_context) return false;
      emit_instruction(is_and ? I_CONST1 : I_CONST0);
      return true;
    }
    compile_vector<int32_t> ends;
    for (int32_t i = 0; i < n - 1; i++) {
      if (void_context) {
        bool negated = compile_condition(&args[i]);
        // && leaves when an operand is false, || when one is true.
        bool leave_when_zero = is_and != negated;
        ends.push_back(emit_forward(leave_when_zero ? I_BRANCH_WHEN_ZERO : I_BRANCH_WHEN_NON_ZERO));
      } else {
        compile_value(&args[i], 0);
        ends.push_back(emit_forward(is_and ? I_LAND : I_LOR));
      }
    }
    compile_in_context(&args[n - 1], flags & ACCEPT_VOID);
    for (int32_t end : ends) patch_forward(end);
    return !void_context;
  }

  // ({ #'while, condition, result, body... })
  bool compile_while(const svalue* args, int32_t n, int flags) {
    if (n < 2) raise_runtime_error("Missing argument(s) to #'while\n");
    int32_t to_condition = emit_forward(I_BRANCH);
    int32_t body = mark_label();
    for (int32_t i = 2; i < n; i++) compile_void(&args[i]);
    patch_forward(to_condition);
    bool negated = compile_condition(&args[0]);
    emit_backward(negated, body);
    return compile_value(&args[1], flags & (ACCEPT_VOID | ZERO_ACCEPTED));
  }

  // ({ #'do, body..., condition, result })
  bool compile_do(const svalue* args, int32_t n, int flags) {
    if (n < 3) raise_runtime_error("Missing argument(s) to #'do\n");
    int32_t body = mark_label();
    for (int32_t i = 0; i < n - 2; i++) compile_void(&args[i]);
    bool negated = compile_condition(&args[n - 2]);
    emit_backward(negated, body);
    return compile_value(&args[n - 1], flags & (ACCEPT_VOID | ZERO_ACCEPTED));
  }

  // ({ #'([, ({ key, values... }), ... })
  bool compile_mapping(const svalue* args, int32_t n) {
    int32_t width = -1;
    for (int32_t i = 0; i < n; i++) {
      if (args[i].type != T_ARRAY || args[i].u.vec->size == 0) raise_runtime_error("Bad argument to #'([\n");
      int32_t w = int32_t(args[i].u.vec->size) - 1;
      if (width < 0) width = w;
      if (w != width) raise_runtime_error("#'([ : Inconsistent value count.\n");
    }
    if (width < 0) width = 0;
    if (n > 0xffff || width > 0xffff) raise_runtime_error("Illegal mapping size\n");
    for (int32_t i = 0; i < n; i++) {
      array* entry = args[i].u.vec;
      for (uint32_t j = 0; j < entry->size; j++) compile_value(&entry->item[j], 0);
    }
    if (n <= 255 && width <= 255) {
      emit_instruction(I_M_CAGGREGATE);
      emit(n);
      emit(width);
    } else {
      emit_instruction(I_M_AGGREGATE);
      emit_u16(uint32_t(n));
      emit_u16(uint32_t(width));
    }
    return true;
  }

  // ---- The record ---------------------------------------------------------------------------
  lambda* build_record(uint32_t arg_count) {
    code[0] = uint8_t(arg_count);
    code[1] = uint8_t(symbol_count);
    size_t bytes = sizeof(svalue) * constant_count + offsetof(lambda, code) + size;
    void* block = allocate_block(bytes);
    if (!block) raise_runtime_error("Out of memory\n");
    lambda* l = reinterpret_cast<lambda*>(static_cast<svalue*>(block) + constant_count);
    std::memset(static_cast<void*>(l), 0, offsetof(lambda, code));
    l->ref = 1;
    l->num_values = uint8_t(constant_count < 255 ? constant_count : 255);
    l->ob = ob;
    if (ob) add_object_ref(ob);
    l->constant_count = constant_count;
    l->code_size = uint32_t(size);
    char* name = lambda_function_name;
    std::memcpy(l->header, &name, sizeof name);
    l->header[FUNCTION_NAME_BYTES] = uint8_t(TYPE_MIXED);
    std::memcpy(l->code, code, size);
    for (uint32_t i = 0; i < constant_count; i++) *lambda_constant(l, i) = constants[i];
    constant_count = 0;  // moved into the record
    return l;
  }
};

}  // namespace

lambda* compile_lambda(array* args, const svalue* body, object* ob) {
  lambda_compiler c(ob);
  c.reserve(INITIAL_CODE_SIZE);
  c.size = LAMBDA_HEADER_BYTES;
  c.code[0] = c.code[1] = 0;
  uint32_t arg_count = 0;
  if (args) {
    for (uint32_t i = 0; i < args->size; i++) {
      const svalue* a = &args->item[i];
      if (a->type != T_SYMBOL || a->x != 1) raise_runtime_error("Illegal argument type to lambda()\n");
      if (c.find_symbol(a->u.string)) raise_runtime_error("Double symbol name in lambda arguments\n");
      c.add_symbol(a->u.string);
    }
    arg_count = c.symbol_count;
  }
  // The body's value is the lambda's result; a 0 is left to return0.
  bool value = c.compile_value(body, ZERO_ACCEPTED);
  c.emit_instruction(value ? I_RETURN : I_RETURN0);
  return c.build_record(arg_count);
}
