// The console channels' logic with a scripted keyboard and no terminal:
// output wrapping, the SGR sequence, scroll-back and its trimming, the
// status bar, waking a free channel, hang-up, history and the checks of
// the group operations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "platform/terminal.h"
#include "users/connection.h"
#include "platform/signals.h"
#include "users/console.h"
#include "users/console_keys.h"
#include "users/screen.h"

namespace {

// The scripted keyboard: tests push keys at the back and the fake functions below take them from
// the front. A test can queue several keys and then run one poll over them.
std::deque<int> typed;
bool fake_available() { return !typed.empty(); }
int fake_read() {
  // The check must come before front() and pop_front(), which are undefined on an empty deque.
  if (typed.empty()) return -1;
  int k = typed.front();
  typed.pop_front();
  return k;
}
// It reports at once instead of blocking, so a key that is to end a wait has to be in typed before
// the poll starts.
bool fake_wait() { return !typed.empty(); }
std::string last_program;
// Starts no process: it records the command line for the test to compare and reports success.
bool fake_run(const char* command) {
  last_program = command;
  return true;
}
constexpr console_keyboard fake_keyboard = {fake_available, fake_read, fake_wait, fake_run};

// Each test gets a freshly opened console on 25 rows: rows 0 to 22 hold channel text, row 23 the
// status bar and row 24 the history line. The console, screen and group table are globals, so
// SetUp and TearDown have to put them into a known state around every test.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These variables choose colours and programs, so values from the developer's own shell would
    // change the expected results.
    for (const char* name : {"MUD_MODE", "MUD_SCREEN", "MUD_BAR", "MUD_BOLD", "COMSPEC", "MUD_EDITOR"})
      unsetenv(name);
    // The copy has to be taken before install_console_group() and the null assignments change the
    // table; TearDown writes it back.
    for (int g = 0; g < CONNECTION_GROUP_COUNT; g++) saved[g] = connection_groups[g].ops;
    install_console_group();
    // The layer without devices of its own: no terminal, no sockets.
    connection_groups[CONSOLE_GROUP].ops.open = nullptr;
    connection_groups[CONSOLE_GROUP].ops.shutdown = nullptr;
    connection_groups[SERIAL_GROUP].ops.open = nullptr;
    connection_groups[SERIAL_GROUP].ops.shutdown = nullptr;
    connection_groups[TCP_GROUP].ops.open = nullptr;
    connection_groups[TCP_GROUP].ops.shutdown = nullptr;
    connection_groups[TCP_GROUP].ops.wait_timeout = nullptr;
    // The operations are cleared before this call so that opening the layer touches no device.
    // ASSERT stops here because nothing below works without the layer.
    ASSERT_TRUE(open_connection_layer(0));
    typed.clear();
    last_program.clear();
    open_console_logic(25, fake_keyboard);
  }

  // Undoes SetUp in reverse: the layer goes down while the console logic is still open, and the
  // group table is restored last. Whatever the shutdown prints is captured and discarded to keep
  // the test output readable.
  void TearDown() override {
    testing::internal::CaptureStdout();
    shutdown_connection_layer();
    testing::internal::GetCapturedStdout();
    close_console_logic();
    for (int g = 0; g < CONNECTION_GROUP_COUNT; g++) connection_groups[g].ops = saved[g];
  }

  // A key on the shown free channel, then accept: the channel's index.
  int connect_shown() {
    // Any ordinary key would do; accept consumes it, so it does not turn up in the next
    // console_read().
    typed.push_back('x');
    return console_accept(nullptr);
  }

  void write(int channel, const std::string& text) {
    // The cast keeps bytes above 127 positive where char is signed: \xff arrives as 255, not as
    // -1.
    for (char c : text) console_put_character(channel, uint8_t(c));
  }

  // The low byte of a cell is its character and the high byte its attribute. A zero character is
  // shown as a dot, which makes the line ends in the history area visible, as in "cd.ab.".
  static std::string cells_text(const uint16_t* cells, int count) {
    std::string s;
    for (int i = 0; i < count; i++) s += char(cells[i] & 0xff ? cells[i] & 0xff : '.');
    return s;
  }
  std::string screen_row(int row) { return cells_text(screen.cells + row * 80, 80); }
  std::string trimmed_row(int row) {
    std::string s = screen_row(row);
    // On a blank row find_last_not_of() gives npos, and npos + 1 wraps to 0, so the result is an
    // empty string.
    return s.substr(0, s.find_last_not_of(' ') + 1);
  }
  // The complete line n lines above the write position.
  std::string buffer_line(int channel, int back) {
    // The write position is where the open line will go, so back starts at 1: that reads the 80
    // cells just before it. back * 80 must not exceed write_position.
    const console_channel& c = console.channels[channel];
    std::string s = cells_text(c.buffer + c.write_position - back * 80, 80);
    return s.substr(0, s.find_last_not_of(' ') + 1);
  }
  // The open line is kept apart from the buffer until it ends. It is not trimmed here, so blanks
  // made by tabs count in comparisons.
  std::string current_line(int channel) {
    const console_channel& c = console.channels[channel];
    return cells_text(c.line, c.line_position);
  }

  connection_group_ops saved[CONNECTION_GROUP_COUNT];
};

