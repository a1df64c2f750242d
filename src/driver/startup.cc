// The start-up order. Each numbered step below is one call, in the order the
// driver needs: the tables exist before anything makes strings or objects,
// the mudlib directory is current before the debug log and the master are
// opened, and the second pass runs only once the master can answer -f.
#include "driver/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler/identifiers.h"
#include "compiler/preprocess.h"
#include "driver/backend.h"
#include "driver/clock.h"
#include "driver/command_line.h"
#include "driver/debug_log.h"
#include "driver/driver_efuns.h"
#include "driver/random.h"
#include "driver/reserves.h"
#include "driver/settings.h"
#include "driver/tools.h"
#include "driver/version.h"
#include "interpreter/errors.h"
#include "interpreter/frames.h"
#include "interpreter/master.h"
#include "interpreter/registers.h"
#include "interpreter/value_efuns.h"
#include "interpreter/value_stack.h"
#include "platform/files.h"
#include "users/console.h"
#include "users/interactive.h"
#include "users/serial.h"
#include "world/file_efuns.h"
#include "world/wizlist.h"
#include "world/simul_efun.h"
#include "values/shared_string.h"
#include "world/actions.h"
#include "world/object.h"
#include "world/object_table.h"

object master_placeholder{};

namespace {

void print_banner() {
  std::fprintf(stderr, "\tMSDOS %s Orvane %s%s %s Driver\n", dos_port_version, driver_release,
               driver_patch_level, driver_variant);
  std::fprintf(stderr, "\tGame driver for Linux, built %s\n", driver_build_date);
}

// Step 2: the constant values (const0, const1, const_invalid) are
// initialised statically, so there is nothing to compute at run time.
void set_up_constant_values() {}

// Step 3: one clock reading seeds the random generator and starts the clock.
void start_clock() {
  driver_time = read_driver_clock();
  seed_random_generator(uint32_t(driver_time));
}

// The object name table: 1024 empty chains.
void create_object_name_table() { init_object_name_table(); }

// Step 6: the shared string table and the object name table.
void create_global_tables() {
  init_shared_string_table();
  create_object_name_table();
}

// Step 8: the predefined macros of the preprocessor, with one for every -D
// text of predefined_macro_list. Macros live in the identifier table, so the
// table (with the reserved words) is filled first.
void set_up_predefined_macros() {
  init_identifier_table();
  init_predefined_macros();
}

// Step 9: empty value and control stacks, and a full evaluation budget for
// the code that start-up runs. The hooks through which the subsystems reach
// each other (the backend, the object layer, the user layer and the master
// interface, which comes last because it takes over the master's hooks) are
// filled and the efuns registered before any code runs.
void reset_interpreter_for_start_up() {
  reset_interpreter(true);
  reset_eval_cost();
  install_backend_hooks();
  install_object_layer();
  install_user_layer();
  install_console_group();
  install_serial_group();
  install_world_layer();
  install_master_interface();
  register_value_efuns();
  register_file_efuns();
  register_driver_efuns();
}

// Step 10: without -m the default mudlib becomes the current directory.
bool enter_mudlib_directory() {
  if (mudlib_directory_given) return true;
  if (chdir(mudlib_directory) == 0) return true;
  std::fprintf(stderr, "Bad mudlib directory: %s\n", mudlib_directory);
  return false;
}

// Step 11: the absolute path of the mudlib, for path checks and reports.
void read_mudlib_path() {
  if (getcwd(mudlib_path, sizeof mudlib_path)) return;
  std::perror("get(c)wd failed");
  fatal_error("must be able to obtain current directory name\n");
}

// Step 11, continued: the file layer keeps a descriptor of the mudlib, so
// that every path the world names is opened beneath it.
bool hold_mudlib_directory() {
  if (open_mudlib_directory(".")) return true;
  std::fprintf(stderr, "Cannot open the mudlib directory %s: %s\n", mudlib_path, std::strerror(errno));
  return false;
}

// Compiles the file and creates its blueprint object through the object
// layer's load_blueprint, reset allowed, inheritance depth allowance 60.
// Returns null when the file cannot be loaded or the master destructed
// itself while it was being created.
object* load_master_blueprint(const char* name) {
  object* ob = load_blueprint(name, false, max_inherit_depth);
  return ob && !is_destructed(ob) ? ob : nullptr;
}

// After a runtime error during a start-up load (the interpreter state is
// already cleared): the notice goes through add_message, which sends text
// without a command giver as "]" and the text on standard output.
void announce_start_up_anomaly() {
  const char* text = "Anomaly in the fabric of world space.\n";
  if (backend_hooks.send_message) {
    backend_hooks.send_message(text);
    return;
  }
  std::fputs("]", stdout);
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// Whether the efun shutdown() or a shutdown signal has asked the driver to
// stop.
bool shutdown_was_requested() { return shutdown_requested; }

// Step 13: loads the blueprint of master_file_name with the placeholder
// standing as current object, under the start-up recovery point: a runtime
// error during the load is logged and reported by the error path, then the
// interpreter state is cleared and the anomaly announced. Returns the
// master, or null when the file could not be loaded.
object* load_master_object() {
  current_object = &master_placeholder;
  object* master = nullptr;
  if (!run_with_recovery([&] { master = load_master_blueprint(master_file_name); })) {
    announce_start_up_anomaly();
    master = nullptr;
  }
  current_object = master;
  return master;
}

// Second pass, -f: the text goes to the master's "flag"; true when that
// call asked for a shutdown. Each call is a new evaluation.
bool pass_flag_to_master(const char* text) {
  reset_eval_cost();
  push_new_shared_string(text);
  apply_master_ob("flag", 1);
  return shutdown_was_requested();
}

// Step 18: the simul_efun object ("get_simul_efun" of the master). Returns
// false when it is missing; its loader has already said why.
bool load_simul_efun_object() { return load_simul_efun_at_start_up(); }

// Step 20: the wizlist from the "WIZLIST" file (the wizlist layer reads it).
void read_wizlist() { read_wizlist_file(); }

// Step 21: the master's "define_include_dirs" gives the preprocessor its
// include directory list; the preprocessor ends the driver with its own
// message when the answer is unusable.
void define_include_dirs() {
  reset_eval_cost();
  svalue* answer = apply_master_ob("define_include_dirs", 0);
  define_include_directories_or_exit(answer);
}

// Step 22: the objects named in "room/init_file", each loaded behind its
// own recovery point so that one failing object does not stop the rest.
void preload_objects() { run_preload(); }

// Step 23: the master's "epilog"; its result is not used.
void call_master_epilog() {
  reset_eval_cost();
  apply_master_ob("epilog", 0);
}

// Step 24: the backend loop serves users until the driver shuts down; it
// ends the process itself.
int enter_backend_loop() { run_backend_loop(); }

}  // namespace

void ensure_standard_descriptors_open() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() returns the lowest free descriptor, which is this one.
    int opened = open("/dev/null", O_RDWR);
    if (opened != fd && opened >= 0) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

int run_driver(int argc, char** argv) {
  ensure_standard_descriptors_open();

  // 1. Banner.
  print_banner();
  // 2. Constant values.
  set_up_constant_values();
  // 3. Clock and random seed.
  start_clock();
  // 4. First pass: what must be known before anything is loaded.
  int outcome = run_first_pass(argc, argv);
  if (outcome != continue_start_up) return outcome;
  // 5. Memory reserves: system, master, user.
  if (!allocate_memory_reserves()) return 1;
  // 6. Shared string table and object name table.
  create_global_tables();
  // 7. Decay factors of the load averages.
  fill_decay_table();
  // 8. Predefined macros, including the -D texts.
  set_up_predefined_macros();
  // 9. Interpreter stacks and evaluation budget.
  reset_interpreter_for_start_up();
  // 10. The mudlib directory becomes current (if -m did not do it).
  if (!enter_mudlib_directory()) return 1;
  // 11. Its absolute path, and the descriptor the file layer works from.
  read_mudlib_path();
  if (!hold_mudlib_directory()) return 1;
  // --tokens and --disassemble do their work here and end the run: they
  // need the lexer's tables and the mudlib, but no master.
  if (tool_was_requested()) return run_requested_tools();
  // 12. The debug log, created in the mudlib directory.
  write_debug_log();
  // 13. The master object.
  object* master = load_master_object();
  // 14. Without a master nothing can run.
  if (!master) {
    std::fprintf(stderr, "The file %s must be loadable.\n", master_file_name);
    return 1;
  }
  // 15. The driver's own reference, so the master is never freed under it.
  adopt_start_up_master(master);
  // 16. The master's inauguration.
  reset_eval_cost();
  inaugurate_master(0);
  // 17. Second pass: run-time switches and -f for the master.
  outcome = run_second_pass(argc, argv, pass_flag_to_master);
  if (outcome != continue_start_up) return outcome;
  // 18. The simul_efun object.
  if (!load_simul_efun_object()) return 1;
  // 19. A shutdown asked for during start-up ends it here.
  if (shutdown_was_requested()) return 1;
  // 20. The wizlist.
  read_wizlist();
  // 21. Include directories from the master.
  define_include_dirs();
  // 22. Preloaded objects.
  if (!preload_disabled) preload_objects();
  // 23. The master's epilog.
  call_master_epilog();
  // 24. The backend loop.
  return enter_backend_loop();
}
