// The shed: dark, so only someone who brings light sees what is there.
inherit "std/room";

object coin;

void reset(int arg) {
  if (!arg) {
    set_short("A garden shed");
    set_long("Rakes, a broken wheelbarrow and a smell of earth. The gate to the\n"
             "garden is south; it opens from this side with a latch.\n");
    add_exit("south", "room/garden");
  }
  if (!coin) move_object(coin = clone_object("obj/coin"), this_object());
}
