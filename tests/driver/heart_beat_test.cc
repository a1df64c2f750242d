// The heart beat list: serving order and cycling, turning heart beats on
// and off with the list's invariants, the countdown, what a heart beat
// runs with (current object, command_giver, wizlist count), errors in a
// heart beat, heart_beat_info and the status text.
#include "driver/heart_beat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compiler/program.h"
#include "driver/settings.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "memory/allocate.h"
#include "values/array.h"
#include "values/shared_string.h"
#include "world/object.h"
#include "world/wizlist.h"

namespace {

// What the heart beats of a test did, in order.
std::vector<std::string> served;
// Filled in step with served: givers[i] and costs_at_start[i] belong to the heart beat named by
// served[i].
std::vector<object*> givers;
std::vector<int32_t> costs_at_start;
// After this many calls the countdown is made to run out (-1: never).
int stop_after = -1;
// The object whose heart beat raises an error (none: no error).
object* failing = nullptr;

// Takes the place of the interpreter behind heart_beat_hooks.call_heart_beat. It copies the
// globals while the heart beat is running, because run_heart_beats changes them between objects
// and a test could not see them afterwards.
void record_heart_beat(object* ob) {
  served.push_back(ob->name);
  givers.push_back(command_giver);
  costs_at_start.push_back(eval_cost);
  EXPECT_EQ(current_object, ob);
  EXPECT_EQ(heart_beat_object, ob);
  // The call has already been recorded, so with stop_after = 2 the flag goes up during the second
  // heart beat and the third is not served. The flag stands for the timer here; no real time has
  // to pass.
  if (stop_after >= 0 && int(served.size()) >= stop_after) heart_beat_tick_pending = true;
  // This comes last because it leaves the function: the failing object is already in served when
  // the error unwinds.
  if (ob == failing) raise_runtime_error("heart beat failed\n");
}

// Builds objects and programs by hand from zeroed blocks, so the list can be tested without
// compiling or loading anything. The driver state is global, so what a test changes has to be
// reset around it.
class HeartBeatTest : public ::testing::Test {
 protected:
  // Both hook tables are copied before record_heart_beat goes in and install_heart_beat_hooks
  // runs, so TearDown can put back the earlier state.
  void SetUp() override {
    init_shared_string_table();
    saved_hooks = heart_beat_hooks;
    saved_error_hooks = error_hooks;
    heart_beat_hooks.call_heart_beat = record_heart_beat;
    install_heart_beat_hooks();
    // The recordings are globals and outlive a fixture; without clearing them a test would also
    // see the heart beats of the one before.
    served.clear();
    givers.clear();
    costs_at_start.clear();
    stop_after = -1;
    failing = nullptr;
    heart_beat_tick_pending = false;
    heart_beat_starts = 0;
    stack_top = value_stack_empty();
    // The countdown runs with a fresh budget, far from running out.
    restart_heart_beat_countdown();
    // Index 0 is a valid function index, so it means the program has a heart beat; -1 means it has
    // none.
    hb_program = make_program(0);
    no_hb_program = make_program(-1);
  }

  // The list is emptied before any block is freed. The other way round, heart_beat_list and the
  // next_heart_beat links would lead into freed memory while objects are being taken off.
  void TearDown() override {
    while (heart_beat_list) set_heart_beat(heart_beat_list, 0);
    // The blocks are freed whatever ob->ref says, so a test must have given up any further
    // references, such as those of a heart_beat_info array, before it ends.
    for (object* ob : objects) {
      free_block(ob->name);
      free_block(ob);
    }
    free_block(hb_program);
    free_block(no_hb_program);
    heart_beat_hooks = saved_hooks;
    error_hooks = saved_error_hooks;
    current_object = nullptr;
    command_giver = nullptr;
    heart_beat_object = nullptr;
    heart_beat_tick_pending = false;
  }

  // The fixture owns the two programs made here and frees them after the objects that point to
  // them.
  program* make_program(int16_t heart_beat_func) {
    auto* p = static_cast<program*>(allocate_block(sizeof(program)));
    std::memset(static_cast<void*>(p), 0, sizeof(program));
    p->ref = 1;
    p->heart_beat_func = heart_beat_func;
    return p;
  }

  // Without a prog the object gets hb_program and so has a heart beat function. The zeroed block
  // gives it no flags and a null next_heart_beat, which is the state set_heart_beat demands of an
  // object that is off the list.
  object* make_object(const char* name, program* prog = nullptr) {
    auto* ob = static_cast<object*>(allocate_block(sizeof(object)));
    std::memset(static_cast<void*>(ob), 0, sizeof(object));
    ob->ref = 1;
    size_t n = std::strlen(name);
    ob->name = static_cast<char*>(allocate_block(n + 1));
    // n + 1 bytes take the terminating zero along, since the name is later read as a C string.
    std::memcpy(ob->name, name, n + 1);
    ob->prog = prog ? prog : hb_program;
    objects.push_back(ob);
    return ob;
  }

