// A destructed master is reloaded by the next master apply: the new one is
// inaugurated with 3 before it answers. Runs last: the master that runs
// the tests is the one destructed.
inherit "std/check";

mixed *run() {
  mixed *r;
  object old, now;
  r = ({});
  old = find_object("obj/master");
  destruct(old);
  r += ({ "the destructed master reads as 0", expect(old, 0) });
  r += ({ "no object has the master's name meanwhile", expect(find_object("obj/master"), 0) });
  r += ({ "the next check reloads the master and answers", expect(read_file("forbidden/x"), 0) });
  now = find_object("obj/master");
  r += ({ "a new master is loaded", expect(objectp(now), 1) });
  r += ({ "it was inaugurated with 3", expect(now ? now->query_inaugurations() : 0, ({ 3 })) });
  return r;
}
