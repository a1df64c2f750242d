// Calls into Vesk code: function entry, calls by name through the apply
// cache, driver applies and their result register, calls by index (heart
// beats) and of closure code, simul_efuns, and the efuns that look at or
// change the call chain (this_object, previous_object, set_this_object,
// call_other, call_resolved, function_exists, shadow, unshadow,
// replace_program, extern_call, caller_stack_depth).
#include "interpreter/calls.h"

#include <cstdio>
#include <cstring>

#include "compiler/instructions.h"
#include "compiler/program.h"
#include "driver/clock.h"
#include "driver/debug_log.h"
#include "interpreter/dispatch.h"
#include "interpreter/errors.h"
#include "interpreter/frames.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "memory/allocate.h"
#include "values/mapping.h"
#include "values/shared_string.h"
#include "values/string_block.h"
#include "world/object.h"

// Takes a call from a function name or index to running bytecode and back to one result on the
// value stack. Calls by name pass through find_visible_function, which consults shadows and the
// apply cache, then enter_external, which pushes a control frame and moves the registers to the
// callee, then run_bytecode. Arguments must already be the topmost values at stack_top: a function
// that runs leaves its result in their place, while a failed lookup leaves them for the caller to
// drop. Efuns take the stack top and argument count and return the new top, with stack_top set to
// match.
svalue apply_result = {T_NUMBER, 0, {0}};
int64_t apply_cache_hits = 0;
int64_t apply_cache_misses = 0;
// Starts with every hook null. The code here tests a hook before each use, and a null one counts
// as having found nothing.
call_hooks_table call_hooks = {};
// Linked list with at most one record per object: a second request by the same object overwrites
// the record it already has.
replace_program_record* pending_replacements = nullptr;

namespace {

// --- The apply cache ----------------------------------------------------------
// Parallel tables of 1024 entries. An entry is valid for the program whose
// serial and address it records: a program read back from the swap file at
// another address keeps its serial but must not find pointers into its old
// block.
constexpr uint32_t kApplyCacheSize = 1024;

// There is no chaining. A name that hashes to an occupied slot overwrites it, so a collision costs
// another lookup but never gives a wrong answer.
struct apply_cache_entry {
  uint32_t program_id;          // prog_serial, 0 for an empty entry
  const program* object_program;  // the object's program the entry was made for
  char* name;                   // shared name of a hit, private copy for a miss
  bool miss;                    // a cached miss (name is the cache's own copy)
  const program* prog;          // program holding the code
  const uint8_t* function_start;
  // Kept because the static test depends on who is calling, so it has to be made again at every
  // hit.
  uint32_t function_word;       // the object's own word for the function
  int32_t function_offset;
  int32_t variable_offset;
};

apply_cache_entry apply_cache[kApplyCacheSize];

// Hashes the address of the name, not its text, so equal text at two addresses may use two slots.
// With address 0x12345 and serial 7: 0x12345 ^ 7 ^ 0x48 is 0x1230A, and the mask leaves 0x30A,
// slot 778. The mask needs a table size that is a power of two.
inline uint32_t apply_cache_index(const char* name, uint32_t serial) {
  uintptr_t address = reinterpret_cast<uintptr_t>(name);
  return uint32_t((address ^ serial ^ (address >> 10)) & (kApplyCacheSize - 1));
}

// Has to run before an entry is refilled: a miss owns its name, while a hit borrows the name from
// the function's header, which must not be freed here. It leaves program_id alone, so the caller
// must set or clear it.
void forget_private_name(apply_cache_entry* e) {
  if (e->miss) free_block(e->name);
  e->name = nullptr;
  e->miss = false;
}

// Remembers that prog has no function of this name, which spares the next call the search. The
// text is copied because the caller's string may be gone, or its memory reused, by the time the
// entry is compared again.
void record_miss(apply_cache_entry* e, const char* name, const program* prog) {
  forget_private_name(e);
  size_t n = std::strlen(name);
  char* copy = static_cast<char*>(allocate_block(n + 1));
  if (!copy) {
    // Without memory for the copy the entry is left empty, and the same lookup is simply repeated
    // next time.
    e->program_id = 0;
    return;
  }
  std::memcpy(copy, name, n + 1);
  e->program_id = prog->prog_serial;
  e->object_program = prog;
  e->name = copy;
  e->miss = true;
  e->prog = nullptr;
  e->function_start = nullptr;
}

// May change ob->prog, so callers must read ob->prog after this call and not before it.
void swap_in(object* ob) {
  if ((ob->flags & O_SWAPPED) && call_hooks.load_swapped_program) call_hooks.load_swapped_program(ob);
}

object* master_or_none() { return call_hooks.master_object ? call_hooks.master_object() : nullptr; }

object* simul_efun_or_none() { return call_hooks.simul_efun_object ? call_hooks.simul_efun_object() : nullptr; }

// The argument slots of an efun call.
inline svalue* efun_args(svalue* sp, int num_args) { return sp - num_args + 1; }

// Replaces the arguments by one result (moved from *result), or by nothing
// for a void efun (result nullptr).
svalue* replace_arguments(svalue* sp, int num_args, svalue* result) {
  // With num_args 0 this is sp + 1, so nothing is released and the result is pushed as a new
  // value. *result must own its reference and lie outside the argument slots, which are released
  // before it is copied in.
  svalue* args = efun_args(sp, num_args);
  for (svalue* v = sp; v >= args; v--) release_value(v);
  if (!result) {
    stack_top = args - 1;
    return stack_top;
  }
  *args = *result;
  stack_top = args;
  return args;
}

svalue* replace_with_number(svalue* sp, int num_args, int32_t n) {
  svalue v = number_value(n);
  return replace_arguments(sp, num_args, &v);
}

// A null or destructed object becomes the number 0. The reference is taken before the arguments
// are released, since ob may be one of them and that argument may hold its last reference.
svalue* replace_with_object(svalue* sp, int num_args, object* ob) {
  if (!ob || is_destructed(ob)) return replace_with_number(sp, num_args, 0);
  add_object_ref(ob);
  svalue v;
  v.type = T_OBJECT;
  v.x = 0;
  v.u.pointer = nullptr;
  v.u.ob = ob;
  return replace_arguments(sp, num_args, &v);
}

// A missing answer counts as false, like the number 0. A value of any other type is true, even an
// empty string.
bool is_true_answer(const svalue* v) { return v && !(v->type == T_NUMBER && v->u.number == 0); }

// The arguments must already be pushed. Without the hook they are popped here, so that the stack
// is balanced for the caller in that case too.
svalue* ask_master(const char* name, int num_args) {
  if (!error_hooks.apply_master) {
    pop_values(num_args);
    return nullptr;
  }
  return error_hooks.apply_master(name, num_args);
}

// The object named by a call_other argument: an object, or a string naming
// one that is found or loaded.
object* call_target(svalue* arg, int bad_argument, const char* failure) {
  // The object is returned even when it is destructed; f_call_other tests for that afterwards and
  // answers 0.
  if (arg->type == T_OBJECT) return arg->u.ob;
  if (arg->type == T_STRING) {
    object* ob = call_hooks.find_or_load_object ? call_hooks.find_or_load_object(arg->u.string) : nullptr;
    if (!ob) raise_runtime_error("%s", failure);
    return ob;
  }
  raise_bad_argument(bad_argument, I_CALL_OTHER);
}

}  // namespace

