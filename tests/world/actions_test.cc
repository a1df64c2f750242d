// Actions and command dispatch through Vesk scenes: the order actions are
// tried in, verbs and their prefix forms, the direction abbreviations,
// actions that change the list while they run, errors inside actions,
// command() and query_verb, the driver's own commands and who may use
// them, and the efuns that add and inspect actions.
#include <gtest/gtest.h>

#include <filesystem>

#include "memory/allocate.h"
#include "users/interactive.h"
#include "world/actions.h"
#include "world/wizlist.h"
#include "world_test_support.h"

namespace {

using world_test::WorldTest;

// Gives each living object that meets it the actions listed in `actions`
// (function, verb or 0, flag) and notes every call.
const char* giver_source = R"(
inherit "std/thing";
mixed *actions = ({});
int divisor;
void set_actions(mixed *a) { actions = a; }
void init() {
  int i;
  for (i = 0; i < sizeof(actions); i += 3)
    if (actions[i + 1]) add_action(actions[i], actions[i + 1], actions[i + 2]);
    else add_action(actions[i]);
}
string show(string arg) { return query_verb() + " " + (arg ? "[" + arg + "]" : "-"); }
int yes(string arg) { note(name + " yes " + show(arg)); return 1; }
int no(string arg) { note(name + " no " + show(arg)); return 0; }
int leave(string arg) { note(name + " leaves"); move_object(this_object(), "test/void"); return 0; }
int fail(string arg) { note(name + " fails"); return 1 / divisor; }
int nested(string arg) { int r; r = command(arg, this_player()); note(name + " nested " + (r > 0) + " " + query_verb()); return 1; }
int vanish(string arg) { note(name + " destructs the player"); destruct(this_player()); return 0; }
int again(string arg) { add_action("yes", "look"); note(name + " adds"); return 0; }
int refuse(string arg) { notify_fail("Sit where?\n"); return 0; }
)";

// Adds actions on request and reports the errors.
const char* adder_source = R"(
inherit "std/thing";
mixed add(string f, mixed verb) { return catch(verb ? add_action(f, verb) : add_action(f)); }
mixed verb(string v) { return catch(add_verb(v)); }
mixed xverb(string v) { return catch(add_xverb(v)); }
int yes(string arg) { note(name + " yes " + query_verb() + " " + (arg ? "[" + arg + "]" : "-")); return 1; }
)";

// The scene every test inherits: a room giving the player actions.
const char* base_source = R"(
inherit "std/scene";
object room, player;
void setup(mixed *room_actions) {
  room = make("test/giver", "room");
  room->set_actions(room_actions);
  player = live("std/living", "player");
  log();
}
object giver(string name, mixed *acts) { object g; g = make("test/giver", name); g->set_actions(acts); move_object(g, room); return g; }
object query_player() { return player; }
void enter() { move_object(player, room); log(); }
string try(string s) {
  int r;
  r = command(s, player);
  return (r >= 1000 ? "yes" : r ? "odd " + r : "no") + ": " + log();
}
mixed try_caught(string s) {
  mixed e; int r;
  e = catch(r = command(s, player));
  return e ? e + log() : (r ? "yes" : "no") + ": " + log();
}
void wizard(int n) { set_is_wizard(player, n); }
)";

// Every scene in these tests inherits test/base, so each starts with the same player and the same
// helpers: setup() makes the room and the player but leaves them apart, giver() puts further
// action givers into the room, and enter() moves the player in, which is when the init calls add
// the actions. A test has to set out its givers before enter() if their order is to matter.
class ActionsTest : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    // The names are fixed by the scripts themselves: setup() and giver() make test/giver by name,
    // and leave() moves its object to test/void.
    write("test/giver.c", giver_source);
    write("test/adder.c", adder_source);
    write("test/base.c", base_source);
    write("test/void.c", "int x;\n");
  }
  // The body lands behind an inherit line, so line numbers in a compile error count that line too.
  // A scene that does not load is reported with the driver's error text and returned as null.
  object* base_scene(const std::string& name, const std::string& body) {
    write(name + ".c", "inherit \"test/base\";\n" + body);
    std::string error;
    object* ob = load(name, &error);
    EXPECT_NE(ob, nullptr) << error;
    return ob;
  }
  // The answer is the base scene's try(): "yes" for a result of 1000 or more, "no" for 0, and
  // "odd" with the number for anything between, then the notes logged meanwhile. An accepted
  // command whose cost came back as 1 would thus read "odd 1: ..." and fail the comparison.
  std::string attempt(object* scene_ob, const char* command) { return run_text(scene_ob, "try", {text(command)}); }
  // For commands that may raise an error. The error text, which ends in its own newline, comes in
  // front of the notes made before it; without an error any nonzero result counts as "yes" here,
  // not just 1000 and up.
  std::string attempt_caught(object* scene_ob, const char* command) {
    return run_text(scene_ob, "try_caught", {text(command)});
  }
};

