// Movement, inventories and messages through Vesk scenes on a scratch
// mudlib: the order of the init calls, exit calls and the actions gained
// and lost on moving, transfer's calls and refusals, present, light, and
// who hears say, tell_room, write and shout.
#include <gtest/gtest.h>

#include "world/environment.h"
#include "world_test_support.h"

namespace {

using world_test::WorldTest;

TEST_F(WorldTest, InitCallsFollowTheInventoryInTheirFixedOrder) {
  // log() returns the notes and starts afresh, so only the last move is seen. The monster is
  // living, so the newcomer and the monster meet both ways: first the player's init with the
  // monster as command giver, then the monster's with the player. The torch only has its own init
  // called.
  object* s = scene("test/init", R"(
string run() {
  object room, torch, monster, player;
  room = make("std/thing", "room");
  monster = live("std/living", "monster");
  torch = make("std/thing", "torch");
  move_object(monster, room);
  move_object(torch, room);
  log();
  move_object(player = live("std/living", "player"), room);
  return log();
}
// A living destination gives the item's init a call as well.
string into_living() {
  object bag, monster;
  monster = live("std/living", "monster");
  bag = make("std/thing", "bag");
  move_object(bag, monster);
  return log();
}
)");
  EXPECT_EQ(run_text(s, "run"),
            "room: init by player\n"
            "torch: init by player\n"
            "player: init by monster\n"
            "monster: init by player");
  // The bag is not living, so the monster's init is not called in return.
  EXPECT_EQ(run_text(s, "into_living"), "bag: init by monster");
}

TEST_F(WorldTest, AnInitThatMovesThePlayerStopsTheRestOfTheMove) {
  // ::init() makes the note first, so the trap's line stands before the one the second move causes
  // in the hall.
  write("test/trap.c", R"(
inherit "std/thing";
object elsewhere;
void set_elsewhere(object o) { elsewhere = o; }
void init() { ::init(); move_object(this_player(), elsewhere); }
)");
  // The trap is moved in after the rock and so comes first in the inventory. That leaves the rock
  // as the one whose call must not happen. The last line gives where the player ended up and how
  // many objects the room still holds, the rock and the trap.
  object* s = scene("test/stop", R"(
string who(object o) { return o->query_name(); }
string run() {
  object room, hall, trap, rock, player;
  room = make("std/thing", "room");
  hall = make("std/thing", "hall");
  rock = make("std/thing", "rock");
  trap = make("test/trap", "trap");
  trap->set_elsewhere(hall);
  move_object(rock, room);
  move_object(trap, room);
  log();
  player = live("std/living", "player");
  move_object(player, room);
  return log() + "\n" + who(environment(player)) + " " + sizeof(all_inventory(room));
}
)");
  // The trap's init moves the player on: the hall greets it, the rock in
  // the room is never told.
  EXPECT_EQ(run_text(s, "run"),
            "room: init by player\n"
            "trap: init by player\n"
            "hall: init by player\n"
            "hall 2");
}

TEST_F(WorldTest, ActionsAreGainedOnArrivalAndLostOnDeparture) {
  // This init() does not call the inherited one, so the room leaves no init line in the log; its
  // exit line still comes from std/thing.
  write("test/room.c", R"(
inherit "std/thing";
void init() { add_action("look", "look"); }
int look(string arg) { note("look " + arg); return 1; }
)");
  write("test/sword.c", R"(
inherit "std/thing";
void init() { add_action("wield", "wield"); }
int wield() { return 1; }
)");
  // verbs() lists the verbs newest first. On arrival the room's init runs before the sword's,
  // giving "wield,look"; the sword itself is not living and lists nothing, hence the two
  // semicolons in a row. Taking the sword along removes its action and adds it again, so the order
  // stays. The second round trip shows that exit is called on each departure, not just the first.
  object* s = scene("test/actions", R"(
string verbs(object o) { return implode(query_actions(o, 1), ","); }
string run() {
  object room, hall, sword, player; string r;
  room = make("test/room", "room");
  hall = make("std/thing", "hall");
  sword = make("test/sword", "sword");
  move_object(sword, room);
  player = live("std/living", "player");
  move_object(player, room);
  r = verbs(player) + ";" + verbs(sword);
  move_object(sword, player);
  r += ";" + verbs(player);
  log();
  move_object(player, hall);
  r += ";" + verbs(player) + ";" + log();
  move_object(player, room);
  log();
  move_object(player, hall);
  r += ";" + log();
  return r;
}
// A thing without actions leaving a room is not announced.
string quiet() {
  object room, hall, stone;
  room = make("test/room", "room");
  hall = make("std/thing", "hall");
  stone = make("std/thing", "stone");
  move_object(stone, room);
  log();
  move_object(stone, hall);
  return log();
}
)");
  // The sword carried along keeps its action; the room's goes. The exit
  // call is made because the player had actions.
  EXPECT_EQ(run_text(s, "run"),
            "wield,look;;wield,look;wield;room: exit player\nhall: init by player;"
            "room: exit player\nhall: init by player");
  // The stone has no actions, so leaving makes no exit call, and as it is not living the hall's
  // init is not called either.
  EXPECT_EQ(run_text(s, "quiet"), "");
}

TEST_F(WorldTest, AnInitThatFailsEndsTheInitCallsButNotTheMove) {
  // The divisor is 0, so each call with a command giver makes its note and then fails.
  write("test/bad.c", R"(
inherit "std/thing";
int divisor;
void init() { ::init(); divisor = 1 / divisor; }
)");
  // The bad object was moved in after the rock and is met first. In the expected text "room 3 1"
  // means that the player is in the room, that the room holds three objects, and that
  // this_player() is the one from before the move. The later move leaves two behind and makes no
  // exit call, as the player gained no actions.
  object* s = scene("test/bad_init", R"(
string n(object o) { return o ? (string)o->query_name() : "0"; }
string run() {
  object room, hall, bad, rock, player, before; mixed e; string r;
  room = make("std/thing", "room");
  hall = make("std/thing", "hall");
  rock = make("std/thing", "rock");
  bad = make("test/bad", "bad");
  move_object(rock, room);
  move_object(bad, room);
  log();
  player = live("std/living", "player");
  before = this_player();
  e = catch(move_object(player, room));
  r = e + log() + ";" + n(environment(player)) + " " + sizeof(all_inventory(room)) + " " +
      (this_player() == before);
  move_object(player, hall);
  return r + ";" + log() + ";" + n(environment(player)) + " " + sizeof(all_inventory(room));
}
)");
  // The error stops the init calls (the rock is never told); the player
  // is in the room, the command giver is back, and it moves on as usual.
  EXPECT_EQ(run_text(s, "run"),
            "*Division by zero\n"
            "room: init by player\n"
            "bad: init by player;room 3 1;"
            "hall: init by player;hall 2");
}

TEST_F(WorldTest, MovesThatWouldBreakTheTreeAreRefused) {
  // The box starts inside the bag, so into_inner() would make each contain the other, and a walk
  // up the environments would not end. by_name() shows that a destination may be a name: the box
  // ends up in the object std/thing itself, not in a clone.
  object* s = scene("test/refuse", R"(
object bag, box;
void setup() { bag = make("std/thing", "bag"); box = make("std/thing", "box"); move_object(box, bag); }
object query_bag() { return bag; }
object query_box() { return box; }
mixed into_self() { return catch(move_object(bag, bag)); }
mixed into_inner() { return catch(move_object(bag, box)); }
mixed unknown_name() { return catch(move_object(bag, "room/none")); }
mixed by_name() { move_object(box, "std/thing"); return file_name(environment(box)); }
mixed transfer_nowhere() { return catch(transfer(box, "room/none")); }
mixed first_of_nothing() { return catch(first_inventory("room/none")); }
)");
  ASSERT_EQ(run(s, "setup"), "0");
  const struct {
    const char* fn;
    const char* want;
  } cases[] = {
      {"into_self", "\"*Can't move object inside itself.\\n\""},
      {"into_inner", "\"*Can't move object inside itself.\\n\""},
      {"unknown_name", "\"*Failed to load file.\\n\""},
      {"by_name", "\"std/thing\""},
      {"transfer_nowhere", "\"*Failed to load file.\\n\""},
      {"first_of_nothing", "\"*Failed to load file.\\n\""},
  };
  // The cases share one setup and run in order. by_name() moves the box out of the bag, so a case
  // that needs it inside has to stand before that one.
  for (const auto& c : cases) EXPECT_EQ(run(s, c.fn), c.want) << c.fn;

  // A shadow cannot be moved.
  object* bag = run_object(s, "query_bag");
  object* box = run_object(s, "query_box");
  ASSERT_TRUE(bag && box);
  object* loose = nullptr;
  // Outside a scene an error needs a recovery point to return to; the result is false when one was
  // raised.
  ASSERT_TRUE(run_with_recovery([&] { loose = clone_object("std/thing"); }));
  // The field is set by hand, without the shadow() efun, so the box knows nothing of it and it has
  // to be cleared by hand again below.
  loose->shadowing = box;
  EXPECT_FALSE(run_with_recovery([&] { move_object(loose, bag); }));
  // The driver's own copy of the message lacks the "*" that catch() shows to a scene.
  EXPECT_STREQ(runtime_error_message, "Can't move an object that is shadowing.\n");
  loose->shadowing = nullptr;
}

TEST_F(WorldTest, AnExitCallThatMovesOrDestructsKeepsTheTreeAndTheLightRight) {
  // init() adds an action because only an object that gained actions from the room causes the exit
  // call. light() adds 0 and so only reads the total.
  write("test/keeper.c", R"(
inherit "std/thing";
void init() { add_action("stay", "stay"); }
int stay() { return 1; }
object side; int mode;
void set(object s, int m) { side = s; mode = m; }
void exit(object ob) {
  int m;
  ::exit(ob);
  m = mode;
  mode = 0;  // the move made here calls exit again
  if (m == 1) move_object(ob, side);
  if (m == 2) destruct(ob);
}
int light() { return set_light(0); }
)");
  // The light is set only on the first reset, the one with argument 0, so a later reset does not
  // add another 2.
  write("test/lamp.c", "inherit \"std/living\";\nvoid reset(int a) { if (!a) set_light(2); }\n");
  // The result gives the notes, then the lamp's environment with the counts of room, side and
  // hall, then their lights. The lights are appended to a string one after the other, so "002"
  // means 0, 0 and 2, not a sum. A destructed lamp reads as 0 in lamp itself, which is how "0"
  // comes to stand for its environment.
  object* s = scene("test/exits", R"(
string n(object o) { return o ? (string)o->query_name() : "0"; }
string run(int mode) {
  object room, side, hall, lamp;
  room = make("test/keeper", "room");
  side = make("test/keeper", "side");
  hall = make("test/keeper", "hall");
  room->set(side, mode);
  lamp = live("test/lamp", "lamp");
  move_object(lamp, room);
  log();
  move_object(lamp, hall);
  return log() + ";" + n(environment(lamp)) + " " + sizeof(all_inventory(room)) + " " +
         sizeof(all_inventory(side)) + " " + sizeof(all_inventory(hall)) + ";" +
         room->light() + side->light() + hall->light();
}
)");
  // The exit call takes the lamp to the side room first (its own move
  // tells the room once more): the move goes on from there.
  EXPECT_EQ(run_text(s, "run", {number_value(1)}), "room: exit lamp\nroom: exit lamp;hall 0 0 1;002");
  // The exit call destructs the lamp: the move stops, and the hall's light
  // is as it was.
  EXPECT_EQ(run_text(s, "run", {number_value(2)}), "room: exit lamp;0 0 0 0;000");
}

TEST_F(WorldTest, TransferAsksTheContainersInOrderAndReportsRefusals) {
  // The answers do not all point the same way: drop() and prevent_insert() refuse with a nonzero
  // value, get() with 0. Hence the "!" in get(), which lets no_get read like the other switches.
  write("test/item.c", R"(
inherit "std/thing";
int weight = 3; int no_drop; int no_get; int no_insert;
void set(int w, int d, int g, int i) { weight = w; no_drop = d; no_get = g; no_insert = i; }
int query_weight() { note("query_weight"); return weight; }
int drop() { note("drop"); return no_drop; }
int get() { note("get"); return !no_get; }
int prevent_insert() { note("prevent_insert"); return no_insert; }
)");
  // add_weight() takes negative weights too, which gives room back when something leaves. With 10
  // free, the item's usual 3 fits and 30 does not.
  write("test/bag.c", R"(
inherit "std/thing";
mixed answer = 1; int room = 10;
void set(mixed a, int r) { answer = a; room = r; }
mixed can_put_and_get() { note(name + " can_put_and_get"); return answer; }
int add_weight(int w) { note(name + " add_weight " + w); if (w > room) return 0; room -= w; return 1; }
)");
  // The room is a test/bag as well, yet no case expects a line from it: leaving it or entering it
  // asks for no weight. Where a case only needs the item in some place first, it uses move_object,
  // which asks none of these questions, and then empties the log.
  object* s = scene("test/transfer", R"(
object room, player, bag, item;
void setup() {
  room = make("test/bag", "room");
  player = live("std/living", "player");
  bag = make("test/bag", "bag");
  item = make("test/item", "item");
  move_object(player, room);
  move_object(bag, player);
  move_object(item, room);
  log();
}
string attempt(object what, object to) { int r; r = transfer(what, to); return r + ": " + log(); }
string into_carried_bag() { return attempt(item, bag); }
string out_of_bag_in_room() { move_object(bag, room); move_object(item, bag); log(); return attempt(item, room); }
string take() { return attempt(item, player); }
string refused_get() { item->set(3, 0, 1, 0); return attempt(item, player); }
string refused_drop() { item->set(3, 1, 0, 0); move_object(item, player); log(); return attempt(item, room); }
string refused_insert() { item->set(3, 0, 0, 1); return attempt(item, bag); }
string bag_says_no() { bag->set("no", 10); return attempt(item, bag); }
string too_heavy() { item->set(30, 0, 0, 0); return attempt(item, bag); }
string weightless() { item->set(0, 0, 0, 0); return attempt(item, bag); }
)");
  // In each expected text the number is transfer's result, 0 for success, and the notes are the
  // questions in order. A refusal ends them, so the last line names the one that said no. A bag
  // answering with a string instead of a number counts as refusing (5), and an item of weight 0 is
  // moved without add_weight being called.
  const struct {
    const char* fn;
    const char* want;
  } cases[] = {
      {"into_carried_bag",
       "0: query_weight\nprevent_insert\nbag can_put_and_get\nbag add_weight 3"},
      {"out_of_bag_in_room", "0: query_weight\nbag can_put_and_get\nbag add_weight -3\nitem: init by player"},
      {"take", "0: query_weight\nget\nitem: init by player"},
      {"refused_get", "6: query_weight\nget"},
      {"refused_drop", "2: query_weight\ndrop"},
      {"refused_insert", "4: query_weight\nprevent_insert"},
      {"bag_says_no", "5: query_weight\nprevent_insert\nbag can_put_and_get"},
      {"too_heavy", "1: query_weight\nprevent_insert\nbag can_put_and_get\nbag add_weight 30"},
      {"weightless", "0: query_weight\nprevent_insert\nbag can_put_and_get"},
  };
  for (const auto& c : cases) {
    // Cases change the item, the bag and where things are, so each gets new objects and an empty
    // log.
    ASSERT_EQ(run(s, "setup"), "0");
    EXPECT_EQ(run_text(s, c.fn), c.want) << c.fn;
  }
}

TEST_F(WorldTest, PresentCountsMatchesAndLooksAround) {
  // present() without a second argument searches around the object that calls it, so the call has
  // to be made inside the player and not in the scene.
  write("test/finder.c", "inherit \"std/thing\";\nobject find(mixed o) { return present(o); }\n");
  // Both torches answer to the same name, so n() compares the objects to tell them apart. t2 was
  // moved in last and is the first match.
  object* s = scene("test/present", R"(
object room, player, t1, t2, coin;
void setup() {
  room = make("std/thing", "room");
  player = make("test/finder", "player");
  t1 = make("std/thing", "torch");
  t2 = make("std/thing", "torch");
  coin = make("std/thing", "coin");
  move_object(player, room);
  move_object(t1, room);
  move_object(t2, room);
  move_object(coin, player);
}
string n(object o) { return o == t1 ? "t1" : o == t2 ? "t2" : o ? (string)o->query_name() : "0"; }
string in_room(string id) { return n(present(id, room)); }
string from_player(mixed what) { return n(player->find(what)); }
)");
  ASSERT_EQ(run(s, "setup"), "0");
  const struct {
    const char* fn;
    const char* arg;
    const char* want;
  } cases[] = {
      {"in_room", "torch", "\"t2\""},     // newest first
      {"in_room", "torch 2", "\"t1\""},   // the second
      {"in_room", "torch 0", "\"t2\""},   // 0 counts as the first
      {"in_room", "torch 3", "\"0\""},
      {"in_room", "coin", "\"0\""},       // with env given, no looking around
      {"in_room", "2", "\"0\""},          // digits alone are the id
      {"from_player", "coin", "\"coin\""},
      {"from_player", "torch 2", "\"t1\""},  // not carried: the room's inventory
      {"from_player", "room", "\"room\""},   // the environment itself answers
      {"from_player", "lamp", "\"0\""},
  };
  // A number behind the name counts matches within one inventory: "torch 2" goes past t2 to t1,
  // and "torch 3" finds nothing rather than starting over.
  for (const auto& c : cases) EXPECT_EQ(run(s, c.fn, {text(c.arg)}), c.want) << c.fn << " " << c.arg;
}

// For an object, unlike for a name, the call without an environment returns the place that holds
// it; with one it returns the object itself.
TEST_F(WorldTest, PresentOfAnObjectNamesWhereItIs) {
  write("test/finder.c", "inherit \"std/thing\";\nobject find(mixed o) { return present(o); }\n");
  object* s = scene("test/present_ob", R"(
object room, player, coin, rock, far;
void setup() {
  room = make("std/thing", "room");
  player = make("test/finder", "player");
  coin = make("std/thing", "coin");
  rock = make("std/thing", "rock");
  far = make("std/thing", "far");
  move_object(player, room);
  move_object(coin, player);
  move_object(rock, room);
}
string n(object o) { return o ? (string)o->query_name() : "0"; }
string run() {
  return implode(({ n(player->find(coin)), n(player->find(rock)), n(player->find(far)),
                    n(present(coin, player)), n(present(coin, room)) }), ",");
}
)");
  ASSERT_EQ(run(s, "setup"), "0");
  // In order: the coin is carried, so the answer is the player; the rock lies in the room around
  // the player; far is in neither. With an environment given, the coin is found in the player but
  // not in the room, because only the direct contents count.
  EXPECT_EQ(run_text(s, "run"), "player,room,0,coin,0");
}

TEST_F(WorldTest, LightAddsUpThroughTheEnvironments) {
  write("test/lamp.c", "inherit \"std/thing\";\nint shine(int n) { return set_light(n); }\n");
  // set_light returns the total at the outermost environment, after adding its argument. The
  // lamp's 2 counts for the player and the room, so adding 1 in the room gives 3. When the player
  // leaves with the lamp, the hall reads 2 and the room keeps its own 1.
  object* s = scene("test/light", R"(
string run() {
  object room, player, lamp, hall; int a, b, c;
  room = make("test/lamp", "room");
  hall = make("test/lamp", "hall");
  player = make("test/lamp", "player");
  lamp = make("test/lamp", "lamp");
  move_object(player, room);
  move_object(lamp, player);
  a = lamp->shine(2);
  b = room->shine(1);
  move_object(player, hall);
  c = hall->shine(0);
  return a + " " + b + " " + c + " " + room->shine(0);
}
)");
  EXPECT_EQ(run_text(s, "run"), "2 3 2 1");
}

TEST_F(WorldTest, InventoryEfunsWalkTheLists) {
  // The string name is held in a mixed variable so that the compiler does not object to it as an
  // argument of environment().
  object* s = scene("test/inventory", R"(
string n(object o) { return o ? (string)o->query_name() : "0"; }
string run() {
  object room, a, b, c; mixed name;
  name = "test/none";  // names are accepted at run time
  room = make("std/thing", "room");
  a = make("std/thing", "a"); b = make("std/thing", "b"); c = make("std/thing", "c");
  move_object(a, room); move_object(b, room); move_object(c, b);
  return implode(map_array(all_inventory(room), "n", this_object()), ",") + ";" +
         implode(map_array(deep_inventory(room), "n", this_object()), ",") + ";" +
         n(first_inventory(room)) + n(next_inventory(b)) + n(next_inventory(a)) + ";" +
         n(environment(c)) + n(environment(room)) + n(environment(name));
}
)");
  // b was moved in last and leads. The deep list finishes the room's own contents before it goes
  // into b, so c comes after a. next_inventory of the last object is 0, and so is the environment
  // of an object that is in nothing and of a name that cannot be loaded.
  EXPECT_EQ(run_text(s, "run"), "b,a;b,a,c;ba0;b00");
}

TEST_F(WorldTest, SayReachesTheLivingAroundTheSpeakerButNotTheSpeaker) {
  write("test/speaker.c", R"(
inherit "std/living";
void talk(string s) { say(s); }
void talk_except(string s, mixed ex) { say(s, ex); }
void talk_array(mixed *m) { say(m); }
)");
  write("test/room.c", R"(
inherit "std/thing";
void announce(string s) { say(s); }
)");
  // The pet is carried by alice and the stone is not living. So say() from alice reaches carol and
  // bob, newest first, and then the pet among her own things, while tell_room reaches only what
  // stands directly in the room.
  object* s = scene("test/say", R"(
object room, alice, bob, carol, stone, pet;
void setup() {
  room = make("test/room", "room");
  alice = live("test/speaker", "alice");
  bob = live("std/living", "bob");
  carol = live("std/living", "carol");
  stone = make("std/thing", "stone");
  pet = live("std/living", "pet");
  move_object(alice, room); move_object(bob, room); move_object(carol, room);
  move_object(stone, room); move_object(pet, alice);
  log();
}
string plain() { alice->talk("hi"); return log(); }
string except_one() { alice->talk_except("psst", bob); return log(); }
string except_array() {
  mixed *ex; string r;
  ex = ({ 0, carol });
  alice->talk_except("x", ex);
  r = log();
  // The leading 0 was replaced by the speaker in the array itself.
  return r + ";" + (ex[0] == alice);
}
string from_room() { room->announce("boom"); return log(); }
string arrays() { alice->talk_array(({ "a", "b" })); return log(); }
string told() { tell_room(room, "quake", ({ bob })); return log(); }
string told_array() { tell_room(room, ({ "c" })); return log(); }
string told_object() { tell_object(stone, "psst"); tell_object(bob, "hey"); return log(); }
)");
  // A string arrives through "hears" and an array through "gets", which also names the sender; 0
  // stands for no command giver. tell_object passes its text on even to the stone, which say and
  // tell_room leave out.
  const struct {
    const char* fn;
    const char* want;
  } cases[] = {
      {"plain", "carol hears hi\nbob hears hi\npet hears hi"},
      {"except_one", "carol hears psst\npet hears psst"},
      {"except_array", "bob hears x\npet hears x;1"},
      // A room speaking with no command giver excludes nobody and is not
      // told itself.
      {"from_room", "carol hears boom\nbob hears boom\nalice hears boom"},
      {"arrays", "carol gets a,b from alice\nbob gets a,b from alice\npet gets a,b from alice"},
      {"told", "carol hears quake\nalice hears quake"},
      {"told_array", "carol gets c from 0\nbob gets c from 0\nalice gets c from 0"},
      {"told_object", "stone hears psst\nbob hears hey"},
  };
  for (const auto& c : cases) {
    // Each setup makes a new room and new listeners, so nobody from an earlier case can hear a
    // later one.
    ASSERT_EQ(run(s, "setup"), "0");
    EXPECT_EQ(run_text(s, c.fn), c.want) << c.fn;
  }
}

TEST_F(WorldTest, WriteGoesToTheCommandGiver) {
  // go() writes a string and a number, and only the string is expected to be heard. too_long()
  // pads to 9501 characters.
  write("test/writer.c", R"(
inherit "std/living";
void go() { write("one"); write(2); }
mixed too_long() { return catch(write(sprintf("%9501s", ""))); }
)");
  object* s = scene("test/write", R"(
object w;
void setup() { w = make("test/writer", "w"); log(); }
// Only the command giver hears write: a living one without a user
// through catch_tell.
string run() { w->go(); w->live(); w->go(); return log(); }
mixed long() { return w->too_long(); }
)");
  ASSERT_EQ(run(s, "setup"), "0");
  // The first go() comes before the writer is made the command giver, so nobody hears it. If it
  // were heard, the line would appear twice.
  EXPECT_EQ(run_text(s, "run"), "w hears one");
  EXPECT_EQ(run(s, "long"), "\"*Too long string.\\n\"");
}

TEST_F(WorldTest, ShoutsAreLoggedWithCleanTextAndName) {
  // The name holds a newline in the middle, and what follows it looks like an entry of its own. In
  // the log it has to turn into a blank, so that the name stays on one line.
  write("test/shouter.c", R"(
inherit "std/living";
string query_real_name() { return "eve\nfake: line"; }
void go(string s) { shout(s); }
)");
  object* s = scene("test/shout", R"(
void run() { object e; e = live("test/shouter", "e"); e->go("hello\tthere\n"); }
)");
  // The shout is written to a file below log, so the directory has to exist before the scene runs.
  std::filesystem::create_directories(mudlib / "log");
  ASSERT_EQ(run(s, "run"), "0");
  // The tab inside the text becomes a blank as well. The newline at its end stays, and the log
  // adds its own, which makes the empty line.
  EXPECT_EQ(read("log/SHOUTS"), "eve fake: line: hello there\n\n");
}

}  // namespace
