// The serial group: the configuration lines, the rate table, and a line on
// a pseudo-terminal driven through the group's operations (a caller's first
// character, 7-bit input, the driver's echo and its absence, the send
// queue's bound, a hang-up).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/serial_port.h"
#include "platform/wait.h"
#include "users/connection.h"
#include "users/serial.h"

namespace {

TEST(SerialConfiguration, Lines) {
  // For kinds other than SERIAL_CONFIG_LINE only the kind is compared, so the remaining fields of
  // those rows are fillers.
  struct Case {
    const char* text;
    serial_config_kind kind;
    int line, baud;
    bool carrier_detect;
    const char* device;
  };
  const Case cases[] = {
      {"# comment\n", SERIAL_CONFIG_SKIP, 0, 0, false, ""},
      {"\n", SERIAL_CONFIG_SKIP, 0, 0, false, ""},
      {"", SERIAL_CONFIG_SKIP, 0, 0, false, ""},
      {"1 9600 y\n", SERIAL_CONFIG_LINE, 1, 9600, true, "/dev/ttyS0"},
      {"2 2400 Y\n", SERIAL_CONFIG_LINE, 2, 2400, true, "/dev/ttyS1"},
      {"3 300 n\n", SERIAL_CONFIG_LINE, 3, 300, false, "/dev/ttyS2"},
      {"16 38400 x /dev/ttyUSB0\n", SERIAL_CONFIG_LINE, 16, 38400, false, "/dev/ttyUSB0"},
      {"5 9600 yes\n", SERIAL_CONFIG_LINE, 5, 9600, true, "/dev/ttyS4"},
      {"6 9600 no /dev/ttyUSB1\n", SERIAL_CONFIG_LINE, 6, 9600, false, "/dev/ttyUSB1"},
      {"  4   1200   y   /dev/ttyACM1  \n", SERIAL_CONFIG_LINE, 4, 1200, true, "/dev/ttyACM1"},
      {"0 9600 n\n", SERIAL_CONFIG_OUT_OF_RANGE, 0, 0, false, ""},
      {"17 9600 n\n", SERIAL_CONFIG_OUT_OF_RANGE, 0, 0, false, ""},
      {"-3 9600 n\n", SERIAL_CONFIG_OUT_OF_RANGE, 0, 0, false, ""},
      {"1 9600\n", SERIAL_CONFIG_INVALID, 0, 0, false, ""},
      {"line one\n", SERIAL_CONFIG_INVALID, 0, 0, false, ""},
  };
  for (const Case& c : cases) {
    serial_config_entry e{};
    EXPECT_EQ(parse_serial_config_line(c.text, &e), c.kind) << c.text;
    if (c.kind != SERIAL_CONFIG_LINE) continue;
    EXPECT_EQ(e.line, c.line) << c.text;
    EXPECT_EQ(e.baud, c.baud) << c.text;
    EXPECT_EQ(e.carrier_detect, c.carrier_detect) << c.text;
    EXPECT_STREQ(e.device, c.device) << c.text;
  }
}

TEST(SerialConfiguration, RateTable) {
  // The last three pairs are rates outside the table, which fall back to 2400.
  const int rates[][2] = {{300, 300},   {1200, 1200},   {2400, 2400}, {9600, 9600},
                          {19200, 19200}, {38400, 38400}, {4800, 2400}, {0, 2400}, {-1, 2400}};
  for (const auto& r : rates) EXPECT_EQ(serial_line_speed(r[0]), r[1]) << r[0];
}

class SerialLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the install replaces the operations, so that TearDown can put the former ones
    // back.
    saved = connection_groups[SERIAL_GROUP].ops;
    install_serial_group();
    ops = connection_groups[SERIAL_GROUP].ops;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // mkdtemp writes the final name into its argument, so this must be an array and not a pointer
    // to a literal.
    char dir[] = "/tmp/serial_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    directory = dir;
    config = directory + "/serial";
  }

  void TearDown() override {
    // The group is shut down while the terminal and its configuration still exist. The file has to
    // go before rmdir, which removes only an empty directory.
    if (ops.shutdown) ops.shutdown();
    connection_groups[SERIAL_GROUP].ops = saved;
    unsetenv("SERIAL");
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
    unlink(config.c_str());
    rmdir(directory.c_str());
  }

  // Writes the configuration, names it in the SERIAL variable and returns what the group's open
  // says. The file is closed first so that its text is on disk when open reads it.
  bool open_with(const std::string& text) {
    FILE* f = std::fopen(config.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    setenv("SERIAL", config.c_str(), 1);
    return ops.open(CONSOLE_CHANNELS, SERIAL_LINES);
  }

  // Gives a line such as "1 9600 n /dev/pts/4". The slave must still be open, since ttyname asks
  // it for the path.
  std::string line_for(int n, const char* rest = "9600 n") {
    return std::to_string(n) + " " + rest + " " + ttyname(slave) + "\n";
  }

  // What the caller's end has received so far.
  std::string drain() {
    std::string got;
    char buffer[4096];
    for (;;) {
      pollfd p{master, POLLIN, 0};
      // 50 ms of silence counts as the end, so a check for no output waits that long before it
      // passes.
      if (poll(&p, 1, 50) <= 0) break;
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, size_t(n));
    }
    return got;
  }

  void flush_output() {
    for (int i = 0; i < 20 && view_serial_line(0).queued; i++) {
      ops.wait_timeout();
      pollfd p{master, POLLIN, 0};
      poll(&p, 1, 10);
    }
  }

  // Tries for about half a second, 50 times 10 ms, because a typed byte may take a moment to
  // arrive. Returns the line's index, or -1 so that a test fails instead of hanging.
  int accept_caller() {
    for (int i = 0; i < 50; i++) {
      int index = ops.accept(nullptr);
      if (index >= 0) return index;
      usleep(10000);
    }
    return -1;
  }

  connection_group_ops saved{}, ops{};
  int master = -1, slave = -1;
  std::string directory, config;
};