// --- Function entry -----------------------------------------------------------------

svalue* setup_function_frame(const uint8_t* function_start, svalue* sp) {
  // Expects the callee's frame on top, with frame_slots holding the number of arguments actually
  // pushed. Surplus arguments are released from the top, so the first arg_count ones survive.
  control_frame* f = frame_top;
  int arg_count = header_arg_count(function_start);
  int local_count = header_local_count(function_start);
  int slots = f->frame_slots;
  while (slots > arg_count) {
    release_value(sp);
    sp--;
    slots--;
  }
  // Covers absent arguments as well as locals, all filled with 0. A function with 2 arguments and
  // 3 locals called with 1 argument gets 2 + 3 - 1 = 4 zeros; called with 4 arguments it first
  // loses two and then gets 3 zeros.
  int missing = arg_count + local_count - slots;
  // Checked before the locals are pushed: the function's slots must end
  // inside the checked part of the stack.
  if (sp + missing >= value_stack + VALUE_STACK_SIZE) {
    while (slots-- > 0) {
      release_value(sp);
      sp--;
    }
    // The frame and stack_top are made to agree with the emptied stack before the error leaves
    // this function.
    f->frame_slots = 0;
    stack_top = sp;
    raise_runtime_error("stack overflow\n");
  }
  for (int i = 0; i < missing; i++) put_number(++sp, 0);
  f->frame_slots = arg_count + local_count;
  stack_top = sp;
  trace_depth++;
  // args_base is the first argument and break_top the slot above the last local. With 5 slots and
  // sp at slot 14, they are slots 10 and 15.
  args_base = sp - f->frame_slots + 1;
  break_top = sp + 1;
  if ((trace_flags & TR_CALLS) && trace_test(TR_CALLS)) trace_call(function_start, args_base);
  return sp;
}

// --- Calls by name --------------------------------------------------------------------

