// Bodies of the object efuns and the wiring of the object layer into the
// compiler (inherit lookups), the interpreter (loading by name), the array
// efuns and the backend (releases, resets, forced destruction).
#include "world/object_efuns.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/lexer.h"
#include "compiler/instructions.h"
#include "compiler/program.h"
#include "driver/backend.h"
#include "interpreter/calls.h"
#include "interpreter/dispatch.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "values/array_efuns.h"
#include "values/shared_string.h"
#include "world/object.h"
#include "world/object_table.h"
#include "world/wizlist.h"
#include "interpreter/efun_results.h"

namespace {

using namespace efun_results;

// Runs the object efuns: each body finds its arguments with first_arg, checks what it needs and
// returns the new stack top once the arguments are dropped or replaced by a result. Arguments stay
// on the stack during the work, which keeps their strings and objects alive; a body that drops
// them before pushing its result takes a reference of its own first. Efuns that read a program
// first bring it back through call_hooks if the object is swapped out. install_object_layer then
// points the hooks of the other layers at the object functions and registers the efuns. An object
// argument that is destructed counts as a bad argument, like a value of the wrong type.
object* object_argument(svalue* v, int position, int instruction) {
  if (v->type != T_OBJECT || is_destructed(v->u.ob)) raise_bad_argument(position, instruction);
  return v->u.ob;
}

// The format attribute makes the compiler check the arguments of each call against its format
// string.
void tell(const char* format, ...) __attribute__((format(printf, 1, 2)));
void tell(const char* format, ...) {
  // vsnprintf keeps within this buffer, so a line is cut after 399 characters, for instance when
  // an object name is very long.
  char line[400];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  tell_current_user(line);
}

void show_object_record(object* ob) {
  static const struct {
    uint16_t flag;
    const char* name;
  } flags[] = {
      {O_HEART_BEAT, "O_HEART_BEAT      "},      {O_IS_WIZARD, "O_IS_WIZARD       "},
      {O_ENABLE_COMMANDS, "O_ENABLE_COMMANDS "}, {O_CLONE, "O_CLONE           "},
      {O_DESTRUCTED, "O_DESTRUCTED      "},      {O_SWAPPED, "O_SWAPPED         "},
      {O_ONCE_INTERACTIVE, "O_ONCE_INTERACTIVE"}, {O_APPROVED, "O_APPROVED        "},
      {O_RESET_STATE, "O_RESET_STATE     "},    {O_WILL_CLEAN_UP, "O_WILL_CLEAN_UP   "},
  };
  for (const auto& f : flags) tell("%s: %s\n", f.name, (ob->flags & f.flag) ? "TRUE" : "FALSE");
  tell("total light : %d\n", ob->total_light);
  tell("next_reset  : %d\n", ob->next_reset);
  tell("time_of_ref : %d\n", ob->time_of_ref);
  tell("ref         : %d\n", int(ob->ref));
  tell("swap_num    : %ld\n", long(ob->swap_num));
  tell("name        : '%s'\n", ob->name);
  if (ob->next_all)
    tell("next_all    : OBJ(%s)\n", ob->next_all->name);
  else
    tell("next_all    : NULL\n");
  if (obj_list == ob) tell("This object is the head of the object list.\n");
  // The walk looks for the record whose next_all is ob, as the list has no backward links. The
  // position printed is the predecessor's counted from 1, which equals ob's own counted from 0:
  // for the third object in the list it is 2. For the head no predecessor exists and nothing is
  // printed here.
  int position = 1;
  for (object* o = obj_list; o; o = o->next_all, position++) {
    if (o->next_all != ob) continue;
    tell("Previous object in object list: OBJ(%s)\n", o->name);
    tell("position in object list:%d\n", position);
    break;
  }
}

void show_program_record(object* ob) {
  // The program has to be back in memory before ob->prog is read below.
  if ((ob->flags & O_SWAPPED) && call_hooks.load_swapped_program) call_hooks.load_swapped_program(ob);
  const program* p = ob->prog;
  tell("program ref's %3d\n", p->ref);
  tell("Name: '%s'\n", p->name);
  tell("program size    % 6d\n", int(p->code_size));
  // The figure in brackets is a size computed from fixed entry sizes, not measured. 10 functions
  // with 4 name index entries give 10 * 4 + 4 * 2 = 48.
  tell("num func's:  %3d (%4d)\n", p->func_count, p->func_count * 4 + p->name_index_count * 2);
  tell("num vars:    %3d (%4d)\n", p->var_count, p->var_count * 8);
  tell("num strings: %3d (%4d)\n", p->string_count, p->string_count * 4);
  tell("num inherits %3d (%4d)\n", p->inherit_count, p->inherit_count * 8);
  tell("total size      % 6d\n", int(p->block_size));
}

}  // namespace

