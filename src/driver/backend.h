// The backend loop, the driver's only loop: each iteration serves the
// pending requests (shutdown, master reload, garbage collection, mapping
// compaction), takes one line of user input or the heart beat tick, and
// dispatches it. Also here: the tick with its object scan, the orderly
// shutdown, the preloading of objects and the load averages.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/svalue.h"

struct object;

// --- Requests served at the top of the next iteration ---------------------------

extern bool pending_jobs;             // set together with any request below
extern bool shutdown_requested;       // shutdown() or a shutdown signal
extern bool master_reload_requested;  // a master reload signal
extern bool gc_requested;             // garbage_collection() or the allocator
// Set by the allocator when it could not restore its reserves: the master's
// "slow_shut_down" is told after the next garbage collection.
extern int32_t slow_shutdown_minutes;

// driver_time at which the object scan walks the object list next.
extern int64_t next_scan_time;

// Load averages (commands and compiled lines per second).
extern double command_rate;
extern double compile_rate;

// --- The loop ----------------------------------------------------------------------

// Sets up the connection layer and the signal handlers, runs the first tick
// and then the iterations under the top-level recovery point. Never returns:
// the process ends through immediate_shutdown.
[[noreturn]] void run_backend_loop();
// One iteration of the loop (without the recovery point).
void run_backend_iteration();
// Step 3 of an iteration: the pending requests, when there are any.
void serve_pending_requests();
// Turns the flags the signal handlers set into requests.
void take_signal_requests();

// One heart beat tick: driver_time, heart beats (while users are
// connected), the object scan, the call outs, the wizlist decay, output.
void heart_beat_tick();

// The object scan: at most once every 900 seconds, resets the objects that
// are due, asks long idle objects to clean_up and swaps idle programs out.
void look_for_objects_to_swap();
constexpr int32_t object_scan_interval = 900;
constexpr int32_t clean_up_idle_time = 5400;

// The pending replace_program requests, then the release of every object
// destructed since the last iteration.
void process_pending_removals();

// Tells the users and the master, disconnects everyone, releases what is
// left and exits with code 0.
[[noreturn]] void immediate_shutdown();

// Loads the objects named in "room/init_file" (unless -e), one line each.
void run_preload();
constexpr const char* preload_file_name = "room/init_file";
constexpr size_t preload_line_limit = 999;

// Load averages: one command dispatched, n lines compiled.
void note_command();
void note_compiled_lines(int32_t n);

// --- Efun bodies ---------------------------------------------------------------------

void efun_shutdown();
void efun_garbage_collection();
// "%.2f cmds/s, %.2f comp lines/s" into buffer.
void format_load_average(char* buffer, size_t size);
// query_load_average() as a new string value (raises "Out of memory\n").
svalue efun_query_load_average();

// --- What the loop needs from other subsystems -----------------------------------------
// Each hook may be left empty; the default is noted. The defaults describe
// a driver without users: nothing connects, no line ever arrives, and the
// wait sleeps until the next tick or a signal.
struct backend_hooks_table {
  // The connection layer: opened before the loop, closed at shutdown (it
  // prints "Shutting down ipc...\n"). Default: nothing.
  void (*open_connections)();
  void (*close_connections)();
  // The next command line into buffer (true; command_giver is its user),
  // or false when the heart beat is due (heart_beat_due set), a connection
  // ended or a signal arrived. Default: wait for the tick or a signal.
  bool (*next_command_line)(char* buffer, int size);
  // Users connected. Default: 0 (so heart beats do not run).
  int (*num_players)();
  void (*flush_all_output)();
  // At shutdown: "remove_player" for each user, then forced destruct.
  void (*disconnect_all_users)();
  // The current interactive user (this_interactive).
  void (*set_current_interactive)(object* user);
  // add_message("%s", text) to command_giver. Default: "]" and the text
  // on standard output, as add_message does without a user.
  void (*send_message)(const char* text);
  // Whether the user has echo turned off (input_to with the no-echo flag).
  bool (*echo_is_off)(object* user);
  // Whether the user has an ed session, and a line for that session.
  bool (*in_editor)(object* user);
  void (*editor_line)(object* user, char* line);
  // A line for a pending input_to: true when it took the line.
  bool (*deliver_to_input_to)(object* user, char* line);
  // The line as a command of the user (command dispatch).
  void (*run_command_line)(char* line, object* user);
  // Prints command_giver's prompt.
  void (*show_prompt)();
  // shout to every user.
  void (*shout_to_all)(const char* text);

  // The object layer: pending replace_program requests, the release of
  // destructed objects, destruction without asking the master, the head of
  // obj_list (default none), a reset with argument arg, swapping a program
  // out (default: programs stay in memory).
  void (*run_pending_replacements)();
  void (*release_destructed_objects)();
  void (*forced_destruct)(object* ob);
  object* (*object_list)();
  void (*reset_object)(object* ob, int32_t arg);
  void (*swap_out)(object* ob);
  // Calls `name` in ob as a new evaluation with num_args arguments on the
  // stack (the object scan's "clean_up"). Default: top_level_apply.
  svalue* (*apply_function)(const char* name, object* ob, int num_args);
  // Closes and deletes the swap file at shutdown.
  void (*remove_swap_file)();

  // The garbage collection.
  void (*garbage_collection)();
  // The hourly decay of the wizlist.
  void (*decay_wizlist)();
};
extern backend_hooks_table backend_hooks;

// Fills the hooks other subsystems read from this one (heart beats for the
// error path and tracing). Start-up calls it before anything runs.
void install_backend_hooks();