struct command_case {
  const char* command;
  // The whole answer, notes included. "no: " with nothing behind it means that no action function
  // was even called, while "no: room no look -" means that one was asked and refused.
  const char* want;
};

// New actions go to the front of the player's list, so the last init call wins. The room's init
// runs before those of the things in it, which puts its action at the end of the list; the lamp's
// yes() returns 1 before the walk gets there, so no case shows a note from the room.
TEST_F(ActionsTest, TheActionOfTheLastInitIsTriedFirst) {
  object* t = base_scene("test/order", R"(
void run() {
  setup(({ "no", "look", 0 }));
  giver("book", ({ "no", "look", 0 }));
  giver("lamp", ({ "yes", "look", 0, "no", "read", 0 }));
  enter();
}
)");
  // A void function reads as "0". The rest needs the player in the room with its actions, so a
  // failure here ends the test.
  ASSERT_EQ(run(t, "run"), "0");
  // The book was moved in first, so it is later in the inventory and its
  // init runs after the lamp's: its action comes first.
  const command_case cases[] = {
      {"look at lamp", "yes: book no look [at lamp]\nlamp yes look [at lamp]"},
      {"look  twice", "yes: book no look [ twice]\nlamp yes look [ twice]"},
      {"read", "no: lamp no read -"},
      {"read   ", "no: lamp no read -"},
      {"", "no: "},
      {"   ", "no: "},
      {"jump", "no: "},
      {"READ", "no: "},
  };
  // The verb ends at the first blank and only that one blank is dropped: "look  twice" leaves "
  // twice" as the argument. Blanks at the end of the command are cut off first, so "read   " has
  // no argument at all and shows "-". Verbs are compared with their case.
  for (const auto& c : cases) EXPECT_EQ(attempt(t, c.command), c.want) << c.command;
}

// Each scenario calls setup() again and so works with a new room and a new player; no action of
// one is left over in the next.
TEST_F(ActionsTest, TheWalkResumesAfterActionsThatChangeTheList) {
  object* t = base_scene("test/walk", R"(
void all_refuse() {
  setup(({ "no", "look", 0 }));
  giver("book", ({ "no", "look", 0 }));
  giver("lamp", ({ "no", "look", 0 }));
  enter();
}
void leaver() { setup(({ "no", "look", 0 })); giver("box", ({ "leave", "look", 0 })); enter(); }
void adder() { setup(({ "no", "look", 0 })); giver("box", ({ "again", "look", 0 })); enter(); }
void destructed_giver() {
  object book;
  setup(({ "no", "look", 0 }));
  book = giver("book", ({ "yes", "look", 0 }));
  enter();
  destruct(book);
}
)");
  ASSERT_EQ(run(t, "all_refuse"), "0");
  // All three refuse, so the notes spell out the whole list from the newest action to the oldest,
  // and the command fails only after the last of them.
  EXPECT_EQ(attempt(t, "look"), "no: book no look -\nlamp no look -\nroom no look -");
  // An action that takes itself away and refuses leaves the command to the
  // older actions.
  ASSERT_EQ(run(t, "leaver"), "0");
  // Moving the box to test/void takes its action out of the player's list while that very action
  // is running. The walk must still find the room's action behind it.
  EXPECT_EQ(attempt(t, "look"), "no: box leaves\nroom no look -");
  EXPECT_EQ(attempt(t, "look"), "no: room no look -");
  // An action added while the command runs is only visited by the next.
  ASSERT_EQ(run(t, "adder"), "0");
  // again() puts a second "look" of the box at the front of the list, in front of the place the
  // walk has already reached, and then refuses.
  EXPECT_EQ(attempt(t, "look"), "no: box adds\nroom no look -");
  // Now the added action is the first one met. It returns 1, so neither again() nor the room is
  // asked.
  EXPECT_EQ(attempt(t, "look"), "yes: box yes look -");
  ASSERT_EQ(run(t, "destructed_giver"), "0");
  // Here the list changes before the command, not during it: destructing the book has already
  // taken its action from the player.
  EXPECT_EQ(attempt(t, "look"), "no: room no look -");
}

