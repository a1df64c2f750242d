// The user layer's efuns: input redirection, the questions about users
// (interactive, idle time, address, snooper, pending input), snoop, exec,
// remove_interactive, users(), prompts and modify_command objects. The
// f_ entries adapt the bodies to the efun table's calling convention.
#include "users/user_efuns.h"

#include <cstring>
#include <string_view>

#include "compiler/instructions.h"
#include "driver/clock.h"
#include "interpreter/calls.h"
#include "interpreter/dispatch.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "values/array.h"
#include "values/shared_string.h"
#include "values/string_block.h"
#include "users/interactive.h"
#include "world/object.h"
#include "interpreter/efun_results.h"

namespace {

// The characters live for the whole run, which lets efun_query_host_name hand them out without
// making a copy.
constexpr const char* kHostName = "PC386+";

// Gives a new value that holds its own reference to ob. A null or destructed object becomes the
// number 0, so callers can pass a field such as snooped_by or command_modifier without testing it
// first.
svalue object_value(object* ob) {
  if (!ob || is_destructed(ob)) return number_value(0);
  svalue v;
  v.type = T_OBJECT;
  v.x = 0;
  v.u.pointer = nullptr;
  v.u.ob = ob;
  add_object_ref(ob);
  return v;
}

// The value points at text itself, so text must outlive every copy of the value. The one caller
// passes the constant kHostName.
svalue borrowed_string_value(const char* text) {
  svalue v = string_value(const_cast<char*>(text), STRING_BORROWED);
  return v;
}

// The reference obtained from share_string passes to the returned value. Running out of memory
// raises an error here, so callers never see a null string.
svalue shared_string_value(std::string_view text) {
  char* s = share_string(text);
  if (!s) raise_runtime_error("Out of memory\n");
  svalue v = string_value(s, STRING_SHARED);
  return v;
}

// The user layer's hook wins over the general one when both are set. With neither installed the
// result is nullptr, which callers handle like an object that was not found. Loading can run code,
// so state read before the call may have changed after it.
object* find_or_load(const char* name) {
  object* (*find)(const char*) =
      user_hooks.find_or_load_object ? user_hooks.find_or_load_object : call_hooks.find_or_load_object;
  return find ? find(name) : nullptr;
}

// A null v counts as false, so an apply that yields no result is taken as a refusal, as is any
// value that is not a number.
bool is_true_number(const svalue* v) { return v && v->type == T_NUMBER && v->u.number != 0; }

// A null optional means command_giver. An object without a connection, or no command_giver at all,
// gives 0, while an argument of another type is an error.
svalue query_address(const svalue* optional) {
  if (optional && optional->type != T_OBJECT) raise_runtime_error("Bad optional argument to query_ip_number()\n");
  object* ob = optional ? optional->u.ob : command_giver;
  if (!ob || !ob->interactive) return number_value(0);
  return shared_string_value(ob->interactive->address_text);
}

// --- Entries for the efun table ---------------------------------------------------------------

using namespace efun_results;

// Returns the object without adding a reference. The argument's stack slot keeps it alive, so the
// pointer must not be used once the arguments have been replaced or dropped.
object* object_argument(svalue* v, int position, int code) {
  if (v->type != T_OBJECT) raise_bad_argument(position, code);
  return v->u.ob;
}

// The extra arguments start at the third slot: with four arguments, args + 2 is passed with a
// count of 2. Those taken over by a stored redirection hold 0 afterwards, so clearing the stack
// here does not release them a second time.
svalue* f_input_to(svalue* sp, int num_args) {
  svalue* args = first_arg(sp, num_args);
  int32_t stored = efun_input_to(&args[0], num_args > 1 ? &args[1] : nullptr, args + 2,
                                 num_args > 2 ? num_args - 2 : 0);
  return replace_arguments(sp, num_args, number_value(stored));
}

svalue* f_interactive(svalue* sp, int num_args) {
  object* ob = object_argument(first_arg(sp, num_args), 1, I_INTERACTIVE);
  return replace_arguments(sp, num_args, number_value(efun_interactive(ob)));
}

svalue* f_query_idle(svalue* sp, int num_args) {
  object* ob = object_argument(first_arg(sp, num_args), 1, I_QUERY_IDLE);
  return replace_arguments(sp, num_args, number_value(efun_query_idle(ob)));
}

// The argument is optional. With one present the result takes over its slot; with none there is no
// slot to reuse, so the stack grows by one and room has to be checked first.
svalue* f_query_ip_number(svalue* sp, int num_args) {
  svalue result = efun_query_ip_number(num_args ? first_arg(sp, num_args) : nullptr);
  if (!num_args) {
    check_value_stack_room(sp);
    *++stack_top = result;
    return stack_top;
  }
  return replace_arguments(sp, num_args, result);
}

svalue* f_query_ip_name(svalue* sp, int num_args) {
  svalue result = efun_query_ip_name(num_args ? first_arg(sp, num_args) : nullptr);
  if (!num_args) {
    check_value_stack_room(sp);
    *++stack_top = result;
    return stack_top;
  }
  return replace_arguments(sp, num_args, result);
}

// The result is pushed as a new slot after the arguments are gone, so the push relies on
// drop_arguments having brought stack_top down. The room check covers a call without arguments,
// where the stack really grows.
svalue* f_query_host_name(svalue* sp, int num_args) {
  check_value_stack_room(sp);
  drop_arguments(sp, num_args);
  *++stack_top = efun_query_host_name();
  return stack_top;
}

svalue* f_query_snoop(svalue* sp, int num_args) {
  object* ob = object_argument(first_arg(sp, num_args), 1, I_QUERY_SNOOP);
  return replace_arguments(sp, num_args, efun_query_snoop(ob));
}

svalue* f_snoop(svalue* sp, int num_args) {
  svalue* args = first_arg(sp, num_args);
  object* me = object_argument(&args[0], 1, I_SNOOP);
  // A call with one argument passes nullptr, which ends the snooping.
  object* you = num_args > 1 ? object_argument(&args[1], 2, I_SNOOP) : nullptr;
  return replace_arguments(sp, num_args, number_value(efun_snoop(me, you)));
}

svalue* f_exec(svalue* sp, int num_args) {
  svalue* args = first_arg(sp, num_args);
  object* new_ob = object_argument(&args[0], 1, I_EXEC);
  object* old_ob = object_argument(&args[1], 2, I_EXEC);
  return replace_arguments(sp, num_args, number_value(efun_exec(new_ob, old_ob)));
}

// This efun has no value, so the arguments are dropped and nothing is pushed in their place.
svalue* f_remove_interactive(svalue* sp, int num_args) {
  efun_remove_interactive(object_argument(first_arg(sp, num_args), 1, I_REMOVE_INTERACTIVE));
  return drop_arguments(sp, num_args);
}

svalue* f_users(svalue* sp, int num_args) {
  check_value_stack_room(sp);
  drop_arguments(sp, num_args);
  svalue v;
  v.type = T_ARRAY;
  v.x = 0;
  v.u.pointer = nullptr;
  // The array arrives with one reference, which moves into v, so no further one is added.
  v.u.vec = efun_users();
  *++stack_top = v;
  return stack_top;
}

svalue* f_set_prompt(svalue* sp, int num_args) {
  svalue* args = first_arg(sp, num_args);
  // A missing or non-object second argument becomes nullptr, which efun_set_prompt reports as bad
  // argument 2.
  object* user = num_args > 1 && args[1].type == T_OBJECT ? args[1].u.ob : nullptr;
  return replace_arguments(sp, num_args, efun_set_prompt(&args[0], user));
}

svalue* f_set_modify_command(svalue* sp, int num_args) {
  return replace_arguments(sp, num_args, efun_set_modify_command(first_arg(sp, num_args)));
}

svalue* f_query_input_pending(svalue* sp, int num_args) {
  return replace_arguments(sp, num_args, efun_query_input_pending(first_arg(sp, num_args)));
}

svalue* f_query_once_interactive(svalue* sp, int num_args) {
  object* ob = object_argument(first_arg(sp, num_args), 1, I_QUERY_ONCE_INTERACTIVE);
  return replace_arguments(sp, num_args, number_value(efun_query_once_interactive(ob)));
}

svalue* f_this_interactive(svalue* sp, int num_args) {
  check_value_stack_room(sp);
  drop_arguments(sp, num_args);
  *++stack_top = efun_this_interactive();
  return stack_top;
}

}  // namespace

