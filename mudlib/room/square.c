// The village square, where everyone arrives. Its reset brings the cat
// into the world and puts a coin on the cobbles.
inherit "std/room";

object cat, coin;

void reset(int arg) {
  if (!arg) {
    set_short("The village square");
    set_long("Cobbles, a dry fountain and a notice board nobody reads. The smell of\n"
             "ale comes from a tavern to the north; a garden lies to the east.\n");
    add_exit("north", "room/tavern");
    add_exit("east", "room/garden");
    set_light(1);
  }
  if (!coin) move_object(coin = clone_object("obj/coin"), this_object());
  if (!cat) move_object(cat = clone_object("obj/cat"), this_object());
}
