// Call outs: the delta-encoded order (equal delays, removal from the
// middle, overdue time carried forward), find and remove by name, the
// arguments a call receives, the command_giver it runs with, the per-creator
// evaluation budget, errors in a call out, stale call outs, call_out_info
// and the status text.
#include "driver/call_out.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/clock.h"
#include "driver/settings.h"
#include "interpreter/calls.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "memory/allocate.h"
#include "values/array.h"
#include "values/shared_string.h"
#include "world/object.h"
#include "world/wizlist.h"

namespace {

// One call a call out made.
struct call_record {
  std::string function;  // the name, or "<closure>"
  object* ob;
  std::vector<int32_t> numbers;  // the arguments (objects count as -1000)
  object* giver;
  // Read as the hook is entered, before on_call can change eval_cost. The counter runs upward from
  // -eval_cost_limit, so a full budget shows as exactly that value and anything higher means part
  // of it was already spent.
  int32_t cost_at_start;
};
// Filled by the two recording hooks in the order the calls ran, which is what the tests compare.
// The hooks are plain functions with no context argument, so the record is a global that SetUp has
// to clear.
std::vector<call_record> calls;

// Per test: what a called function does besides being recorded.
void (*on_call)(const char* name) = nullptr;

// stack_top is the last argument, so the first lies num_args - 1 below it: with three arguments
// the walk starts at stack_top - 2. With none it starts above stack_top and records nothing. The
// called side has to pop its arguments; TearDown checks that the stack ended up empty.
void record_arguments(call_record* r, int num_args) {
  for (svalue* v = stack_top - num_args + 1; v <= stack_top; v++)
    r->numbers.push_back(v->type == T_NUMBER ? v->u.number : -1000);
  pop_values(num_args);
}

// The order matters: the budget is captured, the arguments popped and the record stored before
// on_call runs, because on_call may raise an error and unwind past whatever follows. Recording
// first keeps a failed call in the list.
void record_function_call(const char* name, object* ob, int num_args) {
  EXPECT_EQ(current_object, ob);
  call_record r{name, ob, {}, command_giver, eval_cost};
  record_arguments(&r, num_args);
  calls.push_back(r);
  if (on_call) on_call(name);
}

// Records the object the closure is bound to. on_call is not consulted, so a closure call cannot
// be made to fail or spend budget through it.
void record_closure_call(const svalue* closure, int num_args) {
  call_record r{"<closure>", closure->u.ob, {}, command_giver, eval_cost};
  record_arguments(&r, num_args);
  calls.push_back(r);
}

std::vector<std::string> called_functions() {
  std::vector<std::string> names;
  for (const call_record& r : calls) names.push_back(r.function);
  return names;
}

using Names = std::vector<std::string>;

// Builds a string value that points at the caller's text without copying it, so the text has to
// outlive the value. Callers pass literals or an object's name.
svalue string_value(const char* text) {
  svalue v;
  v.type = T_STRING;
  v.x = STRING_BORROWED;
  v.u.pointer = nullptr;
  v.u.string = const_cast<char*>(text);
  return v;
}

class CallOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_shared_string_table();
    saved_hooks = call_out_hooks;
    saved_error_hooks = error_hooks;
    saved_call_hooks = call_hooks;
    call_out_hooks.call_function = record_function_call;
    call_out_hooks.call_closure = record_closure_call;
    calls.clear();
    on_call = nullptr;
    stack_top = value_stack_empty();
    driver_time = 100000;
    // The list's clock: an empty list is advanced on every tick.
    call_out_last_advance = 0;
    // The list is still empty, so this pass only brings its clock up to the driver_time set above.
    // Delays in the test then count from 100000 and not from 0.
    run_call_outs();
    // Every test restarts the clock at 100000, so a stamp of 100001 left by one test would match
    // the first one-second tick of the next, which would then inherit a partly used budget.
    default_wizlist_entry.last_call_out = 0;
    room = make_object("room");
    current_object = room;
    command_giver = nullptr;
  }

  void TearDown() override {
    // Every remaining call out goes as stale.
    for (object* ob : objects) ob->flags |= O_DESTRUCTED;
    remove_stale_call_outs();
    EXPECT_EQ(call_out_list, nullptr);
    for (object* ob : objects) {
      // The one reference left is the one make_object set. A higher count means a call out kept
      // its hold on an object, as target, command giver or argument, after it ran or was removed.
      EXPECT_EQ(ob->ref, 1u) << ob->name << ": references left";
      free_block(ob->name);
      free_block(ob);
    }
    call_out_hooks = saved_hooks;
    error_hooks = saved_error_hooks;
    call_hooks = saved_call_hooks;
    current_object = nullptr;
    command_giver = nullptr;
    EXPECT_EQ(stack_top, value_stack_empty());
  }

  // The block is zeroed, so a new object has no flags, shadows nothing and has no wizlist entry
  // until a test sets one. Listing it in objects is what gets it checked and freed in TearDown.
  object* make_object(const char* name) {
    auto* ob = static_cast<object*>(allocate_block(sizeof(object)));
    std::memset(static_cast<void*>(ob), 0, sizeof(object));
    ob->ref = 1;
    size_t n = std::strlen(name);
    ob->name = static_cast<char*>(allocate_block(n + 1));
    std::memcpy(ob->name, name, n + 1);
    objects.push_back(ob);
    return ob;
  }

  // call_out(name, delay, numbers...) from current_object.
  void call_out_numbers(const char* name, int32_t delay, std::vector<int32_t> numbers = {}) {
    svalue function = string_value(name);
    std::vector<svalue> args;
    for (int32_t n : numbers) args.push_back(number_value(n));
    efun_call_out(&function, delay, args.data(), int(args.size()));
  }

  // Advances the clock by `seconds` and runs what is due.
  void tick(int64_t seconds) {
    driver_time += seconds;
    run_call_outs();
  }

  // Reads the raw list. An entry's time to go is the sum of the deltas up to and including its
  // own.
  std::vector<int32_t> deltas() {
    std::vector<int32_t> d;
    for (call_out* co = call_out_list; co; co = co->next) d.push_back(co->delta);
    return d;
  }

  std::vector<object*> objects;
  object* room = nullptr;
  call_out_hooks_table saved_hooks{};
  error_hooks_table saved_error_hooks{};
  call_hooks_table saved_call_hooks{};
};

