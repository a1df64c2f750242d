// Actions and command dispatch: the sentences that bind a verb to a
// function of an object a living object can reach, the parse that walks a
// command giver's sentences newest first until one accepts the command,
// the driver's own commands tried before any action, and the efuns that
// add, complete and inspect actions.
#pragma once

#include <cstdint>

#include "values/svalue.h"
#include "world/object.h"

struct error_context;

// Sentence kinds.
enum : uint8_t {
  SENT_PLAIN = 0,        // the verb must equal the command's first word
  SENT_SHORT_VERB = 1,   // the command must begin with the verb
  SENT_NO_SPACE = 2,     // the same; the rest after the verb is the argument
  SENT_NO_VERB = 3,      // add_action without a verb; add_verb must follow
  SENT_MARKER = 4,       // where a running command's walk resumes; never matches
};

// One action, held in the `sentences` list of a living object, newest first.
struct sentence {
  char* verb;          // shared string, or nullptr until add_verb sets it
  object* defined_by;  // the object whose function is called (counted); none in markers
  char* function;      // shared string; none in markers
  sentence* next;
  int16_t prefix_flag;   // add_action's flag (signed); for SENT_NO_VERB: the error was given
  uint8_t kind;          // SENT_*
};

// The first word of the command being dispatched (query_verb), or none. It
// is the verb string of the innermost command record, not counted itself.
extern char* current_verb;
// Sentences in existence (the status listing shows them).
extern int32_t sentence_count;
// Set once set_is_wizard has set or cleared a flag: the driver's own
// "status" command is then for wizards only.
extern bool wizard_flag_in_use;

// --- The entry points of command dispatch ------------------------------------------

// Runs text as a command of ob, which is command_giver for the duration
// (restored afterwards unless it was destructed). 1 when something handled
// the command, 0 when nothing did (a connected user was then told its
// notify_fail message or "What ?\n"). Texts longer than the line buffer
// are cut.
int run_command_line(const char* text, object* ob);
// The backend's form: the line a user typed.
void run_user_command_line(char* line, object* user);

// The parse itself for the current command_giver; text may be changed
// (trailing blanks, modify_command). 1 when handled.
int match_actions(char* text);

// --- Sentence lists -----------------------------------------------------------------

// Removes from holder's list every sentence for which drop(s) is true.
template <typename F>
void remove_sentences_if(object* holder, F drop);
// Removes from holder's list every sentence defined by definer.
void remove_actions_of(object* definer, object* holder);
// Frees an object's whole sentence list (its final release).
void free_all_sentences(object* ob);
// Releases a sentence's strings and reference and frees the record.
void recycle_sentence(sentence* s);

template <typename F>
void remove_sentences_if(object* holder, F drop) {
  sentence** link = &holder->sentences;
  while (sentence* s = *link) {
    if (drop(s)) {
      *link = s->next;
      recycle_sentence(s);
    } else {
      link = &s->next;
    }
  }
}

// command_giver becomes ob; a connected user's trace flags are merged into
// the global trace flags.
void make_command_giver(object* ob);

// Calls `name` in ob with num_args arguments on the stack (consumed), as
// driver_apply does; nothing is called in a destructed object. The result
// stays valid until the next apply.
svalue* apply_unless_destructed(const char* name, object* ob, int num_args);
// Stores a counted reference to ob into raw storage *v.
void put_object_value(svalue* v, object* ob);
// An answer counts as true unless it is missing or the number 0.
bool is_true_answer(const svalue* answer);

// Saves command_giver and the trace flags and restores them when the scope
// ends, also when an error unwinds through it; a command giver destructed
// meanwhile comes back as none.
struct command_giver_scope {
  object* saved_command_giver;
  int32_t saved_trace_flags;
  command_giver_scope();
  ~command_giver_scope();
  command_giver_scope(const command_giver_scope&) = delete;
  command_giver_scope& operator=(const command_giver_scope&) = delete;
};

// --- Wiring --------------------------------------------------------------------------

// Registers the efuns of movement, messages and actions (this_player
// included) and fills the hooks through which the backend (command lines,
// shouts), the error path (command records), the object layer (sentences,
// light, status listing, wizard flags) reach this layer. Start-up calls it
// after install_object_layer.
void install_world_layer();

// Pops the command records begun under error context ctx (the error path
// calls it before it unwinds to ctx).
void pop_command_records_of(error_context* ctx);

// For the garbage collector: every counted reference the sentence lists
// and the running commands hold.
struct sentence_reference_walker {
  void (*object_reference)(object* ob, void* context);
  void (*shared_string)(char* text, void* context);
  void (*block)(void* block, void* context);
  void* context;
};
void walk_sentence_references(const sentence_reference_walker* walker);
