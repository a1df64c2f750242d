// The wizlist: entries found and created, the WIZLIST file of a scratch
// mudlib, the hourly decay, errors recorded for the wizard the master
// names, and the wizlist efuns run from compiled Vesk code with a master
// that allows or refuses.
#include "world/wizlist.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../interpreter/vesk_test_support.h"
#include "../support/mudlib_fixture.h"
#include "driver/clock.h"
#include "platform/files.h"

namespace {

namespace fs = std::filesystem;

// The master: "get_wiz_name" names "joe" for files below "obj/" and
// nobody else; "privilege_violation" answers `privilege`.
int32_t privilege = 1;
std::vector<std::string> wiz_name_questions;
// Owns the value that test_master_apply hands out by pointer. An answer stays valid until the next
// apply, which releases it first, and TearDown releases the last one.
svalue master_answer;

// Stands in for a call into a real master object. A null result means the master gave no answer,
// while a pointer to a number 0 is a real answer, such as a refused privilege.
svalue* test_master_apply(const char* name, int num_args) {
  std::string question = name;
  // The name is copied into a std::string before pop_values drops the arguments, since the stack's
  // string may not outlive the pop. No argument, or a last argument that is not a string, gives
  // "", which get_wiz_name answers with null.
  std::string file = num_args >= 1 && stack_top->type == T_STRING ? stack_top->u.string : "";
  pop_values(num_args);
  release_value(&master_answer);
  master_answer = number_value(0);
  if (question == "get_wiz_name") {
    wiz_name_questions.push_back(file);
    if (file.rfind("obj/", 0) != 0 && file.rfind("/obj/", 0) != 0) return nullptr;
    master_answer.type = T_STRING;
    master_answer.x = STRING_SHARED;
    // Paths containing "long" get a name of 60 characters, more than the 49 that the wizlist
    // keeps. "obj/torch" gives "joe".
    master_answer.u.string = share_string(file.find("long") != std::string::npos ? std::string(60, 'w') : "joe");
    return &master_answer;
  }
  if (question == "privilege_violation") {
    master_answer = number_value(privilege);
    return &master_answer;
  }
  return nullptr;
}

// Its address is what the master_object hook returns. The answers come from test_master_apply, so
// the object needs no program.
object fake_master_object{};

class Wizlist : public ::testing::Test {
 protected:
  mudlib_test::driver_hooks_snapshot saved_hooks;

