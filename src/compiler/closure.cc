// Closure values and their records: counting and releasing, the closures of
// literals and of symbol_function, binding and rebinding, the records kept
// for closures of an object whose replace_program is pending and their
// adjustment afterwards, the hooks through which the interpreter, the call
// outs and the value printer reach closures, and the efun bodies of
// symbol_function, lambda, unbound_lambda and bind_lambda.
#include "compiler/closure.h"

#include <cstring>
#include <string_view>

#include "compiler/compiler.h"
#include "compiler/identifiers.h"
#include "compiler/instructions.h"
#include "compiler/lexer.h"
#include "interpreter/calls.h"
#include "interpreter/dispatch.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "memory/allocate.h"
#include "text/value_printer.h"
#include "driver/call_out.h"
#include "values/array.h"
#include "values/shared_string.h"
#include "world/object.h"

char lambda_function_name[] = "<lambda>";

namespace {

// ---- Records ------------------------------------------------------------------

lambda* new_record(object* ob, int32_t index) {
  auto* l = static_cast<lambda*>(allocate_block(sizeof(lambda)));
  if (!l) raise_runtime_error("Out of memory\n");
  std::memset(static_cast<void*>(l), 0, sizeof(lambda));
  l->ref = 1;
  l->ob = ob;
  if (ob) add_object_ref(ob);
  l->index = index;
  return l;
}

void put_record_closure(svalue* out, int16_t kind, lambda* l) {
  out->type = T_CLOSURE;
  out->x = kind;
  out->u.pointer = nullptr;
  out->u.lambda = l;
}

void release_unbound_lambda(lambda* l) {
  if (--l->ref == 0) free_lambda_record(l);
}

void swap_in(object* ob) {
  if ((ob->flags & O_SWAPPED) && call_hooks.load_swapped_program) call_hooks.load_swapped_program(ob);
}

// A lambda whose code no longer fits its object's program returns 0 at
// once: its old code would use the old program's indexes.
constexpr uint32_t LAMBDA_CODE_HEADER_BYTES = 2;  // arg_count, local_count
void neutralise_lambda(lambda* l) {
  if (l->code_size > LAMBDA_CODE_HEADER_BYTES) l->code[LAMBDA_CODE_HEADER_BYTES] = I_RETURN0;
}

// ---- Closures of an object whose replace_program is pending ------------------------
// A closure that depends on the object's program (a function or variable
// index, lambda code) is either recorded here, when a replacement of the
// program is pending for the object, or marks the object so that no
// replacement can be scheduled any more.
struct closure_adjustment {
  object* ob;       // not counted: the closure holds the object
  svalue closure;   // counted
  svalue args;      // lambdas: the argument array, or 0
  svalue body;      // lambdas: the body
  closure_adjustment* next;
};

closure_adjustment* closure_adjustments = nullptr;

bool replacement_pending(const object* ob) {
  if (!ob->prog || !(ob->prog->prog_flags & PROG_REPLACE_PENDING)) return false;
  for (replace_program_record* r = pending_replacements; r; r = r->next)
    if (r->ob == ob) return true;
  return false;
}

void note_program_closure(const svalue* closure, object* ob, array* args, const svalue* body) {
  if (!ob || is_destructed(ob)) return;
  if (!replacement_pending(ob)) {
    ob->flags |= O_CLOSURES_BOUND;
    return;
  }
  auto* a = static_cast<closure_adjustment*>(allocate_block(sizeof(closure_adjustment)));
  if (!a) raise_runtime_error("Out of memory\n");
  a->ob = ob;
  put_number(&a->closure, 0);
  put_number(&a->args, 0);
  put_number(&a->body, 0);
  copy_value_into(&a->closure, closure);
  if (args) {
    svalue v;
    v.type = T_ARRAY;
    v.x = 0;
    v.u.pointer = nullptr;
    v.u.vec = args;
    copy_value_into(&a->args, &v);
  }
  if (body) copy_value_into(&a->body, body);
  a->next = closure_adjustments;
  closure_adjustments = a;
}

void free_adjustment(closure_adjustment* a) {
  release_value(&a->closure);
  release_value(&a->args);
  release_value(&a->body);
  free_block(a);
}

// Unlinks the records of ob, in the order they were made.
closure_adjustment* take_adjustments(object* ob) {
  closure_adjustment* taken = nullptr;
  closure_adjustment** link = &closure_adjustments;
  while (*link) {
    closure_adjustment* a = *link;
    if (a->ob == ob) {
      *link = a->next;
      a->next = taken;
      taken = a;
    } else {
      link = &a->next;
    }
  }
  return taken;
}

// Frees a taken list however the adjustment ends.
struct adjustment_list {
  closure_adjustment* head;
  ~adjustment_list() {
    while (head) {
      closure_adjustment* next = head->next;
      free_adjustment(head);
      head = next;
    }
  }
};

// The master for a closure to be bound to. A destructed master is
// reloaded first (or the old one brought back), so that the closure does
// not stay bound to a master that no longer answers; a reload that fails
// is reported under a recovery point of its own.
object* live_master_for_binding() {
  object* master = call_hooks.master_object ? call_hooks.master_object() : nullptr;
  if (master && is_destructed(master) && object_hooks.reload_master) {
    run_with_recovery([] { object_hooks.reload_master(); });
    master = call_hooks.master_object ? call_hooks.master_object() : nullptr;
  }
  return master && !is_destructed(master) ? master : nullptr;
}

// The function a closure of a function that replace_program took away
// calls instead: the master's "dangling_lfun_closure" (function 0 when the
// master has none).
void point_at_dangling_function(lambda* l) {
  object* master = live_master_for_binding();
  if (!master || !master->prog) {
    l->index = -1;
    return;
  }
  int32_t index = 0;
  if (char* name = lookup_shared_string("dangling_lfun_closure")) {
    int found = lookup_function_name(master->prog, name);
    if (found >= 0) index = found;
  }
  if (master->prog->func_count == 0) index = -1;
  add_object_ref(master);
  if (l->ob) free_object(l->ob);
  l->ob = master;
  l->index = index;
}

// Compiles a recorded lambda again for the object's new program and puts
// the new code and constants into the record. The lambda is neutralised
// first, so that when the body no longer compiles, or compiles to another
// size, it is left returning 0 and the error is raised.
void recompile_lambda(closure_adjustment* a) {
  lambda* old = a->closure.u.lambda;
  neutralise_lambda(old);
  array* args = a->args.type == T_ARRAY ? a->args.u.vec : nullptr;
  lambda* fresh = compile_lambda(args, &a->body, a->ob);
  if (fresh->code_size != old->code_size || fresh->constant_count != old->constant_count) {
    free_object(fresh->ob);
    fresh->ob = nullptr;
    free_lambda_record(fresh);
    raise_runtime_error("Cannot adjust lambda closure after replace_program()\n");
  }
  for (uint32_t i = 0; i < old->constant_count; i++) {
    release_value(lambda_constant(old, i));
    *lambda_constant(old, i) = *lambda_constant(fresh, i);
    put_number(lambda_constant(fresh, i), 0);
  }
  std::memcpy(old->code, fresh->code, old->code_size);
  free_object(fresh->ob);
  fresh->ob = nullptr;
  free_lambda_record(fresh);
}

// The object layer's hook after a replacement.
void adjust_for_replaced_program(object* ob, program*, int32_t function_offset_taken,
                                 int32_t variable_offset_taken) {
  adjust_closures_after_replace(ob, function_offset_taken, variable_offset_taken);
}

// ---- symbol_function ------------------------------------------------------------

struct control_form {
  const char* word;
  int instruction;
};

// The reserved words that stand for control forms of the lambda compiler.
constexpr control_form control_forms[] = {
    {"if", I_BRANCH_WHEN_ZERO}, {"while", I_BBRANCH_WHEN_ZERO}, {"do", I_BBRANCH_WHEN_NON_ZERO},
    {"continue", I_BRANCH},     {"return", I_RETURN},           {"break", I_BREAK},
    {"sscanf", I_SSCANF},
};

// The kind of the closure of instruction i: operators (default -1) are
// operator closures, everything else (the efuns, and "~") efun closures.
uint16_t instruction_closure_kind(int instruction) {
  if (instrs[instruction].default_instr == -1) return uint16_t(CLOSURE_OPERATOR_BASE + instruction);
  return uint16_t(CLOSURE_EFUN_BASE + instruction);
}

// The master's answer to privilege_violation("nomask simul_efun", file,
// name), asked when "efun::" names an efun that a nomask simul_efun of the
// same name guards: 1 keeps the efun, 0 takes the simul_efun, -1 is a
// refusal (no number, or a negative one). Without a master the efun is
// kept.
int ask_nomask_simul_efun(const char* file, const char* name) {
  object* master = error_hooks.master_object ? error_hooks.master_object() : nullptr;
  if (!master || !error_hooks.apply_master) return 1;
  push_borrowed_string("nomask simul_efun");
  push_borrowed_string(file ? file : "");
  push_borrowed_string(name);
  svalue* answer = error_hooks.apply_master("privilege_violation", 3);
  if (!answer || answer->type != T_NUMBER || answer->u.number < 0) return -1;
  return answer->u.number > 0 ? 1 : 0;
}

// The compiler asks for the file it is compiling.
int ask_nomask_simul_efun_for_compiler(const char* name) { return ask_nomask_simul_efun(current_file, name); }

identifier* simul_efun_named(std::string_view name) {
  identifier* g = find_shadowed(find_identifier(name), ID_GLOBAL);
  return g && g->global.simul_efun_index >= 0 ? g : nullptr;
}

// The closure kind a name stands for without an object, or 0.
uint16_t closure_kind_of_name(std::string_view name) {
  constexpr std::string_view prefix = "efun::";
  bool explicit_efun = name.substr(0, prefix.size()) == prefix;
  if (explicit_efun) name.remove_prefix(prefix.size());
  identifier* simul = simul_efun_named(name);
  int code = lookup_efun(name);
  if (code >= 0) {
    if (!simul || !explicit_efun) {
      if (simul) return uint16_t(CLOSURE_SIMUL_EFUN_BASE + simul->global.simul_efun_index);
      return instruction_closure_kind(emitted_instruction(code));
    }
    // "efun::" of a nomask simul_efun: the master decides, as for a
    // compiled call, so that a guard around a privileged efun holds. The
    // file asking is the one whose code calls symbol_function.
    if (simul->simul_efun_nomask) {
      int answer = ask_nomask_simul_efun(running_program ? running_program->name : nullptr, simul->name);
      if (answer < 0) raise_runtime_error("Privilege violation: nomask simul_efun %s\n", simul->name);
      if (answer == 0) return uint16_t(CLOSURE_SIMUL_EFUN_BASE + simul->global.simul_efun_index);
    }
    return instruction_closure_kind(emitted_instruction(code));
  }
  if (explicit_efun) return 0;
  if (simul) return uint16_t(CLOSURE_SIMUL_EFUN_BASE + simul->global.simul_efun_index);
  for (const control_form& f : control_forms)
    if (name == f.word) return uint16_t(CLOSURE_OPERATOR_BASE + f.instruction);
  int instruction = -1;
  if (!name.empty() && match_closure_operator(name, &instruction) == name.size())
    return instruction_closure_kind(instruction);
  return 0;
}

// ---- Value printer ---------------------------------------------------------------

bool lfun_closure_info(const svalue* closure, object** ob, const char** name) {
  if (closure->x != CK_FUNCTION && closure->x != CK_VARIABLE) return false;
  lambda* l = closure->u.lambda;
  if (!l || !l->ob) return false;
  *ob = l->ob;
  *name = nullptr;
  if (is_destructed(l->ob)) return true;
  swap_in(l->ob);
  const program* prog = l->ob->prog;
  if (!prog || l->index < 0) return false;
  if (closure->x == CK_FUNCTION) {
    if (l->index >= prog->func_count) return false;
    *name = function_name(prog, l->index);
  } else {
    if (l->index >= prog->var_count) return false;
    *name = prog->var_table[l->index].name;
  }
  return true;
}

// ---- Hooks -------------------------------------------------------------------------

const svalue* constant_of_running_lambda(const uint8_t* function_start, int index) {
  if (!function_start) raise_runtime_error("Lambda constant outside a lambda\n");
  lambda* l = lambda_of_code(function_start);
  if (index < 0 || uint32_t(index) >= l->constant_count) raise_runtime_error("Illegal lambda constant\n");
  return lambda_constant(l, uint32_t(index));
}

void call_closure_for_call_out(const svalue* closure, int num_args) {
  invoke_closure(closure, num_args);
  pop_value();
}

struct closure_efun {
  int code;
  efun_function body;
};

// They check their arguments themselves: funcall and apply take anything
// first, and the defaults (numbers) of the others are not in their
// argument types.
const closure_efun closure_efuns[] = {
    {I_FUNCALL, f_funcall},
    {I_APPLY, f_apply},
    {I_SYMBOL_FUNCTION, f_symbol_function},
    {I_LAMBDA, f_lambda},
    {I_UNBOUND_LAMBDA, f_unbound_lambda},
    {I_BIND_LAMBDA, f_bind_lambda},
};

struct closure_machinery_setup {
  closure_machinery_setup() {
    closure_literal_hook = push_closure_literal;
    lambda_constant_hook = constant_of_running_lambda;
    call_hooks.call_closure = invoke_closure;
    call_out_hooks.call_closure = call_closure_for_call_out;
    call_out_hooks.closure_object = closure_object;
    value_printer_hooks.lfun_closure_info = lfun_closure_info;
    object_hooks.adjust_replaced_closures = adjust_for_replaced_program;
    // Compiled efun:: calls and #'efun:: literals ask the same question.
    if (!nomask_simul_efun_privilege) nomask_simul_efun_privilege = ask_nomask_simul_efun_for_compiler;
    if (!lexer_hooks.nomask_simul_efun_answer) lexer_hooks.nomask_simul_efun_answer = ask_nomask_simul_efun_for_compiler;
    for (const closure_efun& e : closure_efuns) register_self_checking_efun(e.code, e.body);
  }
};
closure_machinery_setup closure_machinery_setup_instance;

// ---- Efun helpers -------------------------------------------------------------------

inline svalue* first_arg(svalue* sp, int num_args) { return sp - num_args + 1; }

// Replaces the arguments by *result (moved in).
svalue* replace_arguments(svalue* sp, int num_args, svalue* result) {
  svalue* args = first_arg(sp, num_args);
  svalue r = *result;
  for (svalue* v = sp; v >= args; v--) release_value(v);
  *args = r;
  stack_top = args;
  return args;
}

// Holds a closure made by an efun until the arguments are released.
struct closure_result {
  svalue value = number_value(0);
  closure_result() = default;
  closure_result(const closure_result&) = delete;
  closure_result& operator=(const closure_result&) = delete;
  ~closure_result() { release_value(&value); }
  svalue* finish(svalue* sp, int num_args) {
    svalue* top = replace_arguments(sp, num_args, &value);
    put_number(&value, 0);
    return top;
  }
};

// lambda and unbound_lambda: (args or 0, body).
svalue* lambda_efun(svalue* sp, int num_args, int code, object* ob) {
  svalue* args = first_arg(sp, num_args);
  array* symbols = nullptr;
  if (args[0].type == T_ARRAY)
    symbols = args[0].u.vec;
  else if (!(args[0].type == T_NUMBER && args[0].u.number == 0))
    raise_bad_argument(1, code);
  closure_result r;
  lambda* l = compile_lambda(symbols, &args[1], ob);
  put_record_closure(&r.value, ob ? CK_LAMBDA : CK_UNBOUND_LAMBDA, l);
  if (ob) note_program_closure(&r.value, ob, symbols, &args[1]);
  return r.finish(sp, num_args);
}

}  // namespace

