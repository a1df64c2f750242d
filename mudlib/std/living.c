// What players and creatures share: a name, being seen, and walking from
// room to room with the others in the rooms told.

inherit "std/text";

string name;

string query_name() { return capitalize(name); }
string query_real_name() { return name; }
int id(string s) { return s == name; }
string query_short() { return query_name(); }
string query_long() { return query_name() + " looks back at you.\n"; }

// Called by a room's exit: leave, arrive, and let a player see the place.
void move_player(string direction, mixed destination) {
  say(query_name() + " leaves " + direction + ".\n");
  move_object(this_object(), destination);
  say(query_name() + " arrives.\n");
  if (interactive(this_object())) environment()->look_at_room(this_object());
}
