// next_command_line with fake connections: the input conversion, complete
// and partial commands, the round robin over the slots with the allowance
// for users in ed, the heart beat, hang-ups and removals, the bounds on
// reads and on the caller's buffer; input_to, prompts, the "!" escape and
// what a snooper sees of typed lines.
#include <chrono>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "driver/backend.h"
#include "interpreter/calls.h"
#include "user_test_support.h"
#include "users/user_efuns.h"

namespace {

using namespace user_test;

class InputTest : public UserLayerTest {
 protected:
  // Every line of the users given, in the order next_command_line hands
  // them out, as "name:line", until no command is left.
  std::vector<std::string> drain(int limit = 200, int buffer_size = 2000) {
    std::vector<std::string> got;
    for (int i = 0; i < limit; i++) {
      heart_beat_tick_pending = false;
      bool have = false;
      std::string line = next_line(&have, buffer_size);
      if (!have) {
        if (heart_beat_due && !any_input()) break;
        heart_beat_due = false;
        continue;
      }
      got.push_back(std::string(command_giver->name) + ":" + line);
    }
    heart_beat_due = false;
    return got;
  }
  bool any_input() {
    for (int slot = 0; slot < users_table_size; slot++) {
      interactive* ip = users_table[slot];
      if (!ip) continue;
      if (has_complete_command(ip) || !lines[ip->descriptor - descriptor_of(0)].input.empty()) return true;
    }
    return false;
  }
};

struct conversion_case {
  const char* name;
  std::string typed;
  std::vector<std::string> commands;
};

const conversion_case kConversions[] = {
    {"a line", "look\r\n", {"look"}},
    {"a bare line feed", "look\n", {"look"}},
    {"an empty line is an empty command", "\r\n", {""}},
    {"two lines in one read", "north\r\nsouth\r\n", {"north", "south"}},
    {"a partial line waits", "say hel", {}},
    {"carriage returns vanish anywhere", "a\rb\r\n", {"ab"}},
    {"editing happens in the decoder", "lookk\b\n", {"look"}},
};

TEST_F(InputTest, InputBecomesCommands) {
  object* user = connect_user("anna", 0);
  for (const conversion_case& c : kConversions) {
    SCOPED_TRACE(c.name);
    user->interactive->input_end = user->interactive->next_command_at = 0;
    lines[0].input = c.typed;
    std::vector<std::string> got;
    for (const std::string& s : drain()) got.push_back(s.substr(5));
    EXPECT_EQ(got, c.commands);
  }
}

TEST_F(InputTest, PartialLinesAreCompletedByLaterInput) {
  connect_user("anna", 0);
  lines[0].input = "say hel";
  EXPECT_TRUE(drain().empty());
  lines[0].input = "lo\r\n";
  EXPECT_EQ(drain(), std::vector<std::string>{"anna:say hello"});
}

TEST_F(InputTest, RoundRobinTakesOneCommandPerUserPerTurn) {
  connect_user("anna", 0);   // slot 0
  connect_user("bert", 1);   // slot 1
  connect_user("carl", 2);   // slot 2
  lines[0].input = "a1\na2\n";
  lines[1].input = "b1\nb2\nb3\n";
  lines[2].input = "c1\n";
  // The walk goes down from the last slot.
  EXPECT_EQ(drain(), (std::vector<std::string>{"carl:c1", "bert:b1", "anna:a1", "bert:b2", "anna:a2", "bert:b3"}));
}

// Input is looked for once per turn while commands wait: a user who types
// while another has many lines buffered is served at the next turn.
TEST_F(InputTest, ALateTyperIsServedInTheNextTurn) {
  connect_user("anna", 0);
  connect_user("bert", 1);
  lines[0].input = "a1\na2\na3\na4\n";
  heart_beat_tick_pending = false;
  EXPECT_EQ(next_line(), "a1");
  lines[1].input = "b1\n";
  std::vector<std::string> got = drain();
  EXPECT_EQ(got, (std::vector<std::string>{"bert:b1", "anna:a2", "anna:a3", "anna:a4"}));
  // Nothing was read twice and no read asked for nothing.
  for (int n : lines[1].read_sizes) EXPECT_GT(n, 0);
}

TEST_F(InputTest, UsersInEdGetUpToTwentyOneLinesInARow) {
  connect_user("anna", 0);
  object* editor = connect_user("bert", 1);
  editor->interactive->editor_session = reinterpret_cast<editor_state*>(0x1);
  std::string typed;
  for (int i = 0; i < 25; i++) typed += "e" + std::to_string(i) + "\n";
  lines[1].input = typed;
  lines[0].input = "a1\na2\n";
  std::vector<std::string> got = drain();
  editor->interactive->editor_session = nullptr;
  ASSERT_EQ(got.size(), 27u);
  for (int i = 0; i < 21; i++) EXPECT_EQ(got[size_t(i)], "bert:e" + std::to_string(i));
  EXPECT_EQ(got[21], "anna:a1");
  EXPECT_EQ(got[22], "bert:e21");
}

TEST_F(InputTest, HeartBeatEndsTheWaitWhenNothingCame) {
  connect_user("anna", 0);
  heart_beat_tick_pending = true;
  bool got = true;
  next_line(&got);
  EXPECT_FALSE(got);
  EXPECT_TRUE(heart_beat_due);
  EXPECT_EQ(round_robin_position, users_table_size - 1);
  EXPECT_EQ(wait_calls, 0);

  // Without the tick, the round ends in the wait (which makes it due
  // here), bounded by the time left to the tick.
  heart_beat_tick_pending = false;
  heart_beat_due = false;
  next_line(&got);
  EXPECT_FALSE(got);
  EXPECT_EQ(wait_calls, 1);
  EXPECT_GT(last_wait_timeout, 0);
  EXPECT_LE(last_wait_timeout, heart_beat_interval_ms);
  EXPECT_TRUE(heart_beat_due);
}

TEST_F(InputTest, CommandsComeBeforeTheHeartBeatWithinATurn) {
  connect_user("anna", 0);
  lines[0].input = "look\n";
  heart_beat_tick_pending = true;
  bool got = false;
  EXPECT_EQ(next_line(&got), "look");
  EXPECT_TRUE(got);
}

TEST_F(InputTest, AHangUpRemovesTheUser) {
  object* user = connect_user("anna", 0);
  lines[0].hung_up = true;
  bool got = true;
  next_line(&got);
  EXPECT_FALSE(got);
  EXPECT_EQ(user->interactive, nullptr);
  EXPECT_EQ(call_names(master_calls), std::vector<std::string>{"disconnect"});
  EXPECT_EQ(lines[0].output, "Closing down.\r\n");
  EXPECT_TRUE(lines[0].closed);
  EXPECT_EQ(num_users, 0);
}

struct read_error_case {
  int kind;
  const char* logged;
  bool removes;
};

TEST_F(InputTest, ReadFailuresByKind) {
  const read_error_case cases[] = {
      {ECONNRESET, "Connection reset by peer detected.\n", true},
      {ETIMEDOUT, "Connection timed out detected.\n", true},
      {EMSGSIZE, "read EMSGSIZE !\n", false},
  };
  for (const read_error_case& c : cases) {
    SCOPED_TRACE(c.logged);
    object* user = connect_user("anna", 0);
    lines[0].read_error = c.kind;
    heart_beat_tick_pending = false;
    next_line();
    EXPECT_EQ(user->interactive == nullptr, c.removes);
    if (user->interactive) remove_interactive(user);
  }
}

TEST_F(InputTest, RemoveInteractiveTakesEffectAtTheNextPoll) {
  object* user = connect_user("anna", 0);
  efun_remove_interactive(user);
  EXPECT_EQ(efun_interactive(user), 0);
  EXPECT_NE(user->interactive, nullptr);
  EXPECT_EQ(user->interactive->close_pending, 1);
  heart_beat_tick_pending = true;
  next_line();
  EXPECT_EQ(user->interactive, nullptr);
  EXPECT_EQ(lines[0].output, "Closing down.\r\n");
}

// An over-long line is handed over in pieces that fit the caller's buffer;
// no read ever asks for 0 bytes and the user stays connected.
TEST_F(InputTest, OverLongLinesAreBoundedAndKeepTheUser) {
  object* user = connect_user("anna", 0);
  lines[0].input = std::string(3000, 'x');
  std::vector<std::string> got = drain();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].size(), 5u + 1999u);
  EXPECT_EQ(got[1].size(), 5u + 44u);  // the rest of the first 2045 characters, less the two cut
  for (int n : lines[0].read_sizes) EXPECT_GT(n, 0);
  EXPECT_NE(user->interactive, nullptr);

  // A small caller buffer works the same way (reads are bounded by it
  // too, so the line takes several rounds to arrive).
  user->interactive->input_end = user->interactive->next_command_at = 0;
  lines[0].input = "abcdefghij\n";
  lines[0].read_sizes.clear();
  EXPECT_EQ(drain(200, 4), (std::vector<std::string>{"anna:abc", "anna:def", "anna:ghi", "anna:j"}));
  for (int n : lines[0].read_sizes) EXPECT_EQ(n, 4);
}

