// The backend loop and everything it runs between two waits: the pending
// requests, the dispatch of one command line, the heart beat tick with the
// object scan, the orderly shutdown, preloading and the load averages.
// Requests made by efuns, the allocator or signals only set flags; they
// are served here, at the top of an iteration, never inside an evaluation.
#include "driver/backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "compiler/program.h"
#include "driver/call_out.h"
#include "driver/clock.h"
#include "driver/debug_log.h"
#include "driver/heart_beat.h"
#include "driver/settings.h"
#include "driver/startup.h"
#include "interpreter/calls.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "memory/allocate.h"
#include "platform/monotonic_clock.h"
#include "platform/signals.h"
#include "platform/wait.h"
#include "values/mapping.h"
#include "values/string_block.h"
#include "world/object.h"

bool pending_jobs = false;
bool shutdown_requested = false;
bool master_reload_requested = false;
bool gc_requested = false;
int32_t slow_shutdown_minutes = 0;
int64_t next_scan_time = 0;
double command_rate = 0.0;
double compile_rate = 0.0;

namespace {

constexpr int kCommandLineSize = 2000;

// --- Defaults of the hooks ------------------------------------------------------

// Without a user layer the wait only ends for the tick or a signal.
bool wait_for_tick_or_signal(char*, int) {
  for (;;) {
    check_heart_beat_countdown();
    if (heart_beat_tick_pending) {
      heart_beat_due = true;
      return false;
    }
    if (shutdown_signalled || master_reload_signalled) return false;
    int timeout = heart_beat_wait_timeout();
    if (wait_for_events(timeout) < 0) {
      // A failing poll must not turn the loop into a busy one: log it and
      // sleep for the time the wait would have taken (at most a second).
      write_debug_log("poll failed: %s\n", std::strerror(errno));
      int ms = timeout < 0 || timeout > 1000 ? 1000 : timeout;
      timespec pause{ms / 1000, long(ms % 1000) * 1000000L};
      nanosleep(&pause, nullptr);
      return false;
    }
  }
}

void print_without_user(const char* text) {
  std::fputs("]", stdout);
  std::fputs(text, stdout);
  std::fflush(stdout);
}

svalue* default_apply_function(const char* name, object* ob, int num_args) {
  return top_level_apply(name, ob, num_args);
}

// --- Small helpers over the hooks --------------------------------------------------

void set_current_interactive(object* user) {
  if (backend_hooks.set_current_interactive) backend_hooks.set_current_interactive(user);
}

void flush_all_output() {
  if (backend_hooks.flush_all_output) backend_hooks.flush_all_output();
}

void send_message(const char* text) {
  if (backend_hooks.send_message)
    backend_hooks.send_message(text);
  else
    print_without_user(text);
}

int num_players() { return backend_hooks.num_players ? backend_hooks.num_players() : 0; }

object* master_object() { return error_hooks.master_object ? error_hooks.master_object() : nullptr; }

// A master apply with num_args arguments on the stack (consumed).
svalue* apply_master(const char* name, int num_args) {
  if (!error_hooks.apply_master) {
    pop_values(num_args);
    return nullptr;
  }
  return error_hooks.apply_master(name, num_args);
}

// Raises the allocator's privilege for a scope and returns it to user level.
struct master_privilege_scope {
  master_privilege_scope() { allocation_privilege = PRIVILEGE_MASTER; }
  ~master_privilege_scope() { allocation_privilege = PRIVILEGE_USER; }
};

// --- Dispatching a line -------------------------------------------------------------

void dispatch_command_line(char* line) {
  note_command();
  object* user = command_giver;
  current_object = nullptr;
  set_current_interactive(user);
  if (!user) return;

  // A line typed with echo off (a password) is never the escape: it
  // belongs to the pending input_to, and must not be shown or run.
  bool hidden = backend_hooks.echo_is_off && backend_hooks.echo_is_off(user);
  if (line[0] == '!' && user->environment && !hidden) {
    // A command typed past ed and input_to.
    if (backend_hooks.run_command_line) backend_hooks.run_command_line(line + 1, user);
  } else if (backend_hooks.in_editor && backend_hooks.in_editor(user)) {
    if (backend_hooks.editor_line) backend_hooks.editor_line(user, line);
  } else if (backend_hooks.deliver_to_input_to && backend_hooks.deliver_to_input_to(user, line)) {
  } else if (backend_hooks.run_command_line) {
    backend_hooks.run_command_line(line, user);
  }

  if (command_giver && command_giver->interactive && backend_hooks.show_prompt) backend_hooks.show_prompt();
}

// --- The object scan -------------------------------------------------------------------

object* first_object() { return backend_hooks.object_list ? backend_hooks.object_list() : nullptr; }

void start_scan_evaluation() {
  reset_eval_cost();
  trace_depth = 0;
  command_giver = nullptr;
  trace_flags = 0;
}

void scan_object(object* ob) {
  int32_t idle = seconds_since(ob->time_of_ref);
  bool reset_due = seconds_since(ob->next_reset) > 0;
  if (reset_due && !(ob->flags & O_RESET_STATE)) {
    if (debug_level) std::fprintf(stderr, "RESET %s\n", ob->name);
    start_scan_evaluation();
    if (backend_hooks.reset_object) backend_hooks.reset_object(ob, 1);
    if (is_destructed(ob)) return;
  } else if (idle > clean_up_idle_time && (ob->flags & O_WILL_CLEAN_UP)) {
    bool was_swapped = ob->flags & O_SWAPPED;
    bool was_reset = ob->flags & O_RESET_STATE;
    if (debug_level) std::fprintf(stderr, "clean up %s\n", ob->name);
    // How much would go with the object: nothing for a clone, unknown for
    // a swapped one, else how many objects and programs share its program.
    int32_t argument = (ob->flags & O_CLONE) ? 0 : was_swapped ? 1 : (ob->prog ? ob->prog->ref : 1);
    start_scan_evaluation();
    push_number(argument);
    svalue* answer = backend_hooks.apply_function("clean_up", ob, 1);
    if (is_destructed(ob)) return;
    bool declined = !answer || (answer->type == T_NUMBER && answer->u.number == 0);
    if (declined && was_swapped) ob->flags &= ~O_WILL_CLEAN_UP;
    if (was_reset) ob->flags |= O_RESET_STATE;
  }
  if (!(ob->flags & O_SWAPPED) && idle >= swap_idle_time && !(ob->flags & O_HEART_BEAT) &&
      backend_hooks.swap_out) {
    if (debug_level) std::fprintf(stderr, "swap %s\n", ob->name);
    backend_hooks.swap_out(ob);
  }
}

// --- Load averages ------------------------------------------------------------------------

struct load_average {
  double* rate;
  int64_t count;
  int64_t last_update;
};
load_average command_load = {&command_rate, 0, 0};
load_average compile_load = {&compile_rate, 0, 0};

void note_load(load_average* load, int64_t n) {
  load->count += n;
  if (driver_time == load->last_update) return;
  int64_t d = driver_time - load->last_update;
  double c = d >= 0 && d < decay_table_size ? decay_table[d] : std::exp(-double(d) / 900.0);
  *load->rate = c * *load->rate + double(load->count) * (1 - c) / double(d);
  load->last_update = driver_time;
  load->count = 0;
}

// --- Preloading -------------------------------------------------------------------------------

// Reads one line of at most preload_line_limit characters into line (the
// newline cut off). False at the end of the file. A longer line is
// consumed whole and reported through *too_long.
bool read_preload_line(FILE* file, char* line, size_t size, bool* too_long) {
  *too_long = false;
  if (!std::fgets(line, int(size), file)) return false;
  char* newline = std::strchr(line, '\n');
  if (newline) {
    *newline = '\0';
  } else if (std::strlen(line) > preload_line_limit) {
    *too_long = true;
    int c;
    while ((c = std::fgetc(file)) != EOF && c != '\n') {
    }
  }
  return true;
}

void preload_one(const char* name, int64_t* mark) {
  std::printf("Preloading: %s", name);
  std::fflush(stdout);
  reset_eval_cost();
  if (call_hooks.find_or_load_object) call_hooks.find_or_load_object(name);
  std::printf(" %.2f\n", double(elapsed_milliseconds(mark)) / 1000.0);
  std::fflush(stdout);
}

}  // namespace