TEST_F(SerialLineTest, CallerEchoAndHiddenInput) {
  ASSERT_TRUE(open_with("# one line\n" + line_for(1)));
  EXPECT_TRUE(view_serial_line(0).configured);
  EXPECT_TRUE(view_serial_line(0).device_open);
  EXPECT_EQ(ops.accept(nullptr), -1);
  EXPECT_EQ(connection_errno, CONNECTION_NOTHING_PENDING);

  // The first character announces the caller and stays as input; the top
  // bit of every character is cleared.
  ASSERT_EQ(write(master, "\xe1nn\n", 4), 4);
  ASSERT_EQ(accept_caller(), 0);
  char buffer[64];
  int n = ops.read(0, buffer, sizeof buffer);
  // All four bytes are there, including the one that announced the caller. 0xe1 without its top
  // bit is 0x61, the letter "a".
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::string(buffer, 4), "ann\n");
  flush_output();
  EXPECT_EQ(drain(), "ann\r\n");

  // With echo off (a password) nothing comes back.
  ops.echo_control(0, 0);
  ASSERT_EQ(write(master, "pw\n", 3), 3);
  usleep(20000);
  n = ops.read(0, buffer, sizeof buffer);
  // A failed read returns a negative count, which as a size_t would ask for an enormous string.
  EXPECT_EQ(std::string(buffer, size_t(n > 0 ? n : 0)), "pw\n");
  flush_output();
  EXPECT_EQ(drain(), "");

  // Characters go out as given: the carriage return comes from the loop's text and is not doubled,
  // unlike in the echo above, where a lone line feed came back as a pair.
  for (char c : std::string("ok\r\n")) EXPECT_EQ(ops.put_character(0, uint8_t(c)), 1);
  flush_output();
  EXPECT_EQ(drain(), "ok\r\n");

  // After close the line waits for the next character again; what was
  // typed before does not start a session.
  ASSERT_EQ(write(master, "left over", 9), 9);
  usleep(20000);
  ops.close(0);
  EXPECT_FALSE(view_serial_line(0).connected);
  // The nine characters were there before the close, so this would return 0 if close left them
  // behind as input.
  EXPECT_EQ(ops.accept(nullptr), -1);
}

