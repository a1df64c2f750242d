// The master object of the demo world. The driver asks it about
// everything that is policy: who connects as what, which files may be read
// or written, who is charged for an object, what happens on errors and
// before an object is destructed. It is kept short on purpose: every
// function answers one question of the driver.

#define START_ROOM "room/square"
#define VOID_ROOM "room/void"

// Whether ob is one of the objects trusted with the secure/ files.
static int is_trusted(object ob) {
  string name;
  if (!ob) return 0;
  if (ob == this_object()) return 1;
  name = file_name(ob);
  return name == "secure/accounts";
}

static string strip(string path) {
  while (path && strlen(path) && path[0] == '/') path = path[1..];
  return path;
}

static int is_wizard_user(object ob) { return ob && ob->query_wizard(); }

// The loaded object of that name, loading it when needed.
static object load_object_named(string name) {
  call_other(name, "??");
  return find_object(name);
}

// --- Start-up -----------------------------------------------------------------

void inaugurate_master(int how) {}

void flag(string text) { write("The master knows no flag '" + text + "'.\n"); }

mixed get_simul_efun() { return 0; }

mixed define_include_dirs() { return ({ "include/%s" }); }

void epilog() {
  if (file_size("log") != -2) mkdir("log");
}

// --- Users ----------------------------------------------------------------------

object connect() {
  write("\nWelcome to Tavel, a small demo world.\n");
  return clone_object("obj/login");
}

void disconnect(object ob) {
  if (ob) ob->link_lost();
}

void remove_player(object ob) {
  if (ob) ob->quit_silently();
}

int valid_exec(string program, object new_ob, object old_ob) {
  return strip(program) == "obj/login.c";
}

int valid_snoop(object snooper, object victim) { return is_wizard_user(snooper); }

int valid_query_snoop(object ob) { return is_wizard_user(this_player()); }

int query_player_level(string what) { return is_wizard_user(this_player()); }

void notify_shutdown() {}

// --- Objects ----------------------------------------------------------------------

// Objects are charged to the directory they come from ("room", "obj").
mixed creator_file(string name) {
  string *parts;
  parts = explode(strip(name), "/");
  return sizeof(parts) > 1 ? parts[0] : "world";
}

mixed compile_object(string file) { return 0; }

// Before an object goes, what it holds is put somewhere sensible: players
// to the start room (or the void when the start room itself goes), things
// into the object's environment, and anything else is destructed with it.
int prepare_destruct(object ob) {
  object item, next, env, refuge;
  env = environment(ob);
  for (item = first_inventory(ob); item; item = next) {
    next = next_inventory(item);
    if (query_once_interactive(item)) {
      refuge = file_name(ob) == START_ROOM ? load_object_named(VOID_ROOM) : load_object_named(START_ROOM);
      tell_object(item, "The world shifts around you.\n");
      move_object(item, refuge);
    } else if (env) {
      move_object(item, env);
    } else {
      destruct(item);
    }
  }
  return 0;
}

int query_allow_shadow(object ob) { return 0; }

// Privileged efuns are for the master itself only (the driver never asks
// about the master's own calls).
int privilege_violation(string what, mixed who, mixed arg, mixed text) { return 0; }

// --- Files ------------------------------------------------------------------------

// Whether a path leads into secure/, taken the way the file system takes
// it: empty and "." components are skipped ("./secure" and "//secure" are
// secure/), and the first real component is compared without case and
// without trailing dots (DOS takes "SECURE." for the same directory). A
// path with ".." counts as secure/ (the driver refuses it in any case).
static int in_secure(string path) {
  string *parts, top;
  int i;
  if (strstr(path, "..") >= 0) return 1;
  parts = explode(path, "/");
  for (i = 0; i < sizeof(parts); i++) {
    if (parts[i] == "" || parts[i] == ".") continue;
    top = lower_case(parts[i]);
    while (strlen(top) && top[strlen(top) - 1] == '.') top = top[0..strlen(top) - 2];
    return top == "secure";
  }
  return 0;
}

// The secure/ directory (the players' save files with their password
// hashes, the wizard list) is for the trusted objects only; everyone may
// read the rest; only the trusted objects and the master write.
mixed valid_read(string path, mixed euid, string efun, object caller) {
  if (!stringp(path)) return 0;
  if (in_secure(path)) return is_trusted(caller);
  return 1;
}

mixed valid_write(string path, mixed euid, string efun, object caller) {
  if (!stringp(path)) return 0;
  if (is_trusted(caller)) return 1;
  return 0;
}

// --- Errors ------------------------------------------------------------------------

void log_error(string file, string message) {
  write_file("log/compile", message);
  if (is_wizard_user(this_player())) tell_object(this_player(), message);
}

void runtime_error(string message, string file, string object_name, int line) {
  object who;
  who = this_player();
  if (!who) return;
  if (is_wizard_user(who))
    tell_object(who, "Error: " + message + (file ? "  in " + file + " line " + line + " (" + object_name + ")\n" : ""));
  else
    tell_object(who, "Something in the fabric of the world is not right. It has been noted.\n");
}

int heart_beat_error(object ob, string message, string file, string object_name, int line) {
  write_file("log/heart_beats", (object_name ? object_name : "?") + ": " + message);
  return 0;
}

// --- Editor and text ----------------------------------------------------------------

mixed get_wiz_name(string file) { return 0; }
mixed get_bb_uid() { return "world"; }
mixed object_name(object ob) { return ob->query_name(); }
int retrieve_ed_setup(object who) { return 0; }
int save_ed_setup(object who, int code) { return 0; }
mixed make_path_absolute(string name) { return name; }
mixed get_ed_buffer_save_file_name(string file) { return 0; }
