// Interactive records and the users table: log-on through the master's
// "connect" and the user object's "logon", removal, disconnection at
// shutdown, exec and snoop, notify_fail messages and prompts, the hooks
// through which the rest of the driver reaches this layer, and the walk
// the garbage collector makes over what the layer holds.
#include "users/interactive.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler/program.h"
#include "driver/backend.h"
#include "driver/clock.h"
#include "driver/debug_log.h"
#include "driver/settings.h"
#include "interpreter/calls.h"
#include "interpreter/errors.h"
#include "interpreter/master.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "memory/allocate.h"
#include "users/connection.h"
#include "users/user_efuns.h"
#include "values/shared_string.h"
#include "values/string_block.h"
#include "world/object.h"

// A record lives in the first table slot that was free at log-on and stays in that slot until
// remove_interactive clears it; exec only changes which object the record belongs to. Record and
// object point at each other through user_object and interactive, and the record holds one counted
// reference to its object. num_users goes up when log-on fills a slot and down on removal, while
// current_interactive holds a counted reference of its own.
interactive** users_table = nullptr;
int users_table_size = 0;
int num_users = 0;
object* current_interactive = nullptr;

// The table starts out all null, so the functions here test a hook before calling it and fall back
// to the driver's own function or do without.
user_hooks_table user_hooks = {};

