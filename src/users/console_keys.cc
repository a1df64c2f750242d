// The console's keyboard: every key the terminal delivers is either typed
// input for the shown channel (queued, at most 256) or one of the
// operator's keys. The history of typed lines is one area for all channels,
// lines ended by 0 cells, oldest first. The help screen and the program
// escapes block the driver until they end; everything else returns at once.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "driver/debug_log.h"
#include "driver/settings.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "users/console.h"
#include "users/console_keys.h"
#include "users/screen.h"

namespace {

constexpr int kColumns = screen_column_count;
constexpr uint16_t kHistoryAttribute = 0x0f;

constexpr const char kHelpText[] =
    "                          -=[ Help ]=-\n\n"
    "                       Alt-h........Hang Up\n"
    "                       Alt-s........Spawn\n"
    "                       Alt-e........Dos Editor\n"
    "                       Alt-f........Dos File Manager\n"
    "                       Alt-m........Toggle Video Mode\n"
    "                       Alt-x........Shutdown Game\n"
    "                       Alt-z........Help\n"
    "                       F1-F10.......Virtual Consoles\n"
    "                       <home>.......Top of Screen Buffer\n"
    "                       <end>........End of Screen Buffer\n"
    "                       < ->, <- >...History Buffer\n"
    "                       <Insert>.....Insert Current History Line\n"
    "Press Key to Continue.";

bool queue_key(int key) {
  if (console.key_count == console_key_queue_size) return false;
  console.key_queue[(console.key_head + console.key_count) % console_key_queue_size] = key;
  console.key_count++;
  return true;
}

// --- History ------------------------------------------------------------------------------

uint16_t* history() { return console.history; }

// Start of the line being typed: just after the last 0 cell.
int typed_line_start() {
  for (int i = console.history_typing - 1; i >= 0; i--)
    if (history()[i] == 0) return i + 1;
  return 0;
}

// The length of the complete line starting at `start`, its 0 cell included.
int line_length(int start) {
  int i = start;
  while (i < console.history_typing && history()[i] != 0) i++;
  return i - start + 1;
}

void remove_history_cells(int start, int count) {
  std::memmove(history() + start, history() + start + count,
               sizeof(uint16_t) * size_t(console.history_typing - start - count));
  console.history_typing -= count;
  if (console.history_browsing >= start + count)
    console.history_browsing -= count;
  else if (console.history_browsing >= start)
    console.history_browsing = start < typed_line_start() ? start : -1;
}

// Drops the oldest complete line; with none, the line being typed goes.
void drop_oldest_line() {
  for (int i = 0; i < console.history_typing; i++)
    if (history()[i] == 0) {
      remove_history_cells(0, i + 1);
      return;
    }
  console.history_typing = 0;
  console.history_browsing = -1;
}

bool same_line(int a, int b) {
  for (;; a++, b++) {
    if (history()[a] != history()[b]) return false;
    if (history()[a] == 0) return true;
  }
}

void end_history_line() {
  int start = typed_line_start();
  if (console.history_typing == start) return;  // an empty line is not kept
  if (console.history_typing == console_history_cells) {
    drop_oldest_line();
    start = typed_line_start();
    if (console.history_typing == console_history_cells) {
      console.history_typing = start;
      return;
    }
  }
  history()[console.history_typing++] = 0;
  console.history_browsing = start;
  // An older copy of the same line goes.
  for (int t = 0; t < start; t += line_length(t)) {
    if (same_line(t, start)) {
      int length = line_length(t);
      remove_history_cells(t, length);
      console.history_browsing = start - length;
      break;
    }
  }
  draw_history_line();
}

bool history_back() {
  int b = console.history_browsing;
  if (b <= 0) return false;
  int i = b - 1;  // the 0 cell ending the line before
  while (i > 0 && history()[i - 1] != 0) i--;
  console.history_browsing = i;
  return true;
}

bool history_forward() {
  int b = console.history_browsing;
  if (b < 0) return false;
  int next = b + line_length(b);
  if (next >= typed_line_start()) return false;
  console.history_browsing = next;
  return true;
}

void insert_history_line() {
  leave_scroll_back();
  int b = console.history_browsing;
  if (b < 0 || history()[b] == 0) {
    beep();
    return;
  }
  for (int i = b; i < console.history_typing && history()[i] != 0; i++) {
    if (!queue_key(history()[i] & 0xff)) {
      beep();
      beep();
      return;
    }
  }
}

// --- Screens of their own: help and program escapes -------------------------------------------

void show_help_screen() {
  const char* letters = std::getenv("MUD_SCREEN");
  uint8_t attribute = letters ? attribute_from_letters(letters) : 0x07;
  clear_screen_rows(attribute, 0, screen_rows() - 3);
  int row = 0, column = 0;
  for (const char* p = kHelpText; *p; p++) {
    if (*p == '\n') {
      row++;
      column = 0;
      continue;
    }
    put_cell(uint8_t(*p), attribute, column++, row);
  }
  set_cursor(row, column);
  refresh_console();
  // Everything waits for the operator's key.
  if (console.keyboard.wait_for_key && console.keyboard.wait_for_key()) console.keyboard.read_key();
  switch_to_channel(console.shown);
}

void run_escape(const char* variable, bool clear_first) {
  const char* command = std::getenv(variable);
  if (!command || !*command) return;
  if (clear_first) {
    clear_screen(0x07);
    set_cursor(0, 0);
    refresh_console();
  }
  if (console.keyboard.run_program) console.keyboard.run_program(command);
  // The child cannot change the driver's directory, but the mudlib is
  // where later programs expect to start.
  if (mudlib_path[0] && chdir(mudlib_path) != 0)
    write_debug_log("Cannot return to the mudlib directory after %s.\n", variable);
  switch_to_channel(console.shown);
}

void set_screen_height_for_mode() {
  int term_rows = 24, term_columns = 80;
  if (console.on_terminal) terminal_window_size(&term_rows, &term_columns);
  int rows = console.full_height ? term_rows : screen_min_rows;
  set_screen_rows(rows);
  recompute_channel_positions();
}

void toggle_video_mode() {
  console.full_height = !console.full_height;
  set_screen_height_for_mode();
  if (console.on_terminal) terminal_invalidate();
  switch_to_channel(console.shown);
}

}  // namespace

