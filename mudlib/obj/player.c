// A player: the object a logged-on user's connection belongs to. It gives
// itself its commands when it starts; the rooms and things it meets give
// it theirs (exits, "open gate", "eat apple"). It is saved (by the
// accounts object, with the room it is in) whenever it walks, quits or
// loses its connection, and when the driver shuts down.
//
// Text a player types goes to others only through printable() (no control
// characters) and into notify_fail messages only through fail_message()
// (no "@@" calls either); both come from std/text.

inherit "std/living";

#define START_ROOM "room/square"
#define ACCOUNTS "secure/accounts"
#define MAX_CARRIED 10

int wizard, carried;

int query_wizard() { return wizard; }
string query_short() { return query_name() + (wizard ? " the wizard" : ""); }

static void save_me() { ACCOUNTS->save_player(); }

// Into the room the character was in when it was saved; the start room if
// that room does not load any more.
static void enter_room(string room) {
  if (stringp(room) && room != START_ROOM) catch(move_object(this_object(), room));
  if (!environment()) move_object(this_object(), START_ROOM);
}

// Only the login object starts a player, once.
void start(string who, int is_wizard, int is_new, string room) {
  object caller;
  caller = previous_object();
  if (name || !caller || explode(file_name(caller), "#")[0] != "obj/login") return;
  name = who;
  wizard = is_wizard;
  set_living_name(name);
  enable_commands();
  // The driver's own wizard commands go by this flag.
  if (wizard) set_is_wizard(this_object(), 1);
  add_action("look", "look");
  add_action("look", "l");
  add_action("examine", "examine");
  add_action("examine", "exa");
  add_action("do_say", "say");
  add_action("do_say", "'", 2);
  add_action("emote", "emote");
  add_action("emote", ":", 2);
  add_action("tell", "tell");
  add_action("do_shout", "shout");
  add_action("who", "who");
  add_action("inventory", "inventory");
  add_action("inventory", "i");
  add_action("take", "take");
  add_action("take", "get");
  add_action("drop", "drop");
  add_action("go", "go");
  add_action("help", "help");
  add_action("quit", "quit");
  if (wizard) {
    add_action("wiz_clone", "clone");
    add_action("wiz_destruct", "destruct");
    add_action("wiz_load", "load");
    add_action("wiz_update", "update");
    add_action("wiz_shutdown", "shutdown");
  }
  write(is_new ? "Welcome to Tavel, " + query_name() + ". Type \"help\" to see what you can do.\n"
               : "Welcome back, " + query_name() + ".\n");
  enter_room(room);
  say(query_name() + " enters the world.\n");
  environment()->look_at_room(this_object());
}

// Weight: the driver asks when things are taken (transfer).
int add_weight(int w) {
  if (carried + w > MAX_CARRIED) return 0;
  carried += w;
  return 1;
}

static string trim(string s) {
  while (s && strlen(s) && s[0] == ' ') s = s[1..];
  return s && strlen(s) ? s : 0;
}

int examine(string what);

// --- Looking ------------------------------------------------------------------

int look(string arg) {
  string what;
  if (arg && (sscanf(arg, "at %s", what) == 1 || sscanf(arg, "in %s", what) == 1)) return examine(what);
  if (!environment()) {
    write("You are nowhere at all.\n");
    return 1;
  }
  environment()->look_at_room(this_object());
  return 1;
}

int examine(string what) {
  object thing;
  what = trim(what);
  if (!what) {
    notify_fail("Examine what?\n");
    return 0;
  }
  thing = present(what, this_object());
  if (!thing && environment()) thing = present(what, environment());
  if (!thing) return fail_message("You see no " + what + " here.\n");
  write(thing->query_long() || "You see nothing special.\n");
  return 1;
}

int inventory(string arg) {
  object o;
  string text;
  text = "";
  for (o = first_inventory(this_object()); o; o = next_inventory(o))
    if (o->query_short()) text += "  " + capitalize(o->query_short()) + ".\n";
  write(text == "" ? "You carry nothing.\n" : "You carry:\n" + text);
  return 1;
}

// --- Talking -------------------------------------------------------------------

int do_say(string text) {
  text = trim(printable(text));
  if (!text) {
    notify_fail("Say what?\n");
    return 0;
  }
  write("You say: " + text + "\n");
  say(query_name() + " says: " + text + "\n");
  return 1;
}

int emote(string text) {
  text = trim(printable(text));
  if (!text) {
    notify_fail("Emote what?\n");
    return 0;
  }
  write("You emote: " + query_name() + " " + text + "\n");
  say(query_name() + " " + text + "\n");
  return 1;
}

int tell(string arg) {
  string who, text;
  object other;
  if (!arg || sscanf(printable(arg), "%s %s", who, text) != 2) {
    notify_fail("Tell whom what?\n");
    return 0;
  }
  other = find_player(lower_case(who));
  if (!other || other == this_object()) {
    write("There is no " + capitalize(who) + " to tell.\n");
    return 1;
  }
  tell_object(other, query_name() + " tells you: " + text + "\n");
  write("You tell " + other->query_name() + ": " + text + "\n");
  return 1;
}

int do_shout(string text) {
  text = trim(printable(text));
  if (!text) {
    notify_fail("Shout what?\n");
    return 0;
  }
  shout(query_name() + " shouts: " + text + "\n");
  write("You shout: " + text + "\n");
  return 1;
}

int who(string arg) {
  object *list;
  int i;
  string text;
  list = users();
  text = "";
  for (i = 0; i < sizeof(list); i++)
    if (list[i]->query_real_name())  // not those still logging on
      text += sprintf("  %-12s%s\n", list[i]->query_name(), list[i]->query_wizard() ? " (wizard)" : "");
  write(sizeof(list) == 1 ? "You are alone in the world:\n" + text : "In the world now:\n" + text);
  return 1;
}