// The flags tell the forms apart: 0 wants the whole word, 1 takes any word that begins with the
// verb, and 2 does too but starts the argument right behind the verb. query_verb() gives the word
// as typed, such as "nope" for the verb "no", not the verb the action was added with.
TEST_F(ActionsTest, VerbFormsAbbreviationsAndQueryVerb) {
  object* t = base_scene("test/forms", R"(
void run() { setup(({ "yes", "north", 0, "yes", "'", 2, "yes", "no", 1, "yes", "status", 0 })); enter(); }
mixed verb_outside() { return query_verb(); }
)");
  ASSERT_EQ(run(t, "run"), "0");
  const command_case cases[] = {
      {"n", "yes: room yes north -"},  // spelled out, then caught by the prefix "no"
      {"n foo", "no: "},               // only a whole command is spelled out
      {"'hello there", "yes: room yes 'hello [hello there]"},  // no blank needed
      {"'", "yes: room yes ' []"},
      {"nod", "yes: room yes nod -"},
      {"nope x", "yes: room yes nope [x]"},
      {"status foo", "yes: room yes status [foo]"},  // not a listing: an ordinary command
      {"statusx", "no: "},
      {"status", "yes: "},  // the listing
  };
  // A lone "'" gives an empty string as its argument, shown as "[]", where a whole-word or prefix
  // verb without an argument gives 0, shown as "-". "status" alone is answered before the room's
  // own action is tried, which is why no note follows the "yes".
  for (const auto& c : cases) EXPECT_EQ(attempt(t, c.command), c.want) << c.command;
  EXPECT_EQ(run(t, "verb_outside"), "0");
  // The driver's side of the same rule: no verb may stay behind after the last command, whether it
  // was accepted or not.
  EXPECT_EQ(current_verb, nullptr);
}

// An error leaves a command in the middle of the walk, so these cases look at what is left behind:
// the player's list, the current verb, and whether the next command still works.
TEST_F(ActionsTest, ErrorsInActionsLeaveTheListAsItWas) {
  object* t = base_scene("test/errors", R"(
void undefined_verb() { setup(({ "no", "look", 0, "yes", 0, 0 })); enter(); }
void failing() { setup(({ "no", "look", 0, "fail", "jump", 0 })); enter(); }
void missing() { setup(({ "nothing_here", "zap", 0 })); enter(); }
void vanishing() { setup(({ "vanish", "poof", 0 })); enter(); }
void nesting() { setup(({ "nested", "do", 0, "yes", "smile", 0 })); enter(); }
)");
  ASSERT_EQ(run(t, "undefined_verb"), "0");
  // The action without a verb was added last and is therefore met first, before the room's "look"
  // gets its turn.
  EXPECT_EQ(attempt_caught(t, "look"), "*An 'action' had an undefined verb.\n");
  // The same command again gets through to the room's action, so the verbless action raises its
  // error only once.
  EXPECT_EQ(attempt_caught(t, "look"), "no: room no look -");

  ASSERT_EQ(run(t, "failing"), "0");
  object* player = run_object(t, "query_player");
  ASSERT_NE(player, nullptr);
  // fail() makes its note before it divides by its zero divisor, hence the note behind the error
  // text.
  EXPECT_EQ(attempt_caught(t, "jump"), "*Division by zero\nroom fails");
  // The list is read directly because a leftover marker would not show in the result of a command.
  // The two sentences that must remain are the actions for "look" and "jump".
  int markers = 0, sentences = 0;
  for (sentence* s = player->sentences; s; s = s->next) {
    sentences++;
    if (s->kind == SENT_MARKER) markers++;
  }
  EXPECT_EQ(markers, 0);
  EXPECT_EQ(sentences, 2);
  EXPECT_EQ(current_verb, nullptr);
  // With the list intact, another command walks past "jump" and reaches the older "look".
  EXPECT_EQ(attempt(t, "look"), "no: room no look -");

  // A vanished function still ends the command (the user is told).
  ASSERT_EQ(run(t, "missing"), "0");
  EXPECT_EQ(attempt(t, "zap"), "yes: ");
  ASSERT_EQ(run(t, "vanishing"), "0");
  // vanish() returns 0, yet the command does not count as failed: once its player is destructed,
  // the walk ends there with an accepted result.
  EXPECT_EQ(attempt(t, "poof"), "yes: room destructs the player");
  // A command inside an action; the verb is gone once it ends.
  ASSERT_EQ(run(t, "nesting"), "0");
  // The inner "smile" notes first. In the second note, 1 stands for r > 0, the inner command
  // having been accepted, and 0 is query_verb(), which no longer gives "do" after the inner
  // command.
  EXPECT_EQ(attempt(t, "do smile"), "yes: room yes smile -\nroom nested 1 0");
}