namespace {

constexpr const char* kDefaultPrompt = "> ";
constexpr const char* kTableFull = "Tavel is full. Come back later.\r\n";
constexpr const char* kMasterBusy = "Cannot accept connections. Come back later.\r\n";

// The value is marked STRING_BORROWED, so the text must outlive every value made from it. The
// literals and constants used for prompts do.
svalue constant_string_value(const char* text) {
  svalue v = string_value(const_cast<char*>(text), STRING_BORROWED);
  return v;
}

// Raises the allocator's privilege to master level for a scope.
struct master_privilege_scope {
  int saved;
  master_privilege_scope() : saved(allocation_privilege) { allocation_privilege = PRIVILEGE_MASTER; }
  ~master_privilege_scope() { allocation_privilege = saved; }
};

// A null result, a non-number and the number 0 all count as a refusal, so a missing valid_snoop or
// valid_exec that yields null denies the request.
bool is_true_number(const svalue* v) { return v && v->type == T_NUMBER && v->u.number != 0; }

// The refusal texts go straight to the connection, which is then closed.
void refuse_connection(int descriptor, const char* text) {
  connection_write(descriptor, text, int(std::strlen(text)));
  connection_close(descriptor);
}

// A snooper stops snooping the record `snooped`.
void detach_snooper(interactive* snooped) {
  // There are two kinds of snoop link. A snooper without a record of its own is held by a counted
  // reference, which is given back here; a snooper with a record is not counted, but its record
  // points back through `snooping`, and that pointer has to be cleared instead. snooped_by is
  // cleared first, so the record no longer names the snooper when the reference goes.
  object* snooper = snooped->snooped_by;
  if (!snooper) return;
  snooped->snooped_by = nullptr;
  if (snooped->snooped_by_counted) {
    snooped->snooped_by_counted = 0;
    free_object(snooper);
  } else if (snooper->interactive && snooper->interactive->snooping == snooped) {
    snooper->interactive->snooping = nullptr;
  }
}

// The record `snooper` stops snooping whomever it snoops.
void stop_snooping(interactive* snooper) {
  interactive* target = snooper->snooping;
  if (!target) return;
  snooper->snooping = nullptr;
  // The target's link is cleared only if it still names this user and is uncounted; a counted link
  // owns a reference that only detach_snooper gives back.
  if (target->snooped_by == snooper->user_object && !target->snooped_by_counted) target->snooped_by = nullptr;
}

// A record changes hands in exec: the user it snoops learns the new name.
void attach_record(interactive* ip, object* ob) {
  // Only the links are changed here. Reference counts and the object's old record are left to
  // exec_users, which knows whether the records are exchanged or one simply moves.
  ob->interactive = ip;
  ip->user_object = ob;
  ip->tell_catching = 1;
  if (ip->snooping && !ip->snooping->snooped_by_counted) ip->snooping->snooped_by = ob;
}

void release_record_contents(interactive* ip) {
  // Each field is emptied as soon as its reference is released, so nothing can be released twice.
  // Snoop links, the editor session and the reference to user_object are not covered;
  // remove_interactive deals with them itself.
  if (ip->pending_input) free_input_to_record(ip->pending_input);
  ip->pending_input = nullptr;
  if (ip->command_modifier) free_object(ip->command_modifier);
  ip->command_modifier = nullptr;
  release_value(&ip->prompt_value);
  put_number(&ip->prompt_value, 0);
  if (ip->fail_message) release_shared_string(ip->fail_message);
  ip->fail_message = nullptr;
  if (ip->user_trace_prefix) release_shared_string(ip->user_trace_prefix);
  ip->user_trace_prefix = nullptr;
}

void destruct_user_object(object* ob) {
  // With neither hook set nothing happens, and disconnect_all_users then removes the record
  // directly.
  if (user_hooks.destruct_object)
    user_hooks.destruct_object(ob);
  else if (backend_hooks.forced_destruct)
    backend_hooks.forced_destruct(ob);
}

// --- Hook bodies for the rest of the driver ------------------------------------------------

bool backend_next_command_line(char* buffer, int size) { return next_command_line(buffer, size) != 0; }
int backend_num_players() { return num_users; }
void backend_send_message(const char* text) { add_message_text(text, std::strlen(text)); }
bool backend_echo_is_off(object* user) { return user->interactive && user->interactive->echo_state != ECHO_ON; }
bool backend_in_editor(object* user) { return user->interactive && user->interactive->editor_session; }
bool backend_deliver_to_input_to(object* user, char* line) {
  return user->interactive && deliver_to_input_to(user->interactive, line);
}

void tell_user(object* user, const char* text) {
  // command_giver selects who receives the text, so it is switched for this one message and put
  // back when the scope ends.
  user_state_scope keep;
  command_giver = user;
  add_message_text(text, std::strlen(text));
}

bool user_trace(object* user, int32_t* flags, char** prefix) {
  // Without a record the two outputs are left untouched, so the caller may use them only after a
  // true result. The prefix handed out carries no extra reference.
  if (!user->interactive) return false;
  *flags = user->interactive->user_trace_flags;
  *prefix = user->interactive->user_trace_prefix;
  return true;
}

void set_user_trace_flags(object* user, int32_t flags) {
  if (user->interactive) user->interactive->user_trace_flags = flags;
}

char* exchange_user_trace_prefix(object* user, char* prefix) {
  // Ownership is swapped: the record takes over `prefix` and the caller gets the old one, possibly
  // null. Without a record the caller's own prefix comes back, so in both cases the caller is left
  // owning what is returned.
  if (!user->interactive) return prefix;
  char* old = user->interactive->user_trace_prefix;
  user->interactive->user_trace_prefix = prefix;
  return old;
}

int32_t user_trace_level(object* ob) { return ob->interactive ? ob->interactive->user_trace_flags : 0; }

void set_tell_catching(object* ob) {
  if (ob->interactive) ob->interactive->tell_catching = 1;
}

void (*chained_clear_subsystem_state)() = nullptr;
void clear_user_state() {
  // The handler that was installed before this layer runs first; then the reference held by
  // current_interactive is dropped.
  if (chained_clear_subsystem_state) chained_clear_subsystem_state();
  set_current_interactive(nullptr);
}

}  // namespace

// --- Shared pieces ----------------------------------------------------------------------------

svalue* apply_to_user(const char* name, object* ob, int num_args) {
  if (user_hooks.apply) return user_hooks.apply(name, ob, num_args);
  return driver_apply(name, ob, num_args);
}

