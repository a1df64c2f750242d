// What preloading from "room/init_file" left behind.
inherit "std/check";

mixed *run() {
  mixed *r;
  r = ({});
  r += ({ "the first line was loaded", expect(objectp(find_object("room/start")), 1) });
  r += ({ "a file that does not compile is not loaded", expect(find_object("room/broken"), 0) });
  // room/crash divides by zero in its reset, yet the object still stands under its name.
  r += ({ "an object whose creation failed stays loaded", expect(objectp(find_object("room/crash")), 1) });
  r += ({ "lines after the failures were loaded", expect(objectp(find_object("room/after")), 1) });
  // For names under room/ the master answers ({ "builder", "world" }); the first element is the
  // creator.
  r += ({ "creator_file gave the creator", expect(creator(find_object("room/start")), "builder") });
  return r;
}