TEST_F(ActionsTest, AddActionChecksAndTheVerbEfuns) {
  // player->live() makes the player the command giver, so what the adders add goes to the player.
  // "far" was never moved and so is not near the player. An add with verb 0 leaves an action
  // waiting for its verb, which the next add_verb or add_xverb fills in. The ninth call comes
  // after lone has been made the command giver, a living object without actions.
  object* t = base_scene("test/add", R"(
mixed run() {
  object here, far, lone; mixed *r;
  setup(({}));
  enter();
  here = make("test/adder", "here");
  far = make("test/adder", "far");
  move_object(here, room);
  log();
  player->live();
  r = ({ far->add("yes", "x"), here->add(":yes", "x"), here->add("exit", "x"),
         here->add("yes", 0), here->verb("hop"), here->verb("again"),
         here->add("yes", 0), here->xverb("@") });
  lone = live("std/living", "lone");
  return r + ({ here->verb("v") });
}
)");
  // The results stand in the order of the calls, with 0 where catch() met no error. "hop" fills
  // the waiting action, so "again" finds a verb already set; only the next add makes room for "@".
  EXPECT_EQ(run(t, "run"),
            "({ \"*add_action from object that was not present.\\n\", \"*Illegal function name: :yes\\n\", "
            "\"*Illegal to define a command to the exit() function.\\n\", 0, 0, \"*Tried to set verb again.\\n\", "
            "0, 0, \"*No add_action().\\n\" })");
  // add_verb gives a whole-word verb, so the argument starts after the blank.
  EXPECT_EQ(attempt(t, "hop around"), "yes: here yes hop [around]");
  // add_xverb works like flag 2: the argument starts right behind "@", and query_verb() gives the
  // whole word.
  EXPECT_EQ(attempt(t, "@home"), "yes: here yes @home [home]");
}

TEST_F(ActionsTest, EnableCommandsMakesTheCommandGiver) {
  write("test/switch.c", R"(
inherit "std/thing";
int on() { enable_commands(); return this_player() == this_object(); }
int off() { disable_commands(); return this_player() == 0; }
int alive() { return living(this_object()); }
)");
  // The scene checks this_player() itself after each call, because the change must outlast the
  // function of s that made it.
  object* t = base_scene("test/switch_scene", R"(
mixed run() {
  object s; mixed *r;
  s = make("test/switch", "s");
  r = ({ s->alive(), this_player() });
  r += ({ s->on(), s->alive(), this_player() == s });
  r += ({ s->off(), s->alive(), this_player() });
  return r;
}
)");
  // Before: not living and no command giver (0, 0). After on(): its own check, living, and s as
  // command giver (1, 1, 1). After off(): its own check holds, then living and command giver are
  // both 0 again (1, 0, 0).
  EXPECT_EQ(run(t, "run"), "({ 0, 0, 1, 1, 1, 1, 0, 0 })");
}

// Each call is made inside the cloak, but the speaker, the listener and the owner of the action
// all have to be the pet.
TEST_F(ActionsTest, AShadowSpeaksWritesAndAddsActionsForTheObjectItShadows) {
  write("test/pet.c", R"(
inherit "std/living";
int act(string a) { note(name + " acts " + (a ? a : "-")); return 1; }
)");
  // The cloak inherits nothing and is never moved into the room, so a say() made in its own name
  // would have nobody around to hear it.
  write("test/cloak.c", R"(
int wear(object o) { return shadow(o, 1) != 0; }
void talk(string s) { say(s); }
void tell_me(string s) { write(s); }
void give(string f, string v) { add_action(f, v); }
)");
  // This scene does not call the base's setup(); run() builds its own room in a local variable.
  // give() returns 0 when the pet has no "act" action, and otherwise tells whether the pet is
  // listed as its owner, whether the command was accepted, and what was noted.
  object* t = base_scene("test/shadowed", R"(
object pet, friend, cloak;
void run() {
  object room;
  room = make("std/thing", "room");
  pet = live("test/pet", "pet");
  friend = live("std/living", "friend");
  move_object(pet, room);
  move_object(friend, room);
  cloak = clone_object("test/cloak");
  log();
}
int wear() { return cloak->wear(pet); }
string talk() { cloak->talk("psst"); return log(); }
string tell() { cloak->tell_me("hi"); return log(); }
mixed give() {
  mixed *a;
  pet->live();
  cloak->give("act", "act");
  a = query_actions(pet, "act");
  if (!a) return 0;
  return ({ a[2] == pet, command("act now", pet) >= 1000, log() });
}
)");
  // The shadow is allowed by the master; so is its action, unless the
  // master says no.
  auto saved_apply_master = error_hooks.apply_master;
  // The hook and the fake master's answer outlive this test, so both are put back at the end.
  error_hooks.apply_master = vesk_test::fake_master_apply;
  auto& master = vesk_test::fake_master();
  int saved_answer = master.answers["privilege_violation"];
  // The calls are counted below, so the list must start empty.
  master.calls.clear();
  ASSERT_EQ(run(t, "run"), "0");
  ASSERT_EQ(run(t, "wear"), "1");
  // Only the friend hears it: the pet counts as the speaker, and a speaker does not hear its own
  // say().
  EXPECT_EQ(run_text(t, "talk"), "friend hears psst");
  EXPECT_EQ(run_text(t, "tell"), "pet hears hi");
  master.answers["privilege_violation"] = 0;
  // With the master's answer 0 the action is not added, so query_actions finds nothing.
  EXPECT_EQ(run(t, "give"), "0");
  master.answers["privilege_violation"] = 1;
  // The pet owns the action, the command is accepted, and act() runs in the pet with "now" as its
  // argument.
  EXPECT_EQ(run(t, "give"), "({ 1, 1, \"pet acts now\" })");
  // The comparison stops at the "#", since the clone's number may differ from run to run. Two
  // questions are expected: one for the refused action and one for the allowed one.
  int asked = 0;
  for (const std::string& call : master.calls)
    if (call.rfind("privilege_violation(\"shadow_add_action\", OBJ(test/cloak#", 0) == 0) asked++;
  EXPECT_EQ(asked, 2) << ::testing::PrintToString(master.calls);
  master.answers["privilege_violation"] = saved_answer;
  error_hooks.apply_master = saved_apply_master;
}