svalue* apply_master_for_users(const char* name, int num_args) {
  if (user_hooks.apply_master) return user_hooks.apply_master(name, num_args);
  // Before start-up has loaded a master there is nobody to ask.
  if (!master_ob) {
    // The arguments are popped just as a real call would consume them, so the value stack stays
    // balanced. The null result reads as a refusal in log_on_connection, snoop_user and
    // exec_users.
    pop_values(num_args);
    return nullptr;
  }
  return apply_master_ob(name, num_args);
}

object* master_for_users() {
  if (user_hooks.master_object) return user_hooks.master_object();
  return live_master_or_none();
}

user_state_scope::user_state_scope()
    : saved_command_giver(command_giver), saved_current_object(current_object), saved_trace_flags(trace_flags) {}

user_state_scope::~user_state_scope() {
  // Being a destructor, this also restores the registers when the code in the scope raises an
  // error. The saved pointers are plain copies without references.
  command_giver = saved_command_giver;
  current_object = saved_current_object;
  trace_flags = saved_trace_flags;
}

void free_input_to_record(input_to_record* record) {
  // For a record whose input never arrived: the arguments still belong to it and are released
  // here. deliver_to_input_to has moved them to the value stack by then, so it frees only the
  // block.
  free_object(record->ob);
  release_shared_string(record->function);
  for (int i = 0; i < record->num_args; i++) release_value(&record->args[i]);
  free_block(record);
}

// --- The table --------------------------------------------------------------------------------

void init_users_table() {
  // Both the opening of the connections and each log-on call this, so a second call must leave the
  // existing table alone.
  if (users_table) return;
  int size = max_users > 0 ? max_users : 1;
  users_table = static_cast<interactive**>(allocate_permanent_zeroed(size_t(size), sizeof(interactive*)));
  if (!users_table) fatal_error("Out of memory for the users table.\n");
  users_table_size = size;
  // The round robin walks the slots downwards, so a table of 10 slots starts at position 9.
  round_robin_position = size - 1;
  commands_in_a_row = 0;
}

int find_user_slot(const interactive* ip) {
  // The pointer must not be null: a null would match the first free slot. remove_interactive
  // checks for that before calling.
  for (int i = 0; i < users_table_size; i++)
    if (users_table[i] == ip) return i;
  return -1;
}

void set_current_interactive(object* user) {
  if (user == current_interactive) return;
  // The new reference is taken and the global changed before the old object is released, so
  // current_interactive never names an object whose reference is already gone.
  if (user) add_object_ref(user);
  object* old = current_interactive;
  current_interactive = user;
  if (old) free_object(old);
}

// A user whose removal has been requested no longer counts as interactive, although the record
// exists until the next input round removes it.
bool is_interactive(const object* ob) { return ob && ob->interactive && !ob->interactive->close_pending; }

// --- Opening and closing -------------------------------------------------------------------------

void open_user_connections() {
  init_users_table();
  // One descriptor more than users, so that a connection beyond the last
  // slot can still be told that the table is full.
  if (!open_connection_layer(users_table_size + 1)) {
    std::fprintf(stderr, "Could not set up the connections for users.\n");
    std::exit(1);
  }
}

void close_user_connections() { shutdown_connection_layer(); }

// --- Log-on ---------------------------------------------------------------------------------------

