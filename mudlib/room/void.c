// Where players wait when the start room itself is being replaced.
inherit "std/room";

void reset(int arg) {
  if (arg) return;
  set_short("The void");
  set_long("Grey nothing in every direction. A path of light leads out.\n");
  add_exit("out", "room/square");
  set_light(1);
}