namespace {

// The lookup half of apply_low: marks ob as referenced, lets the outermost
// shadow answer and walks down the shadows until one defines `name`
// visibly for current_object. Returns the apply cache entry of the function
// (and in *ob the object that runs it), or nullptr when none does.
const apply_cache_entry* find_visible_function(const char* name, object** target) {
  object* ob = *target;
  // Both marks go on the object that was named, before any shadow is followed. The short path in
  // begin_call_other has to repeat them because it skips this function.
  ob->time_of_ref = int32_t(driver_time);
  ob->flags &= ~O_RESET_STATE;
  // The outermost shadow answers, except that a shadow calling the object
  // it shadows reaches that object.
  while (ob->shadowed_by && ob->shadowed_by != current_object) ob = ob->shadowed_by;
  for (;;) {
    // Each object on the walk is swapped in before its program is read, because the cache compares
    // the program's current address.
    swap_in(ob);
    const program* prog = ob->prog;
    apply_cache_entry* e = &apply_cache[apply_cache_index(name, prog->prog_serial)];
    bool visible = false;
    // Serial, program address and name must all agree. Comparing the name's address first usually
    // settles it; strcmp is still needed for a miss, whose name is a private copy at an address of
    // its own.
    if (e->program_id == prog->prog_serial && e->object_program == prog && e->name &&
        (e->name == name || std::strcmp(e->name, name) == 0)) {
      apply_cache_hits++;
      // A static function is visible only when the object that has it is current_object. A hidden
      // one does not end the search: the walk goes on to the shadowed object, as it does for a
      // miss.
      visible = !e->miss && !((e->function_word & MOD_STATIC) && ob != current_object);
    } else {
      apply_cache_misses++;
      // Function names are shared strings, so a name absent from the shared table cannot be a
      // function of any program and the search is skipped. Evaluation cost is charged only when
      // the program is really searched.
      char* shared = lookup_shared_string(name);
      int index = -1;
      if (shared) {
        eval_cost++;
        index = lookup_function_name(prog, shared);
      }
      if (index < 0) {
        record_miss(e, name, prog);
      } else {
        resolved_function r = resolve_function(prog, index);
        // The old private name is freed before the fields are overwritten, as the entry holds the
        // only pointer to it.
        forget_private_name(e);
        e->program_id = prog->prog_serial;
        e->object_program = prog;
        e->name = header_function_name(resolved_start(r));
        e->prog = r.prog;
        e->function_start = resolved_start(r);
        // Taken from the object's own program even when an inherited program holds the code, so
        // the modifiers are those that apply in this object.
        e->function_word = prog->func_words[index];
        e->function_offset = r.function_offset;
        e->variable_offset = r.variable_offset;
        visible = !((e->function_word & MOD_STATIC) && ob != current_object);
      }
    }
    if (visible) {
      *target = ob;
      // The entry may be overwritten by the next lookup that falls on its slot. Callers therefore
      // pass its fields on by value before any code runs.
      return e;
    }
    // Not here: a shadow passes the call on to the object it shadows.
    if (!ob->shadowing) break;
    ob = ob->shadowing;
  }
  return nullptr;
}

// Pushes the callee's frame for an external call and sets the registers of
// the function to run, leaving the caller's object in caller_object.
// Returns the new stack top.
svalue* enter_external(object* ob, const program* prog, const uint8_t* function_start, int32_t fo, int32_t vo,
                       int num_args) {
  // The frame is pushed while the registers still describe the caller. The arguments already on
  // the stack become the first slots of the new frame.
  control_frame* f = push_control_frame();
  f->frame_slots = num_args;
  f->function_start = function_start;
  running_program = const_cast<program*>(prog);
  running_strings = running_program->string_table;
  function_offset = fo;
  variable_offset = vo;
  // The code numbers its variables from its own program's start. With vo 12, its variable 0 is
  // variable 12 of the object.
  running_variables = ob->variables + vo;
  svalue* sp = stack_top;
  int local_count = header_local_count(function_start);
  if (header_arg_count(function_start) == num_args && !trace_flags &&
      sp + local_count < value_stack + VALUE_STACK_SIZE) {
    // Every argument given and no call trace: the frame is the arguments
    // and the locals, all 0, above them (what setup_function_frame does).
    for (int i = 0; i < local_count; i++) put_number(++sp, 0);
    f->frame_slots = num_args + local_count;
    stack_top = sp;
    trace_depth++;
    args_base = sp - f->frame_slots + 1;
    break_top = sp + 1;
  } else {
    // Takes a wrong number of arguments, any trace flag and a nearly full stack. The overflow
    // error is thus raised from one place, while current_object is still the caller.
    sp = setup_function_frame(function_start, sp);
  }
  // The caller must be saved before current_object is overwritten on the next line.
  caller_object = current_object;
  current_object = ob;
  return sp;
}

// The same, then runs the function.
void run_external(object* ob, const program* prog, const uint8_t* function_start, int32_t fo, int32_t vo,
                  int num_args) {
  // Comes back once the function has returned, with its result at stack_top.
  svalue* sp = enter_external(ob, prog, function_start, fo, vo, num_args);
  run_bytecode(function_start + 2, sp);
}

}  // namespace

// Runs the function in ob or in an object of its shadow chain. True means the result has replaced
// the num_args arguments; false means nothing ran and the arguments are still there, so the caller
// can pop them or try another object.
bool apply_low(const char* name, object* ob, int num_args) {
  const apply_cache_entry* e = find_visible_function(name, &ob);
  if (e) {
    run_external(ob, e->prog, e->function_start, e->function_offset, e->variable_offset, num_args);
    return true;
  }
  // A leading ':' turns a failed lookup into an error instead of a quiet false.
  if (name[0] == ':') raise_runtime_error("Illegal function call\n");
  return false;
}

