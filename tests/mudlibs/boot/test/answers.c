// The master's answers as the driver uses them: refused and failing file
// checks come back as refusals, and the master hears of its own error.
inherit "std/check";

mixed *run() {
  mixed *r;
  object master;
  r = ({});
  master = find_object("obj/master");
  r += ({ "the master is loaded", expect(objectp(master), 1) });
  r += ({ "a refused read answers 0", expect(read_file("forbidden/secret"), 0) });
  r += ({ "an allowed read reads the file", expect(stringp(read_file("room/start.c")), 1) });

  master->forget_errors();
  r += ({ "a read whose check fails inside the master is refused", expect(read_file("fault/anything"), 0) });
  r += ({ "the failing check is reported to runtime_error",
          expect(master->query_errors_seen(), ({ "Division by zero\n" })) });
  return r;
}