void log_on_connection(int descriptor, const connection_peer* peer) {
  if (debug_level > 1) write_debug_log("New player at socket %d.\n", descriptor);
  init_users_table();
  // The lowest free slot is taken; slot stays -1 when the table is full.
  int slot = -1;
  for (int i = 0; i < users_table_size && slot < 0; i++)
    if (!users_table[i]) slot = i;
  if (slot < 0) {
    refuse_connection(descriptor, kTableFull);
    return;
  }
  object* master = master_for_users();
  // A master with a record is still logging someone else on.
  if (!master || is_destructed(master) || master->interactive) {
    refuse_connection(descriptor, kMasterBusy);
    return;
  }
  interactive* ip = static_cast<interactive*>(allocate_block(sizeof(interactive)));
  if (!ip) {
    refuse_connection(descriptor, kMasterBusy);
    return;
  }

  // During "connect" the master stands in as the user, so that messages it sends reach the new
  // connection.
  command_giver = master;
  trace_flags = 0;
  // Fields not set below must be null or 0, because removal and the collector's walk treat any
  // other pointer as something the record holds.
  std::memset(static_cast<void*>(ip), 0, sizeof *ip);
  ip->descriptor = descriptor;
  ip->user_object = master;
  ip->prompt_value = constant_string_value(kDefaultPrompt);
  ip->tell_catching = 1;
  ip->last_command_time = driver_time_32();
  ip->address_number = peer->address_number;
  std::snprintf(ip->address_text, sizeof ip->address_text, "%s", peer->address_text);
  master->interactive = ip;
  master->flags |= O_ONCE_INTERACTIVE;
  // The record is entered in the table, with its reference to the master, before any master code
  // runs: remove_interactive aborts on a record it cannot find there, and the collector sees only
  // records in the table.
  users_table[slot] = ip;
  num_users++;
  add_object_ref(master);

  // The record may even be freed during this call, so afterwards ip is only compared with the
  // master's pointer until that test has shown it is still in place.
  svalue* answer = apply_master_for_users("connect", 0);
  object* user = answer && answer->type == T_OBJECT ? answer->u.ob : nullptr;
  // The master's code may have moved the record itself (exec).
  if (master->interactive != ip) return;
  // An object that already belongs to another user cannot take this one:
  // two records for one object would leave one of them unreachable.
  if (user && (is_destructed(user) || (user != master && user->interactive))) user = nullptr;
  // A refused connection goes through the full removal, which calls the master's "disconnect",
  // closes the descriptor and frees the slot.
  if (!user) {
    remove_interactive(master);
    return;
  }

  // The master may return itself, and then it simply keeps the record. Otherwise the record moves
  // to the new object here.
  if (user != master) {
    master->flags &= ~O_ONCE_INTERACTIVE;
    user->flags |= O_ONCE_INTERACTIVE;
    ip->user_object = user;
    user->interactive = ip;
    // What "connect" said so far goes to the user: the master still holds
    // the record for this flush.
    flush_output();
    master->interactive = nullptr;
    // The record's single reference passes from the master to the user, so the later free_object
    // in remove_interactive matches it.
    add_object_ref(user);
    free_object(master);
  }
  command_giver = user;

  object* saved_current = current_object;
  current_object = user;
  svalue* logged_on = apply_to_user("logon", user, 0);
  current_object = saved_current;
  if (!logged_on) {
    add_message("prog %s:\n", user->name);
    raise_runtime_error("Could not find logon on the player %s\n", user->name);
  }
  flush_all_output();
}

// --- Removal ---------------------------------------------------------------------------------------

