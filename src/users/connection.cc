// The connection layer and its three device groups. The console channels
// and serial lines have their own subsystems; until those install their
// operations the groups are present but have no device, so nothing ever
// connects through them. The TCP group sits on the sockets of the network
// layer. The write filter serves the console and serial groups only: a
// TCP client receives the telnet stream as it is.
#include "users/connection.h"

#include <cstdio>
#include <cstring>

#include "driver/settings.h"
#include "memory/allocate.h"
#include "platform/net.h"
#include "platform/wait.h"

// Maps one flat range of descriptors onto device groups, each a table of operations with a base
// and a count. A public call finds the group whose range holds the descriptor, subtracts the base
// and calls the operation with the group's own index. The layer must be opened before use, since
// opening lays out the ranges and allocates the filter states. A main loop waits, polls a mask,
// then reads or accepts; the wait leaves a flag that spares the poll a second wait. Failures come
// back as -1 with the reason in connection_errno.
int connection_errno = 0;

namespace {

// --- Groups without a device ------------------------------------------------------

void idle_close(int) {}
int idle_read(int, char*, int) {
  connection_errno = EMSGSIZE;
  return -1;
}
int idle_put_character(int, uint8_t) {
  connection_errno = EMSGSIZE;
  return -1;
}
void idle_echo_control(int, int) {}
int idle_accept(connection_peer*) {
  connection_errno = CONNECTION_NOTHING_PENDING;
  return -1;
}
// No descriptor of an idle group is ever active, so any in the mask fails.
int idle_poll(connection_mask* mask, int base, int count) {
  // The whole group fails on the first such bit, and since connection_poll stops at a failing
  // group, the groups after it are not polled.
  for (int d = base; d < base + count; d++)
    if (is_in_mask(mask, d)) {
      connection_errno = EMSGSIZE;
      return -1;
    }
  return 0;
}

// --- The TCP group ------------------------------------------------------------------

int tcp_error(int fallback) {
  // Must run before anything else can change errno. EBADF is replaced by the fallback: with
  // EMSGSIZE given, EBADF is reported as EMSGSIZE, while ECONNRESET passes through unchanged.
  connection_errno = errno == EBADF ? fallback : errno;
  return -1;
}

bool tcp_open(int, int count) {
  bool port_in_use = false;
  if (open_tcp_network(mud_port, count, &port_in_use)) return true;
  if (port_in_use)
    std::fprintf(stderr, "Port %d is already in use: cannot accept users.\n", int(mud_port));
  else
    std::fprintf(stderr, "Cannot accept users on port %d: no listener could be opened.\n", int(mud_port));
  return false;
}

void tcp_shutdown() { close_tcp_network(); }

void tcp_close(int index) { close_tcp_connection(index); }

int tcp_read(int index, char* buffer, int maximum) {
  int n = tcp_receive(index, buffer, maximum);
  if (n >= 0) return n;
  // A broken pipe is reported as a read of 0 bytes, not as an error, so connection_errno is left
  // as it was.
  if (errno == EPIPE) return 0;
  return tcp_error(EMSGSIZE);
}

int tcp_put_character(int index, uint8_t byte) {
  char c = char(byte);
  return tcp_send(index, &c, 1, true) < 0 ? tcp_error(EMSGSIZE) : 1;
}

// The client echoes; IAC WILL ECHO and IAC WONT ECHO reach it as bytes.
void tcp_echo_control(int, int) {}

int tcp_accept(connection_peer* peer) {
  int index = accept_tcp_connection(peer->address_text, sizeof peer->address_text, &peer->address_number);
  if (index >= 0) return index;
  // Translating the would-block codes matters: connection_accept goes on past a group only on
  // CONNECTION_NOTHING_PENDING and treats other codes as a real failure.
  connection_errno = errno == EAGAIN || errno == EWOULDBLOCK ? CONNECTION_NOTHING_PENDING : errno;
  return -1;
}

// The mask is also the read interest of the next wait: a user with a
// complete command waiting (or a full input buffer) is not watched.
int tcp_poll(connection_mask* mask, int base, int count) {
  int ready = 0;
  // Walks all count slots, not just those in the mask, so that a descriptor dropped from the mask
  // also loses its read interest. Here i is the socket index and d the layer's descriptor.
  for (int i = 0; i < count; i++) {
    int d = base + i;
    bool wanted = is_in_mask(mask, d);
    set_tcp_read_interest(i, wanted);
    if (!wanted) continue;
    if (i >= tcp_capacity()) {
      connection_errno = EMSGSIZE;
      return -1;
    }
    // Bits of sockets with nothing to read are cleared, so on success the mask holds just the
    // ready descriptors of this group and the result is their number.
    if (tcp_is_readable(i))
      ready++;
    else
      remove_from_mask(mask, d);
  }
  return ready;
}

int tcp_write_text(int index, const char* data, int length) {
  // Any result of tcp_send that is not negative is reported as the full length.
  return tcp_send(index, data, length, true) < 0 ? tcp_error(EMSGSIZE) : length;
}

int tcp_write_negotiation(int index, const uint8_t* data, int length) {
  return tcp_send(index, reinterpret_cast<const char*>(data), length, false) < 0 ? tcp_error(EMSGSIZE) : length;
}

// The five null entries are optional operations, which callers test before use. Without the two
// write entries, text and negotiation both go through write_through_filter; the first six entries
// are called untested and must be set.
constexpr connection_group_ops idle_ops = {
    idle_close, idle_read, idle_put_character, idle_echo_control, idle_accept, idle_poll,
    nullptr,    nullptr,   nullptr,            nullptr,           nullptr,
};

constexpr connection_group_ops tcp_ops = {
    tcp_close, tcp_read,     tcp_put_character, tcp_echo_control,      tcp_accept,      tcp_poll,
    tcp_open,  tcp_shutdown, tcp_write_text,    tcp_write_negotiation, tcp_wait_timeout,
};

// --- Layer state ---------------------------------------------------------------------------

bool layer_open = false;
int descriptor_total = 0;

// The write filter's state per descriptor; it carries over from one write
// to the next, so a command split between two packets is still seen.
enum filter_state : uint8_t { FILTER_DATA, FILTER_IAC, FILTER_WILL, FILTER_WONT };
uint8_t* filter_states = nullptr;

// Set by a blocking wait; the poll that follows it needs no refresh.
bool events_fresh = false;

int default_wait(int timeout_ms) { return wait_for_events(timeout_ms); }

// Serves both a normal shutdown and the reopening of an open layer. Group bases and counts stay,
// so group_of_descriptor can still find a group afterwards; the null filter_states is what makes
// write_through_filter refuse.
void shut_groups_down() {
  for (connection_group& g : connection_groups)
    if (g.ops.shutdown) g.ops.shutdown();
  if (filter_states) free_block(filter_states);
  filter_states = nullptr;
  layer_open = false;
  descriptor_total = 0;
}

}  // namespace

