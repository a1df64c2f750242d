// The connection layer: the small integers (descriptors) through which the
// user layer reaches its users' terminals, divided among device groups:
// the console channels (0-9), the serial lines (10-25) and, after them, the
// TCP connections. Each group is a record with a table of operations; the
// user layer never knows how a group reaches its hardware.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

// --- Error kinds ------------------------------------------------------------------
// A failing operation returns -1 and leaves its kind here: one of EINTR,
// EWOULDBLOCK, EMSGSIZE (invalid or inactive descriptor), EINVAL,
// ENETUNREACH, EHOSTUNREACH, EPIPE (the peer is gone), ETIMEDOUT,
// ECONNRESET, ENOBUFS (a send queue above its bound) or
// CONNECTION_NOTHING_PENDING (accept found nobody waiting).
extern int connection_errno;
constexpr int CONNECTION_NOTHING_PENDING = 0x10000;

// --- Descriptor sets -----------------------------------------------------------------

// One bit per descriptor of the layer.
struct connection_mask {
  uint64_t* words;
  int size;  // descriptors covered
};
void clear_mask(connection_mask* mask);
void set_in_mask(connection_mask* mask, int descriptor);
void remove_from_mask(connection_mask* mask, int descriptor);
bool is_in_mask(const connection_mask* mask, int descriptor);
bool mask_is_empty(const connection_mask* mask);

// --- Peers ----------------------------------------------------------------------------

// What accept learns about the other end.
struct connection_peer {
  // The address as a 32-bit number: descriptor + 100 on the console and
  // serial lines; the IPv4 address (first byte lowest) on TCP, else
  // descriptor + 100.
  uint32_t address_number;
  // The address as query_ip_number shows it.
  char address_text[64];
};

// --- Device groups ------------------------------------------------------------------------

// Indexes are group-relative (descriptor - base).
struct connection_group_ops {
  void (*close)(int index);
  // > 0 bytes read, 0 when the connection ended, -1 with connection_errno.
  int (*read)(int index, char* buffer, int maximum);
  // One byte towards the user; a negative result fails the write.
  int (*put_character)(int index, uint8_t byte);
  // 0: local echo off (IAC WILL ECHO was sent), 1: on again.
  void (*echo_control)(int index, int on);
  // A new connection's index, or -1 with connection_errno.
  int (*accept)(connection_peer* peer);
  // Replaces the group's part of mask by the descriptors with input or a
  // hang-up waiting, and returns how many there are (-1 on failure). The
  // bits of the mask are also the group's read interest for the next wait.
  int (*poll)(connection_mask* mask, int base, int count);

  // Set-up and tear-down; either may be empty. open returns false when the
  // group cannot run (start-up then fails).
  bool (*open)(int base, int count);
  void (*shutdown)();
  // A group that carries a telnet stream of its own takes whole writes: the
  // world's text (write_text) and the driver's own negotiation bytes
  // (write_negotiation). Empty: bytes pass the write filter into
  // put_character. Both return the length or -1 with connection_errno.
  int (*write_text)(int index, const char* data, int length);
  int (*write_negotiation)(int index, const uint8_t* data, int length);
  // Milliseconds until the group needs a look without any input (a timer),
  // or -1 for none. May be empty.
  int (*wait_timeout)();
};

struct connection_group {
  const char* name;
  int base;   // first descriptor
  int count;  // descriptors of the group
  connection_group_ops ops;
};

enum : int { CONSOLE_GROUP = 0, SERIAL_GROUP = 1, TCP_GROUP = 2, CONNECTION_GROUP_COUNT = 3 };
constexpr int CONSOLE_CHANNELS = 10;
constexpr int SERIAL_LINES = 16;

// The groups in descriptor order. Their operation tables may be replaced
// before the layer is opened (the console and serial groups by their own
// subsystems, all of them by tests).
extern connection_group connection_groups[CONNECTION_GROUP_COUNT];

// --- The layer ---------------------------------------------------------------------------

// Opens the console group, then the serial group, then the TCP group with
// room for tcp_connections descriptors. False when a group failed (it has
// said why on standard error).
bool open_connection_layer(int tcp_connections);
bool connection_layer_is_open();
// "Shutting down ipc...\n" on standard output, then each group's shutdown.
void shutdown_connection_layer();

// Descriptors of all groups together.
int connection_descriptor_count();
// The group of a descriptor, or nullptr.
connection_group* group_of_descriptor(int descriptor);

// A new descriptor, or -1 with connection_errno (CONNECTION_NOTHING_PENDING
// when nobody waits on any group).
int connection_accept(connection_peer* peer);
// Refreshes the groups' view of their devices without blocking and asks
// each group: mask becomes the ready set. Returns the count or -1.
int connection_poll(connection_mask* mask);
int connection_read(int descriptor, char* buffer, int maximum);
// World text: length or -1 with connection_errno.
int connection_write(int descriptor, const char* data, int length);
// The driver's own telnet negotiation (IAC ...).
int connection_write_negotiation(int descriptor, const uint8_t* data, int length);
void connection_close(int descriptor);

// Blocks until some group has something to do or timeout_ms passes (a
// negative timeout waits without limit, but never past the groups' own
// timers). Returns -1 when the wait itself failed (errno kept).
int wait_for_connections(int timeout_ms);
// The wait wait_for_connections uses; tests replace it. Default: the one
// wait of the platform layer.
extern int (*connection_wait_function)(int timeout_ms);

// The write filter of the console and serial groups, for one descriptor:
// 255 starts a telnet command, which is not written; IAC WILL ECHO and IAC
// WONT ECHO call the group's echo control. Exposed for tests.
int write_through_filter(int descriptor, const uint8_t* data, int length);