TEST_F(ConsoleTest, StatusBarTextAndStartState) {
  char bar[81];
  // Channels are numbered from 0 inside and from 1 on the bar, so index 0 reads #1 and index 9
  // reads #10. The text fills all 80 columns and needs the 81st byte for its terminator.
  format_status_bar(bar, 0, false);
  std::string want = " #1  [AVAILABLE]   MSDOS v0.5 Orvane03.02@304 Compat Driver (Help: Alt-Z) ";
  EXPECT_EQ(std::string(bar), want + std::string(80 - want.size(), ' '));
  format_status_bar(bar, 9, true);
  EXPECT_EQ(std::string(bar).substr(0, 18), " #10  [CONNECTED]\x20");
  EXPECT_EQ(trimmed_row(23), " #1  [AVAILABLE]   MSDOS v0.5 Orvane03.02@304 Compat Driver (Help: Alt-Z)");
  EXPECT_EQ(screen.cells[23 * 80] >> 8, 0x70);
  const console_channel& c = console.channels[0];
  // A new channel begins with 23 lines, 1840 cells, before its write position, enough to fill the
  // text page before anything is written.
  EXPECT_EQ(c.write_position, 23 * 80);
  EXPECT_EQ(c.page_position, 0);
  EXPECT_EQ(c.attribute, 0x07);
}

TEST_F(ConsoleTest, FirstKeyOnAFreeChannelConnectsAndIsNotInput) {
  // With no key typed accept does not wait; it fails and leaves the reason in connection_errno.
  EXPECT_EQ(console_accept(nullptr), -1);
  EXPECT_EQ(connection_errno, CONNECTION_NOTHING_PENDING);
  EXPECT_EQ(connect_shown(), 0);
  EXPECT_TRUE(console.channels[0].connected);
  EXPECT_TRUE(console.channels[0].echo);
  EXPECT_EQ(console.key_count, 0);
  EXPECT_EQ(trimmed_row(23).substr(0, 16), " #1  [CONNECTED]");
  console_close(0);
  EXPECT_EQ(trimmed_row(23).substr(0, 16), " #1  [AVAILABLE]");
}

