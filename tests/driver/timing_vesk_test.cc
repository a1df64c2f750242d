// Heart beats and call outs as Vesk code sees them: set_heart_beat and
// heart_beat_info on a scratch mudlib, and named call outs run by the call
// out list through the real interpreter, with the evaluation budget their
// creator's call outs share within one second.
#include <gtest/gtest.h>

#include <string>

#include "../support/mudlib_fixture.h"
#include "driver/call_out.h"
#include "driver/clock.h"
#include "driver/driver_efuns.h"
#include "driver/heart_beat.h"
#include "driver/settings.h"
#include "world/wizlist.h"

namespace {

using vesk_test::call;

// The result register of driver applies keeps the last result: let it go.
void forget_apply_result() {
  release_value(&apply_result);
  put_number(&apply_result, 0);
}

// Each beater reports its heart beats to obj/log; the clock object counts
// the call outs that finished and remembers which.
const char* kBeater = R"(
int on() { return set_heart_beat(1); }
int off() { return set_heart_beat(0); }
void heart_beat() { call_other("obj/log", "note", file_name(this_object())); }
)";

const char* kLog = R"(
mixed *seen = ({ });
void note(mixed x) { seen += ({ x }); }
mixed query_seen() { mixed *s; s = seen; seen = ({ }); return s; }
mixed order() {
  mixed *h, *r; int i;
  h = heart_beat_info(); r = ({ });
  for (i = 0; i < sizeof(h); i++) r += ({ file_name(h[i]) });
  return r;
}
)";

const char* kTimer = R"(
int rounds;
void work(int n) { int i; for (i = 0; i < rounds; i++) ; call_other("obj/log", "note", n); }
void set_rounds(int n) { rounds = n; }
void start(int count) { int i; for (i = count; i > 0; i--) call_out("work", 1, i); }
void twice() { call_out("work", 5, 1); call_out("work", 5, 2); }
)";

class TimingVesk : public mudlib_test::ScratchMudlibTest {
 protected:
  void SetUp() override {
    start_scratch_mudlib("timing_vesk_test");
    if (HasFatalFailure()) return;
    register_driver_efuns();
    saved_limit = eval_cost_limit;
    write("obj/log.c", kLog);
    write("obj/timer.c", kTimer);
    for (const char* name : {"obj/a", "obj/b", "obj/c"}) write(std::string(name) + ".c", kBeater);
    ASSERT_EQ(load("obj/log", &log), "obj/log");
    driver_time = 1900000000;
    run_call_outs();  // the list starts from this clock
  }
  void TearDown() override {
    eval_cost_limit = saved_limit;
    destruct_all_objects();
    remove_stale_call_outs();
    mudlib_test::ScratchMudlibTest::TearDown();
  }
  std::string run(object* ob, const char* fn, int n) {
    std::string r = call(ob, fn, {number_value(n)});
    forget_apply_result();
    return r;
  }
  std::string seen() {
    std::string r = call(log, "query_seen");
    forget_apply_result();
    return r;
  }
  object* log = nullptr;
  int32_t saved_limit = 0;
};

TEST_F(TimingVesk, HeartBeatsAreServedInTheOrderHeartBeatInfoShows) {
  object *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(load("obj/a", &a), "obj/a");
  ASSERT_EQ(load("obj/b", &b), "obj/b");
  ASSERT_EQ(load("obj/c", &c), "obj/c");
  EXPECT_EQ(call(a, "on"), "1");
  EXPECT_EQ(call(a, "on"), "0");  // already on
  EXPECT_EQ(call(b, "on"), "1");
  EXPECT_EQ(call(c, "on"), "1");
  EXPECT_EQ(call(log, "order"), "({ \"obj/a\", \"obj/b\", \"obj/c\" })");
  // Turned off and on again, an object is served last.
  EXPECT_EQ(call(a, "off"), "1");
  EXPECT_EQ(call(a, "off"), "0");
  EXPECT_EQ(call(a, "on"), "1");
  EXPECT_EQ(call(log, "order"), "({ \"obj/b\", \"obj/c\", \"obj/a\" })");
  forget_apply_result();
  // One tick with a user connected serves each once, in that order.
  backend_hooks.num_players = [] { return 1; };
  heart_beat_tick();
  EXPECT_EQ(seen(), "({ \"obj/b\", \"obj/c\", \"obj/a\" })");
  // Without users nobody is served.
  backend_hooks.num_players = [] { return 0; };
  heart_beat_tick();
  EXPECT_EQ(seen(), "({ })");
  // A destructed object leaves the list.
  destruct_object(c);
  EXPECT_EQ(call(log, "order"), "({ \"obj/b\", \"obj/a\" })");
}

TEST_F(TimingVesk, CallOutsOfOneCreatorShareOneBudgetPerSecond) {
  object* timer = nullptr;
  ASSERT_EQ(load("obj/timer", &timer), "obj/timer");
  // Equal due times run newest first.
  call(timer, "twice");
  driver_time += 5;
  run_call_outs();
  EXPECT_EQ(seen(), "({ 2, 1 })");

  // What one call out of 2000 rounds costs, alone in its second.
  run(timer, "set_rounds", 2000);
  run(timer, "start", 1);
  driver_time += 1;
  run_call_outs();
  ASSERT_EQ(seen(), "({ 1 })");
  int32_t one = default_wizlist_entry.call_out_cost + eval_cost_limit;
  ASSERT_GT(one, 2000);
  // A limit of three and a half such calls: ten call outs of the same
  // creator (the common entry) due in one second share it, so the fourth
  // runs out of evaluation cost.
  eval_cost_limit = one * 7 / 2;
  run(timer, "start", 10);
  driver_time += 1;
  run_call_outs();
  std::string order = seen();
  EXPECT_EQ(order.rfind("({ 1, 2, 3", 0), 0u) << order;
  EXPECT_NE(order.rfind("({ 1, 2, 3, 4", 0), 0u) << order;
  // In the next second the budget is full again.
  run(timer, "start", 3);
  driver_time += 1;
  run_call_outs();
  EXPECT_EQ(seen(), "({ 1, 2, 3 })");
}

}  // namespace