// ---- Counting and releasing ----------------------------------------------------------

void add_closure_ref(const svalue* v) {
  if (v->x < 0)
    add_object_ref(v->u.ob);
  else
    v->u.lambda->ref++;
}

void free_closure(svalue* v) {
  if (v->x < 0) {
    free_object(v->u.ob);
    return;
  }
  lambda* l = v->u.lambda;
  if (--l->ref > 0) return;
  switch (v->x) {
    case CK_LAMBDA:
      if (l->ob) free_object(l->ob);
      l->ob = nullptr;
      free_lambda_record(l);
      return;
    case CK_UNBOUND_LAMBDA:
      free_lambda_record(l);
      return;
    case CK_BOUND_LAMBDA:
      if (l->shared) release_unbound_lambda(l->shared);
      [[fallthrough]];
    default:
      if (l->ob) free_object(l->ob);
      free_block(l);
      return;
  }
}

void free_lambda_record(lambda* l) {
  // The constants may hold closures of this object: release them before
  // the block goes, then the block (which begins with the last constant).
  for (uint32_t i = 0; i < l->constant_count; i++) release_value(lambda_constant(l, i));
  free_block(lambda_block(l));
}

object* closure_object(const svalue* closure) {
  if (closure->x < 0) return closure->u.ob;
  return closure->u.lambda ? closure->u.lambda->ob : nullptr;
}