backend_hooks_table backend_hooks = {
    nullptr,                  // open_connections
    nullptr,                  // close_connections
    wait_for_tick_or_signal,  // next_command_line
    nullptr,                  // num_players
    nullptr,                  // flush_all_output
    nullptr,                  // disconnect_all_users
    nullptr,                  // set_current_interactive
    nullptr,                  // send_message
    nullptr,                  // echo_is_off
    nullptr,                  // in_editor
    nullptr,                  // editor_line
    nullptr,                  // deliver_to_input_to
    nullptr,                  // run_command_line
    nullptr,                  // show_prompt
    nullptr,                  // shout_to_all
    nullptr,                  // run_pending_replacements
    nullptr,                  // release_destructed_objects
    nullptr,                  // forced_destruct
    nullptr,                  // object_list
    nullptr,                  // reset_object
    nullptr,                  // swap_out
    default_apply_function,   // apply_function
    nullptr,                  // remove_swap_file
    nullptr,                  // garbage_collection
    nullptr,                  // decay_wizlist
};

void install_backend_hooks() { install_heart_beat_hooks(); }

// --- The loop -----------------------------------------------------------------------------------

void run_backend_loop() {
  // The handlers come first: an operator who sees "Setting up ipc." may
  // signal at once, and a signal only sets a flag served by the loop.
  if (!install_signal_handlers()) {
    std::fprintf(stderr, "Could not install the signal handlers: %s\n", std::strerror(errno));
    write_debug_log("Could not install the signal handlers.\n");
  }
  std::fputs("Setting up ipc.\n", stdout);
  std::fflush(stdout);
  if (backend_hooks.open_connections) backend_hooks.open_connections();

  // The top-level recovery point. Every time control arrives here, first
  // and after an error that unwound to the top, the interpreter state is
  // clear and the users' output is flushed. It is armed before the first
  // tick too, so an error there cannot end the process.
  bool first_tick = !heart_beats_disabled;
  clear_interpreter_state();
  for (;;) {
    heart_beat_object = nullptr;
    flush_all_output();
    run_with_recovery([&] {
      if (first_tick) {
        first_tick = false;
        heart_beat_tick_pending = true;
        heart_beat_tick();
      }
      for (;;) run_backend_iteration();
    });
  }
}

