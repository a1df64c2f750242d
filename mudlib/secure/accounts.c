// The accounts of the demo world. Each character has a save file
// secure/players/<name>.o (save_object/restore_object) holding its name,
// the hash of its password made by crypt() (the password itself is never
// stored) and the room it was last in. The wizards' names are the lines of
// secure/wizards, written by the operator. Only this object and the master
// may read or write secure/ (the master's valid_read and valid_write).
//
// The variables below are one record at a time: they are filled just
// before a save or by a restore and emptied again right after, so between
// two calls this object holds nothing about anyone.

#define PLAYERS "secure/players"
#define WIZARDS "secure/wizards"
// The accounts file of earlier versions of this world ("name:hash" lines):
// read once into save files, then renamed so it is not read again.
#define OLD_PASSWD "secure/passwd"
#define OLD_PASSWD_DONE "secure/passwd.imported"
#define START_ROOM "room/square"

string name;      // the character's name, lower case
string password;  // crypt() hash of the password
string room;      // file name of the room it was last in, or 0

static void import_old_passwd();

static int good_name(string s) {
  int i;
  if (!stringp(s) || strlen(s) < 2 || strlen(s) > 11) return 0;
  for (i = 0; i < strlen(s); i++)
    if (s[i] < 'a' || s[i] > 'z') return 0;
  return 1;
}

static string save_file(string who) { return PLAYERS + "/" + who; }

static void clear_record() { name = password = room = 0; }

// Reads the record of who into the variables; 1 if there is a sound one.
static int load_record(string who) {
  mixed error;
  int found;
  clear_record();
  if (!good_name(who)) return 0;
  error = catch(found = restore_object(save_file(who)));
  if (error || !found || name != who || !stringp(password)) {
    clear_record();
    return 0;
  }
  return 1;
}

// Writes the variables as the record of name, then empties them.
static int store_record() {
  mixed error;
  if (!good_name(name) || !stringp(password)) {
    clear_record();
    return 0;
  }
  error = catch(save_object(save_file(name)));
  clear_record();
  return !error;
}

void reset(int arg) {
  if (arg) return;
  clear_record();
  if (file_size(PLAYERS) != -2) mkdir(PLAYERS);
  import_old_passwd();
}

// Every "name:hash" line of the old accounts file becomes a save file (a
// name that has one already keeps it); the character starts in the start
// room. The file is read in pieces, so its size does not matter.
static void import_old_passwd() {
  string text, *lines, who, hash;
  int line, i;
  if (file_size(OLD_PASSWD) <= 0) return;
  for (line = 1; ; line += 200) {
    text = read_file(OLD_PASSWD, line, 200);
    if (!text) break;
    lines = explode(text, "\n");
    for (i = 0; i < sizeof(lines); i++) {
      if (sscanf(lines[i], "%s:%s", who, hash) != 2 || !good_name(who) || hash == "") continue;
      if (file_size(save_file(who) + ".o") > 0) continue;
      name = who;
      password = hash;
      room = 0;
      store_record();
    }
  }
  rename(OLD_PASSWD, OLD_PASSWD_DONE);
}

// Only the login object asks about passwords and creates accounts.
static int asked_by_login() {
  object caller;
  caller = previous_object();
  return caller && explode(file_name(caller), "#")[0] == "obj/login";
}

// The name of the player object that calls, if it is a started player.
static string calling_player() {
  object caller;
  string who;
  caller = previous_object();
  if (!caller || explode(file_name(caller), "#")[0] != "obj/player") return 0;
  who = caller->query_real_name();
  return good_name(who) ? who : 0;
}

int exists(string who) { return good_name(who) && file_size(save_file(who) + ".o") > 0; }

int check_password(string who, string typed) {
  int right;
  if (!asked_by_login() || !stringp(typed) || !load_record(who)) return 0;
  right = crypt(typed, password) == password;
  clear_record();
  return right;
}

int create_account(string who, string typed) {
  if (!asked_by_login() || !stringp(typed) || !good_name(who) || exists(who)) return 0;
  name = who;
  password = crypt(typed, 0);
  room = 0;
  return store_record();
}

// Where the character was when it was last saved: a room's file name, or
// the start room when nothing sensible was saved. Asked by the login
// object when the character logs on.
string query_saved_room(string who) {
  string where;
  if (!asked_by_login() || !load_record(who)) return START_ROOM;
  where = room;
  clear_record();
  if (!stringp(where) || where == "" || strstr(where, "#") >= 0) return START_ROOM;
  return where;
}

// A player saves itself: the room it stands in is noted in its own record.
// A room that is a clone (it could not be loaded again) is not noted; the
// record keeps the room saved before.
int save_player() {
  object player, env;
  string who, where;
  who = calling_player();
  player = previous_object();
  if (!who || !load_record(who)) return 0;
  env = environment(player);
  if (env && strstr(where = file_name(env), "#") < 0) room = where;
  return store_record();
}

int is_wizard(string who) {
  string text, *lines;
  int i;
  text = read_file(WIZARDS);
  if (!text) return 0;
  lines = explode(text, "\n");
  for (i = 0; i < sizeof(lines); i++)
    if (lines[i] == who) return 1;
  return 0;
}