void remove_interactive(object* ob) {
  interactive* ip = ob->interactive;
  // The slot found here stays correct to the end, even if the master uses exec on the way, because
  // exec never moves a record to another slot.
  int slot = ip ? find_user_slot(ip) : -1;
  if (slot < 0) {
    std::fprintf(stderr, "Could not find and remove player %s\n", ob->name ? ob->name : "??");
    std::abort();
  }
  if (ip->removal_started) fatal_error("Double call to remove_interactive()\n");
  // The master's "disconnect" and the end of the editor session can run code that asks for this
  // removal again; the flag turns such a nested call into a fatal error instead of a double free.
  ip->removal_started = 1;
  object* saved_command_giver = command_giver;
  current_object = ob;

  // A destructed object is not announced to the master; the rest of the removal still takes place.
  if (!is_destructed(ob)) {
    master_privilege_scope privilege;
    push_object(ob);
    apply_master_for_users("disconnect", 1);
    ob = ip->user_object;  // the master may have used exec
  }
  // Snoops end before the farewell is sent, so it no longer passes through a snoop link, and no
  // other record is left pointing at ip when its block is freed.
  ip->tell_catching = 0;
  end_snoops(ip);

  command_giver = ob;
  trace_flags |= ip->user_trace_flags;
  add_farewell_message("Closing down.\n");

  if (ip->editor_session) {
    master_privilege_scope privilege;
    if (user_hooks.end_editor_session) user_hooks.end_editor_session(ob);
    // The pointer is cleared even when no hook is set. The object is read again because ending the
    // session may have moved the record.
    ip->editor_session = nullptr;
    ob = ip->user_object;
  }

  command_giver = ob;
  // The flush has to come before the close, or the farewell and other waiting output would have no
  // connection to go to.
  flush_output();
  connection_close(ip->descriptor);
  num_users--;
  release_record_contents(ip);
  // Output a failed flush left behind goes with the record.
  discard_user_output(ip);

  object* restore = saved_command_giver;
  if (restore && is_destructed(restore)) restore = nullptr;
  // Slot and object let go of the record before its block is freed, so neither can lead to
  // released memory. The object's reference goes last, since ob is still written to above.
  users_table[slot] = nullptr;
  ob->interactive = nullptr;
  free_block(ip);
  free_object(ob);
  command_giver = restore;
  current_object = nullptr;
}

void disconnect_all_users() {
  for (int slot = 0; slot < users_table_size; slot++) {
    interactive* ip = users_table[slot];
    if (!ip) continue;
    object* ob = ip->user_object;
    add_object_ref(ob);  // kept for the tests below, whatever the master does
    command_giver = ob;
    trace_flags |= ip->user_trace_flags;
    // The evaluation cost starts afresh for each user, so one expensive "remove_player" does not
    // use up the allowance of those after it.
    reset_eval_cost();
    push_object(ob);
    // Three steps, each only if the one before left the record in place: the master's
    // "remove_player", then a forced destruct, then direct removal. A removal already under way is
    // not started again.
    apply_master_for_users("remove_player", 1);
    if (ob->interactive && !is_destructed(ob)) destruct_user_object(ob);
    // Without an object layer to destruct it, the connection still goes.
    if (ob->interactive && !ob->interactive->removal_started) remove_interactive(ob);
    free_object(ob);
  }
  command_giver = nullptr;
}

// --- Snoop and exec -------------------------------------------------------------------------------

void end_snoops(interactive* ip) {
  // Both directions end: whoever snoops this record, and whomever this record snoops.
  detach_snooper(ip);
  stop_snooping(ip);
}

int32_t snoop_user(object* me, object* you) {
  // A null `you` means that `me` wants to stop snooping. The master is asked in that case too and
  // receives 0 as its second argument.
  if (is_destructed(me) || (you && is_destructed(you))) return 0;
  push_object(me);
  if (you)
    push_object(you);
  else
    push_number(0);
  if (!is_true_number(apply_master_for_users("valid_snoop", 2))) return 0;
  // "valid_snoop" runs mudlib code that may have destructed either object, so the first test is
  // repeated.
  if (is_destructed(me) || (you && is_destructed(you))) return 0;

  if (!you) {
    if (!me->interactive) raise_runtime_error("Could not find snooper to stop snoop on.\n");
    stop_snooping(me->interactive);
    return 1;
  }
  if (!you->interactive) return 0;
  // A loop would form if `you` snoops `me`, directly or through others.
  int steps = 0;
  // The walk starts at `you`, so snooping oneself also gives -1. If A already snoops B and B asks
  // to snoop A, the first record is A's, the second is B's, which is `me`, and the answer is -1.
  // The step limit ends the walk even if the links were circular.
  for (interactive* p = you->interactive; p && steps <= users_table_size; p = p->snooping, steps++)
    if (p->user_object == me) return -1;

  interactive* target = you->interactive;
  // A user has one snooper at most: the new one replaces the old.
  detach_snooper(target);
  if (me->interactive) {
    stop_snooping(me->interactive);
    me->interactive->snooping = target;
    target->snooped_by = me;
    target->snooped_by_counted = 0;
  } else {
    // This snooper has no record that could be found and unlinked later, so a counted reference
    // keeps the pointer valid until detach_snooper gives it back.
    add_object_ref(me);
    target->snooped_by = me;
    target->snooped_by_counted = 1;
  }
  return 1;
}