TEST_F(InputTest, ReadsAreBoundedSoTheConvertedTextFits) {
  object* user = connect_user("anna", 0);
  lines[0].input = std::string(700, '\n');
  heart_beat_tick_pending = false;
  next_line();
  ASSERT_FALSE(lines[0].read_sizes.empty());
  EXPECT_EQ(lines[0].read_sizes[0], 2047 / 3);
  EXPECT_LE(user->interactive->input_end, INPUT_TEXT_SIZE - 1);
}

// A wait that keeps failing never turns the loop into a busy one: each
// failure in a row pauses longer (10, 20, 40, 80 ms ...), the failure is
// said once on standard error, and a wait that works again ends the pauses.
int failing_wait(int) {
  errno = EBADF;
  return -1;
}

TEST_F(InputTest, AFailingWaitBacksOffInsteadOfSpinning) {
  connect_user("anna", 0);
  connection_wait_function = failing_wait;
  testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; i++) {
    bool got = true;
    next_line(&got);
    EXPECT_FALSE(got);
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 140);
  std::string said = "select: " + std::string(std::strerror(EBADF)) + "\n";
  EXPECT_EQ(err, said);

  // Working again: the next failure starts from the shortest pause.
  connection_wait_function = fake_wait;
  next_line();
  connection_wait_function = failing_wait;
  testing::internal::CaptureStderr();
  start = std::chrono::steady_clock::now();
  next_line();
  elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), said);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 120);
  connection_wait_function = fake_wait;
  next_line();
}

