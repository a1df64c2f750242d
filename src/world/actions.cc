// Sentences and command dispatch. Objects give a living object actions
// (add_action, usually from "init"); a command of that object walks its
// sentence list from the newest action on and calls each matching
// function until one returns something other than 0. While a function
// runs, a marker sentence after the matched one keeps the walk's place,
// so the function may add or remove actions freely. Each running command
// has a record (nested commands come through command()); an error that
// unwinds past a command pops its record and takes its marker out.
#include "world/actions.h"

#include <cstring>
#include <string_view>

#include "compiler/instructions.h"
#include "driver/backend.h"
#include "driver/debug_log.h"
#include "driver/settings.h"
#include "interpreter/calls.h"
#include "interpreter/dispatch.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "memory/allocate.h"
#include "users/interactive.h"
#include "values/array.h"
#include "values/shared_string.h"
#include "world/driver_commands.h"
#include "interpreter/efun_results.h"
#include "world/environment.h"
#include "world/messages.h"
#include "world/object.h"
#include "world/wizlist.h"

// Borrowed from the running command record, which owns the string reference. match_actions sets it
// at each match, and finish_record clears it, so once a nested command has finished its record
// query_verb() gives 0 until the outer walk matches another sentence.
char* current_verb = nullptr;
// Counts live sentence blocks, including the temporary markers: new_sentence adds one and
// recycle_sentence takes one off.
int32_t sentence_count = 0;
bool wizard_flag_in_use = false;

// --- Shared helpers -------------------------------------------------------------------

svalue* apply_unless_destructed(const char* name, object* ob, int num_args) {
  // No call will take the arguments the caller has already pushed, so they are popped here.
  // Without that they would stay on the stack below the next push.
  if (!ob || is_destructed(ob)) {
    pop_values(num_args);
    return nullptr;
  }
  return driver_apply(name, ob, num_args);
}

// Writes over v without releasing its old contents, so v must be raw storage or hold nothing
// counted. The new value owns one reference to ob.
void put_object_value(svalue* v, object* ob) {
  v->type = T_OBJECT;
  v->x = 0;
  v->u.pointer = nullptr;
  v->u.ob = ob;
  add_object_ref(ob);
}

// Only the number 0 and a missing answer are false. A float 0.0 or an empty string has another
// type tag and so counts as true.
bool is_true_answer(const svalue* answer) {
  return answer && !(answer->type == T_NUMBER && answer->u.number == 0);
}

void make_command_giver(object* ob) {
  command_giver = ob;
  // The user's flags are added to those already set, not put in their place. A surrounding
  // command_giver_scope is what takes them off again.
  if (ob && ob->interactive) trace_flags |= ob->interactive->user_trace_flags;
}

command_giver_scope::command_giver_scope() : saved_command_giver(command_giver), saved_trace_flags(trace_flags) {}

command_giver_scope::~command_giver_scope() {
  // The saved giver may have been destructed while the scope was open; the caller then gets no
  // command giver rather than a dead one. The scope holds no reference to the object itself.
  command_giver = saved_command_giver && !is_destructed(saved_command_giver) ? saved_command_giver : nullptr;
  trace_flags = saved_trace_flags;
}

// --- Sentences ----------------------------------------------------------------------------

namespace {

sentence* new_sentence() {
  auto* s = static_cast<sentence*>(allocate_block(sizeof(sentence)));
  if (!s) raise_runtime_error("Out of memory\n");
  // The zeroed fields let recycle_sentence take back a half-filled sentence, and they leave a
  // marker with no verb, function or definer.
  std::memset(s, 0, sizeof *s);
  sentence_count++;
  return s;
}

// Takes s out of ob's list; false when it is not there.
bool unlink_sentence(object* ob, sentence* s) {
  // Walks the links rather than the sentences, so removing the head needs no special case: link
  // then points at ob->sentences itself.
  for (sentence** link = &ob->sentences; *link; link = &(*link)->next) {
    if (*link != s) continue;
    *link = s->next;
    s->next = nullptr;
    return true;
  }
  return false;
}

}  // namespace