// --- Things ----------------------------------------------------------------------

int take(string what) {
  object thing;
  what = trim(what);
  if (!what) {
    notify_fail("Take what?\n");
    return 0;
  }
  thing = environment() ? present(what, environment()) : 0;
  if (!thing) return fail_message("There is no " + what + " here.\n");
  if (living(thing)) {
    write(capitalize(thing->query_short()) + " would not like that.\n");
    return 1;
  }
  switch (transfer(thing, this_object())) {
    case 0:
      write("You take " + thing->query_short() + ".\n");
      say(query_name() + " takes " + thing->query_short() + ".\n");
      break;
    case 1:
      write("You carry too much to take " + thing->query_short() + " as well.\n");
      break;
    default:
      write("You cannot take " + thing->query_short() + ".\n");
  }
  return 1;
}

int drop(string what) {
  object thing;
  what = trim(what);
  if (!what) {
    notify_fail("Drop what?\n");
    return 0;
  }
  thing = present(what, this_object());
  if (!thing) return fail_message("You carry no " + what + ".\n");
  if (transfer(thing, environment()) != 0) {
    write("You cannot drop " + thing->query_short() + ".\n");
    return 1;
  }
  write("You drop " + thing->query_short() + ".\n");
  say(query_name() + " drops " + thing->query_short() + ".\n");
  return 1;
}

// "go north" is the same as "north".
int go(string direction) {
  direction = trim(direction);
  if (!direction) {
    notify_fail("Go where?\n");
    return 0;
  }
  if (!command(direction)) write("You cannot go " + direction + " from here.\n");
  return 1;
}

int help(string arg) {
  write("You can:\n"
        "  look, look at <thing>, examine <thing>  see where you are or what something is\n"
        "  north, south, ... (n, s, e, w, u, d)    walk; also \"go <direction>\"\n"
        "  take <thing>, drop <thing>, inventory   things you carry\n"
        "  say <text> ('text), emote <text> (:text), tell <name> <text>, shout <text>\n"
        "  who, quit\n");
  if (wizard)
    write("As a wizard also: clone <file>, destruct <thing>, load <file>, update <file>, shutdown\n");
  return 1;
}

int quit(string arg) {
  save_me();
  write("Goodbye, " + query_name() + ".\n");
  say(query_name() + " leaves the world.\n");
  destruct(this_object());
  return 1;
}

// Walking through an exit; where the player now is goes into its save file.
void move_player(string direction, mixed destination) {
  ::move_player(direction, destination);
  save_me();
}

// The connection went (the master tells us), or the driver shuts down.
void link_lost() {
  if (previous_object() != find_object("obj/master")) return;
  save_me();
  say(query_name() + " has lost the connection and fades away.\n");
  destruct(this_object());
}

void quit_silently() {
  if (previous_object() != find_object("obj/master")) return;
  save_me();
  destruct(this_object());
}

// --- Wizard commands -------------------------------------------------------------
// Each checks the flag again: an action is only ever given to a wizard,
// but the functions are public.

static string file_argument(string arg) {
  arg = trim(arg);
  if (!arg) return 0;
  while (strlen(arg) && arg[0] == '/') arg = arg[1..];
  if (strlen(arg) > 2 && arg[strlen(arg) - 2..] == ".c") arg = arg[0..strlen(arg) - 3];
  return strlen(arg) ? arg : 0;
}

int wiz_clone(string arg) {
  string file;
  mixed error;
  object thing;
  if (!wizard || !(file = file_argument(arg))) return 0;
  error = catch(thing = clone_object(file));
  if (error || !thing) {
    write("Cannot clone " + file + ": " + (error ? error : "nothing came of it.\n"));
    return 1;
  }
  move_object(thing, living(thing) ? environment() : this_object());
  write("You clone " + file_name(thing) + ".\n");
  say(query_name() + " makes something out of thin air.\n");
  return 1;
}

int wiz_destruct(string what) {
  object thing;
  what = trim(what);
  if (!wizard || !what) return 0;
  thing = present(what, this_object());
  if (!thing && environment()) thing = present(what, environment());
  if (!thing) {
    write("There is no " + what + " here.\n");
    return 1;
  }
  if (interactive(thing)) {
    write("Players leave by themselves.\n");
    return 1;
  }
  write("You destruct " + file_name(thing) + ".\n");
  destruct(thing);
  return 1;
}

int wiz_load(string arg) {
  string file;
  mixed error;
  if (!wizard || !(file = file_argument(arg))) return 0;
  error = catch(call_other(file, "??"));
  write(error ? "Cannot load " + file + ": " + error : "Loaded " + file + ".\n");
  return 1;
}

// Destructs the loaded object and loads the file again; the players in a
// room come back into the new one.
int wiz_update(string arg) {
  string file;
  object old, *players;
  mixed error;
  int i;
  if (!wizard || !(file = file_argument(arg))) return 0;
  old = find_object(file);
  players = ({});
  if (old) {
    players = filter_array(all_inventory(old), "is_player", this_object());
    destruct(old);
  }
  error = catch(call_other(file, "??"));
  if (error) {
    write("Cannot load " + file + ": " + error);
    return 1;
  }
  for (i = 0; i < sizeof(players); i++)
    if (players[i]) move_object(players[i], file);
  write("Updated " + file + ".\n");
  return 1;
}

int is_player(object o) { return interactive(o); }

int wiz_shutdown(string arg) {
  if (!wizard) return 0;
  shout(query_name() + " shuts the world down.\n");
  shutdown();
  return 1;
}
