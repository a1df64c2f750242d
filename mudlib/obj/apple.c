// An apple to take, drop, and eat.
inherit "std/item";

void reset(int arg) {
  if (arg) return;
  name = "apple";
  ids = ({ "red apple" });
  short_desc = "a red apple";
  long_desc = "A red apple, crisp and a little dusty.\n";
}

void init() { add_action("eat", "eat"); }

int eat(string what) {
  // 0 declines the command, so the driver can try another object's "eat"; 1 ends the search, even
  // when the apple stays uneaten.
  if (!what || !id(what)) return 0;
  if (environment() != this_player()) {
    write("You would have to take it first.\n");
    return 1;
  }
  write("You eat the apple. Crunch.\n");
  say(this_player()->query_name() + " eats an apple.\n");
  destruct(this_object());
  return 1;
}