// The order must match the group indexes such as TCP_GROUP. The TCP count stays 0, matching no
// descriptor, until open_connection_layer sets it.
connection_group connection_groups[CONNECTION_GROUP_COUNT] = {
    {"console", 0, CONSOLE_CHANNELS, idle_ops},
    {"serial", CONSOLE_CHANNELS, SERIAL_LINES, idle_ops},
    {"tcp", CONSOLE_CHANNELS + SERIAL_LINES, 0, tcp_ops},
};

// A replacement must return a negative number on failure and leave the reason in errno, which
// connection_poll copies.
int (*connection_wait_function)(int timeout_ms) = default_wait;

// --- Masks ---------------------------------------------------------------------------------

void clear_mask(connection_mask* mask) {
  // Rounds up to whole words: a size of 64 clears one word, a size of 65 clears two.
  for (int i = 0; i < (mask->size + 63) / 64; i++) mask->words[i] = 0;
}

void set_in_mask(connection_mask* mask, int d) {
  // Descriptor 70 is bit 6 of word 1. The 1 must be 64 bits wide because the shift can reach 63;
  // descriptors outside the mask are ignored.
  if (d >= 0 && d < mask->size) mask->words[d / 64] |= uint64_t(1) << (d % 64);
}

void remove_from_mask(connection_mask* mask, int d) {
  if (d >= 0 && d < mask->size) mask->words[d / 64] &= ~(uint64_t(1) << (d % 64));
}

