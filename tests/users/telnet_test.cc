// The telnet decoder: editing bytes, dropped bytes, the option requests and
// their replies from the DO, DONT and WILL tables, the echo states, and the
// bound on the caller's buffer.
#include "users/telnet.h"

#include "user_test_support.h"

namespace {

using namespace user_test;

// One row of the table: the bytes fed to the decoder, the echo state they meet, and the text,
// replies and echo state expected afterwards.
struct decode_case {
  const char* name;
  // A std::string keeps its own length, so the row with an embedded NUL still carries all five of
  // its bytes.
  std::string input;
  // Written straight into echo_state. In the rows, 1 means WILL ECHO was sent and not yet
  // answered, 2 that the client refused and 3 that it confirmed.
  uint8_t echo_before;
  const char* decoded;
  // In the fake group's notation: the leading IAC becomes a tag and the other bytes are decimal,
  // so refusing DO TERMINAL TYPE (bytes 255 252 24) reads "<IAC>252 24</IAC>".
  const char* replies;  // what reached the terminal
  uint8_t echo_after;
};

// Some literals are split, as in "\xff" "a", because a hex escape takes every hex digit that
// follows it and would swallow the letter.
const decode_case kDecodeCases[] = {
    {"plain text", "look", 0, "look", "", 0},
    {"backspace removes the last character", "lo\bok", 0, "lok", "", 0},
    {"delete removes the last character", "ab\x7f", 0, "a", "", 0},
    {"backspace on nothing does nothing", "\b\babc", 0, "abc", "", 0},
    {"an empty line", " \b", 0, "", "", 0},
    {"bytes 128-254 are dropped", "\xe9t\xe9", 0, "t", "", 0},
    {"a second IAC is dropped", "\xff\xff" "a", 0, "a", "", 0},
    {"another command after IAC is dropped", "\xff\xf1" "b", 0, "b", "", 0},
    {"DO TERMINAL TYPE is refused", "\xff\xfd\x18x", 0, "x", "<IAC>252 24</IAC>", 0},
    {"WILL NAWS is refused", "\xff\xfb\x1f", 0, "", "<IAC>254 31</IAC>", 0},
    {"WONT gets no reply", "\xff\xfc\x18", 0, "", "", 0},
    {"DONT gets no reply", "\xff\xfe\x18", 0, "", "", 0},
    {"DO ECHO unasked is declined", "\xff\xfd\x01", 0, "", "<IAC>252 1</IAC>", 0},
    {"DO ECHO after WILL ECHO confirms", "\xff\xfd\x01", 1, "", "", 3},
    {"DONT ECHO with echo on does nothing", "\xff\xfe\x01", 0, "", "", 0},
    {"DONT ECHO after WILL ECHO is a refusal", "\xff\xfe\x01", 1, "", "", 2},
    {"DONT ECHO after a confirmation asks again", "\xff\xfe\x01", 3, "", "<IAC>251 1</IAC>", 3},
    {"DONT ECHO after a refusal asks again", "\xff\xfe\x01", 2, "", "<IAC>251 1</IAC>", 2},
    {"DO of an unknown option is refused", "\xff\xfd\x28", 0, "", "<IAC>252 40</IAC>", 0},
    {"WILL of an unknown option is refused", "\xff\xfb\x28", 0, "", "<IAC>254 40</IAC>", 0},
    {"WONT of an unknown option is only logged", "\xff\xfc\x28", 0, "", "", 0},
    {"DONT of an unknown option is only logged", "\xff\xfe\x28", 0, "", "", 0},
    {"option 34 is still known", "\xff\xfd\x22" "ok", 0, "ok", "<IAC>252 34</IAC>", 0},
    {"text around a request", "a\xff\xfb\x18" "b", 0, "ab", "<IAC>254 24</IAC>", 0},
    {"a NUL ends the command", std::string("ab\0cd", 5), 0, "ab", "", 0},
};

class TelnetTest : public UserLayerTest {};

// A single user serves all rows, so output and echo state are set anew for each one and no row
// depends on the row before it.
TEST_F(TelnetTest, DecodesCommandsAndAnswersRequests) {
  object* user = connect_user("player", 1);
  interactive* ip = user->interactive;
  for (const decode_case& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    lines[1].output.clear();
    ip->echo_state = c.echo_before;
    command_giver = user;
    char out[64];
    const char* end = c.input.data() + c.input.size();
    const char* stop = telnet_decode(ip, c.input.data(), end, out, sizeof out);
    EXPECT_STREQ(out, c.decoded);
    // Decoding may end early only at a NUL: for "ab\0cd" the result may point at offset 2 instead
    // of at the end, offset 5.
    EXPECT_TRUE(stop == end || *stop == '\0');
    EXPECT_EQ(lines[1].output, c.replies);
    EXPECT_EQ(ip->echo_state, c.echo_after);
  }
  ip->echo_state = 0;
}

// Entry 0 is the reference: equal pointers show that the options share one handler per request,
// while the decode cases show what that handler answers.
TEST_F(TelnetTest, TablesRefuseEverythingButEcho) {
  init_telnet_tables();
  EXPECT_STREQ(telnet_option_names[0], "BINARY");
  EXPECT_STREQ(telnet_option_names[24], "TERMINAL TYPE");
  EXPECT_STREQ(telnet_option_names[34], "LINEMODE");
  for (int i = 0; i < TELNET_OPTION_COUNT; i++) {
    if (i == TELOPT_ECHO) continue;
    EXPECT_EQ(telnet_do_handlers[i], telnet_do_handlers[0]) << i;
    EXPECT_EQ(telnet_dont_handlers[i], telnet_dont_handlers[0]) << i;
    EXPECT_EQ(telnet_will_handlers[i], telnet_will_handlers[0]) << i;
  }
  // DO and DONT are the requests that change echo_state in the decode cases (1 to 3 and 1 to 2),
  // so ECHO needs its own handlers there.
  EXPECT_NE(telnet_do_handlers[TELOPT_ECHO], telnet_do_handlers[0]);
  EXPECT_NE(telnet_dont_handlers[TELOPT_ECHO], telnet_dont_handlers[0]);
}

TEST_F(TelnetTest, StopsWhereTheBufferIsFull) {
  object* user = connect_user("player", 1);
  command_giver = user;
  const std::string input = "abcdefghij";
  char out[5];
  const char* stop = telnet_decode(user->interactive, input.data(), input.data() + input.size(), out, sizeof out);
  EXPECT_STREQ(out, "abcd");
  // Five bytes hold four characters and the terminator. The result points at the first byte not
  // taken, 'e' at offset 4.
  EXPECT_EQ(stop - input.data(), 4);
  // Editing bytes do not count against the room: only stored characters do.
  const std::string edited = "abcx\bdefg";
  // After "abcx" the buffer is full, yet the backspace is still taken and removes 'x'. That makes
  // room for 'd', and decoding stops at 'e', offset 6.
  stop = telnet_decode(user->interactive, edited.data(), edited.data() + edited.size(), out, sizeof out);
  EXPECT_STREQ(out, "abcd");
  EXPECT_EQ(stop - edited.data(), 6);
}

// Through the write filter of a console or serial line, the driver's own
// IAC WILL ECHO turns local echo off and is not shown.
TEST_F(TelnetTest, RepliesPassTheWriteFilterOnFilteredLines) {
  // Without raw mode the group has no write_negotiation, so a reply has to pass the filter byte by
  // byte.
  use_raw_stream(false);
  object* user = connect_user("player", 2);
  interactive* ip = user->interactive;
  // In this state DONT ECHO makes the driver ask again, which produces the IAC WILL ECHO this test
  // needs.
  ip->echo_state = ECHO_CONFIRMED;
  command_giver = user;
  const std::string input = "\xff\xfe\x01";
  char out[8];
  telnet_decode(ip, input.data(), input.data() + input.size(), out, sizeof out);
  EXPECT_EQ(lines[2].output, "");
  EXPECT_EQ(lines[2].echo_changes, std::vector<int>{0});
  ip->echo_state = 0;
}

}  // namespace