// by_verb() turns the owner into a comparison with the room, so the expected text needs no object
// name. The first field is the kind of verb and the second the flag as it was given; they are
// equal for 0, 1 and 2 and differ only for other flags.
TEST_F(ActionsTest, QueryActionsShowsTheFieldsAsked) {
  object* t = base_scene("test/query", R"(
void run() { setup(({ "yes", "look", 0, "no", "nod", 1, "yes", "'", 2 })); enter(); }
void with_negative_flag() { setup(({ "yes", "look", 0, "no", "nod", 1, "yes", "'", 2, "yes", "peer", -1 })); enter(); }
mixed by_verb(string v) { mixed r; r = query_actions(player, v); return pointerp(r) ? ({ r[0], r[1], r[2] == room, r[3] }) : r; }
mixed by_mask(int m) { return query_actions(player, m); }
mixed by_definer() { return query_actions(player, room); }
mixed of_other() { return query_actions(player, this_object()); }
mixed by_name() { return catch(query_actions("test/none", 1)); }
)");
  ASSERT_EQ(run(t, "run"), "0");
  EXPECT_EQ(run(t, "by_verb", {text("nod")}), "({ 1, 1, 1, \"no\" })");
  EXPECT_EQ(run(t, "by_verb", {text("look")}), "({ 0, 0, 1, \"yes\" })");
  // A verb nobody added gives 0, while an owner without actions, asked for below, gives an empty
  // array.
  EXPECT_EQ(run(t, "by_verb", {text("zzz")}), "0");
  // The fields of each action stand side by side in one flat array, newest action first: three
  // actions with three fields each make nine elements.
  EXPECT_EQ(run(t, "by_mask", {number_value(1 | 2 | 16)}),
            "({ \"'\", 2, \"yes\", \"nod\", 1, \"no\", \"look\", 0, \"yes\" })");
  // Two fields for each of three actions make six elements; the flags 2, 1 and 0 are the first of
  // each pair.
  EXPECT_EQ(run(t, "by_mask", {number_value(4 | 32)}), "({ 2, 0, 1, 0, 0, 0 })");
  // Asked by owner, the answer is pairs of verb and function.
  EXPECT_EQ(run(t, "by_definer"), "({ \"'\", \"yes\", \"nod\", \"no\", \"look\", \"yes\" })");
  EXPECT_EQ(run(t, "of_other"), "({ })");
  EXPECT_EQ(run(t, "by_name"), "\"*Failed to load file.\\n\"");

  // Any nonzero flag other than 2 makes a prefix verb; the flag is shown
  // as given.
  ASSERT_EQ(run(t, "with_negative_flag"), "0");
  EXPECT_EQ(run(t, "by_verb", {text("peer")}), "({ 1, -1, 1, \"yes\" })");
  // "peer" was added last and so leads the list; only the start of the text is compared.
  EXPECT_EQ(run(t, "by_mask", {number_value(1 | 4)}).rfind("({ \"peer\", -1, ", 0), 0u);
}

// "%1000s" pads to 1000 characters, which is one more than the longest command taken. At 999 the
// command is tried and, matching no action, gives 0 instead of an error.
TEST_F(ActionsTest, CommandReportsTheCostOfAcceptedCommands) {
  object* t = base_scene("test/command", R"(
void run() { setup(({ "yes", "smile", 0 })); enter(); }
int smile() { return command("smile", player); }
int frown() { return command("frown", player); }
mixed too_long() { return catch(command(sprintf("%1000s", ""), player)); }
int longest() { return command(sprintf("%999s", ""), player); }
int gone() { object p; p = player; destruct(p); return command("smile", p); }
)");
  ASSERT_EQ(run(t, "run"), "0");
  // Only the lower bound is fixed, the same one that try() takes for "yes"; the cost on top of it
  // may vary.
  EXPECT_GE(std::stoi(run(t, "smile")), 1000);
  EXPECT_EQ(run(t, "frown"), "0");
  EXPECT_EQ(run(t, "too_long"), "\"*Too long command.\\n\"");
  EXPECT_EQ(run(t, "longest"), "0");
  // A command for an object that was destructed just before gives 0 and raises no error.
  EXPECT_EQ(run(t, "gone"), "0");
}