lambda* closure_code_record(const svalue* closure) {
  switch (closure->x) {
    case CK_LAMBDA:
    case CK_UNBOUND_LAMBDA:
      return closure->u.lambda;
    case CK_BOUND_LAMBDA:
      return closure->u.lambda->shared;
    default:
      return nullptr;
  }
}

// ---- Making closures -------------------------------------------------------------------

void make_bound_object_closure(svalue* out, uint16_t kind, object* ob) {
  out->type = T_CLOSURE;
  out->x = int16_t(kind);
  out->u.pointer = nullptr;
  out->u.ob = ob;
  add_object_ref(ob);
}

void make_function_closure(svalue* out, object* ob, int32_t index) {
  put_record_closure(out, CK_FUNCTION, new_record(ob, index));
  note_program_closure(out, ob, nullptr, nullptr);
}

void make_variable_closure(svalue* out, object* ob, int32_t index) {
  put_record_closure(out, CK_VARIABLE, new_record(ob, index));
  note_program_closure(out, ob, nullptr, nullptr);
}

void make_unresolved_closure(svalue* out, object* ob, uint16_t code) {
  put_record_closure(out, CK_UNRESOLVED, new_record(ob, code));
}

svalue* push_closure_literal(svalue* sp, uint16_t code) {
  object* ob = current_object;
  if (!ob) raise_runtime_error("Closure literal without an object\n");
  svalue v;
  if (code >= CLOSURE_CODE_EFUN) {
    uint16_t kind = code;
    if (code < CLOSURE_CODE_SIMUL_EFUN) {
      int instruction = code - CLOSURE_CODE_EFUN;
      if (instruction >= INSTRUCTION_COUNT || !instrs[instruction].name)
        raise_runtime_error("Illegal closure code 0x%04x\n", code);
      kind = instruction_closure_kind(instruction);
    }
    make_bound_object_closure(&v, kind, ob);
  } else if (code < CLOSURE_CODE_VARIABLE) {
    const program* prog = ob->prog;
    int32_t index = code + function_offset;
    if (index < 0 || index >= prog->func_count) raise_runtime_error("Illegal closure code 0x%04x\n", code);
    uint32_t word = prog->func_words[index];
    if (is_redirect_word(word)) index = uint16_t(index + word_redirect_distance(word));
    make_function_closure(&v, ob, index);
  } else {
    make_variable_closure(&v, ob, code - CLOSURE_CODE_VARIABLE + variable_offset);
  }
  *++sp = v;
  stack_top = sp;
  return sp;
}

