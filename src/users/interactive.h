// Connected users: the interactive record (one per connection, attached to
// the user's object), the users table, log-on through the master's
// "connect" and the object's "logon", removal, exec and snoop, and what
// the rest of the driver reads of a user. Input (input.h, input.cc),
// output (output.cc) and the telnet decoder (telnet.cc) work on the same
// records.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "users/connection.h"
#include "users/input.h"
#include "values/svalue.h"

struct object;
struct editor_state;

constexpr int INPUT_TEXT_SIZE = 2048;
constexpr int PENDING_OUTPUT_SIZE = 800;

// A pending input_to: the object that asked (one reference), the function
// name (a shared string) and the extra arguments (owned by the record).
struct input_to_record {
  object* ob;
  char* function;
  int num_args;
  svalue args[];
};

// echo_state values.
enum : uint8_t {
  ECHO_ON = 0,         // the terminal echoes
  ECHO_REQUESTED = 1,  // IAC WILL ECHO sent
  ECHO_REFUSED = 2,    // the terminal answered DONT ECHO
  ECHO_CONFIRMED = 3,  // the terminal answered DO ECHO
};

struct interactive {
  int descriptor;              // connection-layer descriptor
  object* user_object;         // holds one reference
  input_to_record* pending_input;
  svalue prompt_value;         // string (default "> ") or closure
  object* command_modifier;    // set_modify_command; holds one reference
  uint32_t address_number;     // descriptor + 100, or the IPv4 address
  char address_text[64];       // what query_ip_number shows
  uint8_t removal_started;
  uint8_t close_pending;       // removed at the next input poll
  uint8_t echo_state;          // ECHO_*
  uint8_t tell_catching;       // catch_tell may take messages; 1 at log-on
  uint8_t snooped_by_counted;  // snooped_by holds a reference (a non-interactive snooper)
  int input_end;               // end of the received text in input_text
  int next_command_at;         // start of the next unread command
  interactive* snooping;       // the user this one snoops
  object* snooped_by;          // the object snooping this user
  int32_t last_command_time;
  char* fail_message;          // notify_fail, shared string
  int32_t user_trace_flags;
  char* user_trace_prefix;     // shared string
  editor_state* editor_session;
  int pending_output_length;
  interactive* next_in_flush_list;
  interactive* previous_in_flush_list;
  char input_text[INPUT_TEXT_SIZE];
  char pending_output[PENDING_OUTPUT_SIZE];
};

// --- The users table ------------------------------------------------------------------

// max_users slots, each empty or one record; slot order is the order of
// users() and of the input scan.
extern interactive** users_table;
extern int users_table_size;
extern int num_users;  // connected users

// The user whose typed command runs (this_interactive); holds a reference.
extern object* current_interactive;
void set_current_interactive(object* user);

// Creates the users table for max_users slots (once).
void init_users_table();
// The slot of a record, or -1.
int find_user_slot(const interactive* ip);

// --- Connections ------------------------------------------------------------------

// Opens the users table and the connection layer (TCP on mud_port); on a
// failure says why and exits the process with code 1.
void open_user_connections();
// Shuts the connection layer down ("Shutting down ipc...\n").
void close_user_connections();

// Logs a new connection on: the master's "connect" gives the user object,
// whose "logon" is then called. A full table or a master busy with another
// log-on gets the fixed refusal text and the connection is closed.
void log_on_connection(int descriptor, const connection_peer* peer);

// Disconnects the user of ob at once (the master's "disconnect" is told,
// "Closing down.\n" sent, the connection closed and the record freed).
void remove_interactive(object* ob);

// At shutdown: "remove_player" of the master for every user, then the
// destruction of every user object still connected.
void disconnect_all_users();

// Whether ob has a live connection (interactive()).
bool is_interactive(const object* ob);

// --- Exec and snoop ---------------------------------------------------------------------

// exec(new, old) and snoop(me, you) as their efuns describe (you may be
// nullptr to stop snooping).
int32_t exec_users(object* new_ob, object* old_ob);
int32_t snoop_user(object* me, object* you);
// Ends the snoops in both directions of a record.
void end_snoops(interactive* ip);

// --- For command dispatch, ed and tracing ----------------------------------------------

// notify_fail: stores a new message (one reference handed over) for the
// user, replacing the old; clears it; sends it (process_string applied) or
// "What ?\n".
void set_fail_message(object* user, char* shared_message);
void clear_fail_message(object* user);
void print_fail_message(object* user);

