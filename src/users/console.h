// The console device group: ten channels sharing the terminal the driver
// was started in, each with its own scroll-back, shown one at a time
// (F1-F10), plus the operator's front end (status bar, history line,
// scroll-back keys, help screen, hang-up, program escapes, video toggle,
// shutdown key). The state is exposed so that tests can drive the logic
// without a terminal.
#pragma once

#include <cstdint>

#include "users/connection.h"

constexpr int console_scrollback_cells = 25000;
constexpr int console_history_cells = 2001;
constexpr int console_key_queue_size = 256;

struct console_channel {
  uint8_t echo;
  uint8_t connected;
  uint8_t waiting;
  int column;
  // The scroll-back: complete lines, 80 cells each, and a terminating 0.
  uint16_t buffer[console_scrollback_cells + 1];
  int page_position;
  int write_position;
  int view_position;
  char escape_buffer[20];
  int escape_length;
  uint16_t line[81];
  int line_position;
  uint8_t attribute;
};

// Where keys come from and where program escapes go; the terminal by
// default, tests put their own.
struct console_keyboard {
  bool (*key_available)();
  int (*read_key)();
  // Blocks until a key is available; false when none will come.
  bool (*wait_for_key)();
  // Runs a command on the terminal and waits for it.
  bool (*run_program)(const char* command);
};

struct console_state {
  console_channel* channels;  // CONSOLE_CHANNELS of them while open
  bool open;
  bool on_terminal;  // the channels are shown on the real terminal
  int base;          // descriptor of channel 0
  int shown;
  bool hangup_requested;
  int hangup_channel;  // the channel shown when Alt-H was pressed
  uint8_t bar_attribute;
  char scroll_marker;  // 0, '#' or '*'
  int key_queue[console_key_queue_size];
  int key_head;
  int key_count;
  int pending_special;  // 0 for none
  uint16_t history[console_history_cells];
  int history_typing;
  int history_browsing;  // start of the browsed line, -1 for none
  bool monochrome;
  bool full_height;  // the tall video mode (the terminal's height)
  console_keyboard keyboard;
};
extern console_state console;

// Puts the console's operations into the console group of the connection
// layer. The group takes the terminal when the layer opens, if standard
// input and output are the foreground terminal and the console is not
// turned off (console_disabled, a start-up setting).
void install_console_group();

// The logic without a terminal, for tests: opens the channels with
// `rows` screen rows and the given keyboard; close_console_logic frees them.
void open_console_logic(int rows, const console_keyboard& keyboard);
void close_console_logic();

// The group's operations (index = channel).
int console_read(int channel, char* buffer, int maximum);
int console_put_character(int channel, uint8_t byte);
void console_echo_control(int channel, int on);
void console_close(int channel);
int console_accept(connection_peer* peer);
int console_poll(connection_mask* mask, int base, int count);

// Keyboard polling: takes every available key and acts on it.
void poll_console_keyboard();
void switch_to_channel(int channel);
// The status bar text for a channel, padded to 80 columns.
void format_status_bar(char* out, int channel, bool connected);
// Sends the screen to the terminal (and a pending beep), and handles a
// resize of the terminal.
void refresh_console();