svalue* f_clone_object(svalue* sp, int num_args) {
  svalue* arg = first_arg(sp, num_args);
  if (arg->type != T_STRING) raise_bad_argument(1, I_CLONE_OBJECT);
  // The name stays on the stack until object_result, so the string outlives the clone call that
  // reads it.
  object* ob = clone_object(arg->u.string);
  return object_result(sp, num_args, ob);
}

svalue* f_destruct(svalue* sp, int num_args) {
  svalue* arg = first_arg(sp, num_args);
  // A value of another type, such as the number 0, is passed over without an error.
  if (arg->type == T_OBJECT || arg->type == T_STRING) destruct_object(arg);
  return drop_arguments(stack_top > sp ? stack_top : sp, num_args);
}

svalue* f_file_name(svalue* sp, int num_args) {
  object* ob = object_argument(first_arg(sp, num_args), 1, I_FILE_NAME);
  // Dropping the argument may remove the last other reference to the object, and its name is still
  // needed for the push. This reference keeps the record until the name has been pushed.
  add_object_ref(ob);
  drop_arguments(sp, num_args);
  push_malloced_string(ob->name);
  free_object(ob);
  return stack_top;
}

svalue* f_find_object(svalue* sp, int num_args) {
  svalue* arg = first_arg(sp, num_args);
  if (arg->type != T_STRING) raise_bad_argument(1, I_FIND_OBJECT);
  // This lookup does not load anything, so a name that is not loaded is no error but a null object
  // for object_result.
  return object_result(sp, num_args, find_loaded_object(arg->u.string));
}

svalue* f_find_living(svalue* sp, int num_args) {
  svalue* arg = first_arg(sp, num_args);
  if (arg->type != T_STRING) raise_bad_argument(1, I_FIND_LIVING);
  return object_result(sp, num_args, find_living_by_name(arg->u.string, false));
}

svalue* f_find_player(svalue* sp, int num_args) {
  svalue* arg = first_arg(sp, num_args);
  if (arg->type != T_STRING) raise_bad_argument(1, I_FIND_PLAYER);
  // The same lookup as in f_find_living, but with the flag true.
  return object_result(sp, num_args, find_living_by_name(arg->u.string, true));
}

svalue* f_living(svalue* sp, int num_args) {
  svalue* arg = first_arg(sp, num_args);
  // Any value may be asked about: a non-object or a destructed object gives 0 instead of a bad
  // argument error. The type test must come first, as u.ob holds an object only for T_OBJECT.
  bool yes = arg->type == T_OBJECT && !is_destructed(arg->u.ob) && (arg->u.ob->flags & O_ENABLE_COMMANDS);
  return number_result(sp, num_args, yes ? 1 : 0);
}

svalue* f_set_living_name(svalue* sp, int num_args) {
  svalue* arg = first_arg(sp, num_args);
  if (arg->type != T_STRING) raise_bad_argument(1, I_SET_LIVING_NAME);
  // The name goes to the object that is running, not to one passed in; without a current object
  // the call does nothing.
  if (current_object) set_living_name(current_object, arg->u.string);
  return drop_arguments(sp, num_args);
}

svalue* f_query_once_interactive(svalue* sp, int num_args) {
  object* ob = object_argument(first_arg(sp, num_args), 1, I_QUERY_ONCE_INTERACTIVE);
  return number_result(sp, num_args, (ob->flags & O_ONCE_INTERACTIVE) ? 1 : 0);
}

// Mode 1 sets the wizard flag, 0 clears it and -1 just asks. The answer is the state before the
// call, so mode 0 on an object with the flag set clears it and returns 1.
svalue* f_set_is_wizard(svalue* sp, int num_args) {
  svalue* args = first_arg(sp, num_args);
  object* ob = object_argument(args, 1, I_SET_IS_WIZARD);
  if (args[1].type != T_NUMBER) raise_bad_argument(2, I_SET_IS_WIZARD);
  int32_t mode = args[1].u.number;
  if (mode < -1 || mode > 1) raise_bad_argument(2, I_SET_IS_WIZARD);
  int32_t previous = (ob->flags & O_IS_WIZARD) ? 1 : 0;
  if (mode >= 0) {
    if (mode)
      ob->flags |= O_IS_WIZARD;
    else
      ob->flags &= ~O_IS_WIZARD;
    // Clearing the flag counts as use too, while a mere query with -1 does not reach this hook.
    if (object_hooks.note_wizard_flags_used) object_hooks.note_wizard_flags_used();
  }
  return number_result(sp, num_args, previous);
}

