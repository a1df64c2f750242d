// Output to users. Text for a user collects in the record's pending output
// until 800 or more characters wait (or a flush asks for everything); it
// is then written in packets of at most 1024 characters with every line
// feed sent as carriage return and line feed. Users with pending output
// form the flush list, which the backend flushes once per command.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "memory/allocate.h"
#include "users/interactive.h"
#include "users/telnet.h"
#include "world/object.h"

interactive* flush_list_head = nullptr;
int64_t add_message_calls = 0;
int64_t packets_written = 0;
int64_t bytes_written = 0;

namespace {

constexpr int kPacketSize = 1024;
constexpr int kWriteThreshold = 800;
// At most this many characters (pending ones included) are handled in one
// turn; longer text is delivered in further turns.
constexpr int kTurnLimit = 9999;
// Room for a formatted message before it needs a block of its own.
constexpr int kFormatArea = 10000;
// A write interrupted this many times in all is given up.
constexpr int kWriteAttempts = 6;

// The pending characters followed by the new text, as one string.
char work_area[PENDING_OUTPUT_SIZE + kTurnLimit + 1];

enum delivery_kind { DELIVER_TEXT, DELIVER_FLUSH, DELIVER_FAREWELL };

// A block that is freed when the scope ends, also when an error unwinds.
struct scratch_block {
  char* text;
  explicit scratch_block(size_t bytes) : text(static_cast<char*>(allocate_block(bytes))) {}
  ~scratch_block() {
    if (text) free_block(text);
  }
  scratch_block(const scratch_block&) = delete;
  scratch_block& operator=(const scratch_block&) = delete;
};

void join_flush_list(interactive* ip) {
  ip->previous_in_flush_list = nullptr;
  ip->next_in_flush_list = flush_list_head;
  if (flush_list_head) flush_list_head->previous_in_flush_list = ip;
  flush_list_head = ip;
}

void leave_flush_list(interactive* ip) {
  if (ip->previous_in_flush_list)
    ip->previous_in_flush_list->next_in_flush_list = ip->next_in_flush_list;
  else if (flush_list_head == ip)
    flush_list_head = ip->next_in_flush_list;
  if (ip->next_in_flush_list) ip->next_in_flush_list->previous_in_flush_list = ip->previous_in_flush_list;
  ip->next_in_flush_list = ip->previous_in_flush_list = nullptr;
}

// Keeps n characters as the pending output; flush list membership follows.
void set_pending_output(interactive* ip, const char* text, int n) {
  bool had = ip->pending_output_length > 0;
  if (n > 0 && text != ip->pending_output) std::memmove(ip->pending_output, text, size_t(n));
  ip->pending_output_length = n;
  if (n > 0 && !had) join_flush_list(ip);
  if (n == 0 && had) leave_flush_list(ip);
}

void discard_pending_output(interactive* ip) { set_pending_output(ip, nullptr, 0); }

// The record that receives output to command_giver, or nullptr.
interactive* receiving_record(delivery_kind kind) {
  object* user = command_giver;
  if (!user) return nullptr;
  if (is_destructed(user) && kind == DELIVER_TEXT) return nullptr;
  interactive* ip = user->interactive;
  if (!ip) return nullptr;
  if (ip->close_pending && kind != DELIVER_FLUSH) return nullptr;
  return ip;
}

void print_without_user(const char* text, size_t length) {
  std::fputc(']', stdout);
  std::fwrite(text, 1, length, stdout);
  std::fflush(stdout);
}

// Writes one packet; false when the write failed (the failure has been
// handled: the pending output discarded and, where the connection is
// unusable, close_pending set).
bool write_packet(interactive* ip, const char* data, int length, bool negotiation) {
  for (int attempt = 1;; attempt++) {
    connection_errno = 0;
    int written = negotiation
                      ? connection_write_negotiation(ip->descriptor, reinterpret_cast<const uint8_t*>(data), length)
                      : connection_write(ip->descriptor, data, length);
    if (written >= 0) {
      packets_written++;
      bytes_written += written;
      if (written != length) std::fprintf(stderr, "write socket: wrote %d, should be %d.\n", written, length);
      return true;
    }
    switch (connection_errno) {
      case EINTR:
        if (attempt < kWriteAttempts) continue;
        std::fprintf(stderr, "comm1: write EINTR. Message discarded.\n");
        discard_pending_output(ip);
        return false;
      case EWOULDBLOCK:
        std::fprintf(stderr, "comm1: write EWOULDBLOCK. Message discarded.\n");
        discard_pending_output(ip);
        return false;
      case EMSGSIZE:
        std::fprintf(stderr, "comm1: write EMSGSIZE.\n");
        return false;
      case EINVAL:
        std::fprintf(stderr, "comm1: write EINVAL.\n");
        break;
      case ENETUNREACH:
        std::fprintf(stderr, "comm1: write ENETUNREACH.\n");
        break;
      case EHOSTUNREACH:
        std::fprintf(stderr, "comm1: write EHOSTUNREACH.\n");
        break;
      case EPIPE:
        std::fprintf(stderr, "comm1: write EPIPE detected\n");
        break;
      case ENOBUFS:
        // The send queue went above its bound; the network layer has
        // written why to the debug log.
        break;
      default:
        std::fprintf(stderr, "comm1: write: unknown errno %d\n", connection_errno);
        std::fprintf(stderr, "write: %s\n", std::strerror(connection_errno));
        break;
    }
    discard_pending_output(ip);
    ip->close_pending = 1;
    return false;
  }
}

// Writes packets while at least `threshold` characters of text remain and
// keeps the rest (fewer than threshold, at most 799) as pending output.
void write_packets(interactive* ip, const char* text, int total, int threshold) {
  char packet[kPacketSize];
  int pos = 0;
  while (total - pos >= threshold && total > pos) {
    int n = 0;
    while (pos < total && n < kPacketSize) {
      char c = text[pos];
      if (c == '\n') {
        // The pair may not straddle the end of the packet: the line feed
        // starts the next one.
        if (n + 2 > kPacketSize) break;
        packet[n++] = '\r';
        packet[n++] = '\n';
      } else {
        packet[n++] = c;
      }
      pos++;
    }
    if (!write_packet(ip, packet, n, false)) return;
  }
  set_pending_output(ip, text + pos, total - pos);
}

void flush_record(interactive* ip) {
  int pending = ip->pending_output_length;
  if (pending == 0) return;
  std::memcpy(work_area, ip->pending_output, size_t(pending));
  write_packets(ip, work_area, pending, 1);
}

// Steps 4 to 8 of a delivery for one piece of at most kTurnLimit - pending
// characters. Returns false when the user is gone afterwards.
bool deliver_piece(interactive* ip, const char* text, int n) {
  add_message_calls++;
  object* user = ip->user_object;

  // A user object (or a shadow of it) with catch_tell takes the text
  // itself; without one the test is not made again, unless the message
  // comes from a shadow, which may be told later.
  if (ip->tell_catching && user != current_object) {
    user_state_scope keep;
    trace_flags |= ip->user_trace_flags;
    push_malloced_string(std::string_view(text, size_t(n)));
    if (apply_to_user("catch_tell", user, 1)) return true;
    if (!(current_object && current_object->shadowing)) ip->tell_catching = 0;
  }

  if (ip->snooped_by && !is_destructed(ip->snooped_by)) {
    object* snooper = ip->snooped_by;
    scratch_block copy(size_t(n) + 2);
    if (copy.text) {
      copy.text[0] = '%';
      std::memcpy(copy.text + 1, text, size_t(n));
      copy.text[n + 1] = '\0';
      user_state_scope keep;
      if (snooper->interactive) {
        command_giver = snooper;
        add_message_text(copy.text, size_t(n) + 1);
      } else {
        trace_flags |= ip->user_trace_flags;
        push_malloced_string(std::string_view(copy.text, size_t(n) + 1));
        apply_to_user("catch_tell", snooper, 1);
      }
    }
    // The snooper's code may have removed the user meanwhile.
    if (!command_giver || command_giver->interactive != ip || ip->close_pending) return false;
  }

  int pending = ip->pending_output_length;
  int total = pending + n;
  if (total < kWriteThreshold) {
    std::memcpy(ip->pending_output + pending, text, size_t(n));
    set_pending_output(ip, ip->pending_output, total);
    return true;
  }
  std::memcpy(work_area, ip->pending_output, size_t(pending));
  std::memcpy(work_area + pending, text, size_t(n));
  write_packets(ip, work_area, total, kWriteThreshold);
  return true;
}

void deliver(const char* text, size_t length, delivery_kind kind) {
  interactive* ip = receiving_record(kind);
  if (kind == DELIVER_FLUSH) {
    if (ip) flush_record(ip);
    return;
  }
  if (!ip) {
    print_without_user(text, length);
    return;
  }
  // Text longer than one turn allows goes in further turns, each a
  // delivery of its own (catch_tell and snoopers see the pieces).
  for (;;) {
    size_t room = size_t(kTurnLimit - ip->pending_output_length);
    size_t piece = length < room ? length : room;
    if (!deliver_piece(ip, text, int(piece))) return;
    text += piece;
    length -= piece;
    if (length == 0) return;
    ip = receiving_record(kind);
    if (!ip) {
      print_without_user(text, length);
      return;
    }
  }
}

}  // namespace