void symbol_function(svalue* out, const svalue* name, const svalue* ob) {
  put_number(out, 0);
  std::string_view text(name->u.string, name->type == T_SYMBOL ? shared_string_length(name->u.string)
                                                                : string_value_length(name));
  if (ob->type == T_NUMBER) {
    uint16_t kind = closure_kind_of_name(text);
    if (kind && current_object) make_bound_object_closure(out, kind, current_object);
    return;
  }
  object* target;
  if (ob->type == T_OBJECT) {
    target = ob->u.ob;
  } else {
    char* object_name = nullptr;
    // The loader wants a NUL-terminated name; shared strings have one.
    char* shared = share_string(std::string_view(ob->u.string, string_value_length(ob)));
    if (!shared) raise_runtime_error("Out of memory\n");
    object_name = shared;
    target = call_hooks.find_or_load_object ? call_hooks.find_or_load_object(object_name) : nullptr;
    release_shared_string(shared);
    if (!target) raise_runtime_error("Object not found.\n");
  }
  if (is_destructed(target)) return;
  swap_in(target);
  char* shared_name = lookup_shared_string(text);
  if (!shared_name) return;
  const program* prog = target->prog;
  int index = lookup_function_name(prog, shared_name);
  if (index < 0) return;
  if ((prog->func_words[index] & MOD_STATIC) && target != current_object) return;
  make_function_closure(out, target, index);
}