TEST_F(ActionsTest, TheDriversOwnCommandsAndWhoMayUseThem) {
  // The room has actions with the same names as the driver's commands, so the notes show who took
  // a command: nothing behind "yes: " means the driver, "room yes ..." the room.
  object* t = base_scene("test/own", R"(
void run() { setup(({ "yes", "status", 0, "yes", "dumpallobj", 0, "yes", "debugmalloc", 0, "yes", "malloc", 0 })); enter(); }
)");
  ASSERT_EQ(run(t, "run"), "0");
  // A dump left by an earlier run would spoil both checks for the file below.
  std::filesystem::remove(mudlib / "OBJ_DUMP");
  // Everyone: "malloc", and "status" while the mudlib uses no wizard flags.
  // The dumps are for wizards only, whatever the flags.
  const command_case before[] = {
      {"malloc", "yes: "},
      {"status", "yes: "},
      {"status tables", "yes: "},
      {"status swap", "yes: "},
      {"dumpallobj", "yes: room yes dumpallobj -"},
      {"debugmalloc", "yes: room yes debugmalloc -"},
  };
  // These must come before the first use of wizard(), because that changes who may ask for
  // "status".
  for (const auto& c : before) EXPECT_EQ(attempt(t, c.command), c.want) << c.command;
  EXPECT_FALSE(std::filesystem::exists(mudlib / "OBJ_DUMP"));

  // Even a flag of 0 counts as using wizard flags. From here on "status" is refused to this player
  // and falls through to the room's action, while "malloc" stays open to everyone.
  ASSERT_EQ(run(t, "wizard", {number_value(0)}), "0");
  EXPECT_TRUE(wizard_flag_in_use);
  EXPECT_EQ(attempt(t, "status"), "yes: room yes status -");
  EXPECT_EQ(attempt(t, "malloc"), "yes: ");

  ASSERT_EQ(run(t, "wizard", {number_value(1)}), "0");
  const command_case wizard[] = {
      {"status", "yes: "},
      {"dumpallobj", "yes: "},
      {"debugmalloc", "yes: "},
      {"debugmalloc", "yes: "},
      {"showsmallnewmalloced", "yes: "},
  };
  // "debugmalloc" is a switch, so giving it twice leaves it as it was.
  for (const auto& c : wizard) EXPECT_EQ(attempt(t, c.command), c.want) << c.command;
  EXPECT_TRUE(std::filesystem::exists(mudlib / "OBJ_DUMP"));
}

// A user record with no connection behind it: what the driver sends the
// user stays in its pending output, where the test reads it.
struct fake_user {
  // The object has to outlive this record, since the destructor still writes to it.
  object* ob;
  interactive* ip;
  explicit fake_user(object* user) : ob(user) {
    ip = static_cast<interactive*>(allocate_block(sizeof(interactive)));
    // The destructor tells by null pointers what there is to release, so every field has to start
    // as zero.
    std::memset(static_cast<void*>(ip), 0, sizeof *ip);
    // The two point at each other, and the destructor has to undo the object's side.
    ip->user_object = ob;
    ob->interactive = ip;
  }
  // Releases what the driver may have hung on the record meanwhile: output not yet taken, a fail
  // message and a command modifier, of which the record holds a reference. The object's pointer is
  // cleared before the block is freed, so it never points at freed memory.
  ~fake_user() {
    discard_user_output(ip);
    if (ip->fail_message) release_shared_string(ip->fail_message);
    if (ip->command_modifier) free_object(ip->command_modifier);
    ob->interactive = nullptr;
    free_block(ip);
  }
  // A copy would free the same block a second time.
  fake_user(const fake_user&) = delete;
  fake_user& operator=(const fake_user&) = delete;
  // The text is copied by its length and then dropped from the record, so each call returns only
  // what was sent since the one before.
  std::string take_output() {
    std::string text(ip->pending_output, size_t(ip->pending_output_length));
    discard_user_output(ip);
    return text;
  }
};