TEST_F(CallOutTest, DelaysAreStoredAsDeltas) {
  call_out_numbers("a", 3);
  call_out_numbers("c", 10);
  call_out_numbers("b", 7);
  // After the first two calls the list holds 3 and 7. "b" goes between them with 7 - 3 = 4, and
  // "c" drops from 7 to 3 so that 3 + 4 + 3 is still 10.
  EXPECT_EQ(deltas(), (std::vector<int32_t>{3, 4, 3}));
  EXPECT_EQ(find_call_out(room, "a"), 3);
  EXPECT_EQ(find_call_out(room, "b"), 7);
  EXPECT_EQ(find_call_out(room, "c"), 10);
  // Removing from the middle hands its delta on: the later one keeps its time.
  EXPECT_EQ(efun_remove_call_out("b"), 7);
  // The 4 of "b" is added to the 3 of "c", giving 7.
  EXPECT_EQ(deltas(), (std::vector<int32_t>{3, 7}));
  EXPECT_EQ(efun_find_call_out("c"), 10);
  // Removing the head as well.
  EXPECT_EQ(efun_remove_call_out("a"), 3);
  EXPECT_EQ(deltas(), (std::vector<int32_t>{10}));
}

TEST_F(CallOutTest, DelaysOfZeroOrLessMeanOneSecond) {
  struct Case {
    int32_t delay;
    int32_t stored;
  };
  const Case cases[] = {{0, 1}, {-5, 1}, {1, 1}, {2, 2}};
  for (const Case& k : cases) {
    call_out_numbers("f", k.delay);
    EXPECT_EQ(find_call_out(room, "f"), k.stored) << "delay " << k.delay;
    // Clears the list so that the next lookup can only find its own entry, not one left from an
    // earlier case.
    remove_call_out(room, "f");
  }
  call_out_numbers("f", 0);
  tick(0);
  EXPECT_TRUE(calls.empty()) << "ran before the clock advanced";
  tick(1);
  EXPECT_EQ(called_functions(), (Names{"f"}));
}