TEST_F(ConsoleTest, TheEightiethCharacterEndsTheLine) {
  ASSERT_EQ(connect_shown(), 0);
  // The line is completed by the 80th character itself, not by the 81st, so the open line is
  // already empty when b arrives and b lands in column 0.
  write(0, std::string(80, 'a'));
  EXPECT_EQ(buffer_line(0, 1), std::string(80, 'a'));
  EXPECT_EQ(current_line(0), "");
  write(0, "b");
  EXPECT_EQ(current_line(0), "b");
  EXPECT_EQ(console.channels[0].column, 1);
  // On the screen: the full line above, the new one on the current row.
  EXPECT_EQ(screen_row(21), std::string(80, 'a'));
  EXPECT_EQ(trimmed_row(22), "b");
  EXPECT_EQ(screen.cursor_row, 22);
  EXPECT_EQ(screen.cursor_column, 1);
}

TEST_F(ConsoleTest, EmptyLinesTabsBackspacesAndIgnoredBytes) {
  ASSERT_EQ(connect_shown(), 0);
  // Three newlines complete three lines, the middle one empty, so "one" is then three lines back.
  write(0, "one\n\ntwo\n");
  EXPECT_EQ(buffer_line(0, 3), "one");
  EXPECT_EQ(buffer_line(0, 2), "");
  EXPECT_EQ(buffer_line(0, 1), "two");
  // Tab stops are 8 columns apart: from column 1 the tab writes 7 blanks and b goes to column 8.
  write(0, "a\tb");
  EXPECT_EQ(current_line(0), "a       b");
  // A tab is stored as separate blanks. Two backspaces take b and one blank from the 9 cells,
  // leaving a and 6 blanks.
  write(0, "\b\b");
  EXPECT_EQ(current_line(0), "a      ");
  write(0, "\r\x01\x80\xff");
  EXPECT_EQ(current_line(0), "a      ");
  // A tab late in the line ends it instead.
  write(0, "\n" + std::string(75, 'c') + "\t");
  // From column 75 the next tab stop would be 80, the screen width, so the line is completed and
  // the cursor is at column 0 for the backspace below.
  EXPECT_EQ(buffer_line(0, 1), std::string(75, 'c'));
  // A backspace at column 0 beeps.
  int beeps = screen.beeps;
  write(0, "\b");
  EXPECT_EQ(screen.beeps, beeps + 1);
}

TEST_F(ConsoleTest, GraphicRenditionSequences) {
  ASSERT_EQ(connect_shown(), 0);
  struct Case {
    const char* text;
    uint8_t attribute;
    const char* line;  // what shows as text (. for the ESC cell)
  };
  // Codes in one sequence apply from left to right on top of 0x07. For 1;31 the intensity bit 0x08
  // and red 0x04 give 0x0c; for 44;33 the background 0x10 and foreground 0x06 give 0x16; for 1;2
  // the second code takes the intensity away again. Code 4 changes nothing, so 5;4 only adds the
  // blink bit: 0x87.
  const Case cases[] = {
      {"\x1b[1;31mX", 0x0c, "X"},
      {"\x1b[0mX", 0x07, "X"},
      {"\x1b[44;33mX", 0x16, "X"},
      {"\x1b[7mX", 0x78, "X"},
      {"\x1b[6mX", 0xf8, "X"},
      {"\x1b[5;4mX", 0x87, "X"},
      {"\x1b[1;2mX", 0x07, "X"},
      {"\x1b[37;47mX", 0x77, "X"},
      {"\x1b[40;99mX", 0x07, "X"},
      // A number too big for any code (here 2^32 + 41) is ignored as a whole.
      {"\x1b[4294967337mX", 0x07, "X"},
      {"\x1b[99999999999;32mX", 0x02, "X"},
      // Not a sequence: the held characters show, the breaking one is dropped.
      {"\x1b[mX", 0x07, "\x1b[X"},
      {"\x1b[5xY", 0x07, "\x1b[5Y"},
      {"\x1bQZ", 0x07, "\x1bZ"},
  };
  for (const Case& c : cases) {
    // Resets the colour and ends the line, so every case starts from 0x07 with an empty open line
    // whatever the case before it left behind.
    write(0, "\x1b[0m\n");
    write(0, c.text);
    const console_channel& ch = console.channels[0];
    EXPECT_EQ(ch.attribute, c.attribute) << c.text;
    std::string shown;
    for (int i = 0; i < ch.line_position; i++) shown += char(ch.line[i] & 0xff);
    EXPECT_EQ(shown, c.line) << c.text;
    EXPECT_EQ(ch.line[ch.line_position - 1] >> 8, c.attribute) << c.text;
  }
  // MUD_BOLD replaces the intensity bit.
  setenv("MUD_BOLD", "rB", 1);
  // The letters r (0x04) and B (0x10) give 0x14. The earlier foreground 0x07 does not survive;
  // merging it in would have given 0x17.
  write(0, "\x1b[1mX");
  EXPECT_EQ(console.channels[0].attribute, 0x14);
  unsetenv("MUD_BOLD");
}

