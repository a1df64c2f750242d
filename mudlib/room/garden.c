// The garden, with a gate to the shed in the north. The gate can be
// opened; it swings shut again by itself a little later (a call out).
inherit "std/room";

#define SHED "room/shed"
#define OPEN_SECONDS 20

object apple;
// Nonzero while the gate is open. Only the way north from here depends on it; the shed's own exit
// south does not ask.
int gate_open;

void reset(int arg) {
  if (!arg) {
    set_short("An overgrown garden");
    set_long("Apple trees nobody prunes lean over long grass. The square is west;\n"
             "a wooden gate in the north wall leads to a shed.\n");
    add_exit("west", "room/square");
    add_exit("north", SHED);
    set_light(1);
  }
  // Runs at every reset, but an apple carried elsewhere still counts as existing, so a new one
  // comes only once the old one is destructed.
  if (!apple) move_object(apple = clone_object("obj/apple"), this_object());
}

void init() {
  ::init();
  add_action("open_gate", "open");
  add_action("close_gate_command", "close");
}

int query_gate_open() { return gate_open; }

string extra_description() { return "The gate is " + (gate_open ? "open" : "closed") + ".\n"; }

int exit_allowed(string direction) {
  if (direction != "north" || gate_open) return 1;
  // use_exit returns 1 after a refusal, so this message is the player's whole answer.
  write("The gate is closed.\n");
  return 0;
}

int open_gate(string what) {
  // Returning 0 lets another object's "open" action try the command; the message shows only if
  // none takes it.
  if (what != "gate") {
    notify_fail("Open what?\n");
    return 0;
  }
  if (gate_open) {
    write("The gate is open already.\n");
    return 1;
  }
  gate_open = 1;
  write("You open the gate.\n");
  say(this_player()->query_name() + " opens the gate.\n");
  tell_room(SHED, "The gate to the south opens.\n");
  remove_call_out("swing_shut");
  call_out("swing_shut", OPEN_SECONDS);
  return 1;
}

int close_gate_command(string what) {
  if (what != "gate") {
    notify_fail("Close what?\n");
    return 0;
  }
  if (!gate_open) {
    write("The gate is closed already.\n");
    return 1;
  }
  // Otherwise the pending call would still come and announce a closed gate swinging shut.
  remove_call_out("swing_shut");
  gate_open = 0;
  write("You close the gate.\n");
  say(this_player()->query_name() + " closes the gate.\n");
  tell_room(SHED, "The gate to the south closes.\n");
  return 1;
}

// Does not check gate_open, so it relies on close_gate_command cancelling the call.
void swing_shut() {
  gate_open = 0;
  tell_room(this_object(), "The gate swings shut.\n");
  tell_room(SHED, "The gate swings shut.\n");
}