// Drops the references that are set and frees the block. It does not touch any list, so the
// sentence must be unlinked first or its neighbours would point at freed memory.
void recycle_sentence(sentence* s) {
  if (s->verb) release_shared_string(s->verb);
  if (s->function) release_shared_string(s->function);
  if (s->defined_by) free_object(s->defined_by);
  sentence_count--;
  free_block(s);
}

void remove_actions_of(object* definer, object* holder) {
  // Markers have a null defined_by and so do not match a real definer; the places of running walks
  // survive the removal.
  remove_sentences_if(holder, [definer](sentence* s) { return s->defined_by == definer; });
}

void free_all_sentences(object* ob) {
  while (sentence* s = ob->sentences) {
    // The head moves on before s is recycled, because recycling frees the block that holds
    // s->next.
    ob->sentences = s->next;
    recycle_sentence(s);
  }
}

// --- Command records -----------------------------------------------------------------------

namespace {

// The state of one running parse, linked from the innermost command outwards through below. It
// owns the marker and one reference to verb; finish_record gives both back.
struct command_record {
  object* giver;
  error_context* context;  // the error context the parse began under
  sentence* marker;        // the marker of the action being called, or none
  bool marker_linked;      // in giver's list (else held here)
  char* verb;              // shared string
  command_record* below;
  // Makes finish_record harmless when repeated: match_actions calls it directly,
  // pop_command_records_of may call it after an error, and the scope's destructor calls it again.
  bool active;
};

command_record* command_records = nullptr;

void drop_marker(command_record* r) {
  if (!r->marker) return;
  // A marker held by the record alone is in no list, so there is nothing to search for.
  if (r->marker_linked) unlink_sentence(r->giver, r->marker);
  recycle_sentence(r->marker);
  r->marker = nullptr;
  r->marker_linked = false;
}

void finish_record(command_record* r) {
  if (!r->active) return;
  // Cleared before the cleanup starts, so that a second call returns at once and releases nothing
  // twice.
  r->active = false;
  drop_marker(r);
  if (r->verb) release_shared_string(r->verb);
  r->verb = nullptr;
  current_verb = nullptr;
  // Restores the enclosing command as the innermost one. This is right only if records finish in
  // the reverse order of their creation, which the nesting of the scopes gives.
  command_records = r->below;
}

// Pushes a record for one parse and pops it when the parse ends, also
// when an error unwinds through it.
struct command_record_scope {
  command_record record;
  // The record lives in this scope's frame and is unlinked by the
  // destructor, so the list never holds it past its lifetime.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
  command_record_scope(object* giver, char* verb) {
    // Takes over the caller's reference to verb. The current error context is stored so that an
    // error caught there can pick out the records begun under it.
    record = {giver, error_context_top, nullptr, false, verb, command_records, true};
    command_records = &record;
  }
#pragma GCC diagnostic pop
  ~command_record_scope() { finish_record(&record); }
  command_record_scope(const command_record_scope&) = delete;
  command_record_scope& operator=(const command_record_scope&) = delete;
};

// Decides whether a sentence answers the typed line; verb is its shared first word and text the
// whole line. Markers left by enclosing commands fall to the default case and are passed over.
bool sentence_matches(sentence* s, char* verb, const char* text) {
  switch (s->kind) {
    case SENT_PLAIN:
      // Both strings come from the shared table, so equal text means equal address and no
      // characters need comparing.
      return s->verb == verb;
    case SENT_SHORT_VERB:
    case SENT_NO_SPACE:
      // A prefix test against the whole line: the verb "l" matches "look" as well as "l north".
      return s->verb && std::strncmp(text, s->verb, shared_string_length(s->verb)) == 0;
    case SENT_NO_VERB:
      if (!s->prefix_flag) {
        // Set before raising, since the raise does not return. The error is thus reported once per
        // sentence, and later walks skip it quietly instead of failing every command.
        s->prefix_flag = 1;
        raise_runtime_error("An 'action' had an undefined verb.\n");
      }
      return false;
    default:
      return false;
  }
}

// Holds one shared string reference for a scope.
struct held_string {
  char* text;
  explicit held_string(char* t) : text(t) { increment_shared_string(text); }
  ~held_string() { release_shared_string(text); }
  held_string(const held_string&) = delete;
  held_string& operator=(const held_string&) = delete;
};

void tell_user_of(object* user, const char* format, const char* text) {
  // The message goes to whoever is command giver, so user takes that role until the scope ends.
  command_giver_scope keep;
  command_giver = user;
  add_message(format, text);
}

}  // namespace

