// The serial lines. Each configured line keeps its device, what it has
// received and not yet handed out, and a send queue drained whenever the
// device can take more, so a 300 baud line never holds anyone else up. A
// device that vanishes ends its connection and is opened again about once
// a second; a carrier-detect line whose user has gone is offered again only
// once its carrier has dropped.
#include "users/serial.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/debug_log.h"
#include "memory/allocate.h"
#include "platform/monotonic_clock.h"
#include "platform/serial_port.h"
#include "platform/wait.h"

namespace {

constexpr int kReceiveSize = 1024;
constexpr int64_t kReopenNanoseconds = 1000000000;
constexpr int kCarrierPollMilliseconds = 250;

struct serial_line {
  bool configured;
  bool carrier_detect;
  bool connected;
  bool needs_reset;
  bool echo;
  bool has_modem_lines;
  // The device went away during a connection: the next read ends it.
  bool hung_up;
  int baud;
  int fd;
  int64_t reopen_at;
  char device[256];
  char received[kReceiveSize];
  int received_count;
  char* send_data;  // permanent block, send_capacity bytes
  size_t send_start;
  size_t send_length;
  size_t send_capacity;
  bool overflow_logged;
};

serial_line lines[SERIAL_LINES];
bool lines_initialised = false;

// Descriptors start as -1 (a zeroed record would name standard input).
void initialise_lines_once() {
  if (lines_initialised) return;
  lines_initialised = true;
  for (serial_line& l : lines) l.fd = -1;
}

void on_line_ready(int fd, short revents, void* context);

void update_interest(serial_line& l) {
  if (l.fd < 0) return;
  short events = 0;
  if (l.received_count < kReceiveSize) events |= POLLIN;
  if (l.send_length) events |= POLLOUT;
  watch_descriptor(l.fd, events, on_line_ready, &l);
}

void drop_send_queue(serial_line& l) {
  l.send_start = 0;
  l.send_length = 0;
}

// The device is gone (hung up, unplugged, failing): it is closed and opened
// again later; a user on it loses the connection at the next read.
void lose_device(serial_line& l) {
  if (l.fd >= 0) {
    unwatch_descriptor(l.fd);
    close_serial_port(l.fd);
  }
  l.fd = -1;
  l.reopen_at = monotonic_nanoseconds() + kReopenNanoseconds;
  l.received_count = 0;
  drop_send_queue(l);
  if (l.connected) l.hung_up = true;
}

void open_device(serial_line& l, bool report) {
  l.fd = open_serial_port(l.device, l.baud, l.carrier_detect);
  if (l.fd < 0) {
    if (report) std::fprintf(stderr, "\nERROR: can't open serial device %s: %s\n", l.device, std::strerror(errno));
    l.reopen_at = monotonic_nanoseconds() + kReopenNanoseconds;
    return;
  }
  l.has_modem_lines = serial_carrier(l.fd) >= 0;
  l.received_count = 0;
  l.needs_reset = false;
  l.hung_up = false;
  drop_send_queue(l);
  update_interest(l);
}

// Moves what the device has received into the line's buffer.
void pump_received(serial_line& l) {
  if (l.fd < 0) return;
  while (l.received_count < kReceiveSize) {
    int n = serial_receive(l.fd, l.received + l.received_count, kReceiveSize - l.received_count);
    if (n == 0) break;
    if (n < 0) {
      lose_device(l);
      return;
    }
    l.received_count += n;
  }
  // A free line that waits for a carrier has no caller yet: what arrives is
  // line noise, not the first input of the next session.
  if (!l.connected && l.carrier_detect && l.has_modem_lines) l.received_count = 0;
  update_interest(l);
}

void flush_send_queue(serial_line& l) {
  if (l.fd < 0 || !l.send_length) return;
  int n = serial_send(l.fd, l.send_data + l.send_start, l.send_length);
  if (n < 0) {
    lose_device(l);
    return;
  }
  l.send_start += size_t(n);
  l.send_length -= size_t(n);
  if (!l.send_length) l.send_start = 0;
  update_interest(l);
}

void on_line_ready(int, short revents, void* context) {
  serial_line& l = *static_cast<serial_line*>(context);
  if (revents & POLLIN) pump_received(l);
  if (l.fd >= 0 && (revents & POLLOUT)) flush_send_queue(l);
  // A hung-up terminal device reads as empty for ever; the hang-up itself
  // is the news.
  if (l.fd >= 0 && (revents & (POLLHUP | POLLERR | POLLNVAL))) lose_device(l);
}

bool queue_for_sending(serial_line& l, const char* data, size_t length) {
  if (l.send_start + l.send_length + length > l.send_capacity) {
    if (l.send_start) {
      std::memmove(l.send_data, l.send_data + l.send_start, l.send_length);
      l.send_start = 0;
    }
    if (l.send_length + length > l.send_capacity) {
      size_t capacity = l.send_capacity ? l.send_capacity : 1024;
      while (capacity < l.send_length + length) capacity *= 2;
      // A driver table: permanent, and it stays so when it grows.
      void* block = l.send_data ? reallocate_block(l.send_data, capacity) : allocate_permanent(capacity);
      if (!block) return false;
      l.send_data = static_cast<char*>(block);
      l.send_capacity = capacity;
    }
  }
  std::memcpy(l.send_data + l.send_start + l.send_length, data, length);
  l.send_length += length;
  return true;
}

bool line_is_valid(int index) {
  if (index < 0 || index >= SERIAL_LINES || !lines[index].configured) {
    std::fprintf(stderr, "\nERROR: invalid channel #%d\n", index);
    connection_errno = EMSGSIZE;
    return false;
  }
  if (!lines[index].connected) {
    std::fprintf(stderr, "\nWARNING: accessing inactive channel #%d\n", index);
    connection_errno = EMSGSIZE;
    return false;
  }
  return true;
}

bool has_caller(serial_line& l) {
  if (l.fd < 0) return false;
  if (l.carrier_detect && l.has_modem_lines) return serial_carrier(l.fd) == 1;
  pump_received(l);
  return l.fd >= 0 && l.received_count > 0;
}

// Lines whose device is missing are tried again once their time has come.
void reopen_due_devices() {
  int64_t now = monotonic_nanoseconds();
  for (serial_line& l : lines)
    if (l.configured && l.fd < 0 && !l.connected && now >= l.reopen_at) open_device(l, false);
}

void free_lines() {
  initialise_lines_once();
  for (serial_line& l : lines) {
    if (l.fd >= 0) {
      unwatch_descriptor(l.fd);
      close_serial_port(l.fd);
    }
    if (l.send_data) free_block(l.send_data);
    l = serial_line{};
    l.fd = -1;
  }
}

// --- The group's operations ------------------------------------------------------------------

bool serial_open(int, int) {
  free_lines();
  const char* named = std::getenv("SERIAL");
  const char* path = named ? named : "serial";
  FILE* file = std::fopen(path, "r");
  if (!file) {
    // Without a configuration there are simply no serial lines; a file
    // the operator named explicitly is worth a word.
    if (named) std::fprintf(stderr, "\nERROR: can't open %s\n", path);
    return true;
  }
  char text[1024];
  while (std::fgets(text, sizeof text, file)) {
    serial_config_entry entry{};
    switch (parse_serial_config_line(text, &entry)) {
      case SERIAL_CONFIG_SKIP:
        continue;
      case SERIAL_CONFIG_INVALID:
        std::fprintf(stderr, "\nERROR: invalid line: %s", text);
        std::fclose(file);
        free_lines();
        return false;
      case SERIAL_CONFIG_OUT_OF_RANGE:
        std::fprintf(stderr, "\nERROR: serial line number out of range (1-16): %s", text);
        continue;
      case SERIAL_CONFIG_LINE:
        break;
    }
    serial_line& l = lines[entry.line - 1];
    if (l.fd >= 0) {
      unwatch_descriptor(l.fd);
      close_serial_port(l.fd);
      l.fd = -1;
    }
    l.configured = true;
    l.baud = entry.baud;
    l.carrier_detect = entry.carrier_detect;
    std::snprintf(l.device, sizeof l.device, "%s", entry.device);
    open_device(l, true);
  }
  std::fclose(file);
  return true;
}

void serial_shutdown() {
  // What is still queued (the last goodbyes) gets a short while to go out.
  int64_t deadline = monotonic_nanoseconds() + 2 * kReopenNanoseconds;
  for (serial_line& l : lines) {
    while (l.fd >= 0 && l.send_length && monotonic_nanoseconds() < deadline) {
      flush_send_queue(l);
      if (l.fd < 0 || !l.send_length) break;
      pollfd p{l.fd, POLLOUT, 0};
      poll(&p, 1, 100);
    }
  }
  free_lines();
}

void serial_close(int index) {
  if (!line_is_valid(index)) return;
  serial_line& l = lines[index];
  l.connected = false;
  l.echo = false;
  if (l.hung_up || l.fd < 0) {
    l.hung_up = false;
    if (l.fd >= 0) lose_device(l);
    return;
  }
  if (l.carrier_detect && l.has_modem_lines) {
    l.needs_reset = true;
  } else {
    // Whatever the user typed after leaving does not start a new session.
    l.received_count = 0;
    discard_serial_input(l.fd);
    update_interest(l);
  }
}

int serial_read(int index, char* buffer, int maximum) {
  if (!line_is_valid(index)) return -1;
  serial_line& l = lines[index];
  if (!l.hung_up) pump_received(l);
  if (l.hung_up || l.received_count == 0) return 0;
  int n = l.received_count < maximum ? l.received_count : maximum;
  for (int i = 0; i < n; i++) {
    char c = char(l.received[i] & 0x7f);
    buffer[i] = c;
    if (!l.echo) continue;
    // The driver echoes for the terminal while echo is on.
    if (c == '\n')
      queue_for_sending(l, "\r\n", 2);
    else
      queue_for_sending(l, &c, 1);
  }
  std::memmove(l.received, l.received + n, size_t(l.received_count - n));
  l.received_count -= n;
  flush_send_queue(l);
  update_interest(l);
  return n;
}

int serial_put_character(int index, uint8_t byte) {
  if (!line_is_valid(index)) return -1;
  serial_line& l = lines[index];
  if (l.hung_up || l.fd < 0) return 1;  // the next read ends the connection
  if (l.send_length + 1 > serial_send_queue_limit) {
    if (!l.overflow_logged)
      write_debug_log("Serial line %d: more than %zu bytes wait to be sent; the user is disconnected.\n", index + 1,
                      serial_send_queue_limit);
    l.overflow_logged = true;
    drop_send_queue(l);
    connection_errno = ENOBUFS;
    return -1;
  }
  char c = char(byte);
  if (!queue_for_sending(l, &c, 1)) {
    connection_errno = ENOBUFS;
    return -1;
  }
  if (l.send_length == 1) update_interest(l);
  return 1;
}

void serial_echo_control(int index, int on) {
  if (!line_is_valid(index)) return;
  lines[index].echo = on != 0;
}

int serial_accept(connection_peer*) {
  reopen_due_devices();
  for (serial_line& l : lines) {
    if (!l.configured || !l.needs_reset || l.fd < 0) continue;
    if (serial_carrier(l.fd) != 1) {
      initialise_serial_port(l.fd, l.baud, l.carrier_detect);
      l.needs_reset = false;
      l.received_count = 0;
    }
  }
  for (int i = 0; i < SERIAL_LINES; i++) {
    serial_line& l = lines[i];
    if (!l.configured || l.connected || l.needs_reset || !has_caller(l)) continue;
    l.connected = true;
    l.echo = true;
    l.hung_up = false;
    l.overflow_logged = false;
    return i;
  }
  connection_errno = CONNECTION_NOTHING_PENDING;
  return -1;
}

int serial_poll(connection_mask* mask, int base, int count) {
  int ready = 0;
  for (int i = 0; i < count && i < SERIAL_LINES; i++) {
    int d = base + i;
    if (!is_in_mask(mask, d)) continue;
    serial_line& l = lines[i];
    if (!l.configured || !l.connected) {
      connection_errno = EMSGSIZE;
      return -1;
    }
    if (!l.hung_up) pump_received(l);
    bool carrier_gone = l.fd >= 0 && l.carrier_detect && l.has_modem_lines && serial_carrier(l.fd) == 0;
    if (l.hung_up || l.received_count > 0 || carrier_gone) {
      if (carrier_gone) l.hung_up = true;
      ready++;
    } else {
      remove_from_mask(mask, d);
    }
  }
  return ready;
}

int serial_wait_timeout() {
  int timeout = -1;
  int64_t now = monotonic_nanoseconds();
  reopen_due_devices();
  for (serial_line& l : lines) {
    if (!l.configured) continue;
    flush_send_queue(l);
    if (l.fd < 0 && !l.connected) {
      int64_t left = (l.reopen_at - now) / 1000000;
      int ms = left > 0 ? int(left) + 1 : 0;
      if (timeout < 0 || ms < timeout) timeout = ms;
    } else if (l.fd >= 0 && l.carrier_detect && l.has_modem_lines) {
      if (timeout < 0 || kCarrierPollMilliseconds < timeout) timeout = kCarrierPollMilliseconds;
    }
  }
  return timeout;
}

constexpr connection_group_ops serial_ops = {
    serial_close, serial_read,     serial_put_character, serial_echo_control,    serial_accept, serial_poll,
    serial_open,  serial_shutdown, nullptr,              nullptr,                serial_wait_timeout,
};

}  // namespace

