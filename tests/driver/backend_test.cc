// The backend loop: the requests served at the top of an iteration (and
// the shutdown they can lead to), signals and the one wait, where a command
// line goes, the heart beat tick, the object scan with its schedule,
// preloading from "room/init_file" and the load averages.
#include "driver/backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "compiler/program.h"
#include "driver/call_out.h"
#include "driver/clock.h"
#include "driver/heart_beat.h"
#include "driver/settings.h"
#include "driver/startup.h"
#include "interpreter/calls.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "memory/allocate.h"
#include "platform/signals.h"
#include "platform/wait.h"
#include "values/shared_string.h"
#include "world/object.h"

namespace {

// What the hooks saw, in order.
std::vector<std::string> events;

// Tests compare the complete list in order, so a hook that starts to note something changes the
// expected sequence of the tests that run it.
void note(const std::string& text) { events.push_back(text); }

// A fake master apply that notes the call and answers 0.
svalue master_answer = number_value(0);
// Both are captured during the apply because the driver changes them back afterwards: in the
// reload test the placeholder is seen here, while current_object is null once
// serve_pending_requests returns.
object* current_object_at_apply = nullptr;
int allocation_privilege_at_apply = -1;
// Replaces the call into a master object. The arguments lie on the value stack and belong to the
// callee, which must pop them whatever it does with them. The result points at storage that
// outlives the call.
svalue* noting_master_apply(const char* name, int num_args) {
  std::string text = std::string("master ") + name;
  // stack_top points at the last pushed value, not past it: with one argument the loop starts at
  // stack_top itself, with two at stack_top - 1. Arguments that are not numbers leave no trace in
  // the text.
  for (svalue* v = stack_top - num_args + 1; v <= stack_top; v++)
    if (v->type == T_NUMBER) text += " " + std::to_string(v->u.number);
  note(text);
  current_object_at_apply = current_object;
  allocation_privilege_at_apply = allocation_privilege;
  // The driver relies on the callee for this; without it TearDown would find the stack too high.
  pop_values(num_args);
  return &master_answer;
}

// Set anew by each SetUp, since TearDown frees every object the test made, this one included.
object* fake_master = nullptr;
object* the_master() { return fake_master; }

// Gives each test a driver with quiet global state. Hook tables are plain globals, so they are
// saved before a test changes them and put back afterwards; objects and programs made through the
// helpers are owned by the fixture.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_shared_string_table();
    fill_decay_table();
    // The tables are copied whole and before the first override below, so a test may replace any
    // entry without undoing it itself.
    saved_backend_hooks = backend_hooks;
    saved_error_hooks = error_hooks;
    saved_call_hooks = call_hooks;
    saved_call_out_hooks = call_out_hooks;
    saved_heart_beat_hooks = heart_beat_hooks;
    events.clear();
    stack_top = value_stack_empty();
    current_object = nullptr;
    command_giver = nullptr;
    error_hooks.apply_master = noting_master_apply;
    fake_master = make_object("obj/master");
    error_hooks.master_object = the_master;
    // Requests are global flags; one left set would be served by the next test's first call to
    // serve_pending_requests.
    pending_jobs = shutdown_requested = master_reload_requested = gc_requested = false;
    slow_shutdown_minutes = 0;
  }

  // The order matters: heart beats and call outs refer to objects, so both lists are emptied
  // before the objects are freed. The hooks of the test stay in place until that is done.
  void TearDown() override {
    while (heart_beat_list) set_heart_beat(heart_beat_list, 0);
    // The flag is what makes the call outs of these objects stale, so that the next call can drop
    // them while the objects are still readable.
    for (object* ob : objects) ob->flags |= O_DESTRUCTED;
    remove_stale_call_outs();
    for (object* ob : objects) {
      free_block(ob->name);
      free_block(ob);
    }
    for (program* p : programs) free_block(p);
    backend_hooks = saved_backend_hooks;
    error_hooks = saved_error_hooks;
    call_hooks = saved_call_hooks;
    call_out_hooks = saved_call_out_hooks;
    heart_beat_hooks = saved_heart_beat_hooks;
    current_object = nullptr;
    command_giver = nullptr;
    pending_jobs = shutdown_requested = master_reload_requested = gc_requested = false;
    // Catches any path in the test or the driver that pushed arguments and did not pop them, or
    // popped too many.
    EXPECT_EQ(stack_top, value_stack_empty());
  }

  // The zeroed block means no flags, program, environment, interactive record or successor in the
  // object list; tests fill in just what they need. TearDown frees the object and its name, so a
  // test must not free them.
  object* make_object(const char* name) {
    auto* ob = static_cast<object*>(allocate_block(sizeof(object)));
    std::memset(static_cast<void*>(ob), 0, sizeof(object));
    ob->ref = 1;
    // The name is a separate block with room for the terminator: "room" takes 5 bytes.
    size_t n = std::strlen(name);
    ob->name = static_cast<char*>(allocate_block(n + 1));
    std::memcpy(ob->name, name, n + 1);
    objects.push_back(ob);
    return ob;
  }

  // The reference count is chosen by the caller because the object scan passes it to clean_up for
  // a blueprint.
  program* make_program(int32_t ref) {
    auto* p = static_cast<program*>(allocate_block(sizeof(program)));
    std::memset(static_cast<void*>(p), 0, sizeof(program));
    p->ref = ref;
    p->heart_beat_func = 0;
    programs.push_back(p);
    return p;
  }

  std::vector<object*> objects;
  std::vector<program*> programs;
  backend_hooks_table saved_backend_hooks{};
  error_hooks_table saved_error_hooks{};
  call_hooks_table saved_call_hooks{};
  call_out_hooks_table saved_call_out_hooks{};
  heart_beat_hooks_table saved_heart_beat_hooks{};
};