// Sets up a call_other without running it: true means the callee's frame is in place and its code
// is still to be run, false that the answer 0 already stands in place of the arguments. The first
// argument must be an object and the second a string; neither type is tested here.
bool begin_call_other(svalue* sp, int num_args) {
  // The same steps as f_call_other, up to running the function.
  charge_eval_cost();
  svalue* args = efun_args(sp, num_args);
  object* ob = args[0].u.ob;
  if ((current_object && is_destructed(current_object)) || is_destructed(ob)) {
    replace_with_number(sp, num_args, 0);
    return false;
  }
  const char* name = args[1].u.string;
  if (name[0] == ':') raise_runtime_error("Illegal function name in call_other: %s\n", name);
  if ((trace_flags & TR_CALL_OTHERS) && trace_test(TR_CALL_OTHERS)) trace_call_other(name);
  stack_top = sp;
  // A cached hit on an object without shadows that is not swapped out is
  // found here; every other case takes the full lookup.
  const apply_cache_entry* e = nullptr;
  if (!ob->shadowed_by && !(ob->flags & O_SWAPPED)) {
    const program* prog = ob->prog;
    const apply_cache_entry* hit = &apply_cache[apply_cache_index(name, prog->prog_serial)];
    // Only the very same name pointer counts here, which avoids strcmp. Equal text at another
    // address goes to the full lookup and may still be a hit there.
    if (hit->program_id == prog->prog_serial && hit->object_program == prog && hit->name == name && !hit->miss &&
        !((hit->function_word & MOD_STATIC) && ob != current_object)) {
      ob->time_of_ref = int32_t(driver_time);
      ob->flags &= ~O_RESET_STATE;
      apply_cache_hits++;
      e = hit;
    }
  }
  // May change ob to a shadow, or to an object further down the chain; the frame must be entered
  // for that object and not for the one named in the call.
  if (!e) e = find_visible_function(name, &ob);
  if (!e) {
    replace_with_number(sp, num_args, 0);
    return false;
  }
  // The object and the name stay on the stack below the callee's frame, so 5 arguments to
  // call_other give the function 3. f_call_other removes these two itself after the run; here they
  // are still present on return.
  enter_external(ob, e->prog, e->function_start, e->function_offset, e->variable_offset, num_args - 2);
  // EXTERN_CALL makes f_previous_object and f_set_this_object count this frame as a call from
  // outside. It can be set only now, since enter_external has just pushed the frame.
  frame_top->extern_call = EXTERN_CALL | EXTERN_CALL_RESUMES;
  return true;
}

// The returned pointer is to the one shared result register, so the value must be used or moved
// away before the next apply replaces it. Null means no visible function was found; the arguments
// are gone in both cases.
svalue* driver_apply(const char* name, object* ob, int num_args) {
  if ((trace_flags & TR_APPLIES) && trace_test(TR_APPLIES)) trace_apply(name);
  if (!apply_low(name, ob, num_args)) {
    pop_values(num_args);
    return nullptr;
  }
  // Released after the call and not before it, because applies made while the function ran may
  // have filled the register again.
  release_value(&apply_result);
  apply_result = *stack_top;
  stack_top--;
  return &apply_result;
}

svalue* top_level_apply(const char* name, object* ob, int num_args) {
  trace_depth = 0;
  return driver_apply(name, ob, num_args);
}

// Moves the result onto the stack. The register is then set to 0 without a release, or the one
// reference would be dropped twice.
void push_apply_result() {
  check_value_stack_room(stack_top);
  *++stack_top = apply_result;
  put_number(&apply_result, 0);
}

// Moves the top of the stack back into the register. Together with push_apply_result it can keep a
// result across another apply.
void pop_apply_result() {
  release_value(&apply_result);
  apply_result = *stack_top;
  stack_top--;
}

void clear_interpreter_value_slots() {
  release_value(&apply_result);
  put_number(&apply_result, 0);
  release_value(&scratch_lvalue);
  put_number(&scratch_lvalue, 0);
  // A pinned mapping must be unpinned as well as freed, and in that order, since freeing may drop
  // the last reference.
  if (lvalue_protector.type == T_PINNED_MAPPING) {
    unpin_mapping(lvalue_protector.u.map);
    free_mapping(lvalue_protector.u.map);
  } else {
    release_value(&lvalue_protector);
  }
  put_number(&lvalue_protector, 0);
}

// --- Calls by index -----------------------------------------------------------------

void enter_function_by_index(int index, int num_args) {
  // The frame must already be pushed and current_object set. The index counts in the object's own
  // program; resolve_function leads to the program that holds the code. No visibility test is made
  // and no shadow is asked.
  program* prog = current_object->prog;
  resolved_function r = resolve_function(prog, index);
  running_program = const_cast<program*>(r.prog);
  running_strings = running_program->string_table;
  function_offset = r.function_offset;
  variable_offset = r.variable_offset;
  running_variables = current_object->variables + variable_offset;
  const uint8_t* start = resolved_start(r);
  // setup_function_frame reads this as the number of arguments pushed, so it has to be set first.
  frame_top->frame_slots = num_args;
  frame_top->function_start = start;
  setup_function_frame(start, stack_top);
}