svalue* f_creator(svalue* sp, int num_args) {
  object* ob = object_argument(first_arg(sp, num_args), 1, I_CREATOR);
  char* name = ob->wizlist_entry ? ob->wizlist_entry->name : nullptr;
  // The object may go away with its argument, so the string gets its own reference before the
  // drop. That reference is then handed to the stack, which is why the push must not add another.
  if (name) increment_shared_string(name);
  drop_arguments(sp, num_args);
  if (name)
    push_handed_shared_string(name);
  else
    push_number(0);
  return stack_top;
}

svalue* f_rename_object(svalue* sp, int num_args) {
  svalue* args = first_arg(sp, num_args);
  object* ob = object_argument(args, 1, I_RENAME_OBJECT);
  if (args[1].type != T_STRING) raise_bad_argument(2, I_RENAME_OBJECT);
  // Just the argument types are checked here; errors about the new name itself come from
  // rename_object.
  rename_object(ob, args[1].u.string);
  return drop_arguments(sp, num_args);
}

svalue* f_program_time(svalue* sp, int num_args) {
  object* ob = object_argument(first_arg(sp, num_args), 1, I_PROGRAM_TIME);
  // compiled_at lives in the program, so a swapped program must be loaded before it can be read.
  if ((ob->flags & O_SWAPPED) && call_hooks.load_swapped_program) call_hooks.load_swapped_program(ob);
  return number_result(sp, num_args, ob->prog->compiled_at);
}

// functionlist(ob, flags): per function, the items chosen by the low four
// bits of flags (1 name, 2 flags, 4 return type, 8 argument count). When
// flags holds MOD_STATIC, MOD_PRIVATE or FN_INVISIBLE, only the functions
// visible by name are listed, less those whose word has the MOD_STATIC or
// MOD_PRIVATE bits that flags holds.
svalue* f_functionlist(svalue* sp, int num_args) {
  svalue* args = first_arg(sp, num_args);
  object* ob = nullptr;
  if (args[0].type == T_OBJECT)
    ob = args[0].u.ob;
  else if (args[0].type == T_STRING)
    ob = find_loaded_object(args[0].u.string);
  // A string argument finds loaded objects only, so the name of an object not yet loaded ends here
  // as a bad argument.
  if (!ob || is_destructed(ob)) raise_bad_argument(1, I_FUNCTIONLIST);
  if (args[1].type != T_NUMBER) raise_bad_argument(2, I_FUNCTIONLIST);
  uint32_t mode = static_cast<uint32_t>(args[1].u.number);
  if ((ob->flags & O_SWAPPED) && call_hooks.load_swapped_program) call_hooks.load_swapped_program(ob);
  const program* prog = ob->prog;

  // Marks the functions that the name index leads to. The marks serve twice: to filter the list,
  // and to add FN_INVISIBLE to the flags of the others.
  std::vector<bool> visible(prog->func_count, false);
  for (int i = 0; i < prog->name_index_count; i++) visible[prog->name_index[i]] = true;
  // FN_INVISIBLE alone switches on the visibility test but excludes nothing by function word.
  // MOD_STATIC or MOD_PRIVATE switches on the same test and also drops the functions carrying that
  // bit.
  bool only_visible = mode & (MOD_STATIC | MOD_PRIVATE | FN_INVISIBLE);
  uint32_t excluded = mode & (MOD_STATIC | MOD_PRIVATE);
  std::vector<int> listed;
  for (int i = 0; i < prog->func_count; i++) {
    if (only_visible && (!visible[i] || (prog->func_words[i] & excluded))) continue;
    listed.push_back(i);
  }
  // Slots that each listed function takes in the flat result. Mode 5 asks for name and return
  // type, so 2 slots, and 3 listed functions make an array of 6.
  size_t per_function = size_t((mode & 1) != 0) + size_t((mode & 2) != 0) + size_t((mode & 4) != 0) +
                        size_t((mode & 8) != 0);
  // The size must match the writes below exactly, as item moves on without a bounds check. The
  // guard owns the array until take() passes it to the result.
  array_guard result(new_array_unlimited(listed.size() * per_function));
  if (!result.a) raise_runtime_error("Out of memory\n");
  svalue* item = result.a->item;
  for (int i : listed) {
    // An entry may belong to an inherited program, so the function is resolved before its header
    // is read.
    resolved_function r = resolve_function(prog, i);
    const uint8_t* start = resolved_start(r);
    if (mode & 1) {
      char* name = header_function_name(start);
      // The array slot holds its own reference to the shared name, beside the one the program
      // keeps.
      increment_shared_string(name);
      *item++ = string_value(name, STRING_SHARED);
    }
    if (mode & 2) {
      // The two bits added here come from the name index and the function body, not from the
      // stored word, and they change just this copy.
      uint32_t flags = word_flags(prog->func_words[i]);
      if (!visible[i]) flags |= FN_INVISIBLE;
      if (is_undef_stub(start)) flags |= FN_NO_BODY;
      *item++ = number_value(static_cast<int32_t>(flags));
    }
    if (mode & 4) *item++ = number_value(header_return_type(start));
    if (mode & 8) *item++ = number_value(header_arg_count(start));
  }
  return array_result(sp, num_args, result.take());
}

