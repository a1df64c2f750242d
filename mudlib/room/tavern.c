// The tavern: warm, noisy, and where the torch is.
inherit "std/room";

object torch;

void reset(int arg) {
  if (!arg) {
    set_short("The Sleeping Dragon");
    set_long("A low room with a fire, three tables and a bar polished by elbows.\n"
             "The door to the square is south.\n");
    add_exit("south", "room/square");
    set_light(1);
  }
  if (!torch) move_object(torch = clone_object("obj/torch"), this_object());
}