int32_t explicit_inherited_variable_offset(const program* running, int32_t running_offset, int inherit,
                                           int index) {
  // Follows one inherit entry of the running program down to the program that defines the
  // function, adding each var_base. From offset 10, entries with var_base 4 and then 3 give 17. If
  // the second is held virtually and the object's own table has that program at 2, the result is 2
  // instead.
  const program* own = current_object ? current_object->prog : nullptr;
  const program* prog = running;
  const inherit_entry* e = &prog->inherit_table[inherit];
  int32_t offset = running_offset;
  for (int depth = 0; depth < 256; depth++) {
    offset += e->var_base;
    if (own && inherit_holds_virtually(prog, *e)) {
      for (int j = 0; j < own->inherit_count; j++) {
        const inherit_entry& mine = own->inherit_table[j];
        if (mine.inherited_prog == e->inherited_prog && inherit_holds_virtually(own, mine)) {
          // Assigned and not added: a var_base in the object's own table already counts from the
          // object's first variable.
          offset = mine.var_base;
          break;
        }
      }
    }
    prog = e->inherited_prog;
    uint32_t word = prog->func_words[index];
    // A redirect word leads to another word of the same program, so only the index moves. This has
    // to be followed before testing whether the function is inherited.
    if (is_redirect_word(word)) {
      index += word_redirect_distance(word);
      word = prog->func_words[index];
    }
    if (!is_inherited_word(word)) break;
    e = &prog->inherit_table[word_inherit_index(word)];
    // Turns the index into one of the inherited program: 9 with func_base 6 becomes 3.
    index -= e->func_base;
  }
  return offset;
}

// Runs a function of current_object without arguments and drops its result.
void call_function_by_index(program* prog, int index) {
  control_frame* f = push_control_frame();
  f->frame_slots = 0;
  running_program = prog;
  enter_function_by_index(index, 0);
  // Makes previous_object() without an argument name the object itself, as no other object made
  // this call.
  caller_object = current_object;
  trace_depth = 0;
  run_bytecode(frame_top->function_start + 2, stack_top);
  pop_value();
}

// For code whose program and offsets are already known: neither the apply cache, nor shadows, nor
// the static rule is consulted.
void call_code_externally(object* ob, program* prog, const uint8_t* function_start, int32_t fo, int32_t vo,
                          int num_args) {
  run_external(ob, prog, function_start, fo, vo, num_args);
}

// --- Simul_efuns ----------------------------------------------------------------------

svalue* call_simul_efun(int index, int num_args, svalue* sp) {
  charge_eval_cost();
  simul_efun_entry* entry = call_hooks.simul_efun ? call_hooks.simul_efun(index) : nullptr;
  if (!entry) raise_runtime_error("Calling a vanished simul_efun\n");
  // A negative count means the caller does not know it. For an entry marked 0xff the count is the
  // next byte of the running code, which must be stepped over; for others it is fixed and no byte
  // is read.
  if (num_args < 0) num_args = entry->arg_count == 0xff ? *code_pos++ : entry->arg_count;
  stack_top = sp;
  if (current_object && is_destructed(current_object)) {
    pop_values(num_args);
    push_number(0);
    return stack_top;
  }
  object* simul = simul_efun_or_none();
  if (!simul) raise_runtime_error("Couldn't load simul_efun object\n");
  // An entry that knows its code is run directly, which passes by shadows and the apply cache.
  if (entry->function_start) {
    run_external(simul, entry->prog, entry->function_start, entry->function_offset, entry->variable_offset,
                 num_args);
    return stack_top;
  }
  // Otherwise the function is looked up by name, first in the simul_efun object and then in the
  // listed files in order. Each failed try leaves the arguments in place for the next one.
  if (apply_low(entry->name, simul, num_args)) return stack_top;
  const char* const* files = call_hooks.simul_efun_files ? call_hooks.simul_efun_files() : nullptr;
  for (; files && *files; files++) {
    object* ob = call_hooks.find_or_load_object ? call_hooks.find_or_load_object(*files) : nullptr;
    if (ob && apply_low(entry->name, ob, num_args)) return stack_top;
  }
  raise_runtime_error("Calling a vanished simul_efun\n");
}

// --- Object lookups -----------------------------------------------------------------

program* defining_program(const char* name, object* ob) {
  // Looks at ob alone, without following shadows or touching the apply cache. Null is returned for
  // an unknown name, for a static function asked about from another object, and for an undefined
  // stub.
  swap_in(ob);
  char* shared = lookup_shared_string(name);
  if (!shared) return nullptr;
  program* prog = ob->prog;
  int index = lookup_function_name(prog, shared);
  if (index < 0) return nullptr;
  if ((prog->func_words[index] & MOD_STATIC) && ob != current_object) return nullptr;
  resolved_function r = resolve_function(prog, index);
  if (is_undef_stub(resolved_start(r))) return nullptr;
  return const_cast<program*>(r.prog);
}

const char* defining_program_name(const char* name, object* ob, char* buf, size_t size) {
  program* prog = defining_program(name, ob);
  if (!prog || !size) return nullptr;
  const char* text = prog->name ? prog->name : "";
  const char* dot = std::strrchr(text, '.');
  // The name is cut at its last dot, so "room/hall.c" gives the 9 characters "room/hall". A buffer
  // of 8 would receive the first 7 and the closing zero.
  size_t n = dot ? size_t(dot - text) : std::strlen(text);
  if (n >= size) n = size - 1;
  std::memcpy(buf, text, n);
  buf[n] = '\0';
  return buf;
}

// --- Privileges and shadows -------------------------------------------------------