// --- Requests -------------------------------------------------------------------

TEST_F(BackendTest, NothingPendingDoesNothing) {
  // The hook would leave a note if it ran, so an empty list shows that the unset pending_jobs flag
  // is respected.
  backend_hooks.garbage_collection = [] { note("gc"); };
  serve_pending_requests();
  EXPECT_TRUE(events.empty());
}

// Follows one request from the efun to the hooks. The collection comes first, and only then is the
// master told the number of minutes, here 5, with the privilege raised just for that call.
TEST_F(BackendTest, GarbageCollectionThenTheSlowShutdownWithMasterPrivilege) {
  backend_hooks.garbage_collection = [] { note("gc"); };
  // The efun only sets the two flags; the collection itself waits until the requests are served.
  efun_garbage_collection();
  EXPECT_TRUE(gc_requested);
  EXPECT_TRUE(pending_jobs);
  slow_shutdown_minutes = 5;
  // Deliberately not null, so that the check for null below proves the driver cleared it.
  command_giver = fake_master;
  serve_pending_requests();
  EXPECT_EQ(events, (std::vector<std::string>{"gc", "master slow_shut_down 5"}));
  EXPECT_EQ(allocation_privilege_at_apply, PRIVILEGE_MASTER);
  EXPECT_EQ(allocation_privilege, PRIVILEGE_USER);
  EXPECT_FALSE(gc_requested);
  EXPECT_FALSE(pending_jobs);
  EXPECT_EQ(slow_shutdown_minutes, 0);
  EXPECT_EQ(command_giver, nullptr);

  // Without minutes only the collection runs.
  events.clear();
  // The first round set the minutes back to 0, so this request brings no second call to the
  // master.
  efun_garbage_collection();
  serve_pending_requests();
  EXPECT_EQ(events, (std::vector<std::string>{"gc"}));
}

// The object an evaluation left as the current one (an input_to's object,
// say, which may destruct itself) is gone from the driver's view before the
// turn's requests are served: removals may free it, and a shutdown must not
// read it.
TEST_F(BackendTest, NoObjectIsCurrentWhenATurnBegins) {
  // Static, so that the lambda can use it without a capture.
  static object* current_at_gc;
  // Starts as a real object: if the hook did not run, the value would stay non-null and the check
  // would fail.
  current_at_gc = fake_master;
  backend_hooks.garbage_collection = [] { current_at_gc = current_object; };
  // Answering false means no line was read, so the iteration neither blocks in the real wait nor
  // runs a command.
  backend_hooks.next_command_line = [](char*, int) { return false; };
  object* left_over = make_object("obj/login");
  left_over->flags |= O_DESTRUCTED;
  current_object = left_over;
  efun_garbage_collection();
  run_backend_iteration();
  EXPECT_EQ(current_at_gc, nullptr);
  EXPECT_EQ(current_object, nullptr);
}

// The old master is destructed before the reload is asked for. As it can no longer act as the
// current object, master_placeholder takes that role during the apply and is removed afterwards.
TEST_F(BackendTest, MasterReloadDestructsAndAsksWithThePlaceholderCurrent) {
  backend_hooks.forced_destruct = [](object* ob) { note(std::string("destruct ") + ob->name); };
  // Both flags are needed: pending_jobs says there is something to serve, the other says what.
  master_reload_requested = pending_jobs = true;
  serve_pending_requests();
  EXPECT_EQ(events, (std::vector<std::string>{"destruct obj/master", "master external_master_reload"}));
  EXPECT_EQ(current_object_at_apply, &master_placeholder);
  EXPECT_EQ(current_object, nullptr);
  EXPECT_FALSE(master_reload_requested);

  // A master already gone is not destructed again.
  events.clear();
  // The stubbed forced_destruct only leaves a note, so the flag a real destruct would set is set
  // by hand here.
  fake_master->flags |= O_DESTRUCTED;
  master_reload_requested = pending_jobs = true;
  serve_pending_requests();
  EXPECT_EQ(events, (std::vector<std::string>{"master external_master_reload"}));
}

// These hooks write to stderr instead of noting events: a death test runs its statement in a child
// process, whose memory the parent cannot see, but its stderr is matched against the expected
// pattern.
void install_noisy_shutdown_hooks() {
  backend_hooks.shout_to_all = [](const char* text) { std::fprintf(stderr, "[shout %s]", text); };
  error_hooks.apply_master = [](const char* name, int num_args) -> svalue* {
    std::fprintf(stderr, "[master %s]", name);
    pop_values(num_args);
    // A null result, as from a master without the function, does not keep the shutdown from going
    // on.
    return nullptr;
  };
  backend_hooks.disconnect_all_users = [] { std::fputs("[disconnect]", stderr); };
  backend_hooks.close_connections = [] { std::fputs("[close]", stderr); };
  backend_hooks.release_destructed_objects = [] { std::fputs("[release]", stderr); };
  backend_hooks.remove_swap_file = [] { std::fputs("[swap file]", stderr); };
}

using BackendDeathTest = BackendTest;

// Pins the order of a shutdown: users hear of it while still connected, the master is notified
// next, and only then are users and connections dropped, destructed objects released and the swap
// file removed. Googletest runs suites whose name ends in DeathTest before the others.
TEST_F(BackendDeathTest, ShutdownTellsEveryoneAndExitsWithZero) {
  install_noisy_shutdown_hooks();
  efun_shutdown();
  EXPECT_EXIT(serve_pending_requests(), ::testing::ExitedWithCode(0),
              "\\[shout Game driver shouts: Tavel shutting down immediately\\.\n\\]"
              "\\[master notify_shutdown\\]\\[disconnect\\]\\[close\\]\\[release\\]\\[swap file\\]");
}