// A new entry goes in front of those with the same due time. Several later tests rely on this and
// create their call outs in the reverse of the order they want them run.
TEST_F(CallOutTest, EqualDueTimesRunNewestFirst) {
  call_out_numbers("first", 5);
  call_out_numbers("second", 5);
  call_out_numbers("third", 5);
  call_out_numbers("later", 6);
  tick(5);
  EXPECT_EQ(called_functions(), (Names{"third", "second", "first"}));
  tick(1);
  EXPECT_EQ(called_functions(), (Names{"third", "second", "first", "later"}));
}

TEST_F(CallOutTest, OverdueTimeIsCarriedForward) {
  call_out_numbers("a", 2);
  call_out_numbers("b", 5);
  call_out_numbers("c", 20);
  // "b" is due at 5, so the pass is one second late when it reaches "c". That second has to come
  // off the 15 still stored for "c", which leaves 14; dropping it would make "c" run late.
  tick(6);
  EXPECT_EQ(called_functions(), (Names{"a", "b"}));
  EXPECT_EQ(find_call_out(room, "c"), 14);
  tick(14);
  EXPECT_EQ(called_functions(), (Names{"a", "b", "c"}));
}

// The search goes from the front of the list, so the entry with the shorter delay is found first
// even though it was created later.
TEST_F(CallOutTest, RemoveTakesTheOneDueFirst) {
  call_out_numbers("f", 30);
  call_out_numbers("f", 10);
  call_out_numbers("g", 5);
  EXPECT_EQ(efun_remove_call_out("f"), 10);
  EXPECT_EQ(efun_remove_call_out("f"), 30);
  EXPECT_EQ(efun_remove_call_out("f"), -1);
  EXPECT_EQ(efun_find_call_out("f"), -1);
  // A name that no call out has ever used must give the same -1 as one whose call outs are gone.
  EXPECT_EQ(efun_find_call_out("never_shared_name_xyz"), -1);
  // Another object's call out of the same name is not ours.
  current_object = make_object("other");
  EXPECT_EQ(efun_find_call_out("g"), -1);
}

TEST_F(CallOutTest, ArgumentsAsTheFunctionSeesThem) {
  object* gone = make_object("gone");
  svalue function = string_value("with_object");
  svalue object_arg;
  object_arg.type = T_OBJECT;
  object_arg.x = 0;
  object_arg.u.ob = gone;
  svalue target = number_value(42);
  svalue reference;
  reference.type = T_LVALUE;
  reference.x = 0;
  reference.u.lvalue = &target;
  svalue args[3] = {object_arg, reference, number_value(7)};
  efun_call_out(&function, 10, args, 3);
  call_out_numbers("two", 10, {1, 2});
  call_out_numbers("none", 10);
  call_out_numbers("one", 10, {5});
  // Destructed after the call out was made but before it runs, so the check for a dead object has
  // to happen at call time.
  gone->flags |= O_DESTRUCTED;
  tick(10);
  // All four are due together, so they run newest first and the call made first is the last
  // record.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].function, "one");
  EXPECT_EQ(calls[0].numbers, (std::vector<int32_t>{5}));
  EXPECT_EQ(calls[1].function, "none");
  EXPECT_EQ(calls[1].numbers, (std::vector<int32_t>{0}));  // f(0)
  EXPECT_EQ(calls[2].numbers, (std::vector<int32_t>{1, 2}));
  // A destructed object and a reference both arrive as 0.
  EXPECT_EQ(calls[3].numbers, (std::vector<int32_t>{0, 0, 7}));
}