namespace {

// A missing answer, a value that is no number and a negative number all raise the error. 0 comes
// back as a quiet refusal, which callers must tell from a positive permission.
int32_t privilege_answer(const char* what, svalue* answer) {
  if (!answer || answer->type != T_NUMBER || answer->u.number < 0)
    raise_runtime_error("privilege violation : %s\n", what);
  return answer->u.number;
}

bool is_privileged_object(object* ob) { return ob && (ob == master_or_none() || ob == simul_efun_or_none()); }

}  // namespace

int32_t privilege_violation(const char* what, const svalue* value) {
  if (is_privileged_object(current_object)) return 1;
  push_borrowed_string(what);
  push_object(current_object);
  push_value(value);
  // The count must match the values pushed above, as ask_master takes that many off the stack.
  return privilege_answer(what, ask_master("privilege_violation", 3));
}

int32_t privilege_violation_with_text(const char* what, object* ob, const char* text) {
  if (is_privileged_object(current_object)) return 1;
  push_borrowed_string(what);
  push_object(current_object);
  push_object(ob);
  push_borrowed_string(text);
  return privilege_answer(what, ask_master("privilege_violation", 4));
}

// Breaking a shadowing rule raises an error; false is left for destructed objects and for a
// refusal by the master. Nothing is linked here, that is left to f_shadow.
bool check_shadow_allowed(object* ob) {
  if (!current_object || is_destructed(current_object)) return false;
  swap_in(ob);
  if (current_object->shadowing) raise_runtime_error("shadow: Already shadowing.\n");
  if (current_object->shadowed_by) raise_runtime_error("shadow: Can't shadow when shadowed.\n");
  if (current_object->environment) raise_runtime_error("The shadow must not reside inside another object.\n");
  if (ob->shadowing) raise_runtime_error("Can't shadow a shadow.\n");
  if (ob == current_object) raise_runtime_error("Can't shadow self.\n");
  swap_in(current_object);
  const program* mine = current_object->prog;
  const program* theirs = ob->prog;
  // Looks up each of the shadow's function names in the target, because a shadow would otherwise
  // take over calls to a nomask function.
  for (int i = 0; i < mine->name_index_count; i++) {
    char* name = function_name(mine, mine->name_index[i]);
    int index = lookup_function_name(theirs, name);
    if (index >= 0 && (theirs->func_words[index] & MOD_NOMASK))
      raise_runtime_error("Illegal to shadow 'nomask' function \"%s\".\n", name);
  }
  object* self = current_object;
  push_object(ob);
  svalue* answer = ask_master("query_allow_shadow", 1);
  // A null answer may mean that the master has no such function or that memory ran out; the flag
  // tells the two apart.
  if (!answer && out_of_memory) raise_runtime_error("Out of memory\n");
  // The master's code has run in between and may have destructed either object, so both are tested
  // again.
  return !is_destructed(self) && !is_destructed(ob) && is_true_answer(answer);
}

// --- The apply cache ------------------------------------------------------------------

void flush_apply_cache() {
  for (apply_cache_entry& e : apply_cache) {
    forget_private_name(&e);
    e.program_id = 0;
    e.object_program = nullptr;
  }
}

// Visits the blocks the cache owns, which are the names of misses. The name of a hit belongs to a
// program.
void walk_apply_cache_blocks(void (*fn)(void* block, void* context), void* context) {
  for (apply_cache_entry& e : apply_cache)
    if (e.miss && e.name) fn(e.name, context);
}

// --- Efuns ----------------------------------------------------------------------------

svalue* f_this_object(svalue* sp, int num_args) {
  if (current_object && is_destructed(current_object)) {
    write_debug_log("current_object %.200s destructed\n", object_name_for_message(current_object));
    return replace_with_number(sp, num_args, 0);
  }
  return replace_with_object(sp, num_args, current_object);
}

svalue* f_previous_object(svalue* sp, int num_args) {
  // Without an argument the register answers directly and the control stack is not searched.
  if (num_args == 0) return replace_with_object(sp, 0, caller_object);
  svalue* arg = efun_args(sp, num_args);
  if (arg->type != T_NUMBER) raise_bad_argument(1, I_PREVIOUS_OBJECT);
  int32_t i = arg->u.number;
  if (i > 65) return replace_with_number(sp, num_args, 0);
  if (i < 0) i = 0;
  object* found = nullptr;
  // Counts external calls from the newest frame down, passing over local ones. With i 1 and frames
  // local, external A, local, external B from the top, A brings i to 0 and B is the answer.
  // Running out of frames gives 0.
  for (control_frame* f = frame_top; f >= control_stack; f--) {
    if (!(f->extern_call & EXTERN_CALL)) continue;
    if (i-- == 0) {
      found = (f->extern_call & EXTERN_CALL_ASSUMED) ? f->assumed_object : f->saved_object;
      break;
    }
  }
  return replace_with_object(sp, num_args, found);
}