// ---- Binding ----------------------------------------------------------------------------

void bind_lambda(svalue* closure, object* ob) {
  object* target = ob ? ob : current_object;
  int16_t kind = closure->x;
  if (kind == CK_FUNCTION || kind == CK_VARIABLE || kind == CK_UNRESOLVED || kind == CK_LAMBDA ||
      kind > CK_UNBOUND_LAMBDA) {
    if (ob) raise_bad_argument(1, I_BIND_LAMBDA);
    return;
  }
  if (!target) return;
  if (target != current_object) {
    svalue value;
    value.type = T_OBJECT;
    value.x = 0;
    value.u.pointer = nullptr;
    value.u.ob = target;
    if (privilege_violation("bind_lambda", &value) <= 0) return;
  }
  if (kind < 0) {
    object* old = closure->u.ob;
    add_object_ref(target);
    closure->u.ob = target;
    free_object(old);
    return;
  }
  lambda* l = closure->u.lambda;
  if (kind == CK_BOUND_LAMBDA && l->ref == 1) {
    object* old = l->ob;
    add_object_ref(target);
    l->ob = target;
    if (old) free_object(old);
    return;
  }
  lambda* shared = kind == CK_UNBOUND_LAMBDA ? l : l->shared;
  lambda* bound = new_record(target, 0);
  bound->shared = shared;
  shared->ref++;
  free_closure(closure);
  put_record_closure(closure, CK_BOUND_LAMBDA, bound);
}