TEST_F(InputTest, NewConnectionsAreLoggedOnByTheInputLoop) {
  object* fresh = make_object("fresh");
  defined.insert({fresh, "logon"});
  connect_result = fresh;
  waiting_lines.push_back(7);
  heart_beat_tick_pending = true;
  next_line();
  EXPECT_NE(fresh->interactive, nullptr);
  EXPECT_EQ(fresh->interactive->descriptor, descriptor_of(7));
  EXPECT_EQ(call_names(calls), std::vector<std::string>{"logon"});
  connect_result = nullptr;
}

TEST_F(InputTest, AcceptFailuresOfNormalKindsAreIgnored) {
  for (int kind : {EINTR, EWOULDBLOCK}) {
    accept_error = kind;
    heart_beat_tick_pending = true;
    bool got = true;
    next_line(&got);
    EXPECT_FALSE(got);
  }
}

TEST_F(InputTest, InputToTakesTheNextLine) {
  object* user = connect_user("anna", 0);
  object* asker = make_object("room/login");
  defined.insert({asker, "got_password"});
  command_giver = user;
  current_object = asker;
  svalue extra[2] = {number_value(42), number_value(7)};
  EXPECT_EQ(start_input_to("got_password", 1, extra, 2), 1);
  EXPECT_EQ(extra[0].u.number, 0);  // taken over
  EXPECT_EQ(lines[0].output, "<IAC>251 1</IAC>");
  EXPECT_EQ(user->interactive->echo_state, ECHO_REQUESTED);
  EXPECT_EQ(asker->ref, 2u);

  // A second one while the first waits changes nothing.
  svalue more[1] = {number_value(1)};
  EXPECT_EQ(start_input_to("other", 0, more, 1), 0);
  EXPECT_EQ(more[0].u.number, 1);
  EXPECT_EQ(std::string(user->interactive->pending_input->function), "got_password");

  // No prompt while it waits.
  show_prompt();
  EXPECT_EQ(user->interactive->pending_output_length, 0);

  lines[0].output.clear();
  char line[] = "secret";
  EXPECT_EQ(deliver_to_input_to(user->interactive, line), 1);
  EXPECT_EQ(lines[0].output, "<IAC>252 1</IAC>");
  EXPECT_EQ(user->interactive->echo_state, ECHO_ON);
  EXPECT_EQ(user->interactive->pending_input, nullptr);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "got_password");
  EXPECT_EQ(calls[0].ob, asker);
  EXPECT_EQ(calls[0].current, asker);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"secret", "42", "7"}));
  EXPECT_EQ(asker->ref, 1u);
  EXPECT_EQ(deliver_to_input_to(user->interactive, line), 0);
  command_giver = nullptr;
  current_object = nullptr;
}