// A shutdown asked for by a command is only a flag until the top of the next iteration. The
// pattern also shows that destructed objects are released there before the requests are served, as
// "[release]" comes ahead of the shout.
TEST_F(BackendDeathTest, ACommandThatShutsDownFinishesFirst) {
  install_noisy_shutdown_hooks();
  object* user = make_object("user");
  static object* the_user;
  the_user = user;
  backend_hooks.next_command_line = [](char* buffer, int) {
    std::strcpy(buffer, "shutdown");
    // The hook reports who typed the line through command_giver; its result only says whether
    // there is a line.
    command_giver = the_user;
    return true;
  };
  backend_hooks.run_command_line = [](char*, object*) {
    efun_shutdown();
    std::fputs("[rest of the command]", stderr);
  };
  EXPECT_EXIT(
      {
        run_backend_iteration();
        std::fputs("[next iteration]", stderr);
        run_backend_iteration();
      },
      ::testing::ExitedWithCode(0), "\\[rest of the command\\]\\[next iteration\\]\\[release\\]\\[shout ");
}

// --- Signals and the wait --------------------------------------------------------------

void restore_default_signals() {
  // Signal dispositions belong to the whole process, so the handlers would otherwise stay
  // installed for later tests.
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGWINCH, SIGPIPE}) std::signal(s, SIG_DFL);
}

