// add_message: the 800-character threshold and 1024-character packets,
// carriage return and line feed for every line feed and the rule for a
// pair at the end of a packet, long messages in pieces, output without a
// user, the flush list, write failures, catch_tell and snoopers.
#include <cstdio>
#include <string>

#include "user_test_support.h"

namespace {

using namespace user_test;

class OutputTest : public UserLayerTest {
 protected:
  void SetUp() override {
    UserLayerTest::SetUp();
    user = connect_user("player", 3);
  }
  object* user = nullptr;
  fake_line& line() { return lines[3]; }
};

TEST_F(OutputTest, TextWaitsUntilEightHundredCharacters) {
  // 799 is one below the threshold, so the text is only buffered and the user enters the flush
  // list. The single "b" makes it 800, which goes out as one write and takes the user off the list
  // again without any flush.
  tell(user, std::string(799, 'a'));
  EXPECT_TRUE(line().writes.empty());
  EXPECT_EQ(user->interactive->pending_output_length, 799);
  EXPECT_EQ(flush_list_head, user->interactive);
  tell(user, "b");
  EXPECT_EQ(line().writes, std::vector<int>{800});
  EXPECT_EQ(user->interactive->pending_output_length, 0);
  EXPECT_EQ(flush_list_head, nullptr);
}

struct packet_case {
  const char* name;
  std::string text;
  // Sizes count converted characters, so a line feed in the text counts as two.
  std::vector<int> packets;  // written by the message itself
  int pending;               // left afterwards
};

// The rest after each packet decides whether another follows: 3000 leaves 1976, then 952, which
// still reaches 800 and is written, while 1700 leaves 676, which waits. In the last row the text
// converts to 1023 + 2 + 799 = 1824 characters. The pair would fill places 1024 and 1025, so the
// first packet stops at 1023 and the remaining 801 go out at once.
const packet_case kPacketCases[] = {
    {"one full packet and a rest below the threshold", std::string(1700, 'x'), {1024}, 676},
    {"packets while 800 or more remain", std::string(3000, 'x'), {1024, 1024, 952}, 0},
    {"exactly 800 go out in one packet", std::string(800, 'x'), {800}, 0},
    {"line feeds take two places", std::string(512, '\n') + std::string(300, 'y'), {1024}, 300},
    {"a pair never straddles the end", std::string(1023, 'x') + "\n" + std::string(799, 'y'), {1023, 801}, 0},
};

TEST_F(OutputTest, PacketsHoldAtMost1024Characters) {
  for (const packet_case& c : kPacketCases) {
    SCOPED_TRACE(c.name);
    line().writes.clear();
    tell(user, c.text);
    EXPECT_EQ(line().writes, c.packets);
    EXPECT_EQ(user->interactive->pending_output_length, c.pending);
    // Empties the buffer between cases. Without it the 676 characters left by the first case would
    // be counted into the packets of the second. The writes made here are dropped by the clear at
    // the top of the loop.
    flush(user);
  }
}

TEST_F(OutputTest, StraddlingPairStartsTheNextPacket) {
  tell(user, std::string(1023, 'x') + "\n" + std::string(900, 'y'));
  ASSERT_GE(line().writes.size(), 1u);
  // The output joins all packets, so offset 1023 is the first byte of the second packet, and
  // finding the whole pair there shows that it moved as a unit.
  EXPECT_EQ(line().writes[0], 1023);
  EXPECT_EQ(line().output.substr(1023, 2), "\r\n");
  flush(user);
}

TEST_F(OutputTest, FlushWritesEverythingWithCarriageReturns) {
  tell(user, "a\nb\n\n");
  EXPECT_TRUE(line().output.empty());
  flush(user);
  EXPECT_EQ(line().output, "a\r\nb\r\n\r\n");
  EXPECT_EQ(flush_list_head, nullptr);
}

TEST_F(OutputTest, LongMessagesArriveWholeInPieces) {
  std::string text;
  // The text has no line feeds, so output and input must match byte for byte. The alphabet repeats
  // every 26 letters and 9999 is no multiple of 26, so a piece lost or sent twice would shift the
  // letters and show up.
  for (int i = 0; i < 25000; i++) text.push_back(char('a' + i % 26));
  int64_t calls_before = add_message_calls;
  command_giver = user;
  add_message("%s", text.c_str());
  flush_output();
  EXPECT_EQ(line().output, text);
  // The counter goes up once per piece, not once per call: 25000 = 9999 + 9999 + 5002. Only the
  // difference is compared, since the counter may already hold earlier messages.
  EXPECT_EQ(add_message_calls - calls_before, 3);  // 9999 + 9999 + the rest
  for (int n : line().writes) EXPECT_LE(n, 1024);

  // Any format, not only "%s": a result above 10000 characters is no fatal
  // error but arrives like the above.
  line().output.clear();
  // The formatted result has 1 + 25000 + 4 = 25005 characters, with text on both sides of the long
  // argument, so a cut at either end would be noticed.
  add_message("<%s|%d>", text.c_str(), 42);
  flush_output();
  EXPECT_EQ(line().output, "<" + text + "|42>");
  command_giver = nullptr;
}

TEST_F(OutputTest, FormatsLikePrintf) {
  command_giver = user;
  add_message("%d %s %c%%\n", 7, "up", 'x');
  flush_output();
  EXPECT_EQ(line().output, "7 up x%\r\n");
  command_giver = nullptr;
}

TEST_F(OutputTest, WithoutAUserTextGoesToStandardOutput) {
  struct no_user_case {
    const char* name;
    // Run just before the message, because each case changes the shared command_giver or the state
    // of the fixture's user.
    std::function<void()> prepare;
  };
  const no_user_case cases[] = {
      {"no command_giver", [] { command_giver = nullptr; }},
      {"an object without a connection", [this] { command_giver = make_object("thing"); }},
      {"a destructed user", [this] {
         command_giver = user;
         user->flags |= O_DESTRUCTED;
       }},
      {"a user being closed", [this] {
         command_giver = user;
         user->interactive->close_pending = 1;
       }},
  };
  for (const no_user_case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    testing::internal::CaptureStdout();
    add_message("hello %d\n", 5);
    // The "]" marks text that had no user to go to. The line feed stays single here, as the
    // carriage return is added only for connections.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "]hello 5\n");
    // Undone after every case, also where nothing was set, so that one case's flag cannot be the
    // reason the next one passes.
    user->flags &= ~O_DESTRUCTED;
    user->interactive->close_pending = 0;
  }
  EXPECT_EQ(line().output, "");
  command_giver = nullptr;
}

TEST_F(OutputTest, FarewellAndFlushReachADestructedUser) {
  tell(user, "pending ");
  // The flag is set while "pending " is still buffered. add_message would now turn to standard
  // output, but the farewell joins the buffered text and both leave in order.
  user->flags |= O_DESTRUCTED;
  command_giver = user;
  add_farewell_message("Closing down.\n");
  flush_output();
  EXPECT_EQ(line().output, "pending Closing down.\r\n");
  user->flags &= ~O_DESTRUCTED;
  command_giver = nullptr;
}

TEST_F(OutputTest, FlushAllOutputServesTheFlushListAndRestoresCommandGiver) {
  object* second = connect_user("second", 4);
  tell(user, "one");
  tell(second, "two");
  // New entries go to the head of the list, so the user told last comes first.
  EXPECT_EQ(flush_list_head, second->interactive);
  EXPECT_EQ(flush_list_head->next_in_flush_list, user->interactive);
  object* other = make_object("other");
  command_giver = other;
  flush_all_output();
  EXPECT_EQ(command_giver, other);
  EXPECT_EQ(line().output, "one");
  EXPECT_EQ(lines[4].output, "two");
  EXPECT_EQ(flush_list_head, nullptr);
  command_giver = nullptr;
}

// times is the number of interrupted writes in the EINTR rows. The other rows carry 0 and still
// fail, as their expected results show.
struct failure_case {
  const char* name;
  int kind;
  int times;
  const char* message;
  bool closes;
  bool keeps_pending;
  const char* output;
};

// Three outcomes are told apart. EINTR beyond the retries and EWOULDBLOCK lose the text but keep
// the user; EMSGSIZE alone leaves the text pending; the last three lose the text and mark the user
// for closing, ENOBUFS without a word on standard error.
const failure_case kFailures[] = {
    {"interrupted once is retried", EINTR, 1, "", false, false, "text"},
    {"interrupted six times is given up", EINTR, 6, "comm1: write EINTR. Message discarded.\n", false, false, ""},
    {"would block", EWOULDBLOCK, 0, "comm1: write EWOULDBLOCK. Message discarded.\n", false, false, ""},
    {"invalid line", EMSGSIZE, 0, "comm1: write EMSGSIZE.\n", false, true, ""},
    {"peer gone", EPIPE, 0, "comm1: write EPIPE detected\n", true, false, ""},
    {"network unreachable", ENETUNREACH, 0, "comm1: write ENETUNREACH.\n", true, false, ""},
    {"send queue overflow", ENOBUFS, 0, "", true, false, ""},
};

TEST_F(OutputTest, WriteFailuresByKind) {
  for (const failure_case& c : kFailures) {
    SCOPED_TRACE(c.name);
    line().output.clear();
    // Four characters stay below the threshold, so no write happens yet and the error set next is
    // met by the flush.
    tell(user, "text");
    line().write_error = c.kind;
    line().write_error_times = c.times;
    testing::internal::CaptureStderr();
    flush(user);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(user->interactive->close_pending, c.closes ? 1 : 0);
    EXPECT_EQ(user->interactive->pending_output_length, c.keeps_pending ? 4 : 0);
    EXPECT_EQ(line().output, c.output);
    line().write_error = 0;
    // A user still marked as closing would have the next case's text sent to standard output, and
    // the four characters kept after EMSGSIZE would be added to it.
    user->interactive->close_pending = 0;
    discard_user_output(user->interactive);
  }
}

TEST_F(OutputTest, CatchTellTakesTheTextOrIsNotAskedAgain) {
  interactive* ip = user->interactive;
  defined.insert({user, "catch_tell"});
  tell(user, "caught");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "catch_tell");
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"caught"});
  EXPECT_EQ(ip->pending_output_length, 0);

  // The user's own code is not asked.
  calls.clear();
  // With the user itself as current_object the text skips catch_tell and is buffered, which is why
  // "own " leads the output at the end.
  current_object = user;
  tell(user, "own ");
  current_object = nullptr;
  EXPECT_TRUE(calls.empty());

  // Without the function, the flag goes and the text is written.
  defined.erase({user, "catch_tell"});
  tell(user, "written");
  EXPECT_EQ(ip->tell_catching, 0);
  // The failed attempt may itself have been recorded. Clearing the list makes the next check prove
  // that no further attempt is made.
  calls.clear();
  tell(user, "again");
  EXPECT_TRUE(calls.empty());
  flush(user);
  EXPECT_EQ(line().output, "own writtenagain");
}

