// The object a new connection belongs to until it has logged on: asks for
// a name and a password (with echo off), creates the account of a new
// name, then hands the connection to a fresh player object and goes.

#define ACCOUNTS "secure/accounts"

string name;
int tries;

static void enter_world(int is_new);

static void ask_name() {
  write("What is your name: ");
  input_to("get_name");
}

int logon() {
  write("Type a name of letters only; new names become new characters.\n");
  ask_name();
  return 1;
}

static int good_name(string s) {
  int i;
  if (strlen(s) < 2 || strlen(s) > 11) return 0;
  for (i = 0; i < strlen(s); i++)
    if (s[i] < 'a' || s[i] > 'z') return 0;
  return 1;
}

void get_name(string s) {
  s = lower_case(s ? s : "");
  if (s == "") {
    write("Come back soon.\n");
    destruct(this_object());
    return;
  }
  if (!good_name(s)) {
    write("A name is 2 to 11 letters, a to z.\n");
    ask_name();
    return;
  }
  if (find_player(s)) {
    write(capitalize(s) + " is already in the world.\n");
    ask_name();
    return;
  }
  name = s;
  if (ACCOUNTS->exists(name)) {
    write("Password: ");
    input_to("check_password", 1);
  } else {
    write("A new character. Choose a password: ");
    input_to("new_password", 1);
  }
}

void check_password(string s) {
  write("\n");
  if (!ACCOUNTS->check_password(name, s ? s : "")) {
    if (++tries >= 3) {
      write("Wrong password. Goodbye.\n");
      destruct(this_object());
      return;
    }
    write("Wrong password. Password: ");
    input_to("check_password", 1);
    return;
  }
  enter_world(0);
}

string first_password;

void new_password(string s) {
  write("\n");
  if (!s || strlen(s) < 4) {
    write("At least 4 characters, please. Choose a password: ");
    input_to("new_password", 1);
    return;
  }
  first_password = s;
  write("Once more, to be sure: ");
  input_to("confirm_password", 1);
}

void confirm_password(string s) {
  write("\n");
  if (s != first_password) {
    first_password = 0;
    write("The two were not the same. Choose a password: ");
    input_to("new_password", 1);
    return;
  }
  first_password = 0;
  if (!ACCOUNTS->create_account(name, s)) {
    write("That name was just taken. Goodbye.\n");
    destruct(this_object());
    return;
  }
  enter_world(1);
}

// The new player object takes over the connection and goes to the room
// the character was last in (the start room for a new one).
static void enter_world(int is_new) {
  object player;
  string room;
  // Someone else may have logged on with this name while we asked for the
  // password: one character is in the world once only.
  if (find_player(name)) {
    write(capitalize(name) + " is already in the world. Goodbye.\n");
    destruct(this_object());
    return;
  }
  room = ACCOUNTS->query_saved_room(name);
  player = clone_object("obj/player");
  exec(player, this_object());
  player->start(name, ACCOUNTS->is_wizard(name), is_new, room);
  destruct(this_object());
}

// The connection went before the log-on was over.
void link_lost() { destruct(this_object()); }
void quit_silently() { destruct(this_object()); }
int query_wizard() { return 0; }
string query_name() { return "someone logging in"; }