// The prompt of command_giver becomes a constant string (ed).
void set_command_giver_prompt(const char* constant_text);
// The prompt value of a user, or nullptr.
svalue* user_prompt_value(object* user);
// The modify_command object of a user (dropped first when destructed).
object* user_command_modifier(object* user);

// --- Output (output.cc) ---------------------------------------------------------------

// Appends formatted text to command_giver's output (printf formats). The
// output is buffered per user and written in packets of at most 1024
// characters, "\n" as carriage return and line feed, once 800 or more
// characters are pending. Without a live user the text goes to standard
// output after a "]". Text too long for one turn is delivered in pieces.
void add_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void add_message_v(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
// add_message("%s", text) for text that need not end in a NUL.
void add_message_text(const char* text, size_t length);
// Writes all of command_giver's pending output (add_message with no format).
void flush_output();
// Flushes every user with pending output, each as command_giver.
void flush_all_output();
// Sends IAC command option to command_giver's terminal after its pending
// output: the driver's own telnet negotiation.
void send_telnet_command(uint8_t command, uint8_t option);
// "Closing down.\n" and the like: delivered even to a destructed object.
void add_farewell_message(const char* text);
// Drops a user's pending output (and its place in the flush list).
void discard_user_output(interactive* ip);

// The users with pending output, newest first.
extern interactive* flush_list_head;

// Statistics for the status listing.
extern int64_t add_message_calls;
extern int64_t packets_written;
extern int64_t bytes_written;

// --- Hooks -------------------------------------------------------------------------------
// What this layer needs from parts built elsewhere. Empty hooks fall back
// to the interpreter (calls) or to doing nothing.
struct user_hooks_table {
  // Calls `name` in ob with num_args arguments on the stack (consumed); the
  // result, or nullptr when ob has no such function. Default: driver_apply.
  svalue* (*apply)(const char* name, object* ob, int num_args);
  // The master apply (arguments consumed; nullptr for no answer). Default:
  // apply_master_ob.
  svalue* (*apply_master)(const char* name, int num_args);
  // The master object (loaded when needed), or nullptr. Default:
  // live_master_or_none.
  object* (*master_object)();
  // Destructs an object (its removal from the users calls back into
  // remove_interactive). Default: the backend's forced destruct, else
  // only the connection is removed.
  void (*destruct_object)(object* ob);
  // The loaded object of that name, loading it when needed.
  object* (*find_or_load_object)(const char* name);
  // Ends a user's ed session (which may save its buffer).
  void (*end_editor_session)(object* user);
  // The process_string expansion of a notify_fail message: a new private
  // string (freed by the caller with free_malloced_string) or nullptr to
  // send it unchanged.
  char* (*process_string)(const char* text);
  // Calls a closure with num_args arguments; the result replaces them.
  void (*call_closure)(const svalue* closure, int num_args);
};
extern user_hooks_table user_hooks;

// Fills the hooks through which the backend loop, the interpreter, the
// error path and tracing reach this layer, and registers the efuns.
void install_user_layer();

// --- Garbage collection -------------------------------------------------------------------

// Visits every counted reference and block the layer holds: the users
// table, each record with its input_to record, prompt, snooper (when
// counted), editor session, modify_command object, notify_fail message and
// trace prefix, and the current interactive user.
struct user_reference_walker {
  void (*object_reference)(object* ob, void* context);
  void (*value)(svalue* v, void* context);
  void (*shared_string)(char* text, void* context);
  void (*block)(void* block, void* context);
  void* context;
};
void walk_user_references(const user_reference_walker* walker);

// --- Pieces shared by the files of this layer ---------------------------------------------

// Calls through the hooks above with their defaults.
svalue* apply_to_user(const char* name, object* ob, int num_args);
svalue* apply_master_for_users(const char* name, int num_args);
object* master_for_users();

// Saves command_giver, current_object and the trace flags, and restores
// them when the scope ends (also when an error unwinds through it).
struct user_state_scope {
  object* saved_command_giver;
  object* saved_current_object;
  int32_t saved_trace_flags;
  user_state_scope();
  ~user_state_scope();
  user_state_scope(const user_state_scope&) = delete;
  user_state_scope& operator=(const user_state_scope&) = delete;
};

// Frees an input_to record with everything it holds.
void free_input_to_record(input_to_record* record);
