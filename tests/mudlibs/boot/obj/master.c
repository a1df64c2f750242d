// The master of the start-up tests. Each apply the driver makes says so on
// standard output ("]" and the text, as messages without a user appear),
// so the end-to-end tests can follow start-up, reloads and shutdown; the
// -f flags run the test objects, shut down, fail or destruct the master.


int *inaugurations;
int reactivations;
int variables_kept;
string *errors_seen;

void reset(int arg) {
  if (arg) return;
  variables_kept = 42;
  if (!inaugurations) inaugurations = ({});
  if (!errors_seen) errors_seen = ({});
}

void inaugurate_master(int how) {
  if (!inaugurations) inaugurations = ({});
  inaugurations += ({ how });
  write("inaugurate_master " + how + "\n");
}

void reactivate_destructed_master(int intact) {
  reactivations++;
  write("reactivate_destructed_master " + intact + " kept " + variables_kept + "\n");
}

int *query_inaugurations() { return inaugurations; }
string *query_errors_seen() { return errors_seen; }
void forget_errors() { errors_seen = ({}); }

// --- Start-up --------------------------------------------------------------

mixed get_simul_efun() { return 0; }

mixed define_include_dirs() { return ({ "sys/%s" }); }

void epilog() { write("epilog\n"); }

// The test objects the flag "test" runs, in order.
mixed *test_objects() {
  return ({ "test/answers", "test/loading", "test/include", "test/preload", "test/errors", "test/reload" });
}

// Runs every test object's run(): an array of name, result pairs where the
// result 1 passes and anything else is the failure. An object that fails
// to load or run counts as one failure.
void run_tests() {
  int i, j, passed, failed;
  mixed *names, results, err;
  names = test_objects();
  for (i = 0; i < sizeof(names); i++) {
    err = catch(results = call_other(names[i], "run"));
    if (err) {
      failed++;
      write("FAIL " + names[i] + ": " + err);
      continue;
    }
    for (j = 0; j < sizeof(results); j += 2) {
      if (results[j + 1] == 1) {
        passed++;
        write("PASS " + names[i] + ": " + results[j] + "\n");
      } else {
        failed++;
        write("FAIL " + names[i] + ": " + results[j] + ": " + results[j + 1] + "\n");
      }
    }
  }
  write("tests done: " + passed + " passed, " + failed + " failed\n");
}

// The results, then the end of the run.
void run_tests_and_stop() {
  run_tests();
  shutdown();
}

// While watching, the master destructs itself as soon as the file
// "destruct_master" appears.
void watch() {
  if (file_size("destruct_master") >= 0) {
    rm("destruct_master");
    write("master destructs itself\n");
    destruct(this_object());
    return;
  }
  call_out("watch", 1);
}

void flag(string text) {
  write("flag " + text + "\n");
  if (text == "test") {
    // The tests run from the backend loop, once start-up has preloaded
    // the world and set the include directories.
    call_out("run_tests_and_stop", 0);
  } else if (text == "shutdown") {
    shutdown();
  } else if (text == "error") {
    int zero;
    zero = 1 / zero;
  } else if (text == "watch") {
    call_out("watch", 1);
    call_other("room/watcher", "start");
  } else if (text == "destruct") {
    destruct(this_object());
    write("master destructed itself\n");
  }
}

// --- Objects ------------------------------------------------------------------

mixed creator_file(string name) {
  if (name[0..4] == "test/") return "tester";
  if (name[0..4] == "room/") return ({ "builder", "world" });
  return 1;
}

// Names without a file: "virtual/<kind>" answers an object of that kind.
mixed compile_object(string file) {
  object ob;
  if (file == "virtual/made.c") return clone_object("virtual/base");
  if (file == "virtual/gone.c") {
    ob = clone_object("virtual/base");
    destruct(ob);
    return ob;
  }
  if (file == "virtual/number.c") return 17;
  return 0;
}

int prepare_destruct(object ob) { return 0; }

int query_allow_shadow(object ob) { return 1; }

int privilege_violation(string what, mixed who, mixed arg, mixed text) { return 1; }

// --- Files ----------------------------------------------------------------------

// "forbidden/" may not be read; reading "fault/" fails inside the master.
mixed valid_read(string path, string euid, string efun, object caller) {
  int zero;
  if (!stringp(path)) return 1;
  if (path[0..9] == "forbidden/") return 0;
  if (path[0..5] == "fault/") return 1 / zero;
  return 1;
}

mixed valid_write(string path, string euid, string efun, object caller) {
  if (!stringp(path)) return 1;
  if (path[0..9] == "forbidden/") return 0;
  return 1;
}

// --- Errors ----------------------------------------------------------------------

void runtime_error(string message, string file, string ob, int line) {
  if (!errors_seen) errors_seen = ({});
  errors_seen += ({ message });
  write("runtime_error " + message);
  if (file) write("  in " + file + " (" + ob + ") line " + line + "\n");
}

void log_error(string file, string message) { write("log_error " + message); }

int heart_beat_error(object ob, string message, string file, string obname, int line) { return 0; }

// --- Reloads and shutdown ------------------------------------------------------------

void external_master_reload() { write("external_master_reload\n"); }

void notify_shutdown() { write("notify_shutdown\n"); }

object connect() { return 0; }

void disconnect(object ob) {}

void remove_player(object ob) { destruct(ob); }