// Two stages are checked: a handler sets its signalled flag and wakes the wait, then
// take_signal_requests turns that flag into an ordinary request in the main flow, where it can be
// served in order.
TEST_F(BackendTest, SignalsOnlySetFlagsAndWakeTheWait) {
  ASSERT_TRUE(install_signal_handlers());
  int wakeup = signal_wakeup_descriptor();
  ASSERT_GE(wakeup, 0);
  // Close-on-exec keeps programs started by the driver from inheriting the pipe.
  EXPECT_TRUE(fcntl(wakeup, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(is_watched(wakeup));

  struct Case {
    int signal_number;
    bool shutdown;
    bool reload;
  };
  const Case cases[] = {
      {SIGTERM, true, false},
      {SIGINT, true, false},
      {SIGHUP, false, true},
  };
  for (const Case& k : cases) {
    // Cleared in each round; otherwise the shutdown request of SIGTERM would still be set when
    // SIGHUP expects it to be false.
    pending_jobs = shutdown_requested = master_reload_requested = false;
    // raise returns only after the handler has run, so the wake-up byte is already there when the
    // wait begins and the unlimited timeout cannot hang.
    std::raise(k.signal_number);
    // The byte in the self-pipe makes the wait return at once.
    EXPECT_GE(wait_for_events(-1), 1) << k.signal_number;
    // The result of the last wait stays readable until the next one, so this has to come before
    // the second call.
    EXPECT_EQ(ready_events(wakeup) & POLLIN, POLLIN);
    EXPECT_EQ(wait_for_events(0), 0) << "the wake-up byte was not drained";
    take_signal_requests();
    EXPECT_EQ(shutdown_requested, k.shutdown) << k.signal_number;
    EXPECT_EQ(master_reload_requested, k.reload) << k.signal_number;
    EXPECT_TRUE(pending_jobs);
    // Taking a request clears its signalled flag; left set, one signal would be turned into a
    // request again on every later call.
    EXPECT_EQ(shutdown_signalled, 0);
    EXPECT_EQ(master_reload_signalled, 0);
  }

  // The reload's extra cost is applied outside the handler, once.
  ASSERT_EQ(eval_cost_boost_signalled, 1);
  // With a limit of 8000 the cost goes from -8000 to -7000, an eighth of the limit. The second
  // call finds the flag already consumed and leaves -7000 alone.
  eval_cost = -eval_cost_limit;
  apply_signalled_eval_cost_boost();
  EXPECT_EQ(eval_cost, -eval_cost_limit + eval_cost_limit / 8);
  apply_signalled_eval_cost_boost();
  EXPECT_EQ(eval_cost, -eval_cost_limit + eval_cost_limit / 8);

  // SIGPIPE is ignored: the process is still here.
  std::raise(SIGPIPE);
  restore_default_signals();
  pending_jobs = shutdown_requested = master_reload_requested = false;
}

int pipe_reads = 0;
// Counts bytes rather than calls, which lets the test tell the number read from the number of
// ready descriptors.
void read_pipe(int fd, short revents, void*) {
  char buffer[16];
  if (revents & POLLIN) pipe_reads += int(read(fd, buffer, sizeof buffer));
  unwatch_descriptor(fd);  // a handler may change the table
}

TEST_F(BackendTest, TheWaitCallsHandlersOfReadyDescriptors) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  // A negative number, such as a failed open returns, is refused and takes no place in the table.
  EXPECT_FALSE(watch_descriptor(-1, POLLIN, read_pipe, nullptr));
  ASSERT_TRUE(watch_descriptor(fds[0], POLLIN, read_pipe, nullptr));
  int before = watched_descriptor_count();
  // A timeout of 0 polls without blocking: the pipe is still empty, so nothing is ready.
  EXPECT_EQ(wait_for_events(0), 0);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  pipe_reads = 0;
  // The result counts ready descriptors, not bytes: one pipe holding three bytes gives 1.
  EXPECT_EQ(wait_for_events(-1), 1);
  EXPECT_EQ(pipe_reads, 3);
  EXPECT_FALSE(is_watched(fds[0]));
  // The handler removed its own entry while the wait was going through the table, and the count
  // dropped by exactly that one.
  EXPECT_EQ(watched_descriptor_count(), before - 1);
  close(fds[0]);
  close(fds[1]);
}

// Uses the real next_command_line hook with nobody connected. It blocks until the countdown runs
// out, so the test takes real time, and then reports no line but a due heart beat.
TEST_F(BackendTest, WithoutUsersTheWaitEndsAtTheTick) {
  restart_heart_beat_countdown();
  heart_beat_tick_pending = heart_beat_due = false;
  char line[2000];
  EXPECT_FALSE(backend_hooks.next_command_line(line, sizeof line));
  EXPECT_TRUE(heart_beat_due);
  EXPECT_TRUE(heart_beat_tick_pending);
  heart_beat_tick_pending = heart_beat_due = false;

  // A signal ends it early, without the tick.
  restart_heart_beat_countdown();
  // Set by hand, with no byte written to the pipe, so the hook has to look at the flag itself
  // instead of counting on being woken.
  shutdown_signalled = 1;
  EXPECT_FALSE(backend_hooks.next_command_line(line, sizeof line));
  EXPECT_FALSE(heart_beat_due);
  // Left set, it would become a shutdown request when a later test takes the signals.
  shutdown_signalled = 0;
}

std::vector<int> extra_descriptors;
std::vector<int> handled;
// Runs as the first of two handlers in the same wait, so the second one is called from tables that
// have grown in between.
void watch_many_then_read(int fd, short, void*) {
  // Registering many descriptors grows the tables in the middle of the
  // handlers of one wait.
  for (int i = 0; i < 40; i++) {
    int extra = open("/dev/null", O_RDONLY | O_CLOEXEC);
    extra_descriptors.push_back(extra);
    // An empty event mask and no handler: the entry only takes up space and cannot make a later
    // wait call anything.
    watch_descriptor(extra, 0, nullptr, nullptr);
  }
  char buffer[8];
  EXPECT_EQ(read(fd, buffer, sizeof buffer), 1);
  handled.push_back(fd);
}
void just_read(int fd, short, void*) {
  char buffer[8];
  EXPECT_EQ(read(fd, buffer, sizeof buffer), 1);
  handled.push_back(fd);
}

// Growing a table may move it in memory, so a wait that kept pointers into the old one would read
// freed storage. Both pipes are ready before the wait, and b's handler must still be found after
// a's has added 40 entries.
TEST_F(BackendTest, HandlersMayGrowTheTableDuringAWait) {
  int a[2], b[2];
  ASSERT_EQ(pipe2(a, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(pipe2(b, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_TRUE(watch_descriptor(a[0], POLLIN, watch_many_then_read, nullptr));
  ASSERT_TRUE(watch_descriptor(b[0], POLLIN, just_read, nullptr));
  ASSERT_EQ(write(a[1], "x", 1), 1);
  ASSERT_EQ(write(b[1], "y", 1), 1);
  // Just the two pipes count; entries added by the handlers were not part of this wait.
  EXPECT_EQ(wait_for_events(-1), 2);
  EXPECT_EQ(handled, (std::vector<int>{a[0], b[0]}));
  // Unwatched before closing, because the system may hand out a closed number again and the table
  // would then watch an unrelated file.
  for (int fd : extra_descriptors) {
    EXPECT_TRUE(is_watched(fd));
    unwatch_descriptor(fd);
    close(fd);
  }
  for (int fd : {a[0], b[0]}) unwatch_descriptor(fd);
  for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

// --- Command lines --------------------------------------------------------------------

struct line_setup {
  // The line and the state of the user who typed it. The dispatch hooks answer from these fields,
  // so one table row describes a complete situation.
  const char* line;
  bool environment;
  bool echo_off;
  bool in_ed;
  bool input_to;
};
line_setup current_setup;
object* dispatch_user = nullptr;
// Lets the hook hand out one line per iteration; further calls answer that there is none.
bool line_served = false;

// Each possible destination notes the line in the form it arrives there, which shows both the
// route and whether the "!" was removed.
void install_dispatch_hooks() {
  backend_hooks.next_command_line = [](char* buffer, int size) {
    if (line_served) return false;
    line_served = true;
    std::snprintf(buffer, size_t(size), "%s", current_setup.line);
    command_giver = dispatch_user;
    return true;
  };
  backend_hooks.echo_is_off = [](object*) { return current_setup.echo_off; };
  backend_hooks.in_editor = [](object*) { return current_setup.in_ed; };
  backend_hooks.editor_line = [](object*, char* line) { note(std::string("ed ") + line); };
  // The result tells the driver whether a waiting input_to consumed the line; on false the line
  // goes on to the command parser.
  backend_hooks.deliver_to_input_to = [](object*, char* line) {
    if (current_setup.input_to) note(std::string("input_to ") + line);
    return current_setup.input_to;
  };
  backend_hooks.run_command_line = [](char* line, object* user) {
    EXPECT_EQ(user, dispatch_user);
    note(std::string("command ") + line);
    // Imitates a user who left during the command. The driver checks command_giver afterwards and
    // gives no prompt when it is null.
    if (std::strcmp(line, "quit") == 0) command_giver = nullptr;
  };
  backend_hooks.send_message = [](const char* text) { note(std::string("say ") + text); };
  backend_hooks.show_prompt = [] { note("prompt"); };
  backend_hooks.set_current_interactive = [](object* user) {
    // The hook may also be called with null, when no user is the interactive one; those calls are
    // left out of the events.
    if (user) note(std::string("interactive ") + user->name);
  };
}

// The rows fix the precedence: a "!" that counts as special beats everything, then the editor,
// then an input_to, then the command parser. The row "w" has both an editor and an input_to, and
// the editor gets the line.
TEST_F(BackendTest, WhereALineGoes) {
  using Events = std::vector<std::string>;
  struct Case {
    line_setup setup;
    Events expected;
  };
  const Case cases[] = {
      {{"look", true, false, false, false}, {"command look", "prompt"}},
      {{"!look", true, false, true, true}, {"command look", "prompt"}},
      // With echo off (a password) "!" is not special either.
      {{"!look", true, true, true, false}, {"ed !look", "prompt"}},
      {{"!secret", true, true, false, true}, {"input_to !secret", "prompt"}},
      // Without an environment "!" is not special.
      {{"!look", false, false, true, false}, {"ed !look", "prompt"}},
      {{"!look", false, false, false, false}, {"command !look", "prompt"}},
      {{"w", true, false, true, true}, {"ed w", "prompt"}},
      {{"secret", true, false, false, true}, {"input_to secret", "prompt"}},
      // The user is gone after the command: no prompt.
      {{"quit", true, false, false, false}, {"command quit"}},
  };
  install_dispatch_hooks();
  dispatch_user = make_object("user");
  object* room = make_object("room");
  int dummy_record;
  // Only a non-null value is needed here. It points at an int, so nothing may read a field through
  // it; the stubbed hooks answer the questions about the user's connection.
  dispatch_user->interactive = reinterpret_cast<interactive*>(&dummy_record);
  for (const Case& k : cases) {
    current_setup = k.setup;
    dispatch_user->environment = k.setup.environment ? room : nullptr;
    events.clear();
    line_served = false;
    current_object = room;
    run_backend_iteration();
    // The user is made the interactive one before the line goes anywhere, whatever its
    // destination.
    Events expected = {"interactive user"};
    expected.insert(expected.end(), k.expected.begin(), k.expected.end());
    EXPECT_EQ(events, expected) << "line " << k.setup.line;
  }
  // The record is a local variable, and its address must not stay in the object that TearDown
  // still handles.
  dispatch_user->interactive = nullptr;
}

// --- The tick ----------------------------------------------------------------------------

int players = 0;

// Runs the same tick with 0 users and with 1. Just the heart beat depends on the number of users;
// call outs, the flush and the wizlist decay take place both times, in that order.
TEST_F(BackendTest, TheTickRunsHeartBeatsOnlyWithUsersButAlwaysTheRest) {
  backend_hooks.num_players = [] { return players; };
  backend_hooks.flush_all_output = [] { note("flush"); };
  backend_hooks.decay_wizlist = [] { note("decay"); };
  heart_beat_hooks.call_heart_beat = [](object* ob) { note(std::string("heart beat ") + ob->name); };
  call_out_hooks.call_function = [](const char* name, object*, int num_args) {
    pop_values(num_args);
    note(std::string("call out ") + name);
  };
  program* prog = make_program(1);
  object* beating = make_object("beating");
  beating->prog = prog;
  set_heart_beat(beating, 1);
  object* room = make_object("room");

  for (int users : {0, 1}) {
    players = users;
    events.clear();
    // The list's clock ten seconds ago, and a call out due since.
    driver_time = read_driver_clock() - 10;
    // Brings the call out list up to the old time while it has nothing due, so that the delay of 1
    // given below counts from ten seconds ago and ends about nine seconds before the tick.
    run_call_outs();
    current_object = room;
    svalue name;
    name.type = T_STRING;
    // The text is a literal, so it is marked as borrowed and must not be freed with the value.
    name.x = STRING_BORROWED;
    name.u.string = const_cast<char*>("later");
    // The call out is made for the current object, which is why room was made current first.
    efun_call_out(&name, 1, nullptr, 0);
    object* saved = current_object;
    command_giver = room;
    int64_t before = driver_time;
    heart_beat_due = heart_beat_tick_pending = true;

    heart_beat_tick();

    std::vector<std::string> expected;
    if (users) expected.push_back("heart beat beating");
    expected.insert(expected.end(), {"call out later", "flush", "decay"});
    EXPECT_EQ(events, expected) << users << " users";
    // The tick reads the real clock, which moves driver_time on by at least the ten seconds taken
    // off above.
    EXPECT_GE(driver_time, before + 10);
    EXPECT_FALSE(heart_beat_due);
    EXPECT_FALSE(heart_beat_tick_pending);
    // The tick gives the current object back to its caller but leaves no command giver, although
    // room was set as one.
    EXPECT_EQ(current_object, saved);
    EXPECT_EQ(command_giver, nullptr);
    EXPECT_EQ(heart_beat_object, nullptr);
  }
  players = 0;
}

// --- The object scan -------------------------------------------------------------------

object* scan_head = nullptr;
std::vector<std::string> resets;
std::vector<std::string> cleanups;
std::vector<std::string> swaps;
object* fails_on_reset = nullptr;
// A one-shot switch rather than a comparison: while it is set, the next reset destructs the
// successor of the object being reset and clears it. That object must therefore have a successor.
object* destructs_on_reset = nullptr;
svalue clean_up_answer = number_value(0);

// Imitates what resets, clean_up calls and swapping do to an object's stamps and flags, since the
// scan decides by exactly these fields on its next step or pass.
void install_scan_hooks() {
  backend_hooks.object_list = [] { return scan_head; };
  backend_hooks.reset_object = [](object* ob, int32_t arg) {
    EXPECT_EQ(arg, 1);
    resets.push_back(ob->name);
    // Without a new time the object would still be due, and a walk that starts over would reset it
    // again.
    ob->next_reset = driver_time_32() + 1800;
    ob->flags |= O_RESET_STATE;
    // Raised after the call was recorded and the stamps were set, so a failed reset still counts
    // as done.
    if (ob == fails_on_reset) raise_runtime_error("reset failed\n");
    if (destructs_on_reset) {
      // Destruct the object after this one, as destruct would: flagged
      // and out of the object list at once.
      object* victim = ob->next_all;
      victim->flags |= O_DESTRUCTED;
      ob->next_all = victim->next_all;
      destructs_on_reset = nullptr;
    }
  };
  backend_hooks.apply_function = [](const char* name, object* ob, int num_args) -> svalue* {
    EXPECT_STREQ(name, "clean_up");
    EXPECT_EQ(num_args, 1);
    // The argument has to be read before it is popped.
    cleanups.push_back(std::string(ob->name) + " " + std::to_string(stack_top->u.number));
    pop_values(num_args);
    // A call clears the reset state and counts as a reference.
    ob->flags &= ~O_RESET_STATE;
    ob->time_of_ref = driver_time_32();
    return &clean_up_answer;
  };
  backend_hooks.swap_out = [](object* ob) {
    swaps.push_back(ob->name);
    ob->flags |= O_SWAPPED;
  };
}

class ObjectScanTest : public BackendTest {
 protected:
  // The base comes first because it saves the hook tables that install_scan_hooks then changes. A
  // next_scan_time of 0 lies in the past for any clock used here, so the first scan runs at once.
  void SetUp() override {
    BackendTest::SetUp();
    install_scan_hooks();
    resets.clear();
    cleanups.clear();
    swaps.clear();
    fails_on_reset = destructs_on_reset = nullptr;
    scan_head = nullptr;
    driver_time = 1000000;
    next_scan_time = 0;
    clean_up_answer = number_value(0);
    shared_program = make_program(3);
  }
  // The list is dropped before the base class frees the objects in it.
  void TearDown() override {
    scan_head = nullptr;
    BackendTest::TearDown();
  }

  // A recently used object, not due for a reset, at the end of the list.
  object* add(const char* name) {
    object* ob = make_object(name);
    ob->prog = shared_program;
    ob->time_of_ref = driver_time_32();
    ob->next_reset = driver_time_32() + 100;
    // Walking the address of each link lets an empty list and a filled one be handled alike: the
    // new object is written to wherever the null was found.
    object** link = &scan_head;
    while (*link) link = &(*link)->next_all;
    *link = ob;
    return ob;
  }

  program* shared_program = nullptr;
};

// Needs two things for a reset: the time has come and the object was used since its last one.
// "fresh" lacks the first, "untouched" the second.
TEST_F(ObjectScanTest, ResetsWhatIsDueOncePerInterval) {
  object* due = add("due");
  due->next_reset = driver_time_32() - 1;
  object* fresh = add("fresh");
  fresh->next_reset = driver_time_32() + 5000;
  object* untouched = add("untouched");
  untouched->next_reset = driver_time_32() - 1;
  untouched->flags |= O_RESET_STATE;  // not called since its last reset
  (void)fresh;

  look_for_objects_to_swap();
  EXPECT_EQ(resets, (std::vector<std::string>{"due"}));
  EXPECT_EQ(next_scan_time, driver_time + object_scan_interval);

  // Not again before the interval is over.
  due->next_reset = driver_time_32() - 1;
  due->flags &= ~O_RESET_STATE;
  driver_time += object_scan_interval - 1;
  look_for_objects_to_swap();
  EXPECT_EQ(resets.size(), 1u);
  // The interval is inclusive: one second short of it nothing happens, at exactly its full length
  // the scan runs.
  driver_time += 1;
  look_for_objects_to_swap();
  EXPECT_EQ(resets, (std::vector<std::string>{"due", "due"}));
}

// The number passed to clean_up tells the object what it is: 0 for a clone, 1 for a swapped
// object, otherwise the program's reference count, which is 3 here. An answer of 0 ends further
// calls only in the swapped case.
TEST_F(ObjectScanTest, CleanUpArgumentsAndAnswers) {
  driver_time += 10000;  // every object below is idle for more than 90 minutes
  struct Case {
    const char* name;
    uint16_t flags;
    int32_t answer;
    const char* expected_call;
    bool keeps_will_clean_up;
  };
  const Case cases[] = {
      {"clone", O_CLONE, 0, "clone 0", true},
      {"swapped", O_SWAPPED, 0, "swapped 1", false},  // never asked again
      {"swapped_keeps", O_SWAPPED, 1, "swapped_keeps 1", true},
      {"blueprint", 0, 0, "blueprint 3", true},  // the program's references
      {"was_reset", O_RESET_STATE, 0, "was_reset 3", true},
  };
  for (const Case& k : cases) {
    scan_head = nullptr;
    cleanups.clear();
    object* ob = add(k.name);
    ob->flags |= k.flags | O_WILL_CLEAN_UP;
    // 5401 seconds is one more than 90 minutes; "recent" below, at exactly 5400, is not asked.
    ob->time_of_ref = driver_time_32() - 5401;
    clean_up_answer = number_value(k.answer);
    next_scan_time = 0;
    look_for_objects_to_swap();
    EXPECT_EQ(cleanups, (std::vector<std::string>{k.expected_call})) << k.name;
    EXPECT_EQ(bool(ob->flags & O_WILL_CLEAN_UP), k.keeps_will_clean_up) << k.name;
    // The reset state survives the call.
    EXPECT_EQ(bool(ob->flags & O_RESET_STATE), bool(k.flags & O_RESET_STATE)) << k.name;
  }

  // Not idle long enough, or not willing: no call.
  scan_head = nullptr;
  cleanups.clear();
  object* recent = add("recent");
  recent->flags |= O_WILL_CLEAN_UP;
  recent->time_of_ref = driver_time_32() - 5400;
  object* unwilling = add("unwilling");
  // Idle for far longer than needed, but without O_WILL_CLEAN_UP the time does not matter.
  unwilling->time_of_ref = driver_time_32() - 9000;
  next_scan_time = 0;
  look_for_objects_to_swap();
  EXPECT_TRUE(cleanups.empty());
}

// An idle time equal to the limit is enough (900), one second less is not (899). An object with a
// heart beat is kept in memory however long it was idle, and a swapped one is not swapped again.
TEST_F(ObjectScanTest, SwapsIdleProgramsWithoutHeartBeat) {
  swap_idle_time = 900;
  object* idle = add("idle");
  idle->time_of_ref = driver_time_32() - 900;
  object* busy = add("busy");
  busy->time_of_ref = driver_time_32() - 899;
  object* beating = add("beating");
  beating->time_of_ref = driver_time_32() - 5000;
  set_heart_beat(beating, 1);
  object* already = add("already");
  already->time_of_ref = driver_time_32() - 5000;
  already->flags |= O_SWAPPED;
  (void)busy;
  look_for_objects_to_swap();
  EXPECT_EQ(swaps, (std::vector<std::string>{"idle"}));
}

// The scan has to catch the error for each object. If it went up to the caller, b and everything
// behind it would miss its reset.
TEST_F(ObjectScanTest, AnErrorInAResetDoesNotStopTheWalk) {
  object* a = add("a");
  object* b = add("b");
  a->next_reset = b->next_reset = driver_time_32() - 1;
  fails_on_reset = a;
  look_for_objects_to_swap();
  EXPECT_EQ(resets, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(current_object, nullptr);
}

// The walk may hold b as its next object when a's reset takes b out of the list, and following b
// is no longer valid. Starting again at the head is harmless, as a's next reset is already 1800
// seconds ahead, and so c is still reached.
TEST_F(ObjectScanTest, ADestructedNextObjectRestartsTheWalk) {
  object* a = add("a");
  object* b = add("b");
  object* c = add("c");
  for (object* o : {a, b, c}) o->next_reset = driver_time_32() - 1;
  destructs_on_reset = a;  // a's reset destructs b
  look_for_objects_to_swap();
  EXPECT_EQ(resets, (std::vector<std::string>{"a", "c"}));
}

TEST_F(ObjectScanTest, TimesAreComparedAcrossThe2038Wrap) {
  // Just past the largest 32-bit second: the stamps have wrapped to
  // negative numbers, and an object reset a moment ago is not due again.
  driver_time = int64_t(INT32_MAX) + 100;
  object* just_reset = add("just_reset");
  // The current second is stored as -2147483549, so this stamp becomes -2147481749.
  just_reset->next_reset = driver_time_32() + 1800;
  object* due = add("due");
  // Stored as 2147483642, which a plain comparison would take for a time far in the future. The
  // wrapped 32-bit difference to the current second is 105, so the object is due.
  due->next_reset = int32_t(INT32_MAX) - 5;  // before the wrap
  look_for_objects_to_swap();
  EXPECT_EQ(resets, (std::vector<std::string>{"due"}));
  EXPECT_LT(just_reset->next_reset, 0);
}

// --- Preloading ----------------------------------------------------------------------------

std::vector<std::string> loaded;
// Records who was current at each load, to be compared with the master afterwards.
std::vector<object*> loaded_with_current;

// The preload output with each " seconds" figure (" 0.00") at a line's
// end replaced by " T".
std::string with_times_hidden(const std::string& out) {
  std::string result;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // The last line may lack a newline; it then reaches to the end of the text.
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    size_t space = line.rfind(' ');
    // " 0.00" is five characters from the space to the end, with the point third from last. A time
    // of ten seconds or more, such as " 10.00", is longer and stays as it is.
    if (space != std::string::npos && line.size() - space == 5 && line[line.size() - 3] == '.' &&
        std::isdigit(static_cast<unsigned char>(line[space + 1])) &&
        std::isdigit(static_cast<unsigned char>(line.back())))
      line = line.substr(0, space) + " T";
    result += line;
    // Adds a newline only where the input had one, so a missing final newline still shows in the
    // comparison.
    if (end < out.size()) result += '\n';
    start = end + 1;
  }
  return result;
}

// Runs each preload in a directory of its own with a loader that only records names, so the tests
// depend on neither a real mudlib nor the compiler.
class PreloadTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    loaded.clear();
    loaded_with_current.clear();
    call_hooks.find_or_load_object = [](const char* name) -> object* {
      loaded.push_back(name);
      loaded_with_current.push_back(current_object);
      if (std::strcmp(name, "room/err") == 0) raise_runtime_error("compile failed\n");
      return nullptr;
    };
    old_cwd = std::filesystem::current_path();
    // The process number keeps parallel runs apart, the counter the tests within one run.
    dir = std::filesystem::temp_directory_path() /
          ("preload_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(dir / "room");
    // The init file is opened by a relative path, so the working directory decides which one is
    // found.
    std::filesystem::current_path(dir);
    saved_preload_disabled = preload_disabled;
    preload_disabled = 0;
  }
  void TearDown() override {
    preload_disabled = saved_preload_disabled;
    // The old directory is entered again first, as the process would otherwise be left in one that
    // no longer exists.
    std::filesystem::current_path(old_cwd);
    std::filesystem::remove_all(dir);
    BackendTest::TearDown();
  }

  void write_init_file(const std::string& text) {
    // Binary mode keeps "\r\n" as written. The stream closes at the end of the function, so the
    // text is complete on disk before the preload reads it.
    std::ofstream out(dir / "room" / "init_file", std::ios::binary);
    out << text;
  }

  std::filesystem::path old_cwd;
  std::filesystem::path dir;
  int saved_preload_disabled = 0;
  // Static because googletest makes a new fixture object for each test, and a plain member would
  // start at 0 every time.
  static int counter;
};
int PreloadTest::counter = 0;

TEST_F(PreloadTest, LoadsEachLineAndGoesOnAfterErrorsAndOverlongLines) {
  std::string longest(999, 'y');
  std::string too_long(1000, 'x');
  // One file with all the cases: a comment, an empty line, a name, a line one character too long,
  // the longest allowed line, a carriage return to be stripped, a load that fails and a last line
  // without a newline.
  write_init_file("# a comment\n\nroom/a\n" + too_long + "\n" + longest + "\nroom/b\r\nroom/err\nroom/c");
  ::testing::internal::CaptureStdout();
  run_preload();
  std::string out = ::testing::internal::GetCapturedStdout();

  // The overlong line is dropped as a whole: neither its first 999 characters nor the remaining
  // one turns up as a name.
  EXPECT_EQ(loaded, (std::vector<std::string>{"room/a", longest, "room/b", "room/err", "room/c"}));
  // The master is the current object for every load, also after an error.
  for (object* ob : loaded_with_current) EXPECT_EQ(ob, fake_master);
  EXPECT_EQ(with_times_hidden(out),
            "Loading init file room/init_file\n"
            "Preloading: room/a T\n"
            "Preloading: skipped a line longer than 999 characters\n"
            "Preloading: " + longest + " T\n"
            "Preloading: room/b T\n"
            "Preloading: room/err]Anomaly in the fabric of world space.\n"
            "Preloading: room/c T\n");
}

// Opening a file gives the lowest free number, which is 0 once standard input is closed. A test
// for success that took 0 as a failure would skip the preload here.
TEST_F(PreloadTest, DescriptorZeroIsAValidFile) {
  write_init_file("room/a\n");
  int saved_stdin = dup(0);
  ASSERT_GE(saved_stdin, 0);
  close(0);  // the init file is opened as descriptor 0
  ::testing::internal::CaptureStdout();
  run_preload();
  ::testing::internal::GetCapturedStdout();
  // Standard input is put back before the check, so later tests have it again whatever the
  // outcome.
  dup2(saved_stdin, 0);
  close(saved_stdin);
  EXPECT_EQ(loaded, (std::vector<std::string>{"room/a"}));
}

// A missing file is no error: the heading is printed and nothing is loaded. When preloading is
// disabled, not even the heading appears, although the file now exists.
TEST_F(PreloadTest, MissingFileOrPreloadingDisabled) {
  ::testing::internal::CaptureStdout();
  run_preload();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Loading init file room/init_file\n");
  write_init_file("room/a\n");
  preload_disabled = 1;
  ::testing::internal::CaptureStdout();
  run_preload();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(loaded.empty());
}

// --- Load averages -------------------------------------------------------------------------

TEST_F(BackendTest, LoadAveragesDecayPerSecond) {
  driver_time = 2000000;
  note_command();  // brings the average up to this second
  note_compiled_lines(0);
  // The averages are globals that carry over from earlier activity, so the test takes their
  // present values as its starting point instead of assuming 0.
  double commands = command_rate;
  double lines = compile_rate;
  // An update needs time to have passed, since the count is divided by the seconds; until then the
  // commands are only collected.
  for (int i = 0; i < 9; i++) note_command();  // the same second: only counted
  EXPECT_EQ(command_rate, commands);

  struct Case {
    int seconds;
    double factor;
  };
  // The weight of the past falls by exp(-seconds / 900), so uneven steps such as 2 and 7 seconds
  // can be handled in one update each.
  const Case cases[] = {{2, std::exp(-2 / 900.0)}, {7, std::exp(-7 / 900.0)}};
  int32_t pending_commands = 10;  // nine above and the one below
  for (const Case& k : cases) {
    driver_time += k.seconds;
    note_command();
    note_compiled_lines(300);
    // The old rate decays and the rate of the interval fills the rest. Ten commands in 2 seconds
    // are 5 per second, weighted with 1 - exp(-2 / 900), about 0.0022, which adds about 0.011.
    double expected_commands = k.factor * commands + pending_commands * (1 - k.factor) / k.seconds;
    double expected_lines = k.factor * lines + 300 * (1 - k.factor) / k.seconds;
    EXPECT_NEAR(command_rate, expected_commands, 1e-12) << k.seconds;
    EXPECT_NEAR(compile_rate, expected_lines, 1e-12) << k.seconds;
    // Each round starts from the result of the one before, so an error would carry on into the
    // next comparison.
    commands = command_rate;
    lines = compile_rate;
    pending_commands = 1;
  }

  command_rate = 1.5;
  // Exactly representable in binary and halfway between two printed values; it is rounded to the
  // even digit, giving 120.12 and not 120.13.
  compile_rate = 120.125;
  char text[100];
  format_load_average(text, sizeof text);
  EXPECT_STREQ(text, "1.50 cmds/s, 120.12 comp lines/s");
  svalue v = efun_query_load_average();
  EXPECT_EQ(v.type, T_STRING);
  EXPECT_STREQ(v.u.string, "1.50 cmds/s, 120.12 comp lines/s");
  // The caller owns the string in the returned value and has to release it.
  release_value(&v);
}

}  // namespace
