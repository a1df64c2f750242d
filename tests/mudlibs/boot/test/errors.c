// Errors inside master applies come back as no answer; the master's own
// runtime_error hears of them, and the caller goes on.
inherit "std/check";

mixed *run() {
  mixed *r;
  object master;
  r = ({});
  master = find_object("obj/master");
  master->forget_errors();
  r += ({ "a failing check refuses file_size", expect(file_size("fault/x") < 0, 1) });
  r += ({ "the report names the error", expect(master->query_errors_seen(), ({ "Division by zero\n" })) });
  r += ({ "the caller goes on after the failed check", expect(file_size("room/start.c") > 0, 1) });
  r += ({ "start-up inaugurated the master with 0", expect(master->query_inaugurations(), ({ 0 })) });
  return r;
}