  void SetUp() override {
    vesk_test::init_environment();
    // The snapshot must come before the hook changes below, or TearDown would put the test's own
    // hooks back.
    saved_hooks.take();
    error_hooks.apply_master = test_master_apply;
    error_hooks.master_object = [] { return &fake_master_object; };
    call_hooks.master_object = nullptr;
    install_wizlist();
    privilege = 1;
    wiz_name_questions.clear();
  }
  void TearDown() override {
    saved_hooks.put_back();
    release_value(&master_answer);
    master_answer = number_value(0);
    // With -1 a new entry's extra value is a plain number. A size left over from one test would
    // give entries made in later tests an array instead.
    wizlist_extra_size = -1;
  }
};

TEST_F(Wizlist, EntriesAreMadeOnceNewestFirst) {
  // The fixture does not clear the list between tests, so the count is compared with its value
  // here. Each test uses names of its own for the same reason.
  int32_t before = wizlist_entry_count;
  wiz_entry* a = add_wizlist_entry("wl_alice");
  wiz_entry* b = add_wizlist_entry("wl_bert");
  EXPECT_EQ(add_wizlist_entry("wl_alice"), a);
  EXPECT_EQ(find_wizlist_entry("wl_bert"), b);
  EXPECT_EQ(find_wizlist_entry("wl_nobody_at_all"), nullptr);
  EXPECT_EQ(wizlist_entry_count, before + 2);
  EXPECT_EQ(all_wizlist_entries, b);
  EXPECT_EQ(b->next, a);
  EXPECT_STREQ(a->name, "wl_alice");
  EXPECT_EQ(a->name_length, 8);
  EXPECT_EQ(a->extra.type, T_NUMBER);
  add_wizlist_score("wl_alice", 5);
  add_wizlist_score("wl_alice", 2);
  EXPECT_EQ(a->score, 7);
  // A new extra size makes later entries start with an array of zeros.
  wizlist_extra_size = 3;
  wiz_entry* c = add_wizlist_entry("wl_carl");
  ASSERT_EQ(c->extra.type, T_ARRAY);
  EXPECT_EQ(c->extra.u.vec->size, 3u);
  EXPECT_EQ(c->extra.u.vec->item[2].u.number, 0);
}

TEST_F(Wizlist, TheWizlistFileGivesScoresUntilABadLine) {
  char pattern[] = "/tmp/wizlist_test_XXXXXX";
  // mkdtemp writes the chosen name over the X's, so pattern has to be a writable array and not a
  // pointer to a literal.
  fs::path mudlib = mkdtemp(pattern);
  ASSERT_TRUE(open_mudlib_directory(mudlib.c_str()));
  std::ofstream(mudlib / "WIZLIST") << "wf_joe 0\nwf_ann 15\nwf_bob 3\nwf_neg -4\nwf_bad\nwf_zed 4\n";
  read_wizlist_file();
  EXPECT_EQ(find_wizlist_entry("wf_joe"), nullptr) << "a score of 0 makes no entry";
  EXPECT_EQ(find_wizlist_entry("wf_neg"), nullptr);
  ASSERT_NE(find_wizlist_entry("wf_ann"), nullptr);
  EXPECT_EQ(find_wizlist_entry("wf_ann")->score, 15);
  EXPECT_EQ(find_wizlist_entry("wf_bob")->score, 3);
  EXPECT_EQ(find_wizlist_entry("wf_zed"), nullptr) << "reading stops at the bad line";
  // A directory or a link leading out is no WIZLIST file.
  fs::remove(mudlib / "WIZLIST");
  fs::create_directory(mudlib / "WIZLIST");
  // Nothing is expected of the entries here; the call only has to return normally when WIZLIST is
  // a directory.
  read_wizlist_file();
  close_mudlib_directory();
  fs::remove_all(mudlib);
}

TEST_F(Wizlist, DecayRunsAtMostOnceAnHour) {
  wiz_entry* e = add_wizlist_entry("wd_decaying");
  e->score = 100;
  e->cost = 1000;
  e->heart_beats = 10;
  // Forgets any earlier decay, so that the first call below is due whatever ran before this test.
  reset_wizlist_decay_clock();
  int64_t saved_time = driver_time;
  driver_time = 100000;
  decay_wizlist();
  // One decay leaves 99 percent of the score and 90 percent of the cost and heart beats: 100 to
  // 99, 1000 to 900, 10 to 9.
  EXPECT_EQ(e->score, 99);
  EXPECT_EQ(e->cost, 900);
  EXPECT_EQ(e->heart_beats, 9);
  driver_time += 3599;
  decay_wizlist();
  EXPECT_EQ(e->score, 99);
  // This makes exactly 3600 seconds since the last decay, so the limit itself counts as due. The
  // results are whole numbers with the fraction dropped: 99 gives 98.01 and so 98, and 9 heart
  // beats give 8.1 and so 8.
  driver_time += 1;
  decay_wizlist();
  EXPECT_EQ(e->score, 98);
  EXPECT_EQ(e->cost, 810);
  EXPECT_EQ(e->heart_beats, 8);
  driver_time = saved_time;
}

TEST_F(Wizlist, ErrorsAreRecordedForTheWizardOfTheProgramFile) {
  struct Case {
    const char* file;
    const char* recorded;
  };
  // The recorded name has one leading slash and one ".c", whichever form came in, and the clone
  // number after "#" is gone.
  const Case cases[] = {
      {"obj/torch#12", "/obj/torch.c"},
      {"obj/torch.c", "/obj/torch.c"},
      {"/obj/lamp", "/obj/lamp.c"},
  };
  for (const Case& c : cases) {
    record_wizlist_error("Bad thing\n", c.file, 12);
    wiz_entry* joe = find_wizlist_entry("joe");
    ASSERT_NE(joe, nullptr);
    EXPECT_STREQ(joe->error_file, c.recorded) << c.file;
    EXPECT_STREQ(joe->error_message, "Bad thing\n");
    EXPECT_EQ(joe->error_line, 12);
  }
  // Nobody's file: nothing recorded. A long answer is cut to 49 characters.
  record_wizlist_error("Other\n", "room/church", 3);
  EXPECT_STREQ(find_wizlist_entry("joe")->error_message, "Bad thing\n");
  record_wizlist_error("Long\n", "obj/long", 3);
  // The entry is found under the shortened name, so the cut happens before the entry is made.
  wiz_entry* w = find_wizlist_entry(std::string(49, 'w').c_str());
  ASSERT_NE(w, nullptr);
  EXPECT_STREQ(w->error_file, "/obj/long.c");
}

TEST_F(Wizlist, TheEfunsReadAndWriteTheLedger) {
  record_wizlist_error("Oops\n", "obj/torch#12", 7);
  vesk_test::snippet s("obj/wiz",
                       "mixed err(int forget) { return get_error_file(\"joe\", forget); }\n"
                       "mixed none() { return get_error_file(\"we_nobody\", 1); }\n"
                       "mixed info() { mixed *all; int i; all = wizlist_info();\n"
                       "  for (i = 0; i < sizeof(all); i++) if (all[i][0] == \"joe\") return all[i];\n"
                       "  return sizeof(all); }\n"
                       "mixed set(mixed who, mixed v) { set_extra_wizinfo(who, v); return get_extra_wizinfo(who); }\n"
                       "mixed get(mixed who) { return get_extra_wizinfo(who); }\n"
                       "int size(int n) { set_extra_wizinfo_size(n); return 1; }\n");
  // The last element is the forget flag as it stood before the call. This call sets it and still
  // reports 0; the next one reports 1, and the error itself remains readable.
  EXPECT_EQ(s.call("err", {number_value(1)}), "({ \"/obj/torch.c\", 7, \"Oops\\n\", 0 })");
  EXPECT_EQ(s.call("err", {number_value(0)}), "({ \"/obj/torch.c\", 7, \"Oops\\n\", 1 })");
  EXPECT_EQ(s.call("none"), "0");

  wiz_entry* joe = find_wizlist_entry("joe");
  joe->score = 3;
  joe->cost = 40;
  joe->heart_beats = 2;
  joe->size_array = 9;
  joe->mapping_total = 1234;
  svalue joe_name = vesk_test::borrowed("joe");
  EXPECT_EQ(s.call("set", {joe_name, number_value(42)}), "42");
  // The final 42 is the extra value stored by the "set" call just above, so the order of these two
  // calls matters. The 9 is size_array, and mapping_total does not appear in the row.
  EXPECT_EQ(s.call("info"), "({ \"joe\", 3, 40, 2, 0, 9, 42 })");
  EXPECT_EQ(s.call("get", {number_value(0)}), "0") << "the default entry";
  svalue unknown = vesk_test::borrowed("we_never_seen");
  EXPECT_EQ(s.call("get", {unknown}), "error: Bad argument 1 to get_extra_wizinfo()");
  EXPECT_EQ(s.call("get", {number_value(5)}), "error: Bad argument 1 to get_extra_wizinfo()");

  // Refused: an empty list, a bad first argument, no change of size.
  privilege = 0;
  // The snippet finds no row for "joe" and falls through to sizeof(all), so "0" is the size of the
  // list.
  EXPECT_EQ(s.call("info"), "0") << "an empty array";
  EXPECT_EQ(s.call("get", {joe_name}), "error: Bad argument 1 to get_extra_wizinfo()");
  EXPECT_EQ(s.call("set", {joe_name, number_value(1)}), "error: Bad argument 1 to set_extra_wizinfo()");
  // The snippet returns 1 whether or not the change was allowed, because a refusal raises no error
  // here. Only wizlist_extra_size tells the two cases apart.
  EXPECT_EQ(s.call("size", {number_value(4)}), "1");
  EXPECT_EQ(wizlist_extra_size, -1);
  privilege = 1;
  EXPECT_EQ(s.call("size", {number_value(4)}), "1");
  EXPECT_EQ(wizlist_extra_size, 4);
}

}  // namespace