serial_config_kind parse_serial_config_line(const char* text, serial_config_entry* entry) {
  const char* p = text;
  if (*p == '#') return SERIAL_CONFIG_SKIP;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
  if (!*p) return SERIAL_CONFIG_SKIP;
  int line = 0, baud = 0;
  char flag = 0;
  char device[256] = "";
  int after_flag = 0;
  int fields = std::sscanf(text, "%d %d %c%n", &line, &baud, &flag, &after_flag);
  if (fields < 3) return SERIAL_CONFIG_INVALID;
  // Only the flag's first character counts ("yes" is "y"); the device is
  // the next word after the flag's word.
  const char* rest = text + after_flag;
  rest += std::strcspn(rest, " \t\r\n");
  if (std::sscanf(rest, "%255s", device) == 1) fields = 4;
  if (line < 1 || line > SERIAL_LINES) return SERIAL_CONFIG_OUT_OF_RANGE;
  entry->line = line;
  entry->baud = baud;
  entry->carrier_detect = flag == 'y' || flag == 'Y';
  if (fields == 4)
    std::snprintf(entry->device, sizeof entry->device, "%s", device);
  else
    std::snprintf(entry->device, sizeof entry->device, "/dev/ttyS%d", line - 1);
  return SERIAL_CONFIG_LINE;
}

serial_line_view view_serial_line(int index) {
  if (index < 0 || index >= SERIAL_LINES) return {};
  initialise_lines_once();
  const serial_line& l = lines[index];
  return {l.configured, l.connected, l.needs_reset, l.fd >= 0, serial_line_speed(l.baud), l.send_length};
}

void install_serial_group() {
  initialise_lines_once();
  connection_groups[SERIAL_GROUP].ops = serial_ops;
}