// inherit_list(ob): the names of ob's program and of every program it
// inherits, breadth first (each inherit entry once, in table order), at
// most 256 names.
svalue* f_inherit_list(svalue* sp, int num_args) {
  svalue* args = first_arg(sp, num_args);
  object* ob = object_argument(&args[0], 1, I_INHERIT_LIST);
  if ((ob->flags & O_SWAPPED) && call_hooks.load_swapped_program) call_hooks.load_swapped_program(ob);
  constexpr int kMostNames = 256;
  const program* found[kMostNames];
  int count = 0;
  // The array is both the result and the queue: next reads entries while count appends behind
  // them. If A inherits B and C, and both inherit D, the order is A, B, C, D, D, so a program
  // reached by two ways is listed twice.
  found[count++] = ob->prog;
  for (int next = 0; next < count; next++) {
    const program* p = found[next];
    // Testing count before each append keeps the writes within the array; further names are left
    // out silently once it is full.
    for (int i = 0; i < p->inherit_count && count < kMostNames; i++) found[count++] = p->inherit_table[i].inherited_prog;
  }
  array_guard result(new_array_unlimited(size_t(count)));
  if (!result.a) raise_runtime_error("Out of memory\n");
  for (int i = 0; i < count; i++) {
    // share_string supplies the reference that the array slot then owns.
    char* name = share_string(found[i]->name);
    if (!name) raise_runtime_error("Out of memory\n");
    result.a->item[i] = string_value(name, STRING_SHARED);
  }
  return array_result(sp, num_args, result.take());
}

// set_auto_include_string(text): with the master's leave, text is put in
// front of every file compiled from now on (until the master is loaded
// anew).
svalue* f_set_auto_include_string(svalue* sp, int num_args) {
  svalue* args = first_arg(sp, num_args);
  if (args[0].type != T_STRING) raise_bad_argument(1, I_SET_AUTO_INCLUDE_STRING);
  // Without a positive answer the text is left as it was and the efun still returns normally, so
  // the caller sees no error from this branch.
  if (privilege_violation("set_auto_include_string", &args[0]) > 0) {
    std::string text(args[0].u.string, string_value_length(&args[0]));
    set_auto_include_string(text.c_str());
  }
  return drop_arguments(sp, num_args);
}