void pop_command_records_of(error_context* ctx) {
  while (command_records && command_records->context == ctx) finish_record(command_records);
}

// --- The parse -------------------------------------------------------------------------------

int match_actions(char* text) {
  // Runs one command line for the current command giver and returns 1 when it was dealt with, 0
  // when it was empty, had no giver or was refused by every match. The text is trimmed in place,
  // so it must be writable.
  size_t length = std::strlen(text);
  while (length > 0 && text[length - 1] == ' ') text[--length] = '\0';
  if (length == 0) return 0;
  object* giver = command_giver;
  if (!giver || is_destructed(giver)) return 0;
  // Drops a message left by an earlier command; what print_fail_message shows at the end then
  // belongs to this one.
  if (giver->interactive) clear_fail_message(giver);
  if (handle_driver_commands(text)) return 1;
  // A driver command hook may have changed or destructed the giver, so it is read again. With none
  // left the line counts as handled, and no sentence list is touched.
  giver = command_giver;
  if (!giver || is_destructed(giver)) return 1;

  const char* blank = std::strchr(text, ' ');
  // The verb is everything up to the first blank: "get lamp" gives "get", and "lamp" is the
  // argument later. A line without a blank is all verb.
  std::string_view verb_text = blank ? std::string_view(text, size_t(blank - text)) : std::string_view(text);
  char* verb = share_string(verb_text);
  if (!verb) raise_runtime_error("Out of memory\n");
  object* saved_current = current_object;
  // From here the record owns the verb reference, so the error paths below need not release it.
  command_record_scope scope(giver, verb);
  command_record* record = &scope.record;

  bool handled = false;
  sentence* s = giver->sentences;
  while (s) {
    if (!sentence_matches(s, verb, text)) {
      s = s->next;
      continue;
    }
    // Set at each match rather than once, because a nested command run by the previous function
    // clears it when its record finishes.
    current_verb = verb;
    // A command that came from outside any object runs as the definer of the action. saved_current
    // puts the old value back after the call.
    if (!current_object) current_object = s->defined_by;

    // The marker goes after the matched sentence and the markers already
    // following it; at the end of the list the record keeps it.
    sentence* marker = new_sentence();
    marker->kind = SENT_MARKER;
    sentence* after = s;
    while (after->next && after->next->kind == SENT_MARKER) after = after->next;
    // Stored before linking, so that an error during the call finds the marker through the record
    // and frees it.
    record->marker = marker;
    // At the end of the list no link is needed: new actions go in at the head, so nothing can
    // appear behind the walk's place, and an unlinked marker simply means there is no next
    // sentence.
    if (after->next) {
      marker->next = after->next;
      after->next = marker;
      record->marker_linked = true;
    }

    // The function may remove its own sentence: keep what the call needs.
    held_string function(s->function);
    object* definer = s->defined_by;
    // Keeps the definer's memory valid past the call, since the score update below still reads it
    // after its sentence may be gone.
    efun_results::held_object hold_definer(definer);
    int num_args = 0;
    if (s->kind == SENT_NO_SPACE) {
      // The argument starts right behind the verb, with or without a blank: verb "say" and line
      // "sayhello" give "hello". An exact match passes an empty string, whereas the other kinds
      // pass no argument when the line has no blank.
      push_malloced_string(std::string_view(text + shared_string_length(s->verb)));
      num_args = 1;
    } else if (blank) {
      push_malloced_string(std::string_view(blank + 1));
      num_args = 1;
    }
    // Null means that no call took place, either because the definer is destructed or because
    // driver_apply found nothing to call. That is different from an answer of 0, which is a
    // refusal.
    svalue* answer = apply_unless_destructed(function.text, definer, num_args);
    bool found = answer != nullptr;
    bool refused = answer && answer->type == T_NUMBER && answer->u.number == 0;

    current_object = saved_current;
    // The called function may have switched the command giver, for instance through
    // enable_commands(), so the next candidate is given the original one again.
    command_giver = giver;
    if (!found) {
      tell_user_of(giver, "Error: function %s not found.\n", function.text);
      drop_marker(record);
      // A missing function ends the walk as handled. The user has been told already, so the fail
      // message is not printed on top.
      handled = true;
      break;
    }
    // A dead giver has no further actions to try, and command_giver must not go on pointing at it.
    if (is_destructed(giver)) {
      drop_marker(record);
      command_giver = nullptr;
      handled = true;
      break;
    }
    // Read before the marker is freed, and taken from the marker because s itself may have been
    // removed by the function. With A, marker, B in the list and A removed during the call, the
    // walk still goes on at B.
    sentence* next = record->marker_linked ? record->marker->next : nullptr;
    drop_marker(record);
    if (refused) {
      s = next;
      continue;
    }
    handled = true;
    // Credits the definer's wizlist entry when an interactive user who is not a wizard uses the
    // action; commands of wizards and of non-interactive objects add nothing.
    if (definer->wizlist_entry && giver->interactive && !(giver->flags & O_IS_WIZARD)) definer->wizlist_entry->score++;
    break;
  }
  // Finished before the fail message is printed, so current_verb is already clear by then. The
  // scope's destructor then finds the record inactive.
  finish_record(record);
  if (handled) return 1;
  if (giver->interactive && !is_destructed(giver)) print_fail_message(giver);
  return 0;
}