// --- Bodies -------------------------------------------------------------------------------------

int32_t efun_input_to(const svalue* function, const svalue* flag, svalue* args, int num_args) {
  if (function->type != T_STRING) raise_bad_argument(1, I_INPUT_TO);
  if (flag && flag->type != T_NUMBER) raise_bad_argument(2, I_INPUT_TO);
  std::string_view name(function->u.string, string_value_length(function));
  // The name as a NUL-terminated string (a string value may lack the NUL).
  char buffer[256];
  // One byte is kept for the NUL, so 255 characters pass and 256 raise the error. A name with a
  // NUL inside is refused because the C string would end there and name a different function.
  if (name.size() >= sizeof buffer || name.find('\0') != std::string_view::npos) raise_bad_argument(1, I_INPUT_TO);
  std::memcpy(buffer, name.data(), name.size());
  buffer[name.size()] = '\0';
  return start_input_to(buffer, flag ? flag->u.number : 0, args, num_args);
}

int32_t efun_interactive(object* ob) { return is_interactive(ob) ? 1 : 0; }

int32_t efun_query_idle(object* ob) {
  if (!ob || !ob->interactive) raise_runtime_error("query_idle() of non-interactive object.\n");
  return seconds_since(ob->interactive->last_command_time);
}

svalue efun_query_ip_number(const svalue* optional) { return query_address(optional); }