TEST_F(ActionsTest, TheMemoryCommandsShowCountsNeverContents) {
  object* t = base_scene("test/memory", R"(
string kept;
void run() { setup(({})); enter(); }
void keep() { kept = "hunter" + "22"; }  // a typed password, say, on the heap
)");
  ASSERT_EQ(run(t, "run"), "0");
  object* player = run_object(t, "query_player");
  ASSERT_NE(player, nullptr);
  fake_user user(player);
  ASSERT_EQ(run(t, "wizard", {number_value(1)}), "0");
  auto saved_apply_master = error_hooks.apply_master;
  error_hooks.apply_master = vesk_test::fake_master_apply;
  auto& master = vesk_test::fake_master();
  // The whole map is kept, not just the one answer, and put back at the end.
  auto saved_answers = master.answers;
  master.answers["query_player_level"] = 1;
  // What was sent while the scene was set up must not count as output of the first command.
  user.take_output();

  EXPECT_EQ(attempt(t, "showsmallnewmalloced"), "yes: ");
  // The first listing has no earlier count to compare with, so it only asks for another. That call
  // sets the mark for the next listing, and keep() puts its string in between.
  EXPECT_EQ(user.take_output(), "No previous call. please redo.\n");
  ASSERT_EQ(run(t, "keep"), "0");
  EXPECT_EQ(attempt(t, "showsmallnewmalloced"), "yes: ");
  std::string listing = user.take_output();
  EXPECT_NE(listing.find(" blocks more than at the previous listing, "), std::string::npos) << listing;
  EXPECT_NE(listing.find(" bytes in use\n"), std::string::npos) << listing;
  // The string kept since the last listing may add to the counts, but its text must not appear.
  EXPECT_EQ(listing.find("hunter"), std::string::npos) << listing;
  // A master that says no: handled, nothing listed.
  master.answers["query_player_level"] = 0;
  EXPECT_EQ(attempt(t, "showsmallnewmalloced"), "yes: ");
  EXPECT_EQ(user.take_output(), "");

  EXPECT_EQ(attempt(t, "debugmalloc"), "yes: ");
  // The two calls go together: the second turns the switch off again for the tests that follow.
  EXPECT_EQ(user.take_output(), "On.\n");
  EXPECT_EQ(attempt(t, "debugmalloc"), "yes: ");
  EXPECT_EQ(user.take_output(), "Off.\n");
  EXPECT_EQ(attempt(t, "malloc"), "yes: ");
  EXPECT_EQ(user.take_output().rfind("Memory in use: ", 0), 0u);

  master.answers = saved_answers;
  error_hooks.apply_master = saved_apply_master;
}

TEST_F(ActionsTest, TheStatusListings) {
  object* t = base_scene("test/status", R"(
void run() { setup(({})); enter(); }
)");
  ASSERT_EQ(run(t, "run"), "0");
  // Without a user the listing goes to standard output, each piece after
  // a "]".
  auto listing = [&](const char* command) {
    // The result is checked only after the capture has ended, so that a failure message is printed
    // and does not end up in the listing.
    testing::internal::CaptureStdout();
    std::string result = attempt(t, command);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, "yes: ") << command;
    return out;
  };
  std::string plain = listing("status");
  EXPECT_EQ(plain.rfind("]Sentences:\t\t\t", 0), 0u) << plain;
  // Only the labels are compared, because the figures depend on what else is loaded.
  for (const char* line : {"]Objects:\t\t\t", "]Arrays:\t\t\t\t", "]Mappings:\t\t\t", "]Prog blocks:\t\t\t",
                           "]Memory reserved:\t\t\t ", "]\t\t\t\t\t --------\n", "]Total:\t\t\t\t\t "})
    EXPECT_NE(plain.find(line), std::string::npos) << line;
  EXPECT_EQ(plain.find("Calls to add_message"), std::string::npos);

  std::string tables = listing("status tables");
  EXPECT_EQ(tables.rfind("]Calls to add_message: ", 0), 0u) << tables;
  size_t hits = tables.find("Cache hits: ");
  ASSERT_NE(hits, std::string::npos);
  EXPECT_NE(tables.find("%\n\n", hits), std::string::npos);
  // A doubled percent sign would be a format escape that was printed as it stands.
  EXPECT_EQ(tables.find("%%"), std::string::npos);
  EXPECT_NE(tables.find("living named objects"), std::string::npos);
  // The three listings keep apart: each is checked for lines of its own and for the absence of a
  // line from another.
  EXPECT_EQ(tables.find("Total:"), std::string::npos);

  std::string swap = listing("status swap");
  EXPECT_NE(swap.find(" prog blocks swapped,"), std::string::npos) << swap;
  EXPECT_NE(swap.find("Swapfile size:"), std::string::npos);
  EXPECT_EQ(swap.find("Sentences:"), std::string::npos);
}

