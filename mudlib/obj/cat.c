// The cat: a creature with a heart beat that wanders from room to room.
// It walks the way players do, by giving its environment's exit commands
// (the rooms give it their exits as actions when it arrives).

inherit "std/living";

int beats;

void reset(int arg) {
  if (arg) return;
  name = "cat";
  enable_commands();
  set_heart_beat(1);
}

string query_name() { return "The cat"; }
string query_short() { return "a grey cat"; }
string query_long() { return "A grey cat with one white paw. It goes where it pleases.\n"; }
int id(string s) { return s == "cat" || s == "grey cat"; }

// Every third beat the cat goes through a random exit; now and then it
// just purrs.
void heart_beat() {
  string *directions;
  if (++beats % 3) return;
  if (!environment()) return;
  if (random(6) == 0) {
    say("The cat purrs.\n");
    return;
  }
  directions = m_indices(environment()->query_exits());
  if (sizeof(directions)) command(directions[random(sizeof(directions))]);
}