  // The names on the list, head first, checked against the list's
  // invariants on the way.
  std::vector<std::string> list_names() {
    std::vector<std::string> names;
    // On an empty list last stays null and count stays 0, so the tail must then be null and
    // heart_beat_count zero. The walk stops at a null link, so the tail must not point on to
    // anything.
    object* last = nullptr;
    int count = 0;
    for (object* o = heart_beat_list; o; o = o->next_heart_beat) {
      EXPECT_TRUE(o->flags & O_HEART_BEAT) << o->name;
      names.push_back(o->name);
      last = o;
      count++;
    }
    EXPECT_EQ(heart_beat_list_tail, last);
    EXPECT_EQ(heart_beat_count, count);
    return names;
  }

  // Holds what make_object made, on the list or not, so that objects taken off during a test are
  // still freed.
  std::vector<object*> objects;
  program* hb_program = nullptr;
  program* no_hb_program = nullptr;
  heart_beat_hooks_table saved_hooks{};
  error_hooks_table saved_error_hooks{};
};

using Names = std::vector<std::string>;

// The result of set_heart_beat tells whether something changed: 1 if the object was put on or
// taken off the list, 0 if it already was as asked.
TEST_F(HeartBeatTest, NewHeartBeatsAreServedLastAndTurningOnTwiceChangesNothing) {
  object* a = make_object("a");
  object* b = make_object("b");
  object* c = make_object("c");
  EXPECT_EQ(set_heart_beat(a, 1), 1);
  EXPECT_EQ(set_heart_beat(b, 7), 1);  // any nonzero value means on
  EXPECT_EQ(set_heart_beat(c, 1), 1);
  EXPECT_EQ(list_names(), (Names{"a", "b", "c"}));
  // Asking again must not move b to the tail either; it keeps its place between a and c.
  EXPECT_EQ(set_heart_beat(b, 1), 0);
  EXPECT_EQ(list_names(), (Names{"a", "b", "c"}));
  EXPECT_EQ(set_heart_beat(b, 0), 1);
  EXPECT_EQ(set_heart_beat(b, 0), 0);
  EXPECT_FALSE(b->flags & O_HEART_BEAT);
  // The link has to be cleared on removal, because turning on an object that still has one is a
  // fatal error.
  EXPECT_EQ(b->next_heart_beat, nullptr);
  EXPECT_EQ(list_names(), (Names{"a", "c"}));
}

TEST_F(HeartBeatTest, TurningOffKeepsHeadTailAndLinksRight) {
  // (which to remove, the list afterwards), starting from a b c d.
  struct Case {
    const char* remove;
    Names after;
  };
  // The cases are the head, a middle object and the tail. Removing d also has to move
  // heart_beat_list_tail back to c.
  const Case cases[] = {
      {"a", {"b", "c", "d"}},
      {"c", {"a", "b", "d"}},
      {"d", {"a", "b", "c"}},
  };
  for (const Case& k : cases) {
    std::vector<object*> obs;
    // Each round makes four new objects. Those of the round before stay allocated until TearDown
    // but are off the list by then.
    for (const char* name : {"a", "b", "c", "d"}) {
      obs.push_back(make_object(name));
      set_heart_beat(obs.back(), 1);
    }
    for (object* o : obs) {
      if (std::strcmp(o->name, k.remove) == 0) {
        EXPECT_EQ(set_heart_beat(o, 0), 1);
      }
    }
    EXPECT_EQ(list_names(), k.after) << "removing " << k.remove;
    // A heart beat turned on afterwards goes to the new tail.
    object* e = make_object("e");
    // This shows a stale tail: if removing d had left the tail at d, e would be linked behind an
    // object that is off the list, and the walk from the head would miss it.
    set_heart_beat(e, 1);
    Names with_e = k.after;
    with_e.push_back("e");
    EXPECT_EQ(list_names(), with_e) << "removing " << k.remove;
    while (heart_beat_list) set_heart_beat(heart_beat_list, 0);
  }
}

// The refusal is a plain 0, the same answer as for no change, and it raises no error.
TEST_F(HeartBeatTest, DestructedObjectsAreRefused) {
  object* a = make_object("a");
  a->flags |= O_DESTRUCTED;
  EXPECT_EQ(set_heart_beat(a, 1), 0);
  EXPECT_EQ(heart_beat_count, 0);
  EXPECT_EQ(heart_beat_list, nullptr);
}

TEST_F(HeartBeatTest, CyclingMovesTheHeadToTheTail) {
  // With a single object head and tail are the same, so cycling must leave it alone and not link
  // it to itself. With three, a b c becomes b c a.
  object* a = make_object("a");
  set_heart_beat(a, 1);
  cycle_heart_beat_list();
  EXPECT_EQ(list_names(), (Names{"a"}));
  set_heart_beat(make_object("b"), 1);
  set_heart_beat(make_object("c"), 1);
  cycle_heart_beat_list();
  EXPECT_EQ(list_names(), (Names{"b", "c", "a"}));
}

TEST_F(HeartBeatTest, ServesEveryObjectOnceInListOrder) {
  for (const char* name : {"a", "b", "c"}) set_heart_beat(make_object(name), 1);
  run_heart_beats();
  EXPECT_EQ(served, (Names{"a", "b", "c"}));
  // Served in full: the list is back in its order.
  EXPECT_EQ(list_names(), (Names{"a", "b", "c"}));
  // A start is counted once for each run_heart_beats, not for each object served.
  EXPECT_EQ(heart_beat_starts, 1);
  EXPECT_DOUBLE_EQ(heart_beat_completion, 100.0);
  EXPECT_EQ(heart_beat_object, nullptr);
}

TEST_F(HeartBeatTest, ATickCutShortServesTheOthersFirstNextTime) {
  for (const char* name : {"a", "b", "c"}) set_heart_beat(make_object(name), 1);
  // After a and b have been served and moved to the tail, the list reads c a b, and the next run
  // starts with c. Two of three served gives 66.67 percent.
  stop_after = 2;
  run_heart_beats();
  EXPECT_EQ(served, (Names{"a", "b"}));
  EXPECT_NEAR(heart_beat_completion, 200.0 / 3, 1e-9);

  served.clear();
  // The flag has to be lowered by hand here; left up, it would keep the second run from serving
  // anybody.
  heart_beat_tick_pending = false;
  stop_after = -1;
  run_heart_beats();
  EXPECT_EQ(served, (Names{"c", "a", "b"}));
  EXPECT_EQ(heart_beat_starts, 2);
}

TEST_F(HeartBeatTest, NothingIsServedOnceTheCountdownRanOut) {
  set_heart_beat(make_object("a"), 1);
  // The flag is up before the run begins, so 0 of 1 objects are served, yet the start still
  // counts.
  heart_beat_tick_pending = true;
  run_heart_beats();
  EXPECT_TRUE(served.empty());
  EXPECT_EQ(heart_beat_starts, 1);
  EXPECT_DOUBLE_EQ(heart_beat_completion, 0.0);
}

TEST_F(HeartBeatTest, ObjectsWithoutHeartBeatFunctionCountAsServed) {
  set_heart_beat(make_object("a"), 1);
  set_heart_beat(make_object("quiet", no_hb_program), 1);
  set_heart_beat(make_object("c"), 1);
  run_heart_beats();
  // The object called quiet never reaches the hook, but completion is 3 of 3; counting hook calls
  // alone would give 66.67.
  EXPECT_EQ(served, (Names{"a", "c"}));
  EXPECT_DOUBLE_EQ(heart_beat_completion, 100.0);
}

TEST_F(HeartBeatTest, CommandGiverFullBudgetAndWizlistCount) {
  wiz_entry wizard{};
  object* living = make_object("living");
  living->flags |= O_ENABLE_COMMANDS;
  living->wizlist_entry = &wizard;
  object* thing = make_object("thing");
  object* shadowed = make_object("shadowed");
  shadowed->flags |= O_ENABLE_COMMANDS;
  object* shadow = make_object("shadow");
  shadow->shadowing = shadowed;
  // The order of turning on is the serving order, so it fixes which index of givers belongs to
  // which object.
  for (object* o : {living, thing, shadow}) set_heart_beat(o, 1);
  eval_cost = 5;  // whatever ran before
  // Set to something nonzero so that the check at the end can tell that run_heart_beats cleared
  // it.
  trace_flags = TR_CALLS;
  run_heart_beats();
  ASSERT_EQ(givers.size(), 3u);
  EXPECT_EQ(givers[0], living);
  EXPECT_EQ(givers[1], nullptr);
  EXPECT_EQ(givers[2], shadowed);  // a shadow acts for the object it shadows
  // The cost counts up from minus the limit, so this value is a full budget. The 5 set above must
  // not carry over, nor what one heart beat used into the next.
  for (int32_t cost : costs_at_start) EXPECT_EQ(cost, -eval_cost_limit);
  // Three heart beats ran, but living alone has a wizlist entry; the other two have a null one and
  // add nothing.
  EXPECT_EQ(wizard.heart_beats, 1);
  EXPECT_EQ(trace_flags, 0);
}

TEST_F(HeartBeatTest, AnErrorTurnsThatHeartBeatOffAndSkipsTheRest) {
  object* a = make_object("a");
  object* b = make_object("b");
  object* c = make_object("c");
  for (object* o : {a, b, c}) set_heart_beat(o, 1);
  failing = b;
  // The error unwinds out of run_heart_beats to this recovery point, and false reports that. By
  // then a had moved to the tail, giving b c a, and taking b off leaves c a.
  bool finished = run_with_recovery([] { run_heart_beats(); });
  EXPECT_FALSE(finished);
  EXPECT_EQ(served, (Names{"a", "b"}));
  EXPECT_FALSE(b->flags & O_HEART_BEAT);
  EXPECT_EQ(heart_beat_object, nullptr);
  // The object after the failing one comes first in the next tick.
  EXPECT_EQ(list_names(), (Names{"c", "a"}));
}

TEST_F(HeartBeatTest, HeartBeatInfoListsServingOrder) {
  object* a = make_object("a");
  object* b = make_object("b");
  set_heart_beat(a, 1);
  set_heart_beat(b, 1);
  array* info = efun_heart_beat_info();
  ASSERT_EQ(info->size, 2u);
  EXPECT_EQ(info->item[0].type, T_OBJECT);
  EXPECT_EQ(info->item[0].u.ob, a);
  EXPECT_EQ(info->item[1].u.ob, b);
  // make_object starts the count at 1 and the array holds the second reference, which goes when
  // the array is released.
  EXPECT_EQ(a->ref, 2u);
  release_array(info);
  EXPECT_EQ(a->ref, 1u);

  while (heart_beat_list) set_heart_beat(heart_beat_list, 0);
  info = efun_heart_beat_info();
  // An empty list gives an array of size 0, not a null pointer, and it has to be released like any
  // other.
  EXPECT_EQ(info->size, 0u);
  release_array(info);
}

TEST_F(HeartBeatTest, TheEfunActsOnTheCurrentObject) {
  object* a = make_object("a");
  current_object = a;
  EXPECT_EQ(efun_set_heart_beat(1), 1);
  EXPECT_EQ(efun_set_heart_beat(1), 0);
  EXPECT_TRUE(a->flags & O_HEART_BEAT);
  EXPECT_EQ(efun_set_heart_beat(0), 1);
  EXPECT_FALSE(a->flags & O_HEART_BEAT);
}

TEST_F(HeartBeatTest, StatusText) {
  set_heart_beat(make_object("a"), 1);
  set_heart_beat(make_object("b"), 1);
  // One of two objects is served, which makes the 50.00 in the text.
  stop_after = 1;
  run_heart_beats();
  std::string text;
  // The lambda captures nothing, so the string it appends to travels through the context argument.
  // Joining the pieces makes the test independent of how the text is split.
  heart_beat_status([](const char* piece, void* context) { *static_cast<std::string*>(context) += piece; },
                    &text);
  EXPECT_EQ(text,
            "\nHeart beat information:\n"
            "-----------------------\n"
            "Number of objects with heart beat: 2, starts: 1\n"
            "Percentage of HB calls completed last time: 50.00\n");
}

TEST_F(HeartBeatTest, CountdownTimeout) {
  // Running: the time left is at most the interval, rounded up to whole
  // milliseconds, and the tick is not pending yet.
  int left = heart_beat_wait_timeout();
  EXPECT_GE(left, 0);
  EXPECT_LE(left, heart_beat_interval_ms);
  EXPECT_TRUE(heart_beat_countdown_running());
}

using HeartBeatDeathTest = HeartBeatTest;

TEST_F(HeartBeatDeathTest, BrokenListInvariantsAreFatal) {
  // In this style the child process runs the test anew up to the statement under test. What a
  // statement changes stays in its child, so b has a null link again for the second case, and the
  // last case finds the list empty although the second put a on it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  object* a = make_object("a");
  object* b = make_object("b");
  // Flagged but not on the list.
  EXPECT_DEATH(
      {
        b->flags |= O_HEART_BEAT;
        set_heart_beat(b, 0);
      },
      "Couldn't find enabled object in heart beat list!");
  // On the list but not flagged.
  EXPECT_DEATH(
      {
        set_heart_beat(a, 1);
        a->flags &= ~O_HEART_BEAT;
        set_heart_beat(b, 1);
      },
      "Found disabled object in the active heart beat list!");
  // Not on the list but still linked to something.
  EXPECT_DEATH(
      {
        b->next_heart_beat = a;
        set_heart_beat(b, 1);
      },
      "Dangling pointer to next_heart_beat in object!");
  EXPECT_DEATH(cycle_heart_beat_list(), "Cycle heart beat list with empty list!");
}

}  // namespace