#include "driver/heart_beat.h"

namespace {

TEST_F(Wizlist, HeartBeatsAndTheirCostAreChargedToTheCreator) {
  vesk_test::snippet s("obj/beater", "int beats;\nvoid heart_beat() { int i; for (i = 0; i < 20; i++) beats++; }\n"
                                     "int beats() { return beats; }\n");
  ASSERT_NE(s.ob, nullptr) << s.errors;
  wiz_entry* e = add_wizlist_entry("hb_wizard");
  // Set by hand, so the charges go to hb_wizard and not to the entry for the object's file name.
  s.ob->wizlist_entry = e;
  int32_t cost_before = e->cost;
  ASSERT_EQ(set_heart_beat(s.ob, 1), 1);
  for (int tick = 0; tick < 2; tick++) {
    // A whole tick's time, whatever earlier tests left of the countdown.
    restart_heart_beat_countdown();
    heart_beat_tick_pending = false;
    reset_eval_cost();
    run_heart_beats();
  }
  set_heart_beat(s.ob, 0);
  // Two ticks of 20 loop turns each make 40. The heart beat is already off, so this call sees a
  // settled count.
  EXPECT_EQ(s.call("beats"), "40");
  EXPECT_EQ(e->heart_beats, 2);
  // The exact cost depends on how the interpreter counts its work, so the test asks only for an
  // increase.
  EXPECT_GT(e->cost, cost_before);
}

}  // namespace