void run_backend_iteration() {
  // The extra cost of a reload request is meant for an evaluation running
  // when the signal came; that one is over, and the next must not pay it.
  eval_cost_boost_signalled = 0;
  reset_eval_cost();
  // No evaluation runs between turns: the object the last one left as the
  // current one may be destructed and freed by the removals below.
  current_object = nullptr;
  // Each command is a new evaluation: trace lines indent from the left again.
  trace_depth = 0;
  process_pending_removals();
  take_signal_requests();
  serve_pending_requests();

  char line[kCommandLineSize];
  line[0] = '\0';
  if (backend_hooks.next_command_line && backend_hooks.next_command_line(line, kCommandLineSize))
    dispatch_command_line(line);
  if (heart_beat_due) heart_beat_tick();
}

void take_signal_requests() {
  if (shutdown_signalled) {
    shutdown_signalled = 0;
    shutdown_requested = true;
    pending_jobs = true;
  }
  if (master_reload_signalled) {
    master_reload_signalled = 0;
    master_reload_requested = true;
    pending_jobs = true;
  }
}

void serve_pending_requests() {
  if (!pending_jobs && !mapping_compaction_wanted) return;
  set_current_interactive(nullptr);

  if (shutdown_requested) {
    command_giver = nullptr;
    immediate_shutdown();
  }
  if (master_reload_requested) {
    object* master = master_object();
    if (master && !is_destructed(master) && backend_hooks.forced_destruct) backend_hooks.forced_destruct(master);
    master_reload_requested = false;
    current_object = &master_placeholder;
    apply_master("external_master_reload", 0);
    current_object = nullptr;
  }
  if (gc_requested) {
    command_giver = nullptr;
    if (backend_hooks.garbage_collection) backend_hooks.garbage_collection();
    gc_requested = false;
    if (slow_shutdown_minutes) {
      int32_t minutes = slow_shutdown_minutes;
      slow_shutdown_minutes = 0;
      master_privilege_scope privilege;
      push_number(minutes);
      apply_master("slow_shut_down", 1);
    }
  }
  pending_jobs = false;

  if (mapping_compaction_wanted) {
    condense_mappings((num_pending_mappings + 80) / 32);
    allocation_privilege = PRIVILEGE_USER;
  }
}

void heart_beat_tick() {
  object* saved_object = current_object;
  heart_beat_due = false;
  heart_beat_tick_pending = false;
  restart_heart_beat_countdown();
  driver_time = read_driver_clock();
  set_current_interactive(nullptr);

  // Heart beats run only while someone is there to see them.
  if (num_players() > 0 && heart_beat_list) run_heart_beats();

  heart_beat_object = nullptr;
  current_object = nullptr;
  look_for_objects_to_swap();
  run_call_outs();

  command_giver = nullptr;
  trace_flags = 0;
  current_object = saved_object;
  flush_all_output();
  if (backend_hooks.decay_wizlist) backend_hooks.decay_wizlist();
}

