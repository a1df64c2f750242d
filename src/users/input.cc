// Input from users: next_command_line gathers what the connections bring
// into each user's input buffer, finds complete commands and hands them
// out one per user per turn in round-robin order; input_to redirection and
// prompts. The only place the driver blocks is the wait at the end of a
// round in which no user had a command.
#include <ctime>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "compiler/instructions.h"
#include "driver/clock.h"
#include "driver/debug_log.h"
#include "driver/heart_beat.h"
#include "interpreter/calls.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "memory/allocate.h"
#include "platform/signals.h"
#include "users/input.h"
#include "users/interactive.h"
#include "users/telnet.h"
#include "values/shared_string.h"
#include "world/object.h"

int round_robin_position = -1;
int commands_in_a_row = 0;

namespace {

// Lines a user in ed may have taken in a row beyond the first one.
constexpr int kEditorLinesInARow = 20;

connection_mask read_mask = {nullptr, 0};
int wait_failures_in_a_row = 0;
// Whether the connections have been looked at since the round robin began
// its current turn over the slots.
bool polled_this_turn = false;

// The read mask covers every descriptor of the layer.
void size_read_mask() {
  int size = connection_descriptor_count();
  if (read_mask.size == size && read_mask.words) return;
  if (read_mask.words) free_block(read_mask.words);
  int words = (size + 63) / 64;
  read_mask.words = static_cast<uint64_t*>(allocate_permanent_zeroed(size_t(words > 0 ? words : 1), sizeof(uint64_t)));
  if (!read_mask.words) fatal_error("Out of memory for the read mask.\n");
  read_mask.size = size;
}

// Carriage returns are dropped; a line feed becomes space, backspace and
// NUL: the NUL ends the command, and the space-backspace pair makes an
// empty line a non-empty command that the decoder reduces to "".
void convert_input(interactive* ip, const char* data, int n) {
  char* to = ip->input_text + ip->input_end;
  for (int i = 0; i < n; i++) {
    char c = data[i];
    if (c == '\r') continue;
    if (c == '\n') {
      *to++ = ' ';
      *to++ = '\b';
      *to++ = '\0';
    } else {
      *to++ = c;
    }
  }
  ip->input_end = int(to - ip->input_text);
  ip->input_text[ip->input_end] = '\0';
}

// How many bytes may be read so that the converted text still fits (each
// byte may become three characters, and a NUL follows).
int read_allowance(const interactive* ip, int size) {
  int n = (INPUT_TEXT_SIZE - 1 - ip->input_end) / 3;
  return n < size ? n : size;
}

// A failed or persistently failing wait must not turn the loop into a busy
// one: each failure in a row waits longer, up to a second (but never past
// the heart beat tick).
void back_off_after_wait_failure(int error) {
  wait_failures_in_a_row++;
  if (wait_failures_in_a_row == 1 || wait_failures_in_a_row % 100 == 0) {
    std::fprintf(stderr, "select: %s\n", std::strerror(error));
    write_debug_log("Waiting for input failed (%d in a row): %s\n", wait_failures_in_a_row, std::strerror(error));
  }
  int shift = wait_failures_in_a_row - 1 < 7 ? wait_failures_in_a_row - 1 : 7;
  int ms = 10 << shift;
  if (ms > 1000) ms = 1000;
  int until_tick = heart_beat_wait_timeout();
  if (until_tick >= 0 && until_tick < ms) ms = until_tick;
  timespec pause{ms / 1000, long(ms % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

void accept_new_connection() {
  connection_peer peer{};
  int descriptor = connection_accept(&peer);
  if (descriptor >= 0) {
    log_on_connection(descriptor, &peer);
    return;
  }
  int error = connection_errno;
  if (error == CONNECTION_NOTHING_PENDING || error == EWOULDBLOCK || error == EINTR) return;
  std::fprintf(stderr, "accept: %s\n", std::strerror(error));
  fatal_error("Unexpected failure of accept (errno %d).\n", error);
}

// Step 5 for one ready user. Returns false when the connection ended (the
// caller returns at once).
bool read_from(interactive* ip, char* buffer, int size) {
  int allowance = read_allowance(ip, size);
  if (allowance <= 0) return true;  // never a read of length 0
  connection_errno = 0;
  int n = connection_read(ip->descriptor, buffer, allowance);
  if (n > 0) {
    convert_input(ip, buffer, n);
    return true;
  }
  if (n == 0) {
    if (ip->removal_started) fatal_error("Tried to read from closing socket.\n");
    remove_interactive(ip->user_object);
    return false;
  }
  switch (connection_errno) {
    case ENETUNREACH:
      write_debug_log("Net unreachable detected.\n");
      break;
    case EHOSTUNREACH:
      write_debug_log("Host unreachable detected.\n");
      break;
    case ETIMEDOUT:
      write_debug_log("Connection timed out detected.\n");
      break;
    case ECONNRESET:
      write_debug_log("Connection reset by peer detected.\n");
      break;
    case EWOULDBLOCK:
      write_debug_log("read would block socket %d!\n", ip->descriptor);
      break;
    case EMSGSIZE:
      write_debug_log("read EMSGSIZE !\n");
      return true;
    default:
      std::fprintf(stderr, "read: %s\n", std::strerror(connection_errno));
      write_debug_log("Unknown errno %d\n", connection_errno);
      break;
  }
  remove_interactive(ip->user_object);
  return true;
}

// Step 11: a snooper sees what the user typed (not while echo is off).
void show_line_to_snooper(interactive* ip, const char* line) {
  object* snooper = ip->snooped_by;
  user_state_scope keep;
  if (snooper->interactive) {
    command_giver = snooper;
    add_message("%% %s\n", line);
    return;
  }
  trace_flags |= ip->user_trace_flags;
  size_t length = std::strlen(line);
  char* text = static_cast<char*>(allocate_block(length + 4));
  if (!text) return;
  std::snprintf(text, length + 4, "%% %s\n", line);
  // The copy on the stack is the one that counts; the block goes at once.
  try {
    push_malloced_string(std::string_view(text, length + 3));
  } catch (...) {
    free_block(text);
    throw;
  }
  free_block(text);
  apply_to_user("catch_tell", snooper, 1);
}

// Steps 9 to 12 for the chosen user.
int hand_out_command(interactive* ip, char* buffer, int size) {
  object* user = ip->user_object;
  command_giver = user;
  trace_flags = ip->user_trace_flags;
  const char* start = ip->input_text + ip->next_command_at;
  const char* end = ip->input_text + ip->input_end;
  const char* stop = telnet_decode(ip, start, end, buffer, size);
  int pos = int(stop - ip->input_text);
  if (stop < end && *stop != '\0') {
    // The command did not fit the buffer: the rest is the next command.
    ip->next_command_at = pos;
  } else {
    while (pos < ip->input_end && ip->input_text[pos] == '\0') pos++;
    if (pos >= ip->input_end)
      ip->input_end = ip->next_command_at = 0;
    else
      ip->next_command_at = pos;
  }

  if (ip->editor_session && commands_in_a_row < kEditorLinesInARow) {
    commands_in_a_row++;
  } else {
    round_robin_position--;
    commands_in_a_row = 0;
  }

  if (ip->snooped_by && !is_destructed(ip->snooped_by) && ip->echo_state == ECHO_ON) {
    show_line_to_snooper(ip, buffer);
    command_giver = user;
    // The snooper's code may have disconnected the user.
    if (!user->interactive) return 0;
  }
  user->interactive->last_command_time = driver_time_32();
  return 1;
}

// A copy of the prompt closure stays on the stack while it runs (it may
// replace the prompt itself).
void show_closure_prompt(interactive* ip) {
  push_value(&ip->prompt_value);
  svalue* closure = stack_top;
  void (*call)(const svalue*, int) = user_hooks.call_closure ? user_hooks.call_closure : call_hooks.call_closure;
  if (!call) {
    pop_value();
    return;
  }
  call(closure, 0);
  if (stack_top > closure) {
    if (stack_top->type == T_STRING) add_message_text(stack_top->u.string, string_value_length(stack_top));
    pop_value();
  }
  pop_value();
}

// Releases the function name of a delivered input_to when the call ends,
// also when it raises an error.
struct shared_string_holder {
  char* text;
  ~shared_string_holder() {
    if (text) release_shared_string(text);
  }
};

}  // namespace

bool has_complete_command(interactive* ip) {
  int p = ip->next_command_at;
  while (p < ip->input_end && ip->input_text[p] == '\0') p++;
  ip->next_command_at = p;
  if (p >= ip->input_end) {
    ip->input_end = ip->next_command_at = 0;
    return false;
  }
  if (std::memchr(ip->input_text + p, '\0', size_t(ip->input_end - p))) return true;
  // Only a partial line: it moves to the start of the buffer.
  if (p > 0) {
    std::memmove(ip->input_text, ip->input_text + p, size_t(ip->input_end - p));
    ip->input_end -= p;
    ip->next_command_at = 0;
    ip->input_text[ip->input_end] = '\0';
  }
  // When not a single further character could be read, the line is taken
  // as it is, so that an over-long line never blocks its user.
  if (INPUT_TEXT_SIZE - 1 - ip->input_end < 3) {
    ip->input_text[ip->input_end - 1] = '\0';
    ip->input_text[ip->input_end - 2] = '\0';
    ip->input_end--;
    return true;
  }
  return false;
}

int next_command_line(char* buffer, int size) {
  if (size <= 0 || !users_table) return 0;
  size_read_mask();
  int slots = users_table_size;
  // -1 means the last turn has ended: step 6 begins the next one.
  if (round_robin_position < -1 || round_robin_position >= slots) round_robin_position = slots - 1;
  // What the last command said goes out now, not at the next tick.
  flush_all_output();
  for (;;) {
    // 1. One new connection, if one waits.
    accept_new_connection();

    // 2. Removals asked for since the last round; the users without a
    // complete command are the ones to read from.
    clear_mask(&read_mask);
    bool some_command_waits = false;
    for (int slot = 0; slot < slots; slot++) {
      interactive* ip = users_table[slot];
      if (!ip) continue;
      if (ip->close_pending) {
        ip->close_pending = 0;
        remove_interactive(ip->user_object);
        continue;
      }
      if (has_complete_command(ip))
        some_command_waits = true;
      else
        set_in_mask(&read_mask, ip->descriptor);
    }

    // 3. The heart beat countdown.
    check_heart_beat_countdown();

    // 4. Which of them have input (without blocking). Looking costs a pass
    // over every connection, so while commands are waiting it is done once
    // per turn of the round robin: a user who typed meanwhile is read at
    // the start of the next turn and served in it, as fairness asks.
    int ready = 0;
    bool looked = false;
    if (!some_command_waits || !polled_this_turn) {
      polled_this_turn = looked = true;
      connection_errno = 0;
      ready = connection_poll(&read_mask);
      if (ready < 0 && connection_errno != EINTR) {
        back_off_after_wait_failure(connection_errno);
        return 0;
      }
    }

    // 5. Read what they sent.
    if (ready > 0) {
      wait_failures_in_a_row = 0;
      for (int slot = 0; slot < slots; slot++) {
        interactive* ip = users_table[slot];
        if (!ip || !is_in_mask(&read_mask, ip->descriptor)) continue;
        if (!read_from(ip, buffer, size)) return 0;
      }
    }

    // 6. The next user with a command, walking the slots downwards.
    bool look_first = false;
    for (int tries = 0; tries <= slots; tries++) {
      if (round_robin_position < 0) {
        round_robin_position = slots - 1;
        commands_in_a_row = 0;
        if (heart_beat_tick_pending) {
          heart_beat_due = true;
          return 0;
        }
        // A new turn begins with a look at the connections (once: the
        // round that follows does look).
        if (!looked) {
          polled_this_turn = false;
          look_first = true;
          break;
        }
      }
      interactive* ip = users_table[round_robin_position];
      if (ip && has_complete_command(ip)) return hand_out_command(ip, buffer, size);
      commands_in_a_row = 0;
      round_robin_position--;
    }
    if (look_first) continue;

    // 8. Nobody has a command: the tick, a signal, or wait for input.
    if (heart_beat_tick_pending) {
      heart_beat_due = true;
      round_robin_position = slots - 1;
      commands_in_a_row = 0;
      polled_this_turn = false;
      return 0;
    }
    if (shutdown_signalled || master_reload_signalled) return 0;
    // Output made meanwhile (log-ons, telnet replies) goes out before the
    // driver sleeps.
    flush_all_output();
    if (wait_for_connections(heart_beat_wait_timeout()) < 0) {
      if (errno == EINTR) continue;
      back_off_after_wait_failure(errno);
      return 0;
    }
    wait_failures_in_a_row = 0;
  }
}

int deliver_to_input_to(interactive* ip, char* line) {
  input_to_record* record = ip->pending_input;
  if (!record) return 0;
  if (ip->echo_state != ECHO_ON) {
    user_state_scope keep;
    command_giver = ip->user_object;
    send_telnet_command(TELNET_WONT, TELOPT_ECHO);
    ip->echo_state = ECHO_ON;
  }
  if (is_destructed(record->ob)) {
    free_input_to_record(record);
    ip->pending_input = nullptr;
    return 0;
  }
  object* ob = record->ob;
  int num_args = record->num_args;
  // Room for the line and the extra arguments before anything moves.
  check_value_stack_room(stack_top + num_args);
  push_malloced_string(line);
  for (int i = 0; i < num_args; i++) {
    stack_top++;
    *stack_top = record->args[i];
  }
  // The record goes before the call, so that the function may ask for a
  // new input_to.
  shared_string_holder function{record->function};
  ip->pending_input = nullptr;
  free_block(record);
  free_object(ob);
  object* saved_current = current_object;
  current_object = ob;
  apply_to_user(function.text, ob, 1 + num_args);
  current_object = saved_current;
  return 1;
}

void show_prompt() {
  if (!command_giver) fatal_error("command_giver == 0.\n");
  interactive* ip = command_giver->interactive;
  if (!ip || ip->pending_input) return;
  if (ip->prompt_value.type == T_CLOSURE)
    show_closure_prompt(ip);
  else if (ip->prompt_value.type == T_STRING)
    add_message_text(ip->prompt_value.u.string, string_value_length(&ip->prompt_value));
}

int32_t start_input_to(const char* function, int32_t flag, svalue* args, int num_args) {
  object* user = command_giver;
  if (!user || !user->interactive || user->interactive->pending_input || !current_object ||
      is_destructed(current_object))
    return 0;
  for (int i = 0; i < num_args; i++)
    if (args[i].type == T_LVALUE) raise_bad_argument(i + 3, I_INPUT_TO);
  input_to_record* record =
      static_cast<input_to_record*>(allocate_block(sizeof(input_to_record) + size_t(num_args) * sizeof(svalue)));
  if (!record) raise_runtime_error("Out of memory\n");
  record->function = share_string(function);
  if (!record->function) {
    free_block(record);
    raise_runtime_error("Out of memory\n");
  }
  record->ob = current_object;
  add_object_ref(current_object);
  record->num_args = num_args;
  for (int i = 0; i < num_args; i++) {
    record->args[i] = args[i];
    put_number(&args[i], 0);
  }
  interactive* ip = user->interactive;
  ip->pending_input = record;
  ip->echo_state = uint8_t(flag & 1);
  if (ip->echo_state) send_telnet_command(TELNET_WILL, TELOPT_ECHO);
  return 1;
}