bool is_in_mask(const connection_mask* mask, int d) {
  return d >= 0 && d < mask->size && (mask->words[d / 64] >> (d % 64)) & 1;
}

bool mask_is_empty(const connection_mask* mask) {
  for (int i = 0; i < (mask->size + 63) / 64; i++)
    if (mask->words[i]) return false;
  return true;
}

// --- The layer -------------------------------------------------------------------------------

bool open_connection_layer(int tcp_connections) {
  // Reopening first releases the old filter states, whose pointer would otherwise be overwritten
  // below.
  if (layer_open) shut_groups_down();
  // The console group first; each group's base is the sum of the counts
  // before it.
  int base = 0;
  for (int g = 0; g < CONNECTION_GROUP_COUNT; g++) {
    connection_groups[g].base = base;
    if (g == TCP_GROUP) connection_groups[g].count = tcp_connections;
    base += connection_groups[g].count;
  }
  descriptor_total = base;
  // One byte per descriptor across all groups, indexed by descriptor and not by group index. Zero
  // is FILTER_DATA, so each descriptor starts outside a telnet command.
  filter_states = static_cast<uint8_t*>(allocate_permanent_zeroed(size_t(descriptor_total), 1));
  if (!filter_states) {
    std::fprintf(stderr, "Out of memory for the connection layer\n");
    return false;
  }
  for (int g = 0; g < CONNECTION_GROUP_COUNT; g++) {
    connection_group& group = connection_groups[g];
    if (group.ops.open && !group.ops.open(group.base, group.count)) {
      // Undoes the groups opened earlier, last one first. The group that failed gets no shutdown
      // call itself.
      for (int h = g - 1; h >= 0; h--)
        if (connection_groups[h].ops.shutdown) connection_groups[h].ops.shutdown();
      free_block(filter_states);
      filter_states = nullptr;
      descriptor_total = 0;
      return false;
    }
  }
  layer_open = true;
  events_fresh = false;
  return true;
}

bool connection_layer_is_open() { return layer_open; }

void shutdown_connection_layer() {
  std::fputs("Shutting down ipc...\n", stdout);
  std::fflush(stdout);
  shut_groups_down();
}

int connection_descriptor_count() { return descriptor_total; }

connection_group* group_of_descriptor(int descriptor) {
  for (connection_group& g : connection_groups)
    if (descriptor >= g.base && descriptor < g.base + g.count) return &g;
  return nullptr;
}

int connection_accept(connection_peer* peer) {
  // Groups are asked in table order and the first with a connection wins, so one call accepts at
  // most one. An error other than nothing pending ends the search.
  for (connection_group& g : connection_groups) {
    connection_errno = 0;
    int index = g.ops.accept(peer);
    if (index >= 0) {
      int descriptor = g.base + index;
      // The console and serial lines have no address of their own.
      if (&g != &connection_groups[TCP_GROUP] || peer->address_number == 0)
        peer->address_number = uint32_t(descriptor + 100);
      if (&g != &connection_groups[TCP_GROUP]) {
        uint32_t a = peer->address_number;
        std::snprintf(peer->address_text, sizeof peer->address_text, "%d.%d.%d.%d", int(a & 0xff),
                      int((a >> 8) & 0xff), int((a >> 16) & 0xff), int((a >> 24) & 0xff));
      }
      return descriptor;
    }
    if (connection_errno != CONNECTION_NOTHING_PENDING) return -1;
  }
  connection_errno = CONNECTION_NOTHING_PENDING;
  return -1;
}