int run_command_line(const char* text, object* ob) {
  if (!ob || is_destructed(ob)) return 0;
  // Puts back the caller's command giver and trace flags on return or on an error, whatever the
  // command did to them.
  command_giver_scope keep;
  make_command_giver(ob);
  char buffer[2 * command_text_size];
  size_t length = std::strlen(text);
  // A longer line is cut to fit without an error. The copy is needed in any case, because
  // match_actions writes into its text.
  if (length >= sizeof buffer) length = sizeof buffer - 1;
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  return match_actions(buffer);
}

// Drops the result to fit the backend's hook.
void run_user_command_line(char* line, object* user) { run_command_line(line, user); }

// --- Efuns ---------------------------------------------------------------------------------

namespace {

using namespace efun_results;

svalue* f_add_action(svalue* sp, int num_args) {
  svalue* args = first_arg(sp, num_args);
  object* ob = current_object;
  if (!ob || is_destructed(ob)) return drop_arguments(sp, num_args);
  const char* function = args[0].u.string;
  // A shadow adds actions for the object at the bottom of its chain; every
  // shadowed object that defines the function must allow it.
  object* definer = ob;
  while (definer->shadowing) {
    // Steps down to the shadowed object. The sentence will name the object at the bottom as
    // definer, not the shadow that made the call.
    definer = definer->shadowing;
    if (defining_program(function, definer) &&
        !privilege_violation_with_text("shadow_add_action", definer, function))
      return drop_arguments(sp, num_args);
  }
  object* giver = command_giver;
  if (!giver || is_destructed(giver)) return drop_arguments(sp, num_args);
  // The two must be in contact: one is the other, one contains the other, or both share an
  // environment. Two objects that both lack an environment do not count as being together.
  bool present = giver == definer || giver == definer->environment || giver->environment == definer ||
                 (giver->environment && giver->environment == definer->environment);
  if (!present) raise_runtime_error("add_action from object that was not present.\n");
  if (function[0] == ':') raise_runtime_error("Illegal function name: %s\n", function);
  if (std::strcmp(function, "exit") == 0)
    raise_runtime_error("Illegal to define a command to the exit() function.\n");

  sentence* s = new_sentence();
  s->function = share_string(std::string_view(function, string_value_length(&args[0])));
  if (!s->function) {
    // The sentence is not in a list yet, so it has to be given back here or the error would leak
    // it.
    recycle_sentence(s);
    raise_runtime_error("Out of memory\n");
  }
  s->defined_by = definer;
  add_object_ref(definer);
  // Without a verb argument the sentence stays incomplete until add_verb() or add_xverb() fills it
  // in. If it is met in a walk before that, sentence_matches raises an error.
  s->kind = SENT_NO_VERB;
  if (num_args >= 2) {
    s->verb = share_string(std::string_view(args[1].u.string, string_value_length(&args[1])));
    if (!s->verb) {
      recycle_sentence(s);
      raise_runtime_error("Out of memory\n");
    }
    s->kind = SENT_PLAIN;
    int32_t flag = num_args >= 3 ? args[2].u.number : 0;
    if (flag) {
      // Flag 2 makes the argument start right after the verb; other nonzero flags match by prefix
      // but take the argument from after the first blank.
      s->kind = flag == 2 ? SENT_NO_SPACE : SENT_SHORT_VERB;
      s->prefix_flag = int16_t(flag);
    }
  }
  // New sentences go in at the head. The newest action is therefore tried first, set_verb finds
  // the latest one there, and an action added during a walk lies behind the walk's place.
  s->next = giver->sentences;
  giver->sentences = s;
  return drop_arguments(sp, num_args);
}

// Completes the giver's newest sentence, so add_action() must come just before it. A sentence that
// already has its verb is refused, which keeps the old verb's reference from being overwritten.
svalue* set_verb(svalue* sp, int num_args, uint8_t kind) {
  object* giver = command_giver;
  if (!giver || is_destructed(giver) || !(giver->flags & O_ENABLE_COMMANDS)) return drop_arguments(sp, num_args);
  sentence* s = giver->sentences;
  if (!s) raise_runtime_error("No add_action().\n");
  if (s->verb) raise_runtime_error("Tried to set verb again.\n");
  s->verb = share_string(std::string_view(sp->u.string, string_value_length(sp)));
  if (!s->verb) raise_runtime_error("Out of memory\n");
  s->kind = kind;
  if (debug_level > 1) write_debug_log("--Adding verb %s to action %s\n", s->verb, s->function);
  return drop_arguments(sp, num_args);
}

svalue* f_add_verb(svalue* sp, int num_args) { return set_verb(sp, num_args, SENT_PLAIN); }
svalue* f_add_xverb(svalue* sp, int num_args) { return set_verb(sp, num_args, SENT_NO_SPACE); }

svalue* f_enable_commands(svalue* sp, int num_args) {
  if (current_object && !is_destructed(current_object)) {
    current_object->flags |= O_ENABLE_COMMANDS;
    make_command_giver(current_object);
  }
  return drop_arguments(sp, num_args);
}

svalue* f_disable_commands(svalue* sp, int num_args) {
  if (current_object && !is_destructed(current_object)) current_object->flags &= ~O_ENABLE_COMMANDS;
  // The giver is cleared even when it was some other object than the one that switched its
  // commands off.
  command_giver = nullptr;
  return drop_arguments(sp, num_args);
}

// command() checks its own arguments: an object destructed meanwhile
// arrives as 0 and gives 0.
svalue* f_command(svalue* sp, int num_args) {
  svalue* args = first_arg(sp, num_args);
  if (args[0].type != T_STRING) raise_bad_argument(1, I_COMMAND);
  object* ob = current_object;
  if (num_args >= 2) {
    if (args[1].type == T_OBJECT)
      ob = args[1].u.ob;
    else if (args[1].type == T_NUMBER && args[1].u.number == 0)
      ob = nullptr;
    else
      raise_bad_argument(2, I_COMMAND);
  }
  size_t length = string_value_length(&args[0]);
  // Checked before the target object, so an overlong command is an error even when the object is
  // gone. The limit leaves one byte of buffer for the NUL.
  if (length > command_text_size - 1) raise_runtime_error("Too long command.\n");
  if (!ob || is_destructed(ob)) return number_result(sp, num_args, 0);
  char buffer[command_text_size];
  std::memcpy(buffer, args[0].u.string, length);
  buffer[length] = '\0';
  int32_t before = remaining_eval_cost();
  // The command may destruct ob; the hold keeps its memory valid until run_command_line has
  // returned.
  held_object hold(ob);
  int handled = run_command_line(buffer, ob);
  int32_t used = before - remaining_eval_cost();
  // The added 1000 keeps a handled command that used no measurable cost apart from a failed one:
  // 250 units used give 1250, and 0 used still gives 1000.
  return number_result(sp, num_args, handled ? used + 1000 : 0);
}

svalue* f_query_verb(svalue* sp, int num_args) {
  drop_arguments(sp, num_args);
  if (current_verb)
    push_shared_string(current_verb);
  else
    push_number(0);
  return stack_top;
}

svalue* f_notify_fail(svalue* sp, int num_args) {
  object* giver = command_giver;
  // Other givers are ignored because match_actions prints the message to interactive ones alone.
  // It is shown only if the rest of the walk ends with no action accepting the command.
  if (giver && !is_destructed(giver) && giver->interactive) {
    char* message = share_string(std::string_view(sp->u.string, string_value_length(sp)));
    if (!message) raise_runtime_error("Out of memory\n");
    set_fail_message(giver, message);
  }
  return drop_arguments(sp, num_args);
}

svalue* f_this_player(svalue* sp, int num_args) {
  drop_arguments(sp, num_args);
  if (command_giver && !is_destructed(command_giver))
    push_object(command_giver);
  else
    push_number(0);
  return stack_top;
}

// One field of a sentence for query_actions.
void put_sentence_field(svalue* slot, const sentence* s, int bit) {
  // Fills one slot with the field named by one bit of the query mask. A field that is missing,
  // such as a verb not yet set or a destructed definer, and an unassigned bit leave the slot as
  // the array was created.
  switch (bit) {
    case 1:
      if (s->verb) {
        increment_shared_string(s->verb);
        slot->type = T_STRING;
        slot->x = STRING_SHARED;
        slot->u.pointer = nullptr;
        slot->u.string = s->verb;
      }
      break;
    case 2:
      put_number(slot, s->kind);
      break;
    case 4:
      // A plain sentence reports 0 here; for the other kinds the stored flag is given.
      put_number(slot, s->kind == SENT_PLAIN ? 0 : s->prefix_flag);
      break;
    case 8:
      if (s->defined_by && !is_destructed(s->defined_by)) put_object_value(slot, s->defined_by);
      break;
    case 16:
      // Needs a sentence with a function name. Markers have none, so the callers skip them before
      // coming here.
      increment_shared_string(s->function);
      slot->type = T_STRING;
      slot->x = STRING_SHARED;
      slot->u.pointer = nullptr;
      slot->u.string = s->function;
      break;
    default:
      break;
  }
}

svalue* array_result(svalue* sp, int num_args, array* a) {
  // The arguments go first so that the array lands in their place. It holds its own references, so
  // dropping them cannot take its contents away.
  drop_arguments(sp, num_args);
  push_handed_array(a);
  return stack_top;
}

svalue* f_query_actions(svalue* sp, int num_args) {
  svalue* args = first_arg(sp, num_args);
  object* ob = nullptr;
  if (args[0].type == T_OBJECT)
    ob = is_destructed(args[0].u.ob) ? nullptr : args[0].u.ob;
  else
    ob = find_or_load_object(args[0].u.string);
  if (!ob) raise_runtime_error("query_actions() failed\n");
  svalue* what = &args[1];

  if (what->type == T_STRING) {
    // Looks the verb up without creating it. If the table does not have it, no sentence can have
    // it either, and the loop ends at once with the result 0.
    char* verb = lookup_shared_string(std::string_view(what->u.string, string_value_length(what)));
    for (sentence* s = ob->sentences; verb && s; s = s->next) {
      if (s->kind == SENT_MARKER || s->verb != verb) continue;
      // The guard owns the array until take() hands it to the result.
      array_guard a(new_array(4));
      put_sentence_field(&a->item[0], s, 2);
      put_sentence_field(&a->item[1], s, 4);
      put_sentence_field(&a->item[2], s, 8);
      put_sentence_field(&a->item[3], s, 16);
      return array_result(sp, num_args, a.take());
    }
    return number_result(sp, num_args, 0);
  }
  if (what->type == T_NUMBER) {
    int mask = what->u.number & 0xff;
    // One slot per set bit and sentence: mask 17 (1 and 16) over three sentences makes 6 slots, a
    // verb and a function name for each sentence in turn.
    int per_sentence = __builtin_popcount(unsigned(mask));
    int32_t count = 0;
    for (sentence* s = ob->sentences; s; s = s->next)
      if (s->kind != SENT_MARKER) count++;
    array_guard a(new_array(per_sentence * count));
    int32_t i = 0;
    for (sentence* s = ob->sentences; s; s = s->next) {
      if (s->kind == SENT_MARKER) continue;
      // Goes through all eight mask bits, including those without a field, because the popcount
      // above reserved slots for them too.
      for (int bit = 1; bit <= 128; bit <<= 1)
        if (mask & bit) put_sentence_field(&a->item[i++], s, bit);
    }
    return array_result(sp, num_args, a.take());
  }
  if (what->type == T_OBJECT) {
    object* definer = what->u.ob;
    int32_t count = 0;
    for (sentence* s = ob->sentences; s; s = s->next)
      if (s->kind != SENT_MARKER && s->defined_by == definer) count++;
    // Two slots per sentence, verb then function name. The count must use the same test as the
    // filling loop below, or i would run past the array.
    array_guard a(new_array(2 * count));
    int32_t i = 0;
    for (sentence* s = ob->sentences; s; s = s->next) {
      if (s->kind == SENT_MARKER || s->defined_by != definer) continue;
      put_sentence_field(&a->item[i++], s, 1);
      put_sentence_field(&a->item[i++], s, 16);
    }
    return array_result(sp, num_args, a.take());
  }
  raise_bad_argument(2, I_QUERY_ACTIONS);
}

}  // namespace