// --- Keyboard polling ---------------------------------------------------------------------------

void poll_console_keyboard() {
  if (!console.open || !console.keyboard.key_available) return;
  while (console.keyboard.key_available()) {
    int key = console.keyboard.read_key();
    if (key < 0) break;
    if (key == KEY_DELETE || key == 127) key = 8;
    if (key == KEY_SHIFT_TAB) key = 9;
    if (key == 13) key = 10;
    if (key <= 255) {
      leave_scroll_back();
      if (!queue_key(key)) beep();
      continue;
    }
    switch (key) {
      case KEY_ALT_E: run_escape("MUD_EDITOR", false); break;
      case KEY_ALT_S: run_escape("COMSPEC", true); break;
      case KEY_ALT_F: run_escape("MUD_FILEMANAGER", false); break;
      // Only a connected channel can be hung up, and only the one shown
      // when the key was pressed: a request left over must not end a later
      // user's session, nor the session of the next channel shown.
      case KEY_ALT_H:
        if (console.channels[console.shown].connected) {
          console.hangup_requested = true;
          console.hangup_channel = console.shown;
        }
        break;
      case KEY_ALT_Z: show_help_screen(); break;
      // The backend's orderly shutdown, at the top of its next round.
      case KEY_ALT_X: shutdown_signalled = 1; break;
      case KEY_ALT_M: toggle_video_mode(); break;
      case KEY_HOME: case KEY_UP: case KEY_PAGE_UP:
      case KEY_END: case KEY_DOWN: case KEY_PAGE_DOWN:
        scroll_back(key);
        break;
      case KEY_LEFT:
        if (!history_back()) beep();
        draw_history_line();
        break;
      case KEY_RIGHT:
        if (!history_forward()) beep();
        draw_history_line();
        break;
      case KEY_INSERT:
        insert_history_line();
        return;  // polling stops for this round
      default:
        leave_scroll_back();
        if (console.pending_special) {
          beep();
          break;
        }
        // The keys after a special key (F2, say) are meant for the channel
        // it shows; they wait until it has been taken.
        console.pending_special = key;
        return;
    }
  }
}

void take_pending_special_key() {
  int key = console.pending_special;
  console.pending_special = 0;
  if (key >= KEY_F1 && key <= KEY_F10) switch_to_channel(key - KEY_F1);
}

void run_wake_check() {
  console_channel* c = &console.channels[console.shown];
  if (c->waiting || c->connected) return;
  if (!console.pending_special && console.key_count == 0) return;
  take_pending_special_key();
  c = &console.channels[console.shown];
  if (c->waiting || c->connected) return;
  // The first key on a free channel opens the connection; it is not input.
  if (console.key_count > 0) {
    take_queued_key();
    c->waiting = 1;
  }
}

int take_queued_key() {
  if (console.key_count == 0) return -1;
  int key = console.key_queue[console.key_head];
  console.key_head = (console.key_head + 1) % console_key_queue_size;
  console.key_count--;
  return key;
}

void clear_console_history() {
  std::memset(console.history, 0, sizeof console.history);
  console.history_typing = 0;
  console.history_browsing = -1;
  draw_history_line();
}

void add_key_to_history(int key) {
  if (key == 10) {
    end_history_line();
    return;
  }
  if (key == 8) {
    if (console.history_typing > typed_line_start()) console.history_typing--;
    return;
  }
  if (key != 9 && (key < 32 || key > 126)) return;
  if (console.history_typing == console_history_cells) drop_oldest_line();
  if (console.history_typing == console_history_cells) return;
  history()[console.history_typing++] = uint16_t(key | kHistoryAttribute << 8);
}

void draw_history_line() {
  int row = screen_rows() - 1;
  int column = 0;
  int b = console.history_browsing;
  if (b >= 0) {
    for (int i = b; i < console.history_typing && history()[i] != 0 && column < kColumns; i++) {
      uint16_t cell = history()[i];
      if ((cell & 0xff) == 9) {
        do put_cell(' ', kHistoryAttribute, column++, row);
        while (column % 8 != 0 && column < kColumns);
      } else {
        put_cell(uint8_t(cell & 0xff), uint8_t(cell >> 8), column++, row);
      }
    }
  }
  for (; column < kColumns; column++) put_cell(' ', 0, column, row);
}

void resize_console_screen() {
  if (!console.full_height) return;
  set_screen_height_for_mode();
  switch_to_channel(console.shown);
}