int32_t exec_users(object* new_ob, object* old_ob) {
  // The master sees the name of the calling program, or an empty string when no named program is
  // running, followed by the new and the old object.
  const char* caller = running_program && running_program->name ? running_program->name : "";
  push_malloced_string(caller);
  push_object(new_ob);
  push_object(old_ob);
  if (!is_true_number(apply_master_for_users("valid_exec", 3))) return 0;

  // The new object may have a record only if that one is waiting to be closed; the two records are
  // then exchanged below.
  if (new_ob->interactive && !new_ob->interactive->close_pending) raise_runtime_error("Bad argument1 to exec()\n");
  if (!old_ob->interactive) raise_runtime_error("Bad argument2 to exec()\n");
  {
    user_state_scope keep;
    command_giver = old_ob;
    // Text written for the old object goes out before the record changes hands.
    flush_output();
  }
  // Both records are read before either is attached, because attaching the first overwrites
  // new_ob->interactive.
  interactive* old_record = old_ob->interactive;
  interactive* new_record = new_ob->interactive;
  attach_record(old_record, new_ob);
  if (new_record) {
    // In an exchange each object again ends up with exactly one record, so the reference counts
    // stay as they are. In the other branch the record's reference moves from old_ob to new_ob,
    // together with the flag.
    attach_record(new_record, old_ob);
  } else {
    old_ob->interactive = nullptr;
    add_object_ref(new_ob);
    new_ob->flags |= O_ONCE_INTERACTIVE;
    old_ob->flags &= ~O_ONCE_INTERACTIVE;
    free_object(old_ob);
  }
  // command_giver follows its connection: whoever was typing is still the command giver, now under
  // the other object.
  if (command_giver == old_ob)
    command_giver = new_ob;
  else if (command_giver == new_ob)
    command_giver = old_ob;
  return 1;
}

// --- notify_fail, prompts, modify_command ---------------------------------------------------------

void set_fail_message(object* user, char* shared_message) {
  // The caller's reference to shared_message is taken over in every case: stored in the record, or
  // released at once when there is no record. Null clears the message.
  interactive* ip = user ? user->interactive : nullptr;
  if (!ip) {
    if (shared_message) release_shared_string(shared_message);
    return;
  }
  if (ip->fail_message) release_shared_string(ip->fail_message);
  ip->fail_message = shared_message;
}

void clear_fail_message(object* user) { set_fail_message(user, nullptr); }

void print_fail_message(object* user) {
  interactive* ip = user ? user->interactive : nullptr;
  if (!ip) return;
  user_state_scope keep;
  command_giver = user;
  if (!ip->fail_message) {
    add_message("What ?\n");
    return;
  }
  // Taken from the record first: process_string and catch_tell run code.
  struct message_holder {
    char* text;
    char* processed;
    // Runs on every way out, so both strings are released even if process_string or the output
    // raises an error.
    ~message_holder() {
      if (processed) free_malloced_string(processed);
      release_shared_string(text);
    }
  } held{ip->fail_message, nullptr};
  // The holder now owns the reference, so a new notify_fail made by the code run below is stored
  // without releasing the text being printed.
  ip->fail_message = nullptr;
  if (user_hooks.process_string) held.processed = user_hooks.process_string(held.text);
  if (held.processed)
    add_message_text(held.processed, malloced_string_length(held.processed));
  else
    add_message_text(held.text, std::strlen(held.text));
}

void set_command_giver_prompt(const char* constant_text) {
  if (!command_giver || !command_giver->interactive) return;
  interactive* ip = command_giver->interactive;
  release_value(&ip->prompt_value);
  ip->prompt_value = constant_string_value(constant_text);
}