// --- Wiring ------------------------------------------------------------------------------------

void walk_sentence_references(const sentence_reference_walker* w) {
  // Reports the block and the references one sentence owns; a callback left null skips that kind.
  auto visit = [w](sentence* s) {
    if (w->block) w->block(s, w->context);
    if (s->verb && w->shared_string) w->shared_string(s->verb, w->context);
    if (s->function && w->shared_string) w->shared_string(s->function, w->context);
    if (s->defined_by && w->object_reference) w->object_reference(s->defined_by, w->context);
  };
  // Destructed objects are walked as well, since sentences still hanging on them hold references.
  for (object* lists : {obj_list, destructed_list})
    for (object* ob = lists; ob; ob = ob->next_all)
      for (sentence* s = ob->sentences; s; s = s->next) visit(s);
  for (command_record* r = command_records; r; r = r->below) {
    if (r->verb && w->shared_string) w->shared_string(r->verb, w->context);
    // A linked marker was already visited through its giver's list; visiting it here again would
    // count it twice. An unlinked one can be reached only through its record.
    if (r->marker && !r->marker_linked) visit(r->marker);
  }
}

namespace {

void register_action_efuns() {
  static const struct {
    int code;
    efun_function body;
  } entries[] = {
      {I_ADD_ACTION, f_add_action},
      {I_ADD_VERB, f_add_verb},
      {I_ADD_XVERB, f_add_xverb},
      {I_ENABLE_COMMANDS, f_enable_commands},
      {I_DISABLE_COMMANDS, f_disable_commands},
      {I_QUERY_VERB, f_query_verb},
      {I_NOTIFY_FAIL, f_notify_fail},
      {I_THIS_PLAYER, f_this_player},
      {I_QUERY_ACTIONS, f_query_actions},
  };
  for (const auto& e : entries) register_efun(e.code, e.body);
  register_self_checking_efun(I_COMMAND, f_command);
}

// Supplies the length that shout_to_all wants and the backend's hook does not pass.
void shout_from_backend(const char* text) { shout_to_all(text, std::strlen(text)); }

}  // namespace

// Registers the efuns and points the hooks of the backend, the error handling and the objects at
// this layer. Until it has run, none of those hooks has been set from here.
void install_world_layer() {
  register_action_efuns();
  register_environment_efuns();
  register_message_efuns();
  backend_hooks.run_command_line = run_user_command_line;
  backend_hooks.shout_to_all = shout_from_backend;
  // Lets error handling finish the commands begun under a context, which releases their verbs and
  // removes their markers.
  error_hooks.pop_command_records = pop_command_records_of;
  object_hooks.remove_sentences = remove_actions_of;
  object_hooks.free_sentences = free_all_sentences;
  object_hooks.add_light = propagate_light;
  object_hooks.status_listing = status_listing;
  object_hooks.allocator_statistics = print_allocator_statistics;
  object_hooks.note_wizard_flags_used = [] { wizard_flag_in_use = true; };
}
