// A room: a short and a long description, the exits (direction to file
// name), and the actions that take a player through an exit. The rooms of
// the world inherit this and fill the variables in their reset. Actions
// that put typed text into messages use std/text's helpers.

inherit "std/text";

string short_desc = "Somewhere", long_desc = "Nothing special.\n";
mapping exits = allocate_mapping(0, 1);  // direction: file name

void set_short(string s) { short_desc = s; }
void set_long(string s) { long_desc = s; }
void add_exit(string direction, string destination) { exits[direction] = destination; }
mapping query_exits() { return exits; }
string query_short() { return 0; }  // rooms are not listed as contents

// Each exit is an action of everyone who enters.
void init() {
  string *directions;
  int i;
  directions = m_indices(exits);
  for (i = 0; i < sizeof(directions); i++) add_action("use_exit", directions[i]);
}

// Rooms with doors say no here, and describe their doors.
int exit_allowed(string direction) { return 1; }
string extra_description() { return ""; }

int use_exit(string arg) {
  string direction;
  direction = query_verb();
  if (!exit_allowed(direction)) return 1;
  this_player()->move_player(direction, exits[direction]);
  return 1;
}

static int alphabetical(string a, string b) { return a > b; }

// What a viewer sees: dark unless something gives light.
void look_at_room(object viewer) {
  string text, *directions;
  object o;
  if (set_light(0) <= 0) {
    tell_object(viewer, "It is dark here. You can make out the way back, and nothing else.\n");
    return;
  }
  directions = sort_array(m_indices(exits), "alphabetical", this_object());
  text = short_desc + ".\n" + long_desc + extra_description();
  if (sizeof(directions) == 1) text += "The only exit is " + directions[0] + ".\n";
  else if (sizeof(directions)) text += "Exits: " + implode(directions, ", ") + ".\n";
  for (o = first_inventory(this_object()); o; o = next_inventory(o))
    if (o != viewer && o->query_short()) text += "  " + capitalize(o->query_short()) + ".\n";
  tell_object(viewer, text);
}