TEST_F(CallOutTest, ACallOutMadeByARunningOneWaitsForTheNextPass) {
  on_call = [](const char* name) {
    if (std::strcmp(name, "again") == 0) {
      svalue function = string_value("again");
      // The zero delay becomes one second, so the new entry is not due in the pass that creates
      // it.
      efun_call_out(&function, 0, nullptr, 0);
    }
  };
  call_out_numbers("again", 1);
  tick(1);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(find_call_out(room, "again"), 1);
  // Five seconds pass, but only the waiting call runs. The one it makes in turn stays on the list
  // until another pass, so a call out that renews itself cannot keep a pass going forever.
  tick(5);
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(CallOutTest, DestructedObjectsLoseTheirCallOuts) {
  object* doomed = make_object("doomed");
  current_object = doomed;
  call_out_numbers("never", 2);
  // A destructed current object schedules nothing.
  doomed->flags |= O_DESTRUCTED;
  call_out_numbers("not_even_scheduled", 2);
  current_object = room;
  call_out_numbers("runs", 3);
  // The two are "never" and "runs". Destructing an object does not take its entry off the list at
  // once; it is dropped without a call when it comes due.
  EXPECT_EQ(deltas().size(), 2u);
  tick(3);
  EXPECT_EQ(called_functions(), (Names{"runs"}));
  EXPECT_EQ(doomed->ref, 1u);
}

TEST_F(CallOutTest, StaleCallOutsGoWithoutMovingTheOthers) {
  object* doomed = make_object("doomed");
  current_object = doomed;
  call_out_numbers("x", 3);
  current_object = room;
  call_out_numbers("y", 5);
  current_object = doomed;
  call_out_numbers("z", 8);
  doomed->flags |= O_DESTRUCTED;
  remove_stale_call_outs();
  // The deltas were 3, 2 and 3. Removing "x" hands its 3 to "y", which makes 5, and "z" is last,
  // so nothing follows it that would need adjusting.
  EXPECT_EQ(deltas(), (std::vector<int32_t>{5}));
  EXPECT_EQ(find_call_out(room, "y"), 5);
  EXPECT_EQ(doomed->ref, 1u);
}

// A command_giver present at creation is stored and used. With none stored, the target itself
// becomes the giver if it has O_ENABLE_COMMANDS, and a shadow is first replaced by the object it
// shadows.
TEST_F(CallOutTest, CommandGiverAtCreationOrTheLivingTarget) {
  object* player = make_object("player");
  object* monster = make_object("monster");
  monster->flags |= O_ENABLE_COMMANDS;
  object* shadow = make_object("shadow");
  shadow->shadowing = monster;

  command_giver = player;
  call_out_numbers("from_player", 1);
  EXPECT_EQ(player->ref, 2u);  // held by the call out
  command_giver = nullptr;
  call_out_numbers("in_room", 2);
  current_object = shadow;
  call_out_numbers("in_shadow", 3);
  current_object = room;
  command_giver = player;
  call_out_numbers("player_gone", 4);
  command_giver = nullptr;

  // Runs the first three while the player still exists. Only "player_gone", due one second later,
  // meets a destructed giver.
  tick(3);
  player->flags |= O_DESTRUCTED;
  tick(1);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].giver, player);
  EXPECT_EQ(calls[1].giver, nullptr);  // the room is not living
  EXPECT_EQ(calls[2].giver, monster);  // a shadow acts for the shadowed
  EXPECT_EQ(calls[3].giver, nullptr);  // the stored one is gone
  EXPECT_EQ(player->ref, 1u);
}

TEST_F(CallOutTest, OneBudgetPerCreatorPerSecond) {
  wiz_entry wizard{};
  wiz_entry other{};
  object* a = make_object("a");
  object* b = make_object("b");
  object* c = make_object("c");
  // The two share one wizlist entry and so one budget, while "c" has its own.
  a->wizlist_entry = b->wizlist_entry = &wizard;
  c->wizlist_entry = &other;
  on_call = [](const char* name) {
    if (name[0] == 'a') eval_cost += 30000;  // spends part of the budget
  };
  // Creation order is the reverse of running order, since all are due in the same second. "room"
  // is added last and therefore runs first.
  for (object* ob : {b, c, a}) {
    current_object = ob;
    call_out_numbers(ob->name, 1);  // runs a, then c, then b
  }
  current_object = room;
  call_out_numbers("room", 1);
  tick(1);
  ASSERT_EQ(called_functions(), (Names{"room", "a", "c", "b"}));
  EXPECT_EQ(calls[0].cost_at_start, -eval_cost_limit);
  EXPECT_EQ(calls[1].cost_at_start, -eval_cost_limit);
  EXPECT_EQ(calls[2].cost_at_start, -eval_cost_limit);  // another creator
  EXPECT_EQ(calls[3].cost_at_start, -eval_cost_limit + 30000);  // a's leftover
  EXPECT_EQ(wizard.last_call_out, driver_time_32());
  // Neither "c" nor "b" spends anything more from this entry. With a limit of 100000, "a" starts
  // at -100000 and leaves -70000, and that is still stored after "b" has run.
  EXPECT_EQ(wizard.call_out_cost, -eval_cost_limit + 30000);

  // The next second starts with a full budget again.
  current_object = b;
  call_out_numbers("b", 1);
  tick(1);
  EXPECT_EQ(calls.back().cost_at_start, -eval_cost_limit);
}