TEST_F(InputTest, InputToOfADestructedObjectIsDropped) {
  object* user = connect_user("anna", 0);
  object* asker = make_object("room/login");
  command_giver = user;
  current_object = asker;
  EXPECT_EQ(start_input_to("fun", 0, nullptr, 0), 1);
  asker->flags |= O_DESTRUCTED;
  char line[] = "x";
  EXPECT_EQ(deliver_to_input_to(user->interactive, line), 0);
  EXPECT_EQ(user->interactive->pending_input, nullptr);
  EXPECT_EQ(asker->ref, 1u);
  EXPECT_TRUE(calls.empty());
  command_giver = nullptr;
  current_object = nullptr;
}

// A typed line through the backend's dispatch: the "!" escape past ed and
// input_to (only for a user in an environment, and never while echo is
// off), ed, input_to, or a command; then the prompt.
std::vector<std::string> ran;
void run_command(char* line, object* user) { ran.push_back(std::string("cmd ") + user->name + " " + line); }
void editor_line(object* user, char* line) { ran.push_back(std::string("ed ") + user->name + " " + line); }

class DispatchTest : public InputTest {
 protected:
  void SetUp() override {
    InputTest::SetUp();
    saved_backend = backend_hooks;
    saved_trace = trace_hooks;
    saved_error = error_hooks;
    saved_call = call_hooks;
    saved_object = object_hooks;
    install_user_layer();
    backend_hooks.run_command_line = run_command;
    backend_hooks.editor_line = editor_line;
    backend_hooks.run_pending_replacements = nullptr;
    backend_hooks.release_destructed_objects = nullptr;
    ran.clear();
  }
  void TearDown() override {
    set_current_interactive(nullptr);
    backend_hooks = saved_backend;
    trace_hooks = saved_trace;
    error_hooks = saved_error;
    call_hooks = saved_call;
    object_hooks = saved_object;
    InputTest::TearDown();
  }
  // The user types the line; one backend iteration takes and dispatches it.
  void type(int line, const std::string& text) {
    lines[line].input = text + "\r\n";
    heart_beat_tick_pending = heart_beat_due = false;
    run_backend_iteration();
    command_giver = nullptr;
    current_object = nullptr;
  }
  backend_hooks_table saved_backend{};
  trace_hooks_table saved_trace{};
  error_hooks_table saved_error{};
  call_hooks_table saved_call{};
  object_hooks_table saved_object{};
};