// Without a name service the name is the number.
svalue efun_query_ip_name(const svalue* optional) { return query_address(optional); }

svalue efun_query_host_name() { return borrowed_string_value(kHostName); }

// The master object may ask freely; for other callers its valid_query_snoop decides. A refusal
// looks the same as nobody snooping: both give 0.
svalue efun_query_snoop(object* ob) {
  if (!ob || is_destructed(ob) || !ob->interactive) return number_value(0);
  object* master = master_for_users();
  // The second test matters when there is no master and no current object: both pointers are null
  // and compare equal, yet the question must still go through the check.
  if (current_object != master || !master) {
    push_object(ob);
    if (!is_true_number(apply_master_for_users("valid_query_snoop", 1))) return number_value(0);
    // The apply ran code that may have destructed ob or ended its connection, so both are tested
    // again before the record is read.
    if (is_destructed(ob) || !ob->interactive) return number_value(0);
  }
  return object_value(ob->interactive->snooped_by);
}

int32_t efun_snoop(object* me, object* you) { return snoop_user(me, you); }

int32_t efun_exec(object* new_ob, object* old_ob) { return exec_users(new_ob, old_ob); }

// Only marks the connection for closing, after sending what is still buffered. A repeated call, or
// one for an object without a connection, does nothing.
void efun_remove_interactive(object* ob) {
  interactive* ip = ob ? ob->interactive : nullptr;
  if (!ip || ip->removal_started || ip->close_pending) return;
  {
    user_state_scope keep;
    // The output to flush is that of command_giver, so ob takes that role inside this block.
    command_giver = ob;
    flush_output();
  }
  // Flushing may have changed ob's connection. The flag is written only when ob still has the same
  // record, because ip may otherwise point at one that is gone.
  if (ob->interactive == ip) ip->close_pending = 1;
}

// Counts first, then fills an array of exactly that size. Empty slots and destructed users are
// skipped in both passes: a table holding A, an empty slot, a destructed B and C gives n = 2 and
// the array A, C.
array* efun_users() {
  size_t n = 0;
  for (int slot = 0; slot < users_table_size; slot++)
    if (users_table[slot] && !is_destructed(users_table[slot]->user_object)) n++;
  array* result = new_array_unlimited(n);
  if (!result) raise_runtime_error("Out of memory\n");
  size_t i = 0;
  for (int slot = 0; slot < users_table_size && i < n; slot++) {
    interactive* ip = users_table[slot];
    if (ip && !is_destructed(ip->user_object)) result->item[i++] = object_value(ip->user_object);
  }
  return result;
}

// Setting a prompt moves the old value into the result without touching its reference count, since
// the record gives up its hold at the same moment. The numbers 0 and -1 change nothing and return
// a counted copy.
svalue efun_set_prompt(const svalue* prompt, object* user) {
  if (!user || !user->interactive) raise_bad_argument(2, I_SET_PROMPT);
  interactive* ip = user->interactive;
  svalue result;
  switch (prompt->type) {
    case T_STRING: {
      // Built before the old prompt is moved out: if memory runs out here, the error leaves the
      // record as it was.
      svalue replacement = shared_string_value(std::string_view(prompt->u.string, string_value_length(prompt)));
      result = ip->prompt_value;
      ip->prompt_value = replacement;
      return result;
    }
    case T_CLOSURE: {
      svalue replacement;
      copy_value_into(&replacement, prompt);
      result = ip->prompt_value;
      ip->prompt_value = replacement;
      return result;
    }
    case T_NUMBER:
      if (prompt->u.number == 0 || prompt->u.number == -1) {
        copy_value_into(&result, &ip->prompt_value);
        return result;
      }
      break;
    default:
      break;
  }
  // Reached by numbers other than 0 and -1 and by values that are neither string, closure nor
  // number.
  raise_bad_argument(1, I_SET_PROMPT);
}