int connection_poll(connection_mask* mask) {
  // Without a fresh wait, a wait with timeout 0 collects pending events without blocking. The flag
  // is used up below, so a second poll in a row waits for itself.
  if (!events_fresh && connection_wait_function(0) < 0) {
    connection_errno = errno;
    return -1;
  }
  events_fresh = false;
  int total = 0;
  for (connection_group& g : connection_groups) {
    int n = g.ops.poll(mask, g.base, g.count);
    if (n < 0) return -1;
    total += n;
  }
  return total;
}

int connection_read(int descriptor, char* buffer, int maximum) {
  connection_group* g = group_of_descriptor(descriptor);
  if (!g) {
    connection_errno = EMSGSIZE;
    return -1;
  }
  return g->ops.read(descriptor - g->base, buffer, maximum);
}

int write_through_filter(int descriptor, const uint8_t* data, int length) {
  connection_group* g = group_of_descriptor(descriptor);
  if (!g || !filter_states) {
    connection_errno = EMSGSIZE;
    return -1;
  }
  int index = descriptor - g->base;
  uint8_t state = filter_states[descriptor];
  // Bytes 255 251 1 produce no output and call echo_control with 0; 255 252 1 calls it with 1. If
  // a write ends after 251, FILTER_WILL is stored and a 1 opening the next write completes the
  // command.
  for (int i = 0; i < length; i++) {
    uint8_t b = data[i];
    switch (state) {
      case FILTER_DATA:
        if (b == 255) {
          state = FILTER_IAC;
        } else {
          // Cleared first so that an operation failing without setting a reason can be told apart
          // and given EMSGSIZE. Characters before the failing one have already gone out, though
          // the result is just -1.
          connection_errno = 0;
          if (g->ops.put_character(index, b) < 0) {
            filter_states[descriptor] = state;
            if (!connection_errno) connection_errno = EMSGSIZE;
            return -1;
          }
        }
        break;
      case FILTER_IAC:
        state = b == 251 ? FILTER_WILL : b == 252 ? FILTER_WONT : FILTER_DATA;
        break;
      default:
        if (b == 1) g->ops.echo_control(index, state == FILTER_WILL ? 0 : 1);
        state = FILTER_DATA;
        break;
    }
  }
  filter_states[descriptor] = state;
  return length;
}

int connection_write(int descriptor, const char* data, int length) {
  connection_group* g = group_of_descriptor(descriptor);
  if (!g) {
    connection_errno = EMSGSIZE;
    return -1;
  }
  if (g->ops.write_text) return g->ops.write_text(descriptor - g->base, data, length);
  return write_through_filter(descriptor, reinterpret_cast<const uint8_t*>(data), length);
}

int connection_write_negotiation(int descriptor, const uint8_t* data, int length) {
  connection_group* g = group_of_descriptor(descriptor);
  if (!g) {
    connection_errno = EMSGSIZE;
    return -1;
  }
  if (g->ops.write_negotiation) return g->ops.write_negotiation(descriptor - g->base, data, length);
  return write_through_filter(descriptor, data, length);
}

void connection_close(int descriptor) {
  connection_group* g = group_of_descriptor(descriptor);
  if (!g) return;
  // Keeps a half-received command from swallowing the first bytes sent to the next user of this
  // descriptor.
  if (filter_states) filter_states[descriptor] = FILTER_DATA;
  g->ops.close(descriptor - g->base);
}

int wait_for_connections(int timeout_ms) {
  for (connection_group& g : connection_groups) {
    if (!g.ops.wait_timeout) continue;
    int t = g.ops.wait_timeout();
    // Keeps the shortest limit, a negative number meaning none: 500 against a group's 200 gives
    // 200, -1 against 200 gives 200, and a group answering -1 changes nothing.
    if (t >= 0 && (timeout_ms < 0 || t < timeout_ms)) timeout_ms = t;
  }
  int n = connection_wait_function(timeout_ms);
  // A wait that timed out with 0 events still counts as fresh; after a failed one the next poll
  // does its own wait.
  events_fresh = n >= 0;
  return n;
}