void add_message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  add_message_v(format, args);
  va_end(args);
}

void add_message_v(const char* format, va_list args) {
  if (!format) {
    flush_output();
    return;
  }
  if (std::strcmp(format, "%s") == 0) {
    const char* text = va_arg(args, const char*);
    if (!text) text = "(null)";
    deliver(text, std::strlen(text), DELIVER_TEXT);
    return;
  }
  char area[kFormatArea + 1];
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(area, sizeof area, format, args);
  if (n >= 0 && n < int(sizeof area)) {
    deliver(area, size_t(n), DELIVER_TEXT);
  } else if (n >= 0) {
    // Too long for the area: formatted once more into a block of its own
    // and delivered in pieces, so a long message never stops the driver.
    scratch_block big(size_t(n) + 1);
    if (big.text) {
      std::vsnprintf(big.text, size_t(n) + 1, format, again);
      deliver(big.text, size_t(n), DELIVER_TEXT);
    } else {
      deliver(area, sizeof area - 1, DELIVER_TEXT);
    }
  }
  va_end(again);
}

void add_message_text(const char* text, size_t length) { deliver(text, length, DELIVER_TEXT); }

void flush_output() { deliver(nullptr, 0, DELIVER_FLUSH); }

void discard_user_output(interactive* ip) { discard_pending_output(ip); }

void add_farewell_message(const char* text) { deliver(text, std::strlen(text), DELIVER_FAREWELL); }

void flush_all_output() {
  object* saved = command_giver;
  interactive* next;
  for (interactive* ip = flush_list_head; ip; ip = next) {
    next = ip->next_in_flush_list;
    command_giver = ip->user_object;
    flush_output();
  }
  command_giver = saved;
}

void send_telnet_command(uint8_t command, uint8_t option) {
  interactive* ip = receiving_record(DELIVER_TEXT);
  if (!ip) return;
  // The world's text first, then the command, so the terminal sees them
  // in the order they were made.
  flush_record(ip);
  if (ip->close_pending) return;
  const char bytes[3] = {char(TELNET_IAC), char(command), char(option)};
  write_packet(ip, bytes, 3, true);
}