// Modes 0 and 1 print an object's record or its program's, 2 walks the object list, 3 asks for
// allocator statistics and 4 for a status listing. Each mode checks its own argument count.
svalue* f_debug_info(svalue* sp, int num_args) {
  svalue* args = first_arg(sp, num_args);
  if (args[0].type != T_NUMBER) raise_bad_argument(1, I_DEBUG_INFO);
  int32_t mode = args[0].u.number;
  if (mode < 0 || mode > 4) raise_bad_argument(1, I_DEBUG_INFO);
  switch (mode) {
    case 0:
    case 1: {
      // The count comes first because args[1] exists only when a second argument was given.
      if (num_args != 2) raise_runtime_error("bad number of arguments to debug_info\n");
      object* ob = object_argument(&args[1], 2, I_DEBUG_INFO);
      if (mode == 0)
        show_object_record(ob);
      else
        show_program_record(ob);
      return number_result(sp, num_args, 0);
    }
    case 2: {
      if (num_args > 2) raise_runtime_error("bad number of arguments to debug_info\n");
      object* found = nullptr;
      if (num_args == 1) {
        found = obj_list;
      } else if (args[1].type == T_NUMBER) {
        int32_t n = args[1].u.number;
        found = obj_list;
        // Counts from 0 at the head: 0 gives the newest object, 2 the third, and a number past the
        // end gives null. A negative number skips the loop with the head still in found, so the
        // next line has to clear it.
        for (int32_t i = 0; found && i < n; i++) found = found->next_all;
        if (n < 0) found = nullptr;
      } else if (args[1].type == T_OBJECT) {
        // The next_all of a destructed object belongs to the list of destructed objects, so
        // following it would leave the live list.
        found = is_destructed(args[1].u.ob) ? nullptr : args[1].u.ob->next_all;
      } else {
        raise_bad_argument(2, I_DEBUG_INFO);
      }
      return object_result(sp, num_args, found);
    }
    case 3:
      if (num_args != 1) raise_runtime_error("bad number of arguments to debug_info\n");
      if (object_hooks.allocator_statistics) object_hooks.allocator_statistics();
      return number_result(sp, num_args, 0);
    // The range check above leaves mode 4 as the one value that gets here.
    default: {
      if (num_args != 2) raise_runtime_error("bad number of arguments to debug_info\n");
      const char* text = "";
      if (args[1].type == T_STRING)
        text = args[1].u.string;
      else if (args[1].type != T_NUMBER || args[1].u.number != 0)
        raise_bad_argument(2, I_DEBUG_INFO);
      // Without the hook the listing counts as not understood and the result is 0.
      bool understood = object_hooks.status_listing && object_hooks.status_listing(text);
      return number_result(sp, num_args, understood ? 1 : 0);
    }
  }
}

void register_object_efuns() {
  static const struct {
    int code;
    efun_function body;
  } entries[] = {
      {I_CLONE_OBJECT, f_clone_object},
      {I_DESTRUCT, f_destruct},
      {I_FILE_NAME, f_file_name},
      {I_FIND_OBJECT, f_find_object},
      {I_FIND_LIVING, f_find_living},
      {I_FIND_PLAYER, f_find_player},
      {I_LIVING, f_living},
      {I_SET_LIVING_NAME, f_set_living_name},
      {I_QUERY_ONCE_INTERACTIVE, f_query_once_interactive},
      {I_SET_IS_WIZARD, f_set_is_wizard},
      {I_CREATOR, f_creator},
      {I_RENAME_OBJECT, f_rename_object},
      {I_PROGRAM_TIME, f_program_time},
      {I_FUNCTIONLIST, f_functionlist},
      {I_INHERIT_LIST, f_inherit_list},
      {I_SET_AUTO_INCLUDE_STRING, f_set_auto_include_string},
  };
  for (const auto& e : entries) register_efun(e.code, e.body);
  // debug_info's later arguments vary by mode; it checks them itself.
  register_self_checking_efun(I_DEBUG_INFO, f_debug_info);
}

namespace {

// Looks up without loading, so null tells the compiler that no live object of that name is loaded.
program* inherited_program_of(const char* name) {
  object* ob = find_loaded_object(name);
  return ob && !is_destructed(ob) ? ob->prog : nullptr;
}

// The backend gets a function and not the pointer itself, because the head changes as objects come
// and go.
object* first_object() { return obj_list; }

void reset_from_backend(object* ob, int32_t arg) { run_reset(ob, arg); }

}  // namespace

void install_object_layer() {
  find_inherited_program = inherited_program_of;
  call_hooks.find_or_load_object = find_or_load_object;
  array_find_loaded_object = find_loaded_object;
  array_find_or_load_object = find_or_load_object;
  backend_hooks.run_pending_replacements = run_pending_replacements;
  backend_hooks.release_destructed_objects = release_destructed_objects;
  backend_hooks.forced_destruct = forced_destruct;
  backend_hooks.object_list = first_object;
  backend_hooks.reset_object = reset_from_backend;
  // A handler that is already installed is kept here, while the assignments above replace whatever
  // was there.
  if (!error_hooks.object_exists)
    error_hooks.object_exists = [](const char* name) { return find_loaded_object(name) != nullptr; };
  register_object_efuns();
}