// The result points into the record itself, so it is valid only while the user keeps that record.
svalue* user_prompt_value(object* user) { return user && user->interactive ? &user->interactive->prompt_value : nullptr; }

object* user_command_modifier(object* user) {
  interactive* ip = user ? user->interactive : nullptr;
  if (!ip || !ip->command_modifier) return nullptr;
  // A destructed modifier is noticed only when someone asks: its reference is dropped here and the
  // caller sees none.
  if (is_destructed(ip->command_modifier)) {
    free_object(ip->command_modifier);
    ip->command_modifier = nullptr;
  }
  return ip->command_modifier;
}

// --- Installation and the collector's walk ---------------------------------------------------------

void install_user_layer() {
  backend_hooks.open_connections = open_user_connections;
  backend_hooks.close_connections = close_user_connections;
  backend_hooks.next_command_line = backend_next_command_line;
  backend_hooks.num_players = backend_num_players;
  backend_hooks.flush_all_output = flush_all_output;
  backend_hooks.disconnect_all_users = disconnect_all_users;
  backend_hooks.set_current_interactive = set_current_interactive;
  backend_hooks.send_message = backend_send_message;
  backend_hooks.echo_is_off = backend_echo_is_off;
  backend_hooks.in_editor = backend_in_editor;
  backend_hooks.deliver_to_input_to = backend_deliver_to_input_to;
  backend_hooks.show_prompt = show_prompt;

  trace_hooks.user_trace = user_trace;
  trace_hooks.set_user_trace_flags = set_user_trace_flags;
  trace_hooks.exchange_user_trace_prefix = exchange_user_trace_prefix;
  trace_hooks.send_to_user = tell_user;
  error_hooks.tell_user = tell_user;
  // Without this test a second installation would save clear_user_state as its own predecessor,
  // and it would then call itself without end.
  if (error_hooks.clear_subsystem_state != clear_user_state) {
    chained_clear_subsystem_state = error_hooks.clear_subsystem_state;
    error_hooks.clear_subsystem_state = clear_user_state;
  }
  call_hooks.set_tell_catching = set_tell_catching;

  // A destructed user object loses its connection when it is released.
  object_hooks.remove_interactive = remove_interactive;
  object_hooks.flush_all_output = flush_all_output;
  // This hook passes only a text and no user, so the message goes to the current command_giver.
  object_hooks.tell_user = backend_send_message;
  object_hooks.user_trace_level = user_trace_level;
  register_user_efuns();
}

void walk_user_references(const user_reference_walker* w) {
  // The helpers skip null pointers and callbacks the walker did not set, so a walker may supply
  // just the ones it needs.
  auto object_ref = [w](object* ob) {
    if (ob && w->object_reference) w->object_reference(ob, w->context);
  };
  auto string_ref = [w](char* text) {
    if (text && w->shared_string) w->shared_string(text, w->context);
  };
  auto block = [w](void* b) {
    if (b && w->block) w->block(b, w->context);
  };
  auto value = [w](svalue* v) {
    if (w->value) w->value(v, w->context);
  };
  // set_current_interactive took a counted reference for this global, separate from the one held
  // by the user's record.
  object_ref(current_interactive);
  for (int slot = 0; slot < users_table_size; slot++) {
    interactive* ip = users_table[slot];
    if (!ip) continue;
    block(ip);
    object_ref(ip->user_object);
    if (input_to_record* r = ip->pending_input) {
      block(r);
      object_ref(r->ob);
      string_ref(r->function);
      for (int i = 0; i < r->num_args; i++) value(&r->args[i]);
    }
    value(&ip->prompt_value);
    // An uncounted snooper holds no reference here, so it is not reported; its object is reported
    // through its own record. The `snooping` pointer is left out for the same reason.
    if (ip->snooped_by_counted) object_ref(ip->snooped_by);
    block(ip->editor_session);
    object_ref(ip->command_modifier);
    string_ref(ip->fail_message);
    string_ref(ip->user_trace_prefix);
  }
}