void rebind_closure(svalue* closure, object* ob) {
  if (closure->type != T_CLOSURE) return;
  if (closure->x < 0) {
    object* old = closure->u.ob;
    add_object_ref(ob);
    closure->u.ob = ob;
    free_object(old);
    return;
  }
  if (closure->x != CK_UNRESOLVED) return;
  lambda* l = closure->u.lambda;
  if (l->ref > 1) {
    // Others keep the unresolved record; this value gets its own.
    lambda* own = new_record(l->ob, l->index);
    l->ref--;
    l = own;
    closure->u.lambda = own;
  }
  uint16_t code = uint16_t(l->index);
  const program* prog = ob->prog;
  int16_t kind;
  int32_t index;
  if (code < CLOSURE_CODE_VARIABLE) {
    kind = CK_FUNCTION;
    index = code;
    if (index < prog->func_count && is_redirect_word(prog->func_words[index]))
      index = uint16_t(index + word_redirect_distance(prog->func_words[index]));
  } else {
    kind = CK_VARIABLE;
    index = code - CLOSURE_CODE_VARIABLE;
  }
  object* old = l->ob;
  add_object_ref(ob);
  l->ob = ob;
  if (old) free_object(old);
  l->index = index;
  closure->x = kind;
  note_program_closure(closure, ob, nullptr, nullptr);
}

