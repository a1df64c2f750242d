// Test support for the user layer: an in-memory device group standing in
// for the TCP group (lines with input to read, captured output, hang-ups
// and failures on demand), hand-made objects, and Vesk calls and master
// applies answered by the test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../support/driver_hooks.h"
#include "driver/heart_beat.h"
#include "driver/settings.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "memory/allocate.h"
#include "users/connection.h"
#include "users/interactive.h"
#include "values/shared_string.h"
#include "values/string_block.h"
#include "world/object.h"

namespace user_test {

// One line of the fake group.
struct fake_line {
  bool active = false;
  std::string input;        // bytes waiting to be read
  bool hung_up = false;     // a read gives 0 once the input is empty
  int read_error = 0;       // the next read fails with this kind
  int write_error = 0;      // writes fail with this kind
  int write_error_times = 0;  // ...this many times (0: always)
  std::string output;       // what reached the line
  std::vector<int> writes;  // lengths of the writes the layer made
  std::vector<int> echo_changes;
  std::vector<int> read_sizes;
  bool closed = false;
};

constexpr int kLines = 64;
inline fake_line lines[kLines];
inline std::vector<int> waiting_lines;  // accepted in this order
inline int accept_error = 0;            // the next accept fails with this kind
// The group takes whole writes like the TCP group (negotiation marked with
// "<IAC>" in the output) instead of bytes through the write filter.
inline bool raw_stream = false;
inline int wait_calls = 0;

inline void fake_close(int i) {
  lines[i].active = false;
  lines[i].closed = true;
}

inline int fake_read(int i, char* buffer, int maximum) {
  fake_line& l = lines[i];
  l.read_sizes.push_back(maximum);
  if (l.read_error) {
    connection_errno = l.read_error;
    l.read_error = 0;
    return -1;
  }
  if (l.input.empty()) return 0;
  int n = int(l.input.size()) < maximum ? int(l.input.size()) : maximum;
  std::memcpy(buffer, l.input.data(), size_t(n));
  l.input.erase(0, size_t(n));
  return n;
}

inline bool fail_write(fake_line& l) {
  if (!l.write_error) return false;
  connection_errno = l.write_error;
  if (l.write_error_times > 0 && --l.write_error_times == 0) l.write_error = 0;
  return true;
}

inline int fake_put_character(int i, uint8_t byte) {
  if (fail_write(lines[i])) return -1;
  lines[i].output.push_back(char(byte));
  return 1;
}

inline void fake_echo_control(int i, int on) { lines[i].echo_changes.push_back(on); }

inline int fake_accept(connection_peer* peer) {
  if (accept_error) {
    connection_errno = accept_error;
    accept_error = 0;
    return -1;
  }
  if (waiting_lines.empty()) {
    connection_errno = CONNECTION_NOTHING_PENDING;
    return -1;
  }
  int i = waiting_lines.front();
  waiting_lines.erase(waiting_lines.begin());
  lines[i].active = true;
  peer->address_number = 0;
  std::snprintf(peer->address_text, sizeof peer->address_text, "10.0.0.%d", i);
  return i;
}

inline int fake_poll(connection_mask* mask, int base, int count) {
  int ready = 0;
  for (int i = 0; i < count && i < kLines; i++) {
    if (!is_in_mask(mask, base + i)) continue;
    if (!lines[i].input.empty() || lines[i].hung_up || lines[i].read_error)
      ready++;
    else
      remove_from_mask(mask, base + i);
  }
  return ready;
}

inline int fake_write_text(int i, const char* data, int length) {
  fake_line& l = lines[i];
  l.writes.push_back(length);
  if (fail_write(l)) return -1;
  l.output.append(data, size_t(length));
  return length;
}

inline int fake_write_negotiation(int i, const uint8_t* data, int length) {
  fake_line& l = lines[i];
  l.writes.push_back(length);
  if (fail_write(l)) return -1;
  l.output += "<IAC>";
  for (int k = 1; k < length; k++) l.output += std::to_string(data[k]) + (k + 1 < length ? " " : "");
  l.output += "</IAC>";
  return length;
}

// Records how put_character was reached so packet sizes can be checked in
// filter mode too.
inline int fake_write_filtered(int i, const char* data, int length) {
  lines[i].writes.push_back(length);
  return write_through_filter(connection_groups[TCP_GROUP].base + i, reinterpret_cast<const uint8_t*>(data),
                              length);
}

// The wait never blocks in tests: a wait that would block makes the heart
// beat due instead, so that a round without input ends. The refresh before
// each poll (timeout 0) does nothing.
inline int last_wait_timeout = 0;
inline int fake_wait(int timeout_ms) {
  if (timeout_ms == 0) return 0;
  wait_calls++;
  last_wait_timeout = timeout_ms;
  heart_beat_tick_pending = true;
  return 0;
}

// --- Calls into Vesk code ------------------------------------------------------------

struct recorded_call {
  std::string name;
  object* ob;
  std::vector<std::string> args;
  object* current;
  object* giver;
};
inline std::vector<recorded_call> calls;
inline std::vector<recorded_call> master_calls;
// Functions the objects of a test define: (object, name).
inline std::set<std::pair<object*, std::string>> defined;
// Runs during a call (after it was recorded).
inline std::function<void(const recorded_call&)> on_call;
inline std::function<void(const recorded_call&)> on_master_call;
// Master answers by apply name; "connect" answers connect_result.
inline std::map<std::string, int> master_numbers;
inline object* connect_result = nullptr;
inline object* fake_master = nullptr;
inline svalue answer;

inline std::string describe(const svalue* v) {
  switch (v->type) {
    case T_STRING:
      return std::string(v->u.string, string_value_length(v));
    case T_NUMBER:
      return std::to_string(v->u.number);
    case T_OBJECT:
      return std::string("ob:") + v->u.ob->name;
    default:
      return "?";
  }
}

inline recorded_call take_arguments(const char* name, object* ob, int num_args) {
  recorded_call c{name, ob, {}, current_object, command_giver};
  for (int i = num_args - 1; i >= 0; i--) c.args.push_back(describe(stack_top - i));
  pop_values(num_args);
  return c;
}

inline svalue* fake_apply(const char* name, object* ob, int num_args) {
  recorded_call c = take_arguments(name, ob, num_args);
  calls.push_back(c);
  if (!defined.count({ob, name})) return nullptr;
  if (on_call) on_call(c);
  answer = number_value(1);
  return &answer;
}

inline svalue* fake_master_apply(const char* name, int num_args) {
  recorded_call c = take_arguments(name, fake_master, num_args);
  master_calls.push_back(c);
  if (on_master_call) on_master_call(c);
  if (std::strcmp(name, "connect") == 0) {
    if (!connect_result) return nullptr;
    answer.type = T_OBJECT;
    answer.x = 0;
    answer.u.ob = connect_result;
    return &answer;
  }
  auto it = master_numbers.find(name);
  if (it == master_numbers.end()) return nullptr;
  answer = number_value(it->second);
  return &answer;
}

inline object* fake_master_object() { return fake_master; }

inline std::vector<std::string> call_names(const std::vector<recorded_call>& list) {
  std::vector<std::string> names;
  for (const recorded_call& c : list) names.push_back(c.name);
  return names;
}

// --- The fixture -------------------------------------------------------------------------

class UserLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_shared_string_table();
    stack_top = value_stack_empty();
    saved_ops = connection_groups[TCP_GROUP].ops;
    saved_wait = connection_wait_function;
    saved_hooks.take();
    // The objects here are hand-made: no object layer may destruct them.
    backend_hooks.forced_destruct = nullptr;
    for (fake_line& l : lines) l = fake_line{};
    waiting_lines.clear();
    accept_error = 0;
    raw_stream = true;
    wait_calls = 0;
    calls.clear();
    master_calls.clear();
    defined.clear();
    on_call = nullptr;
    on_master_call = nullptr;
    master_numbers.clear();
    use_raw_stream(true);
    connection_wait_function = fake_wait;
    ASSERT_TRUE(open_connection_layer(kLines));
    init_users_table();
    round_robin_position = users_table_size - 1;
    commands_in_a_row = 0;
    // A fresh countdown, so that no tick from an earlier test comes due.
    restart_heart_beat_countdown();
    heart_beat_tick_pending = false;
    heart_beat_due = false;
    user_hooks = user_hooks_table{};
    user_hooks.apply = fake_apply;
    user_hooks.apply_master = fake_master_apply;
    user_hooks.master_object = fake_master_object;
    fake_master = make_object("obj/master");
    connect_result = nullptr;
    command_giver = nullptr;
    current_object = nullptr;
    trace_flags = 0;
  }

  void TearDown() override {
    on_call = nullptr;
    on_master_call = nullptr;
    for (int slot = 0; slot < users_table_size; slot++)
      if (users_table[slot]) remove_interactive(users_table[slot]->user_object);
    set_current_interactive(nullptr);
    testing::internal::CaptureStdout();
    shutdown_connection_layer();
    testing::internal::GetCapturedStdout();
    for (object* ob : objects) {
      EXPECT_EQ(ob->interactive, nullptr) << ob->name;
      free_block(ob->name);
      free_block(ob);
    }
    objects.clear();
    connection_groups[TCP_GROUP].ops = saved_ops;
    connection_wait_function = saved_wait;
    saved_hooks.put_back();
    command_giver = nullptr;
    current_object = nullptr;
    heart_beat_tick_pending = false;
    heart_beat_due = false;
    EXPECT_EQ(flush_list_head, nullptr);
    EXPECT_EQ(num_users, 0);
    stack_top = value_stack_empty();
  }

  // Raw: the group takes whole writes (like TCP); else bytes go through
  // the write filter into put_character.
  void use_raw_stream(bool raw) {
    raw_stream = raw;
    connection_group_ops ops{};
    ops.close = fake_close;
    ops.read = fake_read;
    ops.put_character = fake_put_character;
    ops.echo_control = fake_echo_control;
    ops.accept = fake_accept;
    ops.poll = fake_poll;
    ops.write_text = raw ? fake_write_text : fake_write_filtered;
    ops.write_negotiation = raw ? fake_write_negotiation : nullptr;
    connection_groups[TCP_GROUP].ops = ops;
  }

  object* make_object(const char* name) {
    object* ob = static_cast<object*>(allocate_block(sizeof(object)));
    std::memset(static_cast<void*>(ob), 0, sizeof(object));
    ob->ref = 1;
    ob->swap_num = -1;
    size_t n = std::strlen(name) + 1;
    ob->name = static_cast<char*>(allocate_block(n));
    std::memcpy(ob->name, name, n);
    objects.push_back(ob);
    return ob;
  }

  static int descriptor_of(int line) { return connection_groups[TCP_GROUP].base + line; }

  // Logs a user on through line `line`: "connect" answers a new object
  // that defines "logon". Output of the log-on is cleared.
  object* connect_user(const char* name, int line) {
    object* ob = make_object(name);
    defined.insert({ob, "logon"});
    connect_result = ob;
    lines[line].active = true;
    connection_peer peer{};
    std::snprintf(peer.address_text, sizeof peer.address_text, "10.0.0.%d", line);
    log_on_connection(descriptor_of(line), &peer);
    connect_result = nullptr;
    EXPECT_EQ(ob->interactive ? ob->interactive->descriptor : -1, descriptor_of(line));
    lines[line].output.clear();
    lines[line].writes.clear();
    calls.clear();
    master_calls.clear();
    command_giver = nullptr;
    current_object = nullptr;
    return ob;
  }

  // Runs the text through add_message with ob as command_giver.
  void tell(object* ob, const std::string& text) {
    object* saved = command_giver;
    command_giver = ob;
    add_message_text(text.data(), text.size());
    command_giver = saved;
  }

  void flush(object* ob) {
    object* saved = command_giver;
    command_giver = ob;
    flush_output();
    command_giver = saved;
  }

  // One call of next_command_line; "" with *got false when none came.
  std::string next_line(bool* got = nullptr, int size = 2000) {
    std::vector<char> buffer(size_t(size) + 16, 'Z');
    int r = next_command_line(buffer.data(), size);
    if (got) *got = r != 0;
    if (!r) return "";
    EXPECT_EQ(buffer[size_t(size)], 'Z') << "the command ran past the buffer";
    return std::string(buffer.data());
  }

  std::vector<object*> objects;
  connection_group_ops saved_ops{};
  int (*saved_wait)(int) = nullptr;
  test_support::driver_hooks_snapshot saved_hooks;
};

}  // namespace user_test