TEST_F(CallOutTest, AnErrorEndsOnlyThatCallOutAndUsesUpItsBudget) {
  wiz_entry wizard{};
  object* a = make_object("a");
  object* b = make_object("b");
  a->wizlist_entry = b->wizlist_entry = &wizard;
  on_call = [](const char* name) {
    if (std::strcmp(name, "fails") == 0) {
      eval_cost = -7;  // what the failing evaluation reached
      raise_runtime_error("it failed\n");
    }
  };
  current_object = b;
  // Created before "fails" so that it runs after it, in the same second and on the same creator's
  // budget.
  call_out_numbers("next", 1, {3, 4});
  current_object = a;
  call_out_numbers("fails", 1, {1, 2});
  tick(1);
  EXPECT_EQ(called_functions(), (Names{"fails", "next"}));
  // The value reached when the error struck is carried over to the next call out of that creator,
  // so failing does not win back a fresh budget.
  EXPECT_EQ(calls[1].cost_at_start, -7);
  EXPECT_EQ(call_out_list, nullptr);
}

TEST_F(CallOutTest, ClosureCallOuts) {
  object* bound = make_object("bound");
  svalue closure;
  closure.type = T_CLOSURE;
  closure.x = int16_t(0xf000 + 10);  // an efun closure bound to `bound`
  closure.u.ob = bound;
  svalue arg = number_value(9);
  efun_call_out(&closure, 4, &arg, 1);
  // The closure value was filled in by hand and counts no reference, so the second one belongs to
  // the call out.
  EXPECT_EQ(bound->ref, 2u);
  // Closures are never found or removed by name.
  EXPECT_EQ(find_call_out(room, "f"), -1);

  array* info = collect_call_out_info();
  ASSERT_EQ(info->size, 1u);
  // An entry holds the target object, the function, the seconds left and then the arguments. A
  // closure call out has 0 in place of the object.
  array* entry = info->item[0].u.vec;
  ASSERT_EQ(entry->size, 4u);
  EXPECT_EQ(entry->item[0].type, T_NUMBER);
  EXPECT_EQ(entry->item[0].u.number, 0);
  EXPECT_EQ(entry->item[1].type, T_CLOSURE);
  EXPECT_EQ(entry->item[2].u.number, 4);
  EXPECT_EQ(entry->item[3].u.number, 9);
  // Released before the tick, so that a reference held through the array cannot disturb the count
  // checked at the end.
  release_array(info);

  tick(4);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].function, "<closure>");
  EXPECT_EQ(calls[0].numbers, (std::vector<int32_t>{9}));
  EXPECT_EQ(bound->ref, 1u);
}

TEST_F(CallOutTest, UncallableClosuresAreABadFirstArgument) {
  for (int16_t kind : {int16_t(2), int16_t(5)}) {  // unresolved, unbound lambda
    svalue closure;
    closure.type = T_CLOSURE;
    closure.x = kind;
    closure.u.pointer = nullptr;
    std::string message;
    {
      // The scope marks errors as catchable while it lives. It closes before caught_value is
      // released below.
      error_context_scope scope(ERROR_CONTEXT_CATCH);
      try {
        efun_call_out(&closure, 1, nullptr, 0);
      } catch (const runtime_error_unwind&) {
        message = runtime_error_message;
      }
    }
    release_value(&caught_value);
    // The reset matters as much as the release: a stale value left here could be released a second
    // time in the next round.
    caught_value = const_invalid;
    EXPECT_EQ(message, "Bad argument 1 to call_out()\n") << "kind " << kind;
  }
  EXPECT_EQ(call_out_list, nullptr);
}

