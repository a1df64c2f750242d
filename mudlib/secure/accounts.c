// The accounts of the demo world: one line "name:hash" per character in
// secure/passwd, the hash made by crypt() so no password is ever stored
// in the clear, and the names of the wizards in secure/wizards (one per
// line, written by the operator). Only this object and the master may
// read or write secure/.

#define PASSWD "secure/passwd"
#define WIZARDS "secure/wizards"

mapping hashes = allocate_mapping(0, 1);  // name: hash

void reset(int arg) {
  string text, *lines, name, hash;
  int i;
  if (arg) return;
  text = read_file(PASSWD);
  if (!text) return;
  lines = explode(text, "\n");
  for (i = 0; i < sizeof(lines); i++)
    if (sscanf(lines[i], "%s:%s", name, hash) == 2) hashes[name] = hash;
}

// Only the login object asks.
static int asked_by_login() {
  object caller;
  caller = previous_object();
  return caller && explode(file_name(caller), "#")[0] == "obj/login";
}

int exists(string name) { return member(hashes, name); }

int check_password(string name, string password) {
  if (!asked_by_login() || !member(hashes, name)) return 0;
  return crypt(password, hashes[name]) == hashes[name];
}

int create_account(string name, string password) {
  string hash;
  if (!asked_by_login() || member(hashes, name)) return 0;
  hash = crypt(password, 0);
  hashes[name] = hash;
  write_file(PASSWD, name + ":" + hash + "\n");
  return 1;
}

int is_wizard(string name) {
  string text, *lines;
  int i;
  text = read_file(WIZARDS);
  if (!text) return 0;
  lines = explode(text, "\n");
  for (i = 0; i < sizeof(lines); i++)
    if (lines[i] == name) return 1;
  return 0;
}