TEST_F(ConsoleTest, EnvironmentAttributes) {
  setenv("MUD_SCREEN", "gB", 1);
  setenv("MUD_BAR", "rG", 1);
  // The environment is read again on a switch, even to the channel already shown. Small letters
  // set the foreground and capitals the background: gB is 0x02 + 0x10 = 0x12 and rG is 0x04 + 0x20
  // = 0x24.
  switch_to_channel(0);
  EXPECT_EQ(console.channels[0].attribute, 0x12);
  EXPECT_EQ(console.bar_attribute, 0x24);
  EXPECT_EQ(screen.cells[23 * 80] >> 8, 0x24);
  // Mono wins over MUD_SCREEN and MUD_BAR, which are both still set here.
  setenv("MUD_MODE", "mono", 1);
  switch_to_channel(0);
  EXPECT_EQ(console.channels[0].attribute, 0x07);
  EXPECT_EQ(console.bar_attribute, 0x70);
  for (const char* name : {"MUD_MODE", "MUD_SCREEN", "MUD_BAR"}) unsetenv(name);
}

TEST_F(ConsoleTest, OutputToAHiddenChannelShowsWhenSwitchedTo) {
  ASSERT_EQ(connect_shown(), 0);
  typed.push_back(KEY_F1 + 1);
  connection_mask none{nullptr, 0};
  uint64_t word = 0;
  none.words = &word;
  none.size = 26;
  // The mask asks about no channel, yet the poll still reads the keyboard and carries out the
  // switch that F2 requested.
  EXPECT_EQ(console_poll(&none, 0, CONSOLE_CHANNELS), 0);
  EXPECT_EQ(console.shown, 1);
  EXPECT_EQ(connect_shown(), 1);
  typed.push_back(KEY_F1);
  console_poll(&none, 0, CONSOLE_CHANNELS);
  ASSERT_EQ(console.shown, 0);
  // Channel 0 is shown while channel 1 is written. The 85 letters become one full row of 80 and an
  // open line of 5, which fixes the rows checked after the switch.
  write(1, "hidden text\n" + std::string(85, 'w'));
  for (int r = 0; r < 23; r++) EXPECT_EQ(screen_row(r).find("hidden"), std::string::npos);
  switch_to_channel(1);
  EXPECT_EQ(trimmed_row(20), "hidden text");
  EXPECT_EQ(screen_row(21), std::string(80, 'w'));
  EXPECT_EQ(trimmed_row(22), "wwwww");
  EXPECT_EQ(trimmed_row(23).substr(0, 16), " #2  [CONNECTED]");
}