TEST_F(CallOutTest, CallOutInfoShape) {
  object* doomed = make_object("doomed");
  call_out_numbers("two", 5, {1, 2});
  current_object = doomed;
  call_out_numbers("hidden", 6);
  svalue closure;
  closure.type = T_CLOSURE;
  closure.x = int16_t(0xf000 + 10);  // an efun closure bound to `doomed`
  closure.u.ob = doomed;
  efun_call_out(&closure, 12, nullptr, 0);
  current_object = room;
  call_out_numbers("none", 9);
  doomed->flags |= O_DESTRUCTED;

  // The destructed object's named call out is left out; its closure call
  // out is listed like any other.
  array* info = collect_call_out_info();
  ASSERT_EQ(info->size, 3u);
  array* first = info->item[0].u.vec;
  ASSERT_EQ(first->size, 5u);
  EXPECT_EQ(first->item[0].type, T_OBJECT);
  EXPECT_EQ(first->item[0].u.ob, room);
  EXPECT_EQ(first->item[1].type, T_STRING);
  EXPECT_STREQ(first->item[1].u.string, "two");
  EXPECT_EQ(first->item[2].u.number, 5);
  EXPECT_EQ(first->item[3].u.number, 1);
  EXPECT_EQ(first->item[4].u.number, 2);
  array* second = info->item[1].u.vec;
  ASSERT_EQ(second->size, 4u);
  EXPECT_STREQ(second->item[1].u.string, "none");
  // The times are running sums, and the entry left out still counts. The deltas are 5, 1, 3 and 3,
  // so "none" is at 5 + 1 + 3 = 9.
  EXPECT_EQ(second->item[2].u.number, 9);
  EXPECT_EQ(second->item[3].u.number, 0);
  array* third = info->item[2].u.vec;
  ASSERT_EQ(third->size, 4u);
  EXPECT_EQ(third->item[0].type, T_NUMBER);
  EXPECT_EQ(third->item[1].type, T_CLOSURE);
  EXPECT_EQ(third->item[1].u.ob, doomed);
  EXPECT_EQ(third->item[2].u.number, 12);
  EXPECT_EQ(third->item[3].u.number, 0);
  release_array(info);
}

svalue refusal = number_value(0);
// Stands in for the master and answers 0 to every question. The answer is returned by pointer, so
// it lives in a global, and the arguments have to be popped here.
svalue* refuse_everything(const char*, int num_args) {
  pop_values(num_args);
  return &refusal;
}
object* the_room = nullptr;
object* room_is_master() { return the_room; }

TEST_F(CallOutTest, CallOutInfoAsksTheMaster) {
  call_out_numbers("f", 5);
  error_hooks.apply_master = refuse_everything;
  array* info = efun_call_out_info();
  EXPECT_EQ(info->size, 0u);
  release_array(info);

  the_room = room;
  // The refusing hook is still installed, so getting one entry shows that the master's own request
  // is not put to it.
  call_hooks.master_object = room_is_master;  // the master itself may look
  info = efun_call_out_info();
  EXPECT_EQ(info->size, 1u);
  release_array(info);
}

TEST_F(CallOutTest, StatusText) {
  call_out_numbers("f", 5);
  call_out_numbers("g", 6);
  // Earlier tests may already have made the pool grow, so the count is read and only checked to be
  // a multiple of 20 and at least 20.
  int32_t allocated = call_outs_allocated;
  EXPECT_GE(allocated, 20);
  EXPECT_EQ(allocated % 20, 0);
  std::string text;
  auto append = [](const char* piece, void* context) { *static_cast<std::string*>(context) += piece; };
  size_t bytes = call_out_status(true, append, &text);
  // The report counts a fixed 32 bytes for each allocated call out, in use or not.
  EXPECT_EQ(bytes, size_t(allocated) * 32);
  char expected[256];
  std::snprintf(expected, sizeof expected,
                "\nCall out information:\n---------------------\n"
                "Number of allocated call outs: %8d, %8d bytes\nCurrent length: 2\n",
                allocated, allocated * 32);
  EXPECT_EQ(text, expected);
  text.clear();
  call_out_status(false, append, &text);
  std::snprintf(expected, sizeof expected, "call out:\t\t\t%8d %8d (current length 2)\n", allocated, allocated * 32);
  EXPECT_EQ(text, expected);
}

}  // namespace
