// TCP connections on the loopback interface: listeners and the peer's
// address, IAC doubling of data and the driver's own negotiation sent as
// it is, the send queue of a slow client (drained when writable, a client
// disconnected above the bound), peers that close or reset, lingering
// output after a close, a port in use, and the TCP group of the connection
// layer carrying a user through next_command_line.
#include "platform/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "driver/debug_log.h"
#include "platform/wait.h"
#include "user_test_support.h"

namespace {

using namespace user_test;

// receive_buffer > 0 sets the client's kernel receive buffer before the
// connection is made (so the window the client offers is small too).
int connect_to(int family, const char* address, int32_t port, int receive_buffer = 0) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  int r;
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(uint16_t(port));
    inet_pton(AF_INET6, address, &a.sin6_addr);
    r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (r != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the client can read within a few rounds of the driver's wait
// (which drains the send queues), up to `want` bytes or the end.
std::string client_read(int fd, size_t want, bool* ended = nullptr) {
  std::string got;
  if (ended) *ended = false;
  for (int round = 0; round < 400 && got.size() < want; round++) {
    wait_for_events(5);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5) <= 0) continue;
    char buffer[65536];
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) got.append(buffer, size_t(n));
    if (n == 0) {
      if (ended) *ended = true;
      break;
    }
  }
  return got;
}

class TcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bind_address = "127.0.0.1";
    bool in_use = true;
    ASSERT_TRUE(open_tcp_network(0, 4, &in_use));
    EXPECT_FALSE(in_use);
    port = tcp_listening_port();
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    for (int fd : clients) close(fd);
    close_tcp_network();
    bind_address = nullptr;
  }

  int new_client(int family = AF_INET, const char* address = "127.0.0.1", int receive_buffer = 0) {
    int fd = connect_to(family, address, port, receive_buffer);
    if (fd >= 0) clients.push_back(fd);
    return fd;
  }

  // A client that takes little at a time: both kernel buffers between the
  // driver's queue and the client are small, so the queue must hold the
  // rest. Returns the client's socket; *index is the accepted connection.
  int slow_client(int* index) {
    int fd = new_client(AF_INET, "127.0.0.1", kSmallBuffer);
    *index = accept_one();
    if (*index >= 0) {
      int size = kSmallBuffer;
      setsockopt(tcp_socket_descriptor(*index), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    return fd;
  }
  static constexpr int kSmallBuffer = 4096;

  // The index of the next accepted connection, or -1.
  int accept_one(std::string* text = nullptr, uint32_t* number = nullptr) {
    for (int round = 0; round < 200; round++) {
      wait_for_events(10);
      char address[64] = "";
      uint32_t n = 0;
      int index = accept_tcp_connection(address, sizeof address, &n);
      if (index >= 0) {
        if (text) *text = address;
        if (number) *number = n;
        return index;
      }
      EXPECT_EQ(errno, EAGAIN);
    }
    return -1;
  }

  bool wait_readable(int index) {
    for (int round = 0; round < 200 && !tcp_is_readable(index); round++) wait_for_events(10);
    return tcp_is_readable(index);
  }

  int32_t port = 0;
  std::vector<int> clients;
};

TEST_F(TcpTest, AcceptsAndNamesThePeer) {
  ASSERT_GE(new_client(), 0);
  std::string text;
  uint32_t number = 0;
  int index = accept_one(&text, &number);
  ASSERT_GE(index, 0);
  EXPECT_EQ(text, "127.0.0.1");
  EXPECT_EQ(number, 127u | 1u << 24);
  close_tcp_connection(index);
}

TEST_F(TcpTest, DataDoublesIacAndNegotiationGoesOutAsItIs) {
  int fd = new_client();
  int index = accept_one();
  ASSERT_GE(index, 0);
  EXPECT_EQ(tcp_send(index, "a\xff" "b", 3, true), 3);
  EXPECT_EQ(tcp_send(index, "\xff\xfb\x01", 3, false), 3);
  EXPECT_EQ(client_read(fd, 7), "a\xff\xff" "b\xff\xfb\x01");
  close_tcp_connection(index);
}

TEST_F(TcpTest, ReceivesInputAndSeesTheEnd) {
  int fd = new_client();
  int index = accept_one();
  ASSERT_GE(index, 0);
  ASSERT_EQ(send(fd, "look\r\n", 6, 0), 6);
  ASSERT_TRUE(wait_readable(index));
  char buffer[16];
  EXPECT_EQ(tcp_receive(index, buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer, 6), "look\r\n");
  // Never a read of length 0.
  EXPECT_EQ(tcp_receive(index, buffer, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  shutdown(fd, SHUT_WR);
  ASSERT_TRUE(wait_readable(index));
  EXPECT_EQ(tcp_receive(index, buffer, sizeof buffer), 0);
  close_tcp_connection(index);
}

// A client's urgent byte (telnet's synch after an interrupt) is read with
// the rest of the stream.
TEST_F(TcpTest, UrgentDataArrivesInline) {
  int fd = new_client();
  int index = accept_one();
  ASSERT_GE(index, 0);
  ASSERT_EQ(send(fd, "\xff\xf4\xff", 3, 0), 3);
  ASSERT_EQ(send(fd, "\xf2", 1, MSG_OOB), 1);
  std::string got;
  char buffer[16];
  for (int round = 0; round < 200 && got.size() < 4; round++) {
    if (!wait_readable(index)) break;
    int n = tcp_receive(index, buffer, sizeof buffer);
    if (n > 0) got.append(buffer, size_t(n));
  }
  EXPECT_EQ(got, "\xff\xf4\xff\xf2");
  close_tcp_connection(index);
}

TEST_F(TcpTest, AResetEndsTheConnection) {
  int fd = new_client();
  int index = accept_one();
  ASSERT_GE(index, 0);
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
  clients.clear();
  ASSERT_TRUE(wait_readable(index));
  char buffer[16];
  int n = tcp_receive(index, buffer, sizeof buffer);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n;
  close_tcp_connection(index);
}

// A peer that is gone fails the send with EPIPE; the process gets no
// SIGPIPE (it would end it, since the test leaves the default action).
TEST_F(TcpTest, SendingToAClosedPeerIsNoSignal) {
  void (*previous)(int) = std::signal(SIGPIPE, SIG_DFL);
  int fd = new_client();
  int index = accept_one();
  ASSERT_GE(index, 0);
  close(fd);
  clients.clear();
  int result = 0;
  for (int round = 0; round < 100 && result >= 0; round++) {
    result = tcp_send(index, "hello\r\n", 7, true);
    wait_for_events(10);
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_TRUE(tcp_is_readable(index));
  char buffer[4];
  EXPECT_EQ(tcp_receive(index, buffer, sizeof buffer), 0);
  close_tcp_connection(index);
  std::signal(SIGPIPE, previous);
}

TEST_F(TcpTest, ASlowClientKeepsEverythingUntilItReads) {
  int index = -1;
  int fd = slow_client(&index);
  ASSERT_GE(index, 0);
  std::string chunk(16384, 'q');
  size_t total = 0;
  for (int i = 0; i < 32; i++) {
    ASSERT_EQ(tcp_send(index, chunk.data(), int(chunk.size()), true), int(chunk.size()));
    total += chunk.size();
  }
  EXPECT_GT(tcp_queued_bytes(index), 0u);  // the kernel did not take it all
  std::string got = client_read(fd, total);
  EXPECT_EQ(got.size(), total);
  EXPECT_EQ(tcp_queued_bytes(index), 0u);
  close_tcp_connection(index);
}

TEST_F(TcpTest, AQueueAboveItsBoundDisconnectsTheClient) {
  int index = -1;
  ASSERT_GE(slow_client(&index), 0);
  ASSERT_GE(index, 0);
  std::string chunk(65536, 'z');
  int result = 0;
  size_t sent = 0;
  for (int i = 0; i < 64 && result >= 0; i++) {
    result = tcp_send(index, chunk.data(), int(chunk.size()), true);
    if (result > 0) sent += size_t(result);
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_GE(sent, tcp_send_queue_limit);
  EXPECT_TRUE(tcp_is_readable(index));
  char buffer[4];
  EXPECT_EQ(tcp_receive(index, buffer, sizeof buffer), 0);
  EXPECT_EQ(tcp_send(index, "x", 1, true), -1);
  EXPECT_EQ(errno, EPIPE);
  close_tcp_connection(index);
}

TEST_F(TcpTest, OutputStillQueuedAtCloseIsHandedOver) {
  int index = -1;
  int fd = slow_client(&index);
  ASSERT_GE(index, 0);
  std::string chunk(65536, 'w');
  for (int i = 0; i < 8; i++) ASSERT_EQ(tcp_send(index, chunk.data(), int(chunk.size()), true), 65536);
  ASSERT_GT(tcp_queued_bytes(index), 0u);
  close_tcp_connection(index);
  // The index is free again at once.
  EXPECT_FALSE(tcp_is_readable(index));
  bool ended = false;
  std::string got = client_read(fd, 8 * 65536 + 1, &ended);
  EXPECT_EQ(got.size(), 8u * 65536u);
  EXPECT_TRUE(ended);
}

// Out of descriptors, accepting pauses (the listeners are not watched, so
// the wait cannot spin on them) and resumes by itself about a second later.
TEST_F(TcpTest, OutOfDescriptorsPausesAccepting) {
  // The driver opens its debug log at start-up; here it must be open before
  // the descriptors run out, because the failed accept is logged.
  write_debug_log(nullptr);
  ASSERT_GE(new_client(), 0);
  for (int round = 0; round < 200 && wait_for_events(10) == 0; round++) {
  }  // the listener is ready
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = rlim_t(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  char address[64];
  uint32_t number = 0;
  int index = accept_tcp_connection(address, sizeof address, &number);
  int error = errno;
  int pause = tcp_wait_timeout();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(error, EAGAIN);
  EXPECT_GT(pause, 0);
  EXPECT_LE(pause, tcp_accept_pause_milliseconds);
  // Still paused: nobody is taken although descriptors are free again.
  EXPECT_EQ(accept_tcp_connection(address, sizeof address, &number), -1);
  // The wait ends at the pause's end; then the client is taken.
  for (int round = 0; round < 100 && index < 0; round++) {
    wait_for_events(tcp_wait_timeout() < 0 ? 50 : tcp_wait_timeout() + 1);
    index = accept_tcp_connection(address, sizeof address, &number);
  }
  EXPECT_GE(index, 0);
  if (index >= 0) close_tcp_connection(index);
}

TEST_F(TcpTest, APortInUseIsReported) {
  int32_t taken = port;
  close_tcp_network();
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(taken));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  bool in_use = false;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(open_tcp_network(taken, 4, &in_use));
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(in_use);
  EXPECT_NE(said.find("Address already in use"), std::string::npos) << said;
  close(holder);
  bool again = true;
  ASSERT_TRUE(open_tcp_network(0, 4, &again));  // for TearDown
}

TEST_F(TcpTest, TheDefaultListenersTakeIPv4AndIPv6) {
  close_tcp_network();
  bind_address = nullptr;
  bool in_use = false;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(open_tcp_network(0, 4, &in_use));
  testing::internal::GetCapturedStderr();
  port = tcp_listening_port();
  ASSERT_GE(new_client(AF_INET, "127.0.0.1"), 0);
  std::string text;
  int index = accept_one(&text);
  ASSERT_GE(index, 0);
  EXPECT_EQ(text, "127.0.0.1");  // an IPv4-mapped peer shows as IPv4
  close_tcp_connection(index);
  if (new_client(AF_INET6, "::1") >= 0) {
    index = accept_one(&text);
    ASSERT_GE(index, 0);
    EXPECT_EQ(text, "::1");
    close_tcp_connection(index);
  }
}

// --- The TCP group under the user layer ---------------------------------------------------

int bounded_waits = 0;
int bounded_wait(int timeout_ms) {
  // Never hangs a failing test: after enough rounds the heart beat is due.
  if (timeout_ms != 0 && ++bounded_waits > 300) heart_beat_tick_pending = true;
  return wait_for_events(timeout_ms < 0 || timeout_ms > 20 ? 20 : timeout_ms);
}

TEST(TcpGroupTest, AUserLogsOnTypesAndLeaves) {
  init_shared_string_table();
  stack_top = value_stack_empty();
  int32_t saved_port = mud_port;
  user_hooks_table saved_hooks = user_hooks;
  int (*saved_wait)(int) = connection_wait_function;
  mud_port = 0;
  bind_address = "127.0.0.1";
  connection_wait_function = bounded_wait;
  bounded_waits = 0;
  init_users_table();
  ASSERT_TRUE(open_connection_layer(users_table_size + 1));

  object master{};
  master.ref = 1;
  master.name = const_cast<char*>("obj/master");
  object player{};
  player.ref = 1;
  player.name = const_cast<char*>("obj/player");
  fake_master = &master;
  connect_result = &player;
  defined.clear();
  defined.insert({&player, "logon"});
  calls.clear();
  master_calls.clear();
  on_call = [](const recorded_call& c) {
    if (c.name == "logon") add_message("Welcome!\n\xff");
  };
  user_hooks = user_hooks_table{};
  user_hooks.apply = fake_apply;
  user_hooks.apply_master = fake_master_apply;
  user_hooks.master_object = fake_master_object;

  int fd = connect_to(AF_INET, "127.0.0.1", tcp_listening_port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, "look\r\n", 6, 0), 6);
  char line[2000];
  heart_beat_tick_pending = false;
  int got = 0;
  for (int i = 0; i < 50 && !got; i++) {
    heart_beat_tick_pending = false;
    got = next_command_line(line, sizeof line);
  }
  ASSERT_EQ(got, 1);
  EXPECT_STREQ(line, "look");
  EXPECT_EQ(command_giver, &player);
  ASSERT_NE(player.interactive, nullptr);
  EXPECT_STREQ(player.interactive->address_text, "127.0.0.1");
  EXPECT_EQ(client_read(fd, 12), "Welcome!\r\n\xff\xff");

  // The client leaves: the user is removed as for a hang-up.
  close(fd);
  for (int i = 0; i < 50 && player.interactive; i++) {
    heart_beat_tick_pending = false;
    next_command_line(line, sizeof line);
  }
  EXPECT_EQ(player.interactive, nullptr);
  EXPECT_EQ(num_users, 0);
  EXPECT_EQ(player.ref, 1u);

  testing::internal::CaptureStdout();
  shutdown_connection_layer();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Shutting down ipc...\n");
  on_call = nullptr;
  fake_master = nullptr;
  connect_result = nullptr;
  user_hooks = saved_hooks;
  connection_wait_function = saved_wait;
  mud_port = saved_port;
  bind_address = nullptr;
  command_giver = nullptr;
  current_object = nullptr;
  heart_beat_tick_pending = false;
  heart_beat_due = false;
}

}  // namespace