TEST_F(SerialLineTest, QueueBoundAndChecks) {
  ASSERT_TRUE(open_with(line_for(3, "300 n")));
  EXPECT_EQ(view_serial_line(2).speed, 300);
  testing::internal::CaptureStderr();
  // Index 0 has no configuration and is refused as invalid, while index 2 is open but has no
  // caller yet, which gives the milder warning.
  EXPECT_EQ(ops.put_character(0, 'a'), -1);
  EXPECT_EQ(connection_errno, EMSGSIZE);
  EXPECT_EQ(ops.put_character(2, 'a'), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("\nERROR: invalid channel #0\n"), std::string::npos);
  EXPECT_NE(err.find("\nWARNING: accessing inactive channel #2\n"), std::string::npos);

  ASSERT_EQ(write(master, "x", 1), 1);
  ASSERT_EQ(accept_caller(), 2);
  // Nobody reads the caller's end: the queue takes its bound, then refuses.
  int result = 1;
  size_t sent = 0;
  // The terminal itself takes some characters before the queue starts to fill, so more than the
  // limit may be accepted. Twice the limit ends the loop even if nothing is ever refused.
  while (result == 1 && sent < 2 * serial_send_queue_limit) {
    result = ops.put_character(2, 'z');
    sent++;
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(connection_errno, ENOBUFS);
  EXPECT_LE(view_serial_line(2).queued, serial_send_queue_limit);
}

TEST_F(SerialLineTest, HangUpEndsTheConnection) {
  ASSERT_TRUE(open_with(line_for(1)));
  ASSERT_EQ(write(master, "h", 1), 1);
  ASSERT_EQ(accept_caller(), 0);
  close(master);
  // Marked as closed so that TearDown does not close the number again, which might by then belong
  // to another file.
  master = -1;
  close(slave);
  slave = -1;
  // The next poll reports the line, and its read ends the connection.
  uint64_t words[1] = {uint64_t(1) << CONSOLE_CHANNELS};
  connection_mask mask{words, 64};
  int ready = 0;
  for (int i = 0; i < 50 && ready == 0; i++) {
    ops.wait_timeout();
    wait_for_events(10);
    // Set again for every round because poll may change the mask. The serial lines follow the
    // console channels, so this is the bit of index 0.
    words[0] = uint64_t(1) << CONSOLE_CHANNELS;
    ready = ops.poll(&mask, CONSOLE_CHANNELS, SERIAL_LINES);
  }
  char buffer[8];
  // 0 means the connection has ended, even though the caller's "h" was never read.
  EXPECT_EQ(ops.read(0, buffer, sizeof buffer), 0);
  ops.close(0);
  EXPECT_FALSE(view_serial_line(0).device_open);
}

TEST_F(SerialLineTest, ConfigurationFailures) {
  testing::internal::CaptureStderr();
  // A malformed line makes the whole open fail, while the number out of range in the next call is
  // only reported and skipped.
  EXPECT_FALSE(open_with("1 9600\n"));
  EXPECT_TRUE(open_with("20 9600 n\n# fine\n"));
  EXPECT_FALSE(view_serial_line(0).configured);
  unlink(config.c_str());
  // SERIAL still names the deleted file. That is reported too, but open succeeds, so a missing
  // configuration does not count as a failure.
  EXPECT_TRUE(ops.open(CONSOLE_CHANNELS, SERIAL_LINES));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("\nERROR: invalid line: 1 9600\n"), std::string::npos);
  EXPECT_NE(err.find("out of range (1-16): 20 9600 n\n"), std::string::npos);
  EXPECT_NE(err.find("\nERROR: can't open " + config + "\n"), std::string::npos);
  // A device that cannot be opened leaves the line configured, waiting.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(open_with("5 9600 n " + directory + "/missing\n"));
  err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(view_serial_line(4).configured);
  EXPECT_FALSE(view_serial_line(4).device_open);
  EXPECT_NE(err.find("can't open serial device"), std::string::npos);
  EXPECT_GE(ops.wait_timeout(), 0);
}

}  // namespace