TEST_F(DispatchTest, WhereATypedLineGoes) {
  object* user = connect_user("anna", 0);
  object* room = make_object("room/church");
  object* asker = make_object("room/login");
  defined.insert({asker, "fun"});
  struct dispatch_case {
    const char* name;
    const char* line;
    bool in_room;
    bool in_ed;
    int input_to_flag;  // -1: none pending
    const char* expected;
  };
  const dispatch_case cases[] = {
      {"a command", "look", true, false, -1, "cmd anna look"},
      {"the escape in a room", "!look", true, false, -1, "cmd anna look"},
      {"the escape past ed", "!look", true, true, -1, "cmd anna look"},
      {"the escape past input_to", "!look", true, false, 0, "cmd anna look"},
      {"no escape without an environment", "!look", false, true, -1, "ed anna !look"},
      {"ed takes lines", "1p", true, true, -1, "ed anna 1p"},
      {"input_to takes lines", "yes", true, false, 0, "input_to yes"},
      {"a hidden line never escapes", "!secret", true, false, 1, "input_to !secret"},
  };
  for (const dispatch_case& c : cases) {
    SCOPED_TRACE(c.name);
    ran.clear();
    calls.clear();
    user->environment = c.in_room ? room : nullptr;
    user->interactive->editor_session = c.in_ed ? reinterpret_cast<editor_state*>(0x1) : nullptr;
    if (c.input_to_flag >= 0) {
      command_giver = user;
      current_object = asker;
      ASSERT_EQ(start_input_to("fun", c.input_to_flag, nullptr, 0), 1);
    }
    lines[0].output.clear();
    type(0, c.line);
    std::string got = ran.empty() ? "" : ran[0];
    for (const recorded_call& call : calls)
      if (call.name == "fun") got = "input_to " + call.args[0];
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(current_interactive, user);
    // A hidden line is neither echoed nor shown to anyone.
    EXPECT_EQ(lines[0].output.find(c.line), std::string::npos) << lines[0].output;
    if (user->interactive->pending_input) {
      free_input_to_record(user->interactive->pending_input);
      user->interactive->pending_input = nullptr;
    }
    user->interactive->echo_state = 0;
    discard_user_output(user->interactive);
  }
  user->environment = nullptr;
  user->interactive->editor_session = nullptr;
}

TEST_F(DispatchTest, PromptsAfterDispatch) {
  object* user = connect_user("anna", 0);
  type(0, "look");
  EXPECT_EQ(ran, std::vector<std::string>{"cmd anna look"});
  EXPECT_EQ(lines[0].output, "");  // buffered until the next round
  heart_beat_tick_pending = true;
  EXPECT_EQ(next_line(), "");      // which flushes before anything else
  EXPECT_EQ(lines[0].output, "> ");
  command_giver = user;
  set_command_giver_prompt("*\b");
  lines[0].output.clear();
  show_prompt();
  flush_output();
  EXPECT_EQ(lines[0].output, "*\b");
  command_giver = nullptr;
}

TEST_F(InputTest, SnooperSeesTypedLinesUnlessHidden) {
  object* user = connect_user("anna", 0);
  object* wizard = connect_user("wizard", 1);
  master_numbers["valid_snoop"] = 1;
  ASSERT_EQ(snoop_user(wizard, user), 1);
  lines[0].input = "look\n";
  EXPECT_EQ(next_line(), "look");
  EXPECT_EQ(command_giver, user);
  flush(wizard);
  EXPECT_EQ(lines[1].output, "% look\r\n");

  lines[1].output.clear();
  user->interactive->echo_state = ECHO_REQUESTED;
  lines[0].input = "secret\n";
  EXPECT_EQ(next_line(), "secret");
  flush(wizard);
  EXPECT_EQ(lines[1].output, "");
  user->interactive->echo_state = ECHO_ON;
  command_giver = nullptr;
}

}  // namespace
