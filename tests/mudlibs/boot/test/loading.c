// Loading through the master: names without a file go to "compile_object",
// whose answer must be a live object of the object table.
inherit "std/check";

mixed load_error(string name) { return catch(call_other(name, "kind")); }

mixed *run() {
  mixed *r;
  object ob;
  r = ({});
  r += ({ "a made object loads", expect(load_error("virtual/made"), 0) });
  ob = find_object("virtual/made");
  r += ({ "it takes the requested name", expect(ob ? file_name(ob) : 0, "virtual/made") });
  r += ({ "and is the object the master made", expect(ob ? ob->kind() : 0, "virtual") });
  r += ({ "a destructed answer is a failed load", expect(load_error("virtual/gone"), "*Failed to load file.\n") });
  r += ({ "a number answer is a failed load", expect(load_error("virtual/number"), "*Failed to load file.\n") });
  r += ({ "no answer is a failed load", expect(load_error("virtual/nothing"), "*Failed to load file.\n") });
  return r;
}