svalue* f_set_this_object(svalue* sp, int num_args) {
  svalue* arg = efun_args(sp, num_args);
  if (arg->type != T_OBJECT) raise_bad_argument(1, I_SET_THIS_OBJECT);
  object* ob = arg->u.ob;
  object* master = master_or_none();
  object* simul = simul_efun_or_none();
  // Code of the master's or the simul_efun object's own program may do it
  // whatever current_object is.
  bool privileged = (master && running_variables == master->variables) ||
                    (simul && running_variables == simul->variables);
  // An answer of 0 makes the efun do nothing; a negative one has already raised an error inside
  // privilege_violation.
  if (!privileged && privilege_violation("set_this_object", arg) <= 0) return replace_arguments(sp, num_args, nullptr);
  // Notes ob in the newest external frame, where f_previous_object finds it in preference to the
  // saved object.
  for (control_frame* f = frame_top; f >= control_stack; f--) {
    if (f->extern_call & EXTERN_CALL) {
      f->extern_call |= EXTERN_CALL_ASSUMED;
      f->assumed_object = ob;
      break;
    }
  }
  // Only the identity changes: running_variables still points to the variables of the object whose
  // code is running.
  current_object = ob;
  return replace_arguments(sp, num_args, nullptr);
}

svalue* f_call_other(svalue* sp, int num_args) {
  charge_eval_cost();
  svalue* args = efun_args(sp, num_args);
  object* ob = call_target(&args[0], 1, "call_other() failed\n");
  if (args[1].type != T_STRING) raise_bad_argument(2, I_CALL_OTHER);
  // A destructed object runs no more code; it answers like an object
  // without the function.
  if ((current_object && is_destructed(current_object)) || is_destructed(ob))
    return replace_with_number(sp, num_args, 0);
  const char* name = args[1].u.string;
  if (name[0] == ':') raise_runtime_error("Illegal function name in call_other: %s\n", name);
  if ((trace_flags & TR_CALL_OTHERS) && trace_test(TR_CALL_OTHERS)) trace_call_other(name);
  // apply_low takes its arguments from stack_top, so the register must be brought up to date
  // first.
  stack_top = sp;
  if (!apply_low(name, ob, num_args - 2)) return replace_with_number(sp, num_args, 0);
  // The result took the place of the first extra argument.
  svalue result = *stack_top;
  // With the object in slot 10, the name in 11 and three extras from 12, the result now stands in
  // 12. It is lifted out, both lower slots are released and it goes into 10.
  stack_top--;
  release_value(&args[1]);
  release_value(&args[0]);
  args[0] = result;
  stack_top = args;
  return args;
}

svalue* f_call_resolved(svalue* sp, int num_args) {
  charge_eval_cost();
  svalue* args = efun_args(sp, num_args);
  if (args[0].type != T_LVALUE) raise_bad_argument(1, I_CALL_RESOLVED);
  object* ob;
  if (args[1].type == T_OBJECT) {
    ob = args[1].u.ob;
  } else if (args[1].type == T_STRING) {
    ob = call_hooks.find_or_load_object ? call_hooks.find_or_load_object(args[1].u.string) : nullptr;
    if (!ob) raise_runtime_error("call_resolved() failed\n");
  } else {
    raise_bad_argument(2, I_CALL_RESOLVED);
  }
  if (args[2].type != T_STRING) raise_bad_argument(3, I_CALL_RESOLVED);
  if ((current_object && is_destructed(current_object)) || is_destructed(ob))
    return replace_with_number(sp, num_args, 0);
  const char* name = args[2].u.string;
  if (name[0] == ':') raise_runtime_error("Illegal function name in call_other: %s\n", name);
  if ((trace_flags & TR_CALL_OTHERS) && trace_test(TR_CALL_OTHERS)) trace_call_other(name);
  stack_top = sp;
  // When no function is found the answer is 0 and the variable behind the first argument keeps its
  // value.
  if (!apply_low(name, ob, num_args - 3)) return replace_with_number(sp, num_args, 0);
  svalue result = *stack_top;
  stack_top--;
  dereference_value(&result);
  move_value(&args[0], &result);
  // The extras and the result are gone, so three slots remain: the lvalue, the target and the
  // name. args + 2 is the topmost, and all three give way to the number 1.
  return replace_with_number(args + 2, 3, 1);
}

svalue* f_function_exists(svalue* sp, int num_args) {
  svalue* args = efun_args(sp, num_args);
  if (args[0].type != T_STRING) raise_bad_argument(1, I_FUNCTION_EXISTS);
  if (args[1].type != T_OBJECT) raise_bad_argument(2, I_FUNCTION_EXISTS);
  char buf[1024];
  const char* name = defining_program_name(args[0].u.string, args[1].u.ob, buf, sizeof buf);
  if (!name) return replace_with_number(sp, num_args, 0);
  // The name lies in a local buffer, so the value needs a copy that it owns.
  char* text = make_malloced_string(name);
  if (!text) raise_runtime_error("Out of memory\n");
  svalue v = string_value(text, STRING_MALLOCED);
  return replace_arguments(sp, num_args, &v);
}