void look_for_objects_to_swap() {
  if (next_scan_time > driver_time) return;
  // The whole list at most once every 15 minutes, in one go.
  next_scan_time = driver_time + object_scan_interval;

  object* next = first_object();
  for (;;) {
    // The scan's own recovery point: an error in a reset or clean_up is
    // logged and the walk goes on with the next object.
    error_context_scope scope(ERROR_CONTEXT_RECOVERY);
    try {
      while (next) {
        object* ob = next;
        if (is_destructed(ob)) {
          // What was remembered as the next object went away meanwhile.
          next = first_object();
          continue;
        }
        next = ob->next_all;
        scan_object(ob);
      }
      return;
    } catch (const runtime_error_unwind&) {
      clear_interpreter_state();
      write_debug_log("Error in look_for_objects_to_swap.\n");
    }
  }
}

void process_pending_removals() {
  if (backend_hooks.run_pending_replacements) backend_hooks.run_pending_replacements();
  if (backend_hooks.release_destructed_objects) backend_hooks.release_destructed_objects();
}

void immediate_shutdown() {
  if (backend_hooks.shout_to_all) backend_hooks.shout_to_all("Game driver shouts: Tavel shutting down immediately.\n");
  apply_master("notify_shutdown", 0);
  // Users are removed while their connections are still open, so that the
  // master's farewells and "Closing down." reach them; then the connection
  // layer closes.
  if (backend_hooks.disconnect_all_users) backend_hooks.disconnect_all_users();
  if (backend_hooks.close_connections) backend_hooks.close_connections();
  process_pending_removals();
  if (backend_hooks.remove_swap_file) backend_hooks.remove_swap_file();
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(0);
}

void run_preload() {
  if (preload_disabled) return;
  std::printf("Loading init file %s\n", preload_file_name);
  std::fflush(stdout);
  int fd = open(preload_file_name, O_RDONLY | O_CLOEXEC);
  if (fd == -1) return;
  FILE* file = fdopen(fd, "r");
  if (!file) {
    close(fd);
    return;
  }

  // Room for the limit, a newline and the terminating NUL.
  char line[preload_line_limit + 2];
  bool at_end = false;
  while (!at_end) {
    // The recovery point: an error while a file loads is announced and
    // the loading goes on with the next line.
    error_context_scope scope(ERROR_CONTEXT_RECOVERY);
    int64_t mark = 0;
    elapsed_milliseconds(&mark);
    current_object = master_object();
    try {
      bool too_long = false;
      while (read_preload_line(file, line, sizeof line, &too_long)) {
        if (too_long) {
          std::printf("Preloading: skipped a line longer than %zu characters\n", preload_line_limit);
          std::fflush(stdout);
          write_debug_log("Preload line longer than %zu characters skipped.\n", preload_line_limit);
          continue;
        }
        if (line[0] == '#') continue;
        // Lines written on DOS end in a carriage return before the newline.
        size_t n = std::strlen(line);
        if (n && line[n - 1] == '\r') line[--n] = '\0';
        if (!n) continue;
        preload_one(line, &mark);
      }
      at_end = true;
    } catch (const runtime_error_unwind&) {
      clear_interpreter_state();
      send_message("Anomaly in the fabric of world space.\n");
    }
  }
  std::fclose(file);
}

void note_command() { note_load(&command_load, 1); }

void note_compiled_lines(int32_t n) { note_load(&compile_load, n); }

// --- Efun bodies --------------------------------------------------------------------------------

void efun_shutdown() {
  shutdown_requested = true;
  pending_jobs = true;
}

void efun_garbage_collection() {
  gc_requested = true;
  pending_jobs = true;
}

void format_load_average(char* buffer, size_t size) {
  std::snprintf(buffer, size, "%.2f cmds/s, %.2f comp lines/s", command_rate, compile_rate);
}

svalue efun_query_load_average() {
  char text[128];
  format_load_average(text, sizeof text);
  char* copy = make_malloced_string(text);
  if (!copy) raise_runtime_error("Out of memory\n");
  svalue v = string_value(copy, STRING_MALLOCED);
  return v;
}