TEST_F(ConsoleTest, PollReadAndHangUp) {
  ASSERT_EQ(connect_shown(), 0);
  uint64_t word = 1;  // channel 0
  connection_mask mask{&word, 26};
  // The mask goes both ways: bits set on entry name the channels asked about, and on return only
  // ready ones stay set. It must therefore be filled again before each poll.
  EXPECT_EQ(console_poll(&mask, 0, CONSOLE_CHANNELS), 0);
  EXPECT_EQ(word, 0u);
  typed.insert(typed.end(), {'h', 'i', 13});
  word = 1;
  EXPECT_EQ(console_poll(&mask, 0, CONSOLE_CHANNELS), 1);
  EXPECT_EQ(word, 1u);
  char buffer[16];
  // The Enter key, 13, is delivered to the reader as a newline.
  EXPECT_EQ(console_read(0, buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "hi\n");
  // The echo went to the channel through the connection layer.
  EXPECT_EQ(buffer_line(0, 1), "hi");
  typed.push_back(KEY_ALT_H);
  word = 1;
  // A requested hang-up makes the channel count as readable. The read then returns 0, like end of
  // file on a socket, and that read also clears the request.
  EXPECT_EQ(console_poll(&mask, 0, CONSOLE_CHANNELS), 1);
  EXPECT_EQ(console_read(0, buffer, sizeof buffer), 0);
  EXPECT_FALSE(console.hangup_requested);
}

TEST_F(ConsoleTest, HangUpBelongsToTheChannelItWasPressedOn) {
  // On a free channel Alt-H does nothing, so a later user is not hung up.
  typed.push_back(KEY_ALT_H);
  poll_console_keyboard();
  EXPECT_FALSE(console.hangup_requested);
  ASSERT_EQ(connect_shown(), 0);
  typed.push_back(KEY_F1 + 1);
  uint64_t word = 0;
  connection_mask mask{&word, 26};
  console_poll(&mask, 0, CONSOLE_CHANNELS);
  ASSERT_EQ(connect_shown(), 1);
  // Alt-H on channel 2, then F1 before the driver looks: channel 2 goes.
  typed.push_back(KEY_ALT_H);
  typed.push_back(KEY_F1);
  // Both channels are asked about, but only bit 1 comes back: the request stayed with the channel
  // shown when Alt-H was pressed, although F1 has since switched to channel 0.
  word = 3;
  EXPECT_EQ(console_poll(&mask, 0, CONSOLE_CHANNELS), 1);
  EXPECT_EQ(console.shown, 0);
  EXPECT_EQ(word, 2u);
  char buffer[4];
  EXPECT_EQ(console_read(1, buffer, sizeof buffer), 0);
  console_close(1);
  // An ordinary key on channel 0 is read as one byte, not as 0, which shows that the hang-up of
  // the other channel did not carry over.
  typed.push_back('k');
  word = 1;
  EXPECT_EQ(console_poll(&mask, 0, CONSOLE_CHANNELS), 1);
  EXPECT_EQ(console_read(0, buffer, sizeof buffer), 1);
}

TEST_F(ConsoleTest, EchoOffKeepsPasswordsOffScreenAndOutOfHistory) {
  ASSERT_EQ(connect_shown(), 0);
  console_echo_control(0, 0);
  typed.insert(typed.end(), {'p', 'w', 13});
  char buffer[16];
  poll_console_keyboard();
  EXPECT_EQ(console_read(0, buffer, sizeof buffer), 3);
  EXPECT_EQ(console.history_typing, 0);
  // The write position is still where it started, so not even the newline of the hidden line was
  // echoed.
  EXPECT_EQ(console.channels[0].write_position, 23 * 80);
  console_echo_control(0, 1);
  typed.insert(typed.end(), {9, 8, 1});
  poll_console_keyboard();
  EXPECT_EQ(console_read(0, buffer, sizeof buffer), 3);
  // A tab, a deleted character and a key without a picture.
  EXPECT_EQ(current_line(0), "<9<1>");
}

TEST_F(ConsoleTest, ChecksOfChannelNumbers) {
  testing::internal::CaptureStderr();
  // Channel 10 is outside the range and is reported as an error; channel 3 exists but is not
  // connected and only draws a warning. Both calls fail with the same connection_errno.
  EXPECT_EQ(console_put_character(10, 'a'), -1);
  EXPECT_EQ(connection_errno, EMSGSIZE);
  EXPECT_EQ(console_put_character(3, 'a'), -1);
  EXPECT_EQ(connection_errno, EMSGSIZE);
  char buffer[4];
  EXPECT_EQ(console_read(-1, buffer, 4), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("\nERROR: invalid channel #10\n"), std::string::npos);
  EXPECT_NE(err.find("\nWARNING: accessing inactive channel #3\n"), std::string::npos);
  EXPECT_NE(err.find("\nERROR: invalid channel #-1\n"), std::string::npos);
}

TEST_F(ConsoleTest, ScrollBackKeysAndMarker) {
  ASSERT_EQ(connect_shown(), 0);
  // The last newline leaves an empty open line on row 22, so the newest complete line, 59, is on
  // row 21.
  for (int i = 0; i < 60; i++) write(0, "line " + std::to_string(i) + "\n");
  EXPECT_EQ(trimmed_row(21), "line 59");
  typed.push_back(KEY_PAGE_UP);
  poll_console_keyboard();
  EXPECT_EQ(console.scroll_marker, '#');
  EXPECT_EQ(char(screen.cells[23 * 80 + 78] & 0xff), '#');
  // Page Up moves a whole text page of 23 lines: 59 - 23 = 36.
  EXPECT_EQ(trimmed_row(21), "line 36");
  typed.push_back(KEY_UP);
  poll_console_keyboard();
  EXPECT_EQ(trimmed_row(21), "line 35");
  // A line completed meanwhile toggles the marker and does not scroll.
  write(0, "new\n");
  EXPECT_EQ(console.scroll_marker, '*');
  EXPECT_EQ(trimmed_row(21), "line 35");
  write(0, "newer\n");
  EXPECT_EQ(console.scroll_marker, '#');
  typed.push_back(KEY_HOME);
  poll_console_keyboard();
  EXPECT_EQ(console.channels[0].view_position, 0);
  typed.push_back(KEY_END);
  poll_console_keyboard();
  EXPECT_EQ(trimmed_row(21), "newer");
  // An ordinary key leaves scroll-back and is queued.
  typed.push_back(KEY_PAGE_UP);
  // Both keys are handled by the same poll: the first enters scroll-back, the second ends it and
  // is still kept as input.
  typed.push_back('q');
  poll_console_keyboard();
  EXPECT_EQ(console.scroll_marker, 0);
  EXPECT_EQ(char(screen.cells[23 * 80 + 78] & 0xff), ' ');
  EXPECT_EQ(trimmed_row(21), "newer");
  EXPECT_EQ(console.key_count, 1);
}

TEST_F(ConsoleTest, FullScrollBackDropsTheOldestLines) {
  ASSERT_EQ(connect_shown(), 0);
  const console_channel& c = console.channels[0];
  // Lines until the write position has come within R x 80 cells of the end.
  int written = 0;
  while (c.write_position < console_scrollback_cells - 25 * 80) write(0, "n" + std::to_string(written++) + "\n");
  int before = c.write_position;
  write(0, "n" + std::to_string(written++) + "\n");
  // Trimming drops 4 * 24 = 96 lines at once, 7680 cells, and the new line adds 80 back, so the
  // position ends 7600 cells lower. Dropping many lines together means that most newlines need no
  // move of the buffer.
  EXPECT_EQ(c.write_position, before - 4 * 24 * 80 + 80);
  EXPECT_EQ(buffer_line(0, 1), "n" + std::to_string(written - 1));
  // The live page holds 22 complete lines above the open one, and it has to move with the write
  // position when lines are dropped.
  EXPECT_EQ(c.page_position, c.write_position - 22 * 80);
  // The freed end is blank and the buffer still ends in its 0 cell.
  EXPECT_EQ(c.buffer[console_scrollback_cells - 1] & 0xff, ' ');
  EXPECT_EQ(c.buffer[console_scrollback_cells], 0);
  // Thousands more lines keep everything in bounds.
  for (int i = 0; i < 3000; i++) write(0, std::string(i % 90, 'z') + "\n");
  EXPECT_LE(c.write_position, console_scrollback_cells);
  // Lengths from 0 to 89 cover empty lines and lines that wrap; the write position stays on a line
  // boundary through all of them.
  EXPECT_EQ(c.write_position % 80, 0);
}

TEST_F(ConsoleTest, HistoryKeepsATypedLineOnceAndInsertsIt) {
  ASSERT_EQ(connect_shown(), 0);
  char buffer[64];
  for (const char* line : {"ab\r", "cd\r", "ab\r"}) {
    for (const char* p = line; *p; p++) typed.push_back(*p);
    poll_console_keyboard();
    console_read(0, buffer, sizeof buffer);
  }
  // The repeated ab moved to the end instead of being stored twice. Each dot is the zero cell that
  // ends a line.
  EXPECT_EQ(cells_text(console.history, console.history_typing), "cd.ab.");
  EXPECT_EQ(trimmed_row(24), "ab");
  EXPECT_EQ(screen.cells[24 * 80] >> 8, 0x0f);
  // Left steps to the next older line. At the oldest one it beeps and the line stays as it is.
  typed.push_back(KEY_LEFT);
  poll_console_keyboard();
  EXPECT_EQ(trimmed_row(24), "cd");
  int beeps = screen.beeps;
  typed.push_back(KEY_LEFT);
  poll_console_keyboard();
  EXPECT_EQ(screen.beeps, beeps + 1);
  EXPECT_EQ(trimmed_row(24), "cd");
  typed.push_back(KEY_INSERT);
  typed.push_back('z');  // not taken: Insert ends this round of polling
  poll_console_keyboard();
  // Insert queues the two characters of cd without an Enter, so the user can go on typing after
  // them.
  ASSERT_EQ(console.key_count, 2);
  typed.clear();
  EXPECT_EQ(console_read(0, buffer, sizeof buffer), 2);
  EXPECT_EQ(std::string(buffer, 2), "cd");
  // Empty lines are not kept.
  typed.clear();
  // The inserted cd counts as the beginning of the typed line, so z and Enter store cdz. The
  // second Enter ends an empty line.
  typed.insert(typed.end(), {'z', 13, 13});
  poll_console_keyboard();
  console_read(0, buffer, sizeof buffer);
  EXPECT_EQ(cells_text(console.history, console.history_typing), "cd.ab.cdz.");
}

TEST_F(ConsoleTest, HistoryAreaDropsOldLinesWhenFull) {
  ASSERT_EQ(connect_shown(), 0);
  for (int i = 0; i < 500; i++) {
    std::string line = "l" + std::to_string(i);
    for (char ch : line) add_key_to_history(ch);
    add_key_to_history(10);
  }
  // 500 lines are more than the area holds. Old lines make room at the front, while the newest
  // must stay complete and be the one displayed.
  EXPECT_LE(console.history_typing, console_history_cells);
  EXPECT_EQ(trimmed_row(24), "l499");
  std::string all = cells_text(console.history, console.history_typing);
  EXPECT_EQ(all.find("l0."), std::string::npos);
  EXPECT_EQ(all.substr(all.size() - 5), "l499.");
}

TEST_F(ConsoleTest, KeyQueueFullBeepsAndSpecialKeys) {
  for (int i = 0; i < console_key_queue_size + 3; i++) typed.push_back('k');
  int beeps = screen.beeps;
  poll_console_keyboard();
  EXPECT_EQ(console.key_count, console_key_queue_size);
  // Each of the three keys that found the queue full was dropped with a beep of its own.
  EXPECT_EQ(screen.beeps, beeps + 3);
  // A second special key while one is pending beeps.
  typed.push_back(KEY_F1 + 4);
  typed.push_back(KEY_F1 + 5);
  poll_console_keyboard();
  EXPECT_EQ(console.pending_special, KEY_F1 + 4);
  EXPECT_EQ(typed.size(), 1u);  // polling waits for the switch
  // This poll takes the second function key, beeps and discards it. poll_console_keyboard() only
  // records a switch; console_poll() is what carries it out, so the first request is still
  // pending.
  poll_console_keyboard();
  EXPECT_EQ(console.pending_special, KEY_F1 + 4);
  EXPECT_EQ(screen.beeps, beeps + 4);
}

TEST_F(ConsoleTest, KeysTypedForOneChannelNeverReachAnother) {
  ASSERT_EQ(connect_shown(), 0);
  typed.insert(typed.end(), {'p', 'w', KEY_F1 + 1, 'x'});
  uint64_t word = 1;
  connection_mask mask{&word, 26};
  // The switch throws away p and w, which were typed for channel 0. Polling stopped at F2, so x is
  // still in typed and opens channel 2 in the accept below.
  EXPECT_EQ(console_poll(&mask, 0, CONSOLE_CHANNELS), 0);
  EXPECT_EQ(console.shown, 1);
  EXPECT_EQ(console.key_count, 0);
  // The key after F2 opens channel 2.
  EXPECT_EQ(console_accept(nullptr), 1);
  typed.push_back(KEY_F1);
  word = 3;
  EXPECT_EQ(console_poll(&mask, 0, CONSOLE_CHANNELS), 0);
  EXPECT_EQ(console.shown, 0);
}

TEST_F(ConsoleTest, HelpScreenWaitsForAKeyAndComesBack) {
  ASSERT_EQ(connect_shown(), 0);
  write(0, "before help\n");
  typed.push_back(KEY_ALT_Z);
  // The key that ends the help has to be queued beforehand, since the fake wait does not block.
  typed.push_back(' ');
  poll_console_keyboard();
  // The key that ended the help was consumed, and the channel is back.
  EXPECT_EQ(console.key_count, 0);
  EXPECT_EQ(trimmed_row(21), "before help");
  EXPECT_EQ(trimmed_row(23).substr(0, 16), " #1  [CONNECTED]");
}

TEST_F(ConsoleTest, EscapesRunTheirProgramsOnlyWhenSet) {
  // SetUp removed COMSPEC and MUD_EDITOR, so neither key finds a program to run.
  typed.push_back(KEY_ALT_S);
  typed.push_back(KEY_ALT_E);
  poll_console_keyboard();
  EXPECT_EQ(last_program, "");
  setenv("MUD_EDITOR", "vi -n", 1);
  typed.push_back(KEY_ALT_E);
  poll_console_keyboard();
  // The value is handed over whole, arguments included.
  EXPECT_EQ(last_program, "vi -n");
  unsetenv("MUD_EDITOR");
  EXPECT_EQ(trimmed_row(23).substr(0, 16), " #1  [AVAILABLE]");
}

TEST_F(ConsoleTest, VideoToggleAndAltX) {
  // Opens the logic again over the one from SetUp, now with 40 rows, so that the toggle has a
  // taller mode to leave.
  open_console_logic(40, fake_keyboard);
  EXPECT_EQ(screen_rows(), 40);
  typed.push_back(KEY_ALT_M);
  poll_console_keyboard();
  EXPECT_EQ(screen_rows(), 25);
  EXPECT_EQ(trimmed_row(23).substr(0, 16), " #1  [AVAILABLE]");
  const console_channel& c = console.channels[0];
  // The page position was computed for 40 rows; after the change it must still leave a whole
  // 25-row page inside the buffer.
  EXPECT_GE(c.page_position, 0);
  EXPECT_LE(c.page_position + 22 * 80, console_scrollback_cells);
  // Alt-X asks the backend for its orderly shutdown.
  shutdown_signalled = 0;
  typed.push_back(KEY_ALT_X);
  poll_console_keyboard();
  EXPECT_EQ(shutdown_signalled, 1);
  // The flag is global, so it is cleared again to keep later tests from seeing a shutdown request.
  shutdown_signalled = 0;
}

}  // namespace