svalue* f_shadow(svalue* sp, int num_args) {
  svalue* args = efun_args(sp, num_args);
  if (args[0].type != T_OBJECT) raise_bad_argument(1, I_SHADOW);
  if (args[1].type != T_NUMBER) raise_bad_argument(2, I_SHADOW);
  object* ob = args[0].u.ob;
  // A second argument of 0 only asks: the answer is the object directly shadowing ob, or 0, and no
  // link changes.
  if (args[1].u.number == 0) return replace_with_object(sp, num_args, ob->shadowed_by);
  charge_eval_cost();
  if (!check_shadow_allowed(ob)) return replace_with_number(sp, num_args, 0);
  if (ob->interactive && call_hooks.set_tell_catching) call_hooks.set_tell_catching(ob);
  while (ob->shadowed_by) ob = ob->shadowed_by;
  // The new shadow goes on the outside of the chain. If B already shadows A and C now shadows A, C
  // is linked to B, and B is returned. Both directions must be set together, as lookups follow
  // both.
  current_object->shadowing = ob;
  ob->shadowed_by = current_object;
  return replace_with_object(sp, num_args, ob);
}

svalue* f_unshadow(svalue* sp, int num_args) {
  object* self = current_object;
  // Takes the object out of the chain and joins its neighbours. When B leaves a chain where B
  // shadows A and C shadows B, A is then shadowed by C. B's own links are cleared last, since they
  // are needed to reach the neighbours.
  if (self && self->shadowing) {
    object* shadowed = self->shadowing;
    shadowed->shadowed_by = self->shadowed_by;
    if (self->shadowed_by) self->shadowed_by->shadowing = shadowed;
    self->shadowing = nullptr;
    self->shadowed_by = nullptr;
  }
  return replace_arguments(sp, num_args, nullptr);
}

namespace {

// Depth-first in inherit order: the inherited program named `name`, with
// the offsets of its function 0 and variable 0 accumulated.
bool find_inherited_program(const program* prog, const char* name, int32_t fo, int32_t vo,
                            replace_program_record* out, int depth) {
  if (depth > 256) return false;
  for (int i = 0; i < prog->inherit_count; i++) {
    const inherit_entry& in = prog->inherit_table[i];
    // Bases add up along the path: an inherit at function 20 and variable 5 that itself inherits
    // at 3 and 2 gives 23 and 7. The first match in depth-first order wins.
    int32_t f = fo + in.func_base, v = vo + in.var_base;
    if (in.inherited_prog->name && std::strcmp(in.inherited_prog->name, name) == 0) {
      out->new_program = in.inherited_prog;
      out->function_offset = f;
      out->variable_offset = v;
      return true;
    }
    if (find_inherited_program(in.inherited_prog, name, f, v, out, depth + 1)) return true;
  }
  return false;
}

}  // namespace

svalue* f_replace_program(svalue* sp, int num_args) {
  svalue* arg = efun_args(sp, num_args);
  if (arg->type != T_STRING) raise_bad_argument(1, I_REPLACE_PROGRAM);
  if (!current_object) raise_runtime_error("replace_program called with no current object\n");
  if (current_object == simul_efun_or_none()) raise_runtime_error("replace_program on simul_efun object\n");
  if (current_object->flags & O_CLOSURES_BOUND)
    raise_runtime_error("Cannot shedule replace_program after binding lambda closures\n");
  const char* given = arg->u.string;
  while (*given == '/') given++;
  char name[1024];
  // Leaves room for ".c" and the closing zero: at most 1021 characters are taken, and 1021 + 3
  // fills the buffer exactly.
  size_t n = strnlen(given, sizeof name - 3);
  std::memcpy(name, given, n);
  name[n] = '\0';
  // "std/room" becomes "std/room.c", while a name already ending so is kept. The length test keeps
  // the comparison from starting before the buffer.
  if (n < 2 || std::strcmp(name + n - 2, ".c") != 0) std::memcpy(name + n, ".c", 3);
  // The search fills a local record, so a failed request leaves an earlier pending one unchanged.
  replace_program_record found = {};
  if (!find_inherited_program(current_object->prog, name, 0, 0, &found, 0))
    raise_runtime_error("program to replace the current with has to be inherited\n");
  replace_program_record* r = pending_replacements;
  while (r && r->ob != current_object) r = r->next;
  if (!r) {
    r = static_cast<replace_program_record*>(allocate_block(sizeof *r));
    if (!r) raise_runtime_error("Out of memory\n");
    r->ob = current_object;
    r->next = pending_replacements;
    pending_replacements = r;
    current_object->prog->prog_flags |= PROG_REPLACE_PENDING;
  }
  // Only the request is recorded: current_object still has its old program when this returns.
  r->new_program = found.new_program;
  r->function_offset = found.function_offset;
  r->variable_offset = found.variable_offset;
  return replace_arguments(sp, num_args, nullptr);
}

svalue* f_extern_call(svalue* sp, int num_args) {
  // The stack is tested first, because frame_top is no usable frame when it is empty.
  int32_t bit = control_stack_empty() ? 0 : (frame_top->extern_call & EXTERN_CALL);
  return replace_with_number(sp, num_args, bit);
}

svalue* f_caller_stack_depth(svalue* sp, int num_args) {
  // Searches from the bottom for the first frame with any extern_call bit and counts the frames
  // above it. If that is frame 2 and the top is frame 5, the depth is 3; without such a frame it
  // is 0.
  control_frame* lowest = control_stack;
  while (lowest <= frame_top && lowest->extern_call == 0) lowest++;
  int32_t depth = lowest <= frame_top ? int32_t(frame_top - lowest) : 0;
  return replace_with_number(sp, num_args, depth);
}