TEST_F(OutputTest, SnoopersSeeEveryMessageMarked) {
  object* snooper = connect_user("wizard", 5);
  object* watcher = make_object("watcher");
  master_numbers["valid_snoop"] = 1;
  ASSERT_EQ(snoop_user(snooper, user), 1);
  tell(user, "hello\n");
  // Each side has its own buffer, so the marked copy needs a flush of the snooper as well.
  flush(user);
  flush(snooper);
  EXPECT_EQ(line().output, "hello\r\n");
  EXPECT_EQ(lines[5].output, "%hello\r\n");

  // A snooper without a connection is told through catch_tell.
  ASSERT_EQ(snoop_user(watcher, user), 1);
  // The snoop holds a reference to the watcher, which end_snoops must give back for the count to
  // return to 1.
  EXPECT_EQ(watcher->ref, 2u);
  calls.clear();
  tell(user, "psst");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ob, watcher);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"%psst"});
  end_snoops(user->interactive);
  EXPECT_EQ(watcher->ref, 1u);
  flush(user);
}

// On a console or serial line, world text passes the write filter: the
// bytes of a telnet command are not shown, and IAC WILL ECHO / WONT ECHO
// switch the line's local echo.
TEST_F(OutputTest, WriteFilterOfFilteredLines) {
  use_raw_stream(false);
  object* local = connect_user("local", 6);
  // The literal is split because a hex escape takes every hex digit that follows: "\x01cd" would
  // be read as one escape. The last command, "\xff\xf1", has no option byte, so the "f" behind it
  // must be shown.
  tell(local, "ab\xff\xfb\x01" "cd\xff\xfc\x01" "e\xff\xf1" "f");
  flush(local);
  EXPECT_EQ(lines[6].output, "abcdef");
  EXPECT_EQ(lines[6].echo_changes, (std::vector<int>{0, 1}));
  // The filter's state carries over from one write to the next.
  tell(local, "x\xff");
  // This write ends right after the first byte of a command. The next one starts with the rest,
  // which would appear as text if the filter began afresh.
  flush(local);
  tell(local, "\xfb\x01y");
  flush(local);
  EXPECT_EQ(lines[6].output, "abcdefxy");
  EXPECT_EQ(lines[6].echo_changes, (std::vector<int>{0, 1, 0}));
}

TEST_F(OutputTest, NegotiationFollowsThePendingText) {
  tell(user, "Password: ");
  command_giver = user;
  send_telnet_command(251, 1);
  command_giver = nullptr;
  // No flush is called here, so sending the command must itself write the buffered text first;
  // otherwise the prompt would arrive after it.
  EXPECT_EQ(line().output, "Password: <IAC>251 1</IAC>");
  EXPECT_EQ(user->interactive->pending_output_length, 0);
}

}  // namespace