// Works on the calling object itself and returns the previous modifier, or 0 if there was none.
svalue efun_set_modify_command(const svalue* modifier) {
  object* self = current_object;
  if (!self || !self->interactive) raise_runtime_error("set_modify_command in non-interactive object\n");
  interactive* ip = self->interactive;
  // A modifier destructed since it was set still holds a reference through this field. It is given
  // up first, so the code below starts from a live object or nullptr.
  if (ip->command_modifier && is_destructed(ip->command_modifier)) {
    free_object(ip->command_modifier);
    ip->command_modifier = nullptr;
  }
  object* replacement = nullptr;
  switch (modifier->type) {
    case T_OBJECT:
      replacement = modifier->u.ob;
      break;
    case T_STRING: {
      std::string_view name(modifier->u.string, string_value_length(modifier));
      char buffer[512];
      if (name.size() >= sizeof buffer) raise_bad_argument(1, I_SET_MODIFY_COMMAND);
      std::memcpy(buffer, name.data(), name.size());
      buffer[name.size()] = '\0';
      replacement = find_or_load(buffer);
      if (!replacement) raise_bad_argument(1, I_SET_MODIFY_COMMAND);
      break;
    }
    case T_NUMBER:
      if (modifier->u.number == -1) return object_value(ip->command_modifier);
      // replacement stays nullptr, so the code after the switch clears the modifier.
      if (modifier->u.number == 0) break;
      raise_bad_argument(1, I_SET_MODIFY_COMMAND);
    default:
      raise_bad_argument(1, I_SET_MODIFY_COMMAND);
  }
  // Loading may have run code that removed the user.
  if (self->interactive != ip) raise_runtime_error("set_modify_command in non-interactive object\n");
  // Takes its own reference before the field's is given up, so the old modifier survives to be
  // returned even if the field held the last one.
  svalue previous = object_value(ip->command_modifier);
  if (ip->command_modifier) free_object(ip->command_modifier);
  ip->command_modifier = replacement;
  if (replacement) add_object_ref(replacement);
  return previous;
}

// Gives the object that waits for the input. Unlike efun_set_modify_command, a name that is too
// long or finds no object gives 0 instead of an error.
svalue efun_query_input_pending(const svalue* ob_or_name) {
  object* ob = nullptr;
  if (ob_or_name->type == T_OBJECT) {
    ob = ob_or_name->u.ob;
  } else if (ob_or_name->type == T_STRING) {
    std::string_view name(ob_or_name->u.string, string_value_length(ob_or_name));
    char buffer[512];
    if (name.size() >= sizeof buffer) return number_value(0);
    std::memcpy(buffer, name.data(), name.size());
    buffer[name.size()] = '\0';
    ob = find_or_load(buffer);
  } else {
    raise_bad_argument(1, I_QUERY_INPUT_PENDING);
  }
  if (!ob || !ob->interactive || !ob->interactive->pending_input) return number_value(0);
  return object_value(ob->interactive->pending_input->ob);
}

// Tests a flag on the object, not its connection record, so the answer does not depend on a
// connection being there now.
int32_t efun_query_once_interactive(object* ob) { return ob && (ob->flags & O_ONCE_INTERACTIVE) ? 1 : 0; }

svalue efun_this_interactive() { return object_value(current_interactive); }

// Each entry is registered under the same code it passes to raise_bad_argument, so keep the two in
// step or an error will name the wrong efun.
void register_user_efuns() {
  register_efun(I_INPUT_TO, f_input_to);
  register_efun(I_INTERACTIVE, f_interactive);
  register_efun(I_QUERY_IDLE, f_query_idle);
  // These take values their signature does not name: a non-object for the
  // address efuns has an error text of its own, and set_modify_command
  // takes the numbers 0 (clear) and -1 (leave as is).
  register_self_checking_efun(I_QUERY_IP_NUMBER, f_query_ip_number);
  register_self_checking_efun(I_QUERY_IP_NAME, f_query_ip_name);
  register_efun(I_QUERY_HOST_NAME, f_query_host_name);
  register_efun(I_QUERY_SNOOP, f_query_snoop);
  register_efun(I_SNOOP, f_snoop);
  register_efun(I_EXEC, f_exec);
  register_efun(I_REMOVE_INTERACTIVE, f_remove_interactive);
  register_efun(I_USERS, f_users);
  register_efun(I_SET_PROMPT, f_set_prompt);
  register_self_checking_efun(I_SET_MODIFY_COMMAND, f_set_modify_command);
  register_efun(I_QUERY_INPUT_PENDING, f_query_input_pending);
  register_efun(I_QUERY_ONCE_INTERACTIVE, f_query_once_interactive);
  register_efun(I_THIS_INTERACTIVE, f_this_interactive);
}
