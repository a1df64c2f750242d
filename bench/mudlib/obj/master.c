// The benchmark mudlib's master. Each -f flag names one benchmark and its
// sizes ("fib 32"); flag() loads the benchmark object, runs it and prints
// "result <text>" and "work_ms <cpu milliseconds>" on the driver's output,
// then shuts the driver down. Nothing else of a game is here.

// Objects are created by the benchmark's "bench" entry; every file may be
// read and written; no include directories.
creator_file(string name) { return "bench"; }
valid_read(path, euid, fun, caller) { return 1; }
valid_write(path, euid, fun, caller) { return 1; }
define_include_dirs() { return ({ }); }

// Errors are shown on the driver's output so that a run reports them.
runtime_error(message, file, name, line) {
  write("error " + message);
}
log_error(file, line) { write("error " + line); }

// Milliseconds of processor time (user and system) used so far.
int cpu_ms() {
  int *usage;
  usage = rusage();
  if (!usage) return 0;
  return usage[0] + usage[1];
}

flag(string text) {
  string *words;
  int *sizes;
  object ob;
  int i, start, spent;
  mixed result, error;

  words = explode(text, " ");
  sizes = allocate(sizeof(words) - 1);
  for (i = 1; i < sizeof(words); i++)
    sizes[i - 1] = to_int(words[i]);
  if (words[0] == "startup") {
    write("result ready\nwork_ms 0\n");
    shutdown();
    return;
  }
  // Loading and setup (compiling the benchmark, making its data) are not
  // part of the measured work.
  error = catch(call_other("bench/" + words[0], "setup", sizes));
  ob = find_object("bench/" + words[0]);
  if (error || !ob) {
    write("error " + (error ? error : "no benchmark " + words[0] + "\n"));
    shutdown();
    return;
  }
  start = cpu_ms();
  error = catch(result = ob->run(sizes));
  spent = cpu_ms() - start;
  // A benchmark may check its work apart from the measured part.
  if (!error && function_exists("check", ob))
    error = catch(result = ob->check(sizes));
  if (error)
    write("error " + error + "\n");
  else
    write("result " + result + "\nwork_ms " + spent + "\n");
  shutdown();
}