TEST_F(ActionsTest, UsersAreToldTheirFailMessageOrWhat) {
  write("test/modifier.c", R"(
mixed modify_command(string s) {
  "log"->add("modify " + s);
  if (s == "hi") return "say hi";
  if (s == "eat") return 1;
  return 0;
}
)");
  // run() leaves the player outside the room, so that the user record can be attached before the
  // actions arrive. modifier() calls a function that does not exist merely to get the object
  // loaded, so that find_object can return it.
  object* t = base_scene("test/user", R"(
void run() { setup(({ "refuse", "sit", 0, "yes", "say", 0, "yes", "north", 0, "nothing_here", "zap", 0 })); }
object modifier() { call_other("test/modifier", "??"); return find_object("test/modifier"); }
)");
  ASSERT_EQ(run(t, "run"), "0");
  object* player = run_object(t, "query_player");
  ASSERT_NE(player, nullptr);
  fake_user user(player);
  ASSERT_EQ(run(t, "enter"), "0");
  // Whatever entering the room sent is dropped, so the first case sees only its own output.
  user.take_output();

  // Each command with its result and what the user was sent.
  struct told_case {
    const char* command;
    const char* result;
    const char* output;
  };
  const told_case plain[] = {
      {"sit", "no: ", "Sit where?\n"},  // the action's notify_fail message
      {"dance", "no: ", "What ?\n"},     // for the next failing command only
      {"n", "yes: room yes north -", ""},
      {"zap", "yes: ", "Error: function nothing_here not found.\n"},
  };
  for (const auto& c : plain) {
    EXPECT_EQ(attempt(t, c.command), c.result) << c.command;
    // Output is taken after each command, so a message sent twice, or one that came late, shows up
    // in the case it belongs to.
    EXPECT_EQ(user.take_output(), c.output) << c.command;
  }

  // A modify_command object sees every command first: a string replaces
  // it, a number other than 0 ends it, and there are no abbreviations.
  object* modifier = run_object(t, "modifier");
  ASSERT_NE(modifier, nullptr);
  // The record holds a reference of its own, which is given back when the field is cleared or the
  // record goes away.
  add_object_ref(modifier);
  user.ip->command_modifier = modifier;
  const told_case modified[] = {
      {"hi", "yes: modify hi\nroom yes say [hi]", ""},
      {"eat", "yes: modify eat", ""},
      {"n", "no: modify n", "What ?\n"},
  };
  // "hi" runs as "say hi" and reaches the room's action; "eat" ends as accepted without any
  // action; for "n" the modifier returns 0, so it is tried as typed, and no action is called "n".
  for (const auto& c : modified) {
    EXPECT_EQ(attempt(t, c.command), c.result) << c.command;
    EXPECT_EQ(user.take_output(), c.output) << c.command;
  }
  // A destructed modifier is dropped; that command is not abbreviated, the
  // next one is.
  destruct_object(modifier);
  EXPECT_EQ(attempt(t, "n"), "no: ");
  // The field is empty now, so the destructor of the user record has no modifier left to free.
  EXPECT_EQ(user.ip->command_modifier, nullptr);
  EXPECT_EQ(user.take_output(), "What ?\n");
  EXPECT_EQ(attempt(t, "n"), "yes: room yes north -");
}

TEST_F(ActionsTest, AnAcceptedCommandOfAPlayerScoresForTheActionsCreator) {
  object* t = base_scene("test/score", R"(
void run() { setup(({ "yes", "smile", 0, "no", "frown", 0 })); }
object query_room() { return room; }
)");
  ASSERT_EQ(run(t, "run"), "0");
  object* room = run_object(t, "query_room");
  object* player = run_object(t, "query_player");
  ASSERT_NE(room, nullptr);
  ASSERT_NE(player, nullptr);
  wiz_entry* creator = add_wizlist_entry("score_creator");
  // The score goes to the entry of the object that owns the action, here the room, not to the
  // player who typed the command.
  room->wizlist_entry = creator;
  int32_t before = creator->score;

  // Without a connection the player's commands score nothing.
  ASSERT_EQ(run(t, "enter"), "0");
  EXPECT_EQ(attempt(t, "smile"), "yes: room yes smile -");
  EXPECT_EQ(creator->score, before);

  // From here on the player has a connection, which is the only thing changed since the command
  // above that scored nothing.
  fake_user user(player);
  EXPECT_EQ(attempt(t, "smile"), "yes: room yes smile -");
  EXPECT_EQ(creator->score, before + 1);
  // A refused or unknown command scores nothing.
  EXPECT_EQ(attempt(t, "frown"), "no: room no frown -");
  EXPECT_EQ(attempt(t, "dance"), "no: ");
  EXPECT_EQ(creator->score, before + 1);
  // Nor do a wizard's commands.
  ASSERT_EQ(run(t, "wizard", {number_value(1)}), "0");
  EXPECT_EQ(attempt(t, "smile"), "yes: room yes smile -");
  EXPECT_EQ(creator->score, before + 1);
  ASSERT_EQ(run(t, "wizard", {number_value(0)}), "0");
  EXPECT_EQ(attempt(t, "smile"), "yes: room yes smile -");
  // Taking the wizard flag away is enough for the commands to score again: one point from before
  // the flag and one from now.
  EXPECT_EQ(creator->score, before + 2);
  user.take_output();
}

}  // namespace