// ---- replace_program ------------------------------------------------------------------------

void adjust_closures_after_replace(object* ob, int32_t function_offset_taken, int32_t variable_offset_taken) {
  adjustment_list list{take_adjustments(ob)};
  const program* prog = ob->prog;
  // Function and variable closures first: lambdas compiled again must see
  // the closures in their bodies adjusted already.
  for (closure_adjustment* a = list.head; a; a = a->next) {
    lambda* l = a->closure.u.lambda;
    if (a->closure.x == CK_FUNCTION) {
      if (l->ob != ob) continue;
      l->index -= function_offset_taken;
      if (l->index < 0 || l->index >= prog->func_count) point_at_dangling_function(l);
    } else if (a->closure.x == CK_VARIABLE) {
      if (l->ob != ob) continue;
      l->index -= variable_offset_taken;
      if (l->index < 0 || l->index >= prog->var_count) l->index = -1;
    }
  }
  if (is_destructed(ob)) return;
  // Each lambda under a recovery point of its own: one that cannot be
  // adjusted is reported (and left returning 0) while the others go on.
  for (closure_adjustment* a = list.head; a; a = a->next)
    if (a->closure.x == CK_LAMBDA && a->closure.u.lambda->ob == ob) run_with_recovery([a] { recompile_lambda(a); });
}

void forget_closure_adjustments(object* ob) { adjustment_list list{take_adjustments(ob)}; }

void walk_closure_adjustments(void (*fn)(svalue* v, void* context), void* context) {
  for (closure_adjustment* a = closure_adjustments; a; a = a->next) {
    fn(&a->closure, context);
    fn(&a->args, context);
    fn(&a->body, context);
  }
}

// ---- Efuns ----------------------------------------------------------------------------------

svalue* f_symbol_function(svalue* sp, int num_args) {
  svalue* args = first_arg(sp, num_args);
  if (args[0].type != T_SYMBOL && args[0].type != T_STRING) raise_bad_argument(1, I_SYMBOL_FUNCTION);
  if (num_args > 1 && !(args[1].type == T_NUMBER && args[1].u.number == 0) && args[1].type != T_OBJECT &&
      args[1].type != T_STRING)
    raise_bad_argument(2, I_SYMBOL_FUNCTION);
  svalue none = number_value(0);
  closure_result r;
  symbol_function(&r.value, &args[0], num_args > 1 ? &args[1] : &none);
  return r.finish(sp, num_args);
}

svalue* f_lambda(svalue* sp, int num_args) { return lambda_efun(sp, num_args, I_LAMBDA, current_object); }

svalue* f_unbound_lambda(svalue* sp, int num_args) {
  return lambda_efun(sp, num_args, I_UNBOUND_LAMBDA, nullptr);
}

svalue* f_bind_lambda(svalue* sp, int num_args) {
  svalue* args = first_arg(sp, num_args);
  if (args[0].type != T_CLOSURE) raise_bad_argument(1, I_BIND_LAMBDA);
  object* ob = nullptr;
  if (num_args > 1) {
    if (args[1].type == T_OBJECT)
      ob = args[1].u.ob;
    else if (!(args[1].type == T_NUMBER && args[1].u.number == 1))
      raise_bad_argument(2, I_BIND_LAMBDA);
  }
  bind_lambda(&args[0], ob);
  // The closure stays in the first slot; the object argument goes.
  for (svalue* v = sp; v > args; v--) release_value(v);
  stack_top = args;
  return args;
}
