// The console channels: output into each channel's current line and
// scroll-back (with the one escape sequence understood, SGR), the screen
// layout (output area, current line, status bar, history line), and the
// group operations the connection layer calls. Only the shown channel ever
// has input; the first key pressed on a free channel opens a connection.
// The operator's keys are handled in console_keys.cc.
#include "users/console.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "driver/settings.h"
#include "driver/version.h"
#include "memory/allocate.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "users/console_keys.h"
#include "users/screen.h"

// Keeps ten text channels in memory and shows one of them, with the record below as the state the
// functions share. Output enters at console_put_character, passes the escape parser, gathers in
// the channel's current line and moves to the scroll-back once that line is complete; drawing
// changes cells of the in-memory screen, which refresh_console sends to the terminal. Input waits
// in one key queue that belongs to the shown channel: polling reports it, accepting turns a
// waiting channel into a connection, and reading empties the queue. open_console_logic has to run
// first, since the channels are a null pointer until then.
console_state console{};

namespace {

constexpr int kColumns = screen_column_count;

bool terminal_key_available_op() { return terminal_key_available(); }
int terminal_read_key_op() { return terminal_read_key(); }
bool terminal_wait_for_key_op() { return terminal_wait_for_key(); }
bool terminal_run_program_op(const char* command) { return run_program_on_terminal(command); }

constexpr console_keyboard terminal_keyboard = {terminal_key_available_op, terminal_read_key_op,
                                                terminal_wait_for_key_op, terminal_run_program_op};

// The layout counts from the bottom: with 24 rows the output area is rows 0 to 20, the current
// line row 21 and the status bar row 22.
int rows() { return screen_rows(); }

// A cell holds the character in its low byte and the attribute in its high byte, so a blank with
// attribute 0x07 is 0x0720.
uint16_t blank_of(const console_channel& c) { return uint16_t(' ' | c.attribute << 8); }

bool is_shown(int channel) { return channel == console.shown; }

// --- Attributes from the environment -------------------------------------------------------

uint8_t channel_default_attribute() {
  // Sets console.monochrome as a side effect, which reread_bar_attribute relies on; call this one
  // first. In monochrome mode MUD_SCREEN is not looked at.
  const char* mode = std::getenv("MUD_MODE");
  console.monochrome = mode && std::strcmp(mode, "mono") == 0;
  if (console.monochrome) return 0x07;
  const char* letters = std::getenv("MUD_SCREEN");
  return letters ? attribute_from_letters(letters) : 0x07;
}

void reread_bar_attribute() {
  const char* letters = std::getenv("MUD_BAR");
  console.bar_attribute = console.monochrome || !letters ? 0x70 : attribute_from_letters(letters);
}

// Runs on SGR code 0 and on a channel switch, so both read the environment variables again and
// also refresh the status bar's attribute.
void reset_channel_attribute(console_channel& c) {
  c.attribute = channel_default_attribute();
  reread_bar_attribute();
}

// --- Layout ---------------------------------------------------------------------------------

// count cells of the buffer from `from` onto the screen at cell `start`;
// cells past the end of the buffer show as blanks.
void copy_buffer_to_screen(const console_channel& c, int from, int count, int start) {
  if (from < 0) from = 0;
  // With from at 24960 and a count of 80, 40 cells come from the buffer and the other 40 are drawn
  // as blanks. A start beyond the buffer gives a negative number here, which becomes 0.
  int inside = console_scrollback_cells - from;
  if (inside < 0) inside = 0;
  if (inside > count) inside = count;
  copy_cells_to_screen(c.buffer + from, inside, start);
  for (int i = inside; i < count; i++) {
    int cell = start + i;
    put_cell(' ', c.attribute, cell % kColumns, cell / kColumns);
  }
}

// A marker of 0 draws a space, which erases the old one. The bar's own text covers column 78 too,
// so the marker has to be drawn after it.
void draw_marker() {
  put_cell(uint8_t(console.scroll_marker ? console.scroll_marker : ' '), console.bar_attribute, 78, rows() - 2);
}

void toggle_marker() {
  // While the operator scrolls back, the screen stays as it is and this flip between the two signs
  // shows that another line has arrived.
  console.scroll_marker = console.scroll_marker == '*' ? '#' : '*';
  draw_marker();
}

// The page position follows the write position; the view follows the
// page except on the shown channel while the operator scrolls back.
void place_page(int channel) {
  console_channel& c = console.channels[channel];
  // The page is the output area's worth of cells just before the write position. With 24 rows that
  // is 21 * 80 = 1680 cells, so a write position of 1760 gives page 80.
  c.page_position = c.write_position - (rows() - 3) * kColumns;
  if (c.page_position < 0) c.page_position = 0;
  if (!(is_shown(channel) && console.scroll_marker)) c.view_position = c.page_position;
}

// Keeps at least a screenful of cells free after the write position by dropping the oldest lines.
// With 24 rows it acts at 25000 - 1920 = 23080 and drops 4 * 23 * 80 = 7360 cells, or 92 lines.
void make_room(int channel) {
  console_channel& c = console.channels[channel];
  int r = rows();
  if (c.write_position < console_scrollback_cells - r * kColumns) return;
  int drop = 4 * (r - 1) * kColumns;
  // On a tall screen the drop can exceed what has been written; it is then cut to the whole lines
  // present. Dropping whole lines keeps the column of the write position, so it may happen in the
  // middle of a line.
  if (drop > c.write_position) drop = c.write_position - c.write_position % kColumns;
  std::memmove(c.buffer, c.buffer + drop, sizeof(uint16_t) * size_t(console_scrollback_cells - drop));
  for (int i = console_scrollback_cells - drop; i < console_scrollback_cells; i++) c.buffer[i] = blank_of(c);
  c.write_position -= drop;
  // The view moves with the text, so an operator who has scrolled back keeps seeing the same
  // lines, or the top of the buffer if those lines are gone.
  c.view_position = c.view_position >= drop ? c.view_position - drop : 0;
  place_page(channel);
}

void commit_line(int channel) {
  console_channel& c = console.channels[channel];
  // The first zero cell ends the line. "abc" stores 3 cells and then 77 blanks, while a full line
  // of 80 needs no padding. The padding makes no room of its own: the reserve kept by make_room is
  // larger than one line.
  for (int i = 0; i < kColumns && c.line[i]; i++) {
    make_room(channel);
    c.buffer[c.write_position++] = c.line[i];
  }
  while (c.write_position % kColumns) c.buffer[c.write_position++] = blank_of(c);
  place_page(channel);
}

void clear_current_line(console_channel& c) {
  // Zeros rather than blanks, because a zero cell marks the end of the text for commit_line and
  // redraw_channel.
  for (uint16_t& cell : c.line) cell = 0;
  c.line_position = 0;
  c.column = 0;
}

// After a line was completed on a channel.
void after_line_completed(int channel) {
  if (!is_shown(channel)) return;
  if (console.scroll_marker)
    toggle_marker();
  else
    redraw_channel(channel);
}

void put_ordinary(int channel, uint8_t character) {
  console_channel& c = console.channels[channel];
  // A full line is committed before another cell is stored, so the index stays below 80 and the
  // 81st cell remains the zero that ends the line.
  if (c.line_position >= kColumns) {
    commit_line(channel);
    clear_current_line(c);
  }
  c.line[c.line_position++] = uint16_t(character | c.attribute << 8);
  // Columns 0 to 78 take a character and leave the line open. The character for column 79
  // completes the line, which is committed at once without waiting for a newline.
  if (c.column <= 78) {
    c.column++;
    if (is_shown(channel) && !console.scroll_marker) {
      put_cell(character, c.attribute, c.column - 1, rows() - 3);
      set_cursor(rows() - 3, c.column);
    }
    return;
  }
  // The 80th cell was just filled.
  commit_line(channel);
  clear_current_line(c);
  if (is_shown(channel)) set_cursor(rows() - 3, 0);
  after_line_completed(channel);
}

void put_newline(int channel) {
  console_channel& c = console.channels[channel];
  // An empty line gets one blank so that commit_line has something to store and pad; with no cell
  // at all the write position would not move and the empty line would vanish.
  if (c.line_position == 0) c.line[c.line_position++] = blank_of(c);
  commit_line(channel);
  clear_current_line(c);
  after_line_completed(channel);
}

// --- The escape sequence ------------------------------------------------------------------

void apply_graphic_rendition(console_channel& c) {
  // Skips ESC and the bracket; the closing m is not in the buffer. For ESC[1;31m with attribute
  // 0x07 and no MUD_BOLD, code 1 gives 0x0f and code 31 then gives 0x0c.
  int i = 2;
  while (i < c.escape_length) {
    if (c.escape_buffer[i] == ';') {
      i++;
      continue;
    }
    int code = 0;
    // Up to 17 digits fit in the buffer; any number past 999 is as unknown
    // as 999 and must not overflow.
    while (i < c.escape_length && c.escape_buffer[i] != ';') {
      code = code * 10 + (c.escape_buffer[i++] - '0');
      if (code > 999) code = 999;
    }
    uint8_t& a = c.attribute;
    // SGR numbers colours red, green, yellow, blue, magenta, cyan, while the attribute has blue in
    // bit 0, green in bit 1 and red in bit 2. Code 33, yellow, is therefore red plus green, 6.
    static const uint8_t foregrounds[6] = {4, 2, 6, 1, 5, 3};
    static const uint8_t backgrounds[6] = {0x40, 0x20, 0x60, 0x10, 0x50, 0x30};
    switch (code) {
      case 0: reset_channel_attribute(c); break;
      case 1: {
        // MUD_BOLD replaces the whole attribute, colours included, so order matters: in 1;31 the
        // red is laid over it, in 31;1 the red is lost.
        const char* bold = std::getenv("MUD_BOLD");
        a = bold ? attribute_from_letters(bold) : uint8_t(a | 0x08);
        break;
      }
      case 2: a &= uint8_t(~0x08); break;
      case 4: a |= 0x01; break;
      case 5: a |= 0x80; break;
      case 6: a = uint8_t(~a | 0x80); break;
      // Inverts the colour and intensity bits and clears the blink bit: 0x07 becomes 0x78, and a
      // second 7 brings 0x07 back. Code 6 inverts the same bits but sets blink.
      case 7: a = uint8_t(~a & 0x7f); break;
      case 31: case 32: case 33: case 34: case 35: case 36:
        a = uint8_t((a & ~0x07) | foregrounds[code - 31]);
        break;
      case 37: a |= 0x07; break;
      case 40: a &= uint8_t(~0x70); break;
      case 41: case 42: case 43: case 44: case 45: case 46:
        a = uint8_t((a & ~0x70) | backgrounds[code - 41]);
        break;
      case 47: a |= 0x70; break;
      default: break;
    }
  }
}

// escape_length is the parser's state: 0 outside a sequence, 1 after ESC, 2 after the bracket, 3
// or more within the numbers. It is kept per channel, so a sequence may be split over several
// writes.
void put_sequence_character(int channel, uint8_t character) {
  console_channel& c = console.channels[channel];
  if (c.escape_length == 0) {
    if (character == 27) {
      c.escape_buffer[0] = 27;
      c.escape_length = 1;
    } else {
      put_ordinary(channel, character);
    }
    return;
  }
  bool digit = character >= '0' && character <= '9';
  // The third position accepts a digit and nothing else, so a length of 3 means that at least one
  // number is present.
  if (c.escape_length >= 3 && character == 'm') {
    apply_graphic_rendition(c);
    c.escape_length = 0;
    return;
  }
  bool fits = (c.escape_length == 1 && character == '[') || (c.escape_length == 2 && digit) ||
              (c.escape_length >= 3 && (digit || character == ';'));
  if (fits && c.escape_length < 19) {
    c.escape_buffer[c.escape_length++] = char(character);
    return;
  }
  // Not a sequence after all: what was held shows as text; the character
  // that broke it is dropped.
  int held = c.escape_length < 0 ? 0 : c.escape_length > 19 ? 19 : c.escape_length;
  char text[20];
  std::memcpy(text, c.escape_buffer, size_t(held));
  c.escape_length = 0;
  // The held bytes go straight to put_ordinary; through this function the leading ESC would start
  // a new sequence. After ESC[3x the line gains the cells for ESC, the bracket and 3.
  for (int i = 0; i < held; i++) put_ordinary(channel, uint8_t(text[i]));
  if (is_shown(channel) && !console.scroll_marker) redraw_channel(channel);
}

// --- Checks of the group operations ---------------------------------------------------------

bool channel_is_valid(int channel) {
  // The null check covers a console that was not opened or has been shut down. A channel also has
  // to be accepted before it can be read or written.
  if (channel < 0 || channel >= CONSOLE_CHANNELS || !console.channels) {
    std::fprintf(stderr, "\nERROR: invalid channel #%d\n", channel);
    connection_errno = EMSGSIZE;
    return false;
  }
  if (!console.channels[channel].connected) {
    std::fprintf(stderr, "\nWARNING: accessing inactive channel #%d\n", channel);
    connection_errno = EMSGSIZE;
    return false;
  }
  return true;
}

void init_channel(console_channel& c) {
  c.echo = 0;
  c.connected = 0;
  c.waiting = 0;
  c.attribute = channel_default_attribute();
  c.page_position = 0;
  // The channel starts as if blank lines had already been written, 22 of them with 24 rows, so the
  // first text appears at the bottom of the output area.
  c.write_position = (rows() - 2) * kColumns;
  c.view_position = 0;
  uint16_t blank = blank_of(c);
  for (int i = 0; i < console_scrollback_cells; i++) c.buffer[i] = blank;
  c.buffer[console_scrollback_cells] = 0;
  c.escape_length = 0;
  clear_current_line(c);
}

// Echo of a key taken by a read, through the connection layer's write so
// that it passes the write filter like any output.
void echo_key(int channel, int key) {
  char text[16];
  int n;
  // A backspace is echoed as back, space, back: the space wipes the character on the screen and
  // the second step takes the space out of the line again. A key with no printable form shows as
  // its number, such as <1>.
  if (key == 10)
    n = std::snprintf(text, sizeof text, "\n");
  else if (key == 8)
    n = std::snprintf(text, sizeof text, "\b \b");
  else if (key == 7 || key == 27 || (key >= 32 && key <= 126))
    n = std::snprintf(text, sizeof text, "%c", key);
  else
    n = std::snprintf(text, sizeof text, "<%d>", key);
  connection_write(console.base + channel, text, n);
}

// --- The group as the connection layer sees it ------------------------------------------------

bool console_open_op(int base, int) {
  console.base = base;
  // Having no usable terminal is not a failure of the group: true lets the driver start, and as
  // console.open stays false, accept and poll find nothing.
  if (console_disabled || !standard_streams_are_terminal()) return true;
  if (!open_terminal()) {
    std::fprintf(stderr, "The console cannot use the terminal: %s\n", std::strerror(errno));
    return true;
  }
  int term_rows = 24, term_columns = 80;
  terminal_window_size(&term_rows, &term_columns);
  // Standard output and error would tear the screen; they go to a file in
  // the mudlib until the console lets the terminal go.
  if (!redirect_standard_streams("driver.out"))
    std::fprintf(stderr, "Cannot open driver.out: %s\n", std::strerror(errno));
  open_console_logic(term_rows, terminal_keyboard);
  console.base = base;
  // Has to follow open_console_logic, which clears the flag; without it refresh_console would draw
  // nothing.
  console.on_terminal = true;
  refresh_console();
  return true;
}

// The order matters: the cleared screen is sent while the terminal is still held, and the streams
// are restored before the last message, which would otherwise land in driver.out.
void console_shutdown_op() {
  if (!console.open) return;
  bool on_terminal = console.on_terminal;
  clear_screen(0x07);
  set_cursor(0, 0);
  if (on_terminal) {
    refresh_console();
    close_terminal();
    restore_standard_streams();
  }
  close_console_logic();
  std::fputs("\n[DETACHED]\n", stdout);
  std::fflush(stdout);
}

int console_wait_timeout_op() {
  if (!console.open) return -1;
  // Sends pending screen changes along the way, so that output written since the last refresh does
  // not stay unseen during the wait.
  refresh_console();
  return console.on_terminal ? terminal_key_timeout_ms() : -1;
}

// The entries follow the member order of connection_group_ops. The two empty ones are the
// whole-write operations, so output passes the connection layer's write filter and arrives byte by
// byte in console_put_character.
constexpr connection_group_ops console_ops = {
    console_close,      console_read,        console_put_character, console_echo_control,
    console_accept,     console_poll,        console_open_op,       console_shutdown_op,
    nullptr,            nullptr,             console_wait_timeout_op,
};

}  // namespace

// --- Shared with the key handling ----------------------------------------------------------------

void redraw_channel(int channel) {
  if (!is_shown(channel) || !console.open) return;
  console_channel& c = console.channels[channel];
  int r = rows();
  // Draws from the page position, not the view position, so a redraw shows the newest lines even
  // if the view was elsewhere.
  copy_buffer_to_screen(c, c.page_position, (r - 3) * kColumns, 0);
  int count = 0;
  while (count < kColumns && c.line[count]) count++;
  copy_cells_to_screen(c.line, count, (r - 3) * kColumns);
  for (int i = count; i < kColumns; i++) put_cell(' ', c.attribute, i, r - 3);
  c.column = count % kColumns;
  set_cursor(r - 3, c.column);
  draw_status_bar(channel);
}

void draw_status_bar(int channel) {
  if (!is_shown(channel) || !console.open) return;
  char text[128];
  format_status_bar(text, channel, console.channels[channel].connected);
  int r = rows();
  for (int i = 0; i < kColumns; i++) put_cell(uint8_t(text[i]), console.bar_attribute, i, r - 2);
  if (console.scroll_marker) draw_marker();
}

void leave_scroll_back() {
  if (!console.scroll_marker) return;
  // Cleared before any redraw, because draw_status_bar puts the marker back while it is set.
  console.scroll_marker = 0;
  draw_marker();
  console_channel& c = console.channels[console.shown];
  if (c.view_position != c.page_position) {
    c.view_position = c.page_position;
    redraw_channel(console.shown);
  }
}

void scroll_back(int key) {
  console_channel& c = console.channels[console.shown];
  int r = rows();
  if (!console.scroll_marker) console.scroll_marker = '#';
  draw_marker();
  // A page here includes the row of the current line, 22 rows of a 24-row screen, and leaves the
  // status bar alone. From a view at 3200, one page up gives 1440 and the next is held at 0.
  int page = (r - 2) * kColumns;
  switch (key) {
    case KEY_HOME: c.view_position = 0; break;
    case KEY_UP: c.view_position -= kColumns; break;
    case KEY_PAGE_UP: c.view_position -= page; break;
    case KEY_END: c.view_position = c.page_position; break;
    case KEY_DOWN: c.view_position += kColumns; break;
    case KEY_PAGE_DOWN: c.view_position += page; break;
    default: break;
  }
  if (c.view_position < 0) c.view_position = 0;
  if (c.view_position > c.page_position) c.view_position = c.page_position;
  copy_buffer_to_screen(c, c.view_position, page, 0);
}

void recompute_channel_positions() {
  for (int i = 0; i < CONSOLE_CHANNELS; i++) {
    console.channels[i].view_position = 0;
    place_page(i);
    // Set explicitly because place_page leaves the view of the shown channel alone while a marker
    // is up. The page depends on the number of rows, so a change of height calls for this.
    console.channels[i].view_position = console.channels[i].page_position;
  }
}

void switch_to_channel(int channel) {
  if (channel < 0 || channel >= CONSOLE_CHANNELS || !console.open) return;
  console_channel& c = console.channels[channel];
  // Keys typed for the channel left and not read yet are not handed to the
  // next one (they may be a password).
  if (channel != console.shown) {
    console.key_count = 0;
    console.key_head = 0;
  }
  // Colours left over from earlier SGR codes end here; text already stored keeps its own
  // attributes.
  reset_channel_attribute(c);
  clear_screen_rows(c.attribute, 0, rows() - 3);
  // Must be set before redraw_channel, which ignores a channel that is not shown. The marker is
  // cleared first as well, or the new status bar would carry it.
  console.shown = channel;
  console.scroll_marker = 0;
  c.view_position = c.page_position;
  redraw_channel(channel);
  draw_history_line();
}

// out needs 81 bytes: 80 columns and the terminating zero. Channel numbers are shown from 1, so
// channel 0 reads #1, and longer text is cut at 80.
void format_status_bar(char* out, int channel, bool connected) {
  char text[128];
  std::snprintf(text, sizeof text, " #%d  [%s]%s   MSDOS %s Orvane%s%s %s Driver (Help: Alt-Z) ", channel + 1,
                connected ? "CONNECTED" : "AVAILABLE", "", dos_port_version, driver_release, driver_patch_level,
                driver_variant);
  size_t n = std::strlen(text);
  if (n > size_t(kColumns)) n = size_t(kColumns);
  std::memcpy(out, text, n);
  for (size_t i = n; i < size_t(kColumns); i++) out[i] = ' ';
  out[kColumns] = '\0';
}

// --- Opening and closing the logic -------------------------------------------------------------

void open_console_logic(int screen_height, const console_keyboard& keyboard) {
  if (console.open) close_console_logic();
  set_screen_rows(screen_height);
  std::memset(screen.cells, 0, sizeof screen.cells);
  screen.beeps = 0;
  console.keyboard = keyboard;
  if (!console.channels) {
    void* place = allocate_permanent(sizeof(console_channel) * CONSOLE_CHANNELS);
    if (!place) {
      std::fprintf(stderr, "Out of memory for the console channels\n");
      return;
    }
    console.channels = static_cast<console_channel*>(place);
  }
  // Set before switch_to_channel, which does nothing on a closed console. If the allocation above
  // failed, it stays false and the console remains off.
  console.open = true;
  console.on_terminal = false;
  console.full_height = true;
  console.hangup_requested = false;
  console.scroll_marker = 0;
  console.key_head = 0;
  console.key_count = 0;
  console.pending_special = 0;
  console.shown = 0;
  // Comes before the bar attribute is read, because setting up a channel also determines the
  // monochrome flag.
  for (int i = 0; i < CONSOLE_CHANNELS; i++) init_channel(console.channels[i]);
  reread_bar_attribute();
  clear_console_history();
  switch_to_channel(0);
}

void close_console_logic() {
  if (console.channels) free_block(console.channels);
  console.channels = nullptr;
  console.open = false;
  console.on_terminal = false;
}

// --- Group operations -----------------------------------------------------------------------------

int console_put_character(int channel, uint8_t byte) {
  if (!channel_is_valid(channel)) return -1;
  console_channel& c = console.channels[channel];
  switch (byte) {
    case 7:
      beep();
      break;
    case 8:
      // At column 0 the previous line is already in the scroll-back and cannot be edited, so the
      // bell answers instead.
      if (c.column == 0) {
        beep();
        break;
      }
      if (c.line_position > 0) c.line[--c.line_position] = 0;
      c.column--;
      if (is_shown(channel)) set_cursor(rows() - 3, c.column);
      break;
    case 9:
      // Writes at least one space and stops at the next multiple of 8: from column 5 three spaces,
      // from column 8 eight. Below 71 the last stop is 72, so the loop does not wrap; further
      // right a tab starts a new line.
      if (c.line_position < 71) {
        do put_ordinary(channel, ' ');
        while (c.column % 8 != 0);
      } else {
        put_newline(channel);
      }
      break;
    case 10:
      put_newline(channel);
      break;
    default:
      // Carriage returns, other control bytes and bytes above 126 are dropped but still count as
      // written, so they do not fail the write.
      if (byte == 27 || (byte >= 32 && byte <= 126)) put_sequence_character(channel, byte);
      break;
  }
  return 1;
}

void console_echo_control(int channel, int on) {
  if (!channel_is_valid(channel)) return;
  console.channels[channel].echo = on ? 1 : 0;
}

void console_close(int channel) {
  if (!channel_is_valid(channel)) return;
  // A hang-up still pending would otherwise end the next connection on this channel.
  if (console.hangup_requested && console.hangup_channel == channel) console.hangup_requested = false;
  console.channels[channel].connected = 0;
  console.channels[channel].echo = 0;
  draw_status_bar(channel);
}

int console_read(int channel, char* buffer, int maximum) {
  if (!channel_is_valid(channel)) return -1;
  poll_console_keyboard();
  // A hang-up goes ahead of keys still in the queue; 0 tells the caller that the connection ended.
  if (console.hangup_requested && console.hangup_channel == channel) {
    console.hangup_requested = false;
    return 0;
  }
  if (!is_shown(channel)) {
    console_channel& shown = console.channels[console.shown];
    // The queued keys were typed on the shown channel. If nobody is connected there, they mark it
    // for console_accept and stay in the queue.
    if (!shown.connected && console.key_count > 0) shown.waiting = 1;
    return 0;
  }
  console_channel& c = console.channels[channel];
  int n = 0;
  // Keys beyond maximum stay queued for the next read.
  while (console.key_count > 0 && n < maximum) {
    int key = take_queued_key();
    // Hidden input (a password) is neither shown nor kept in the history.
    if (c.echo) {
      echo_key(channel, key);
      add_key_to_history(key);
    }
    buffer[n++] = char(key & 0xff);
  }
  if (n == 0) {
    // Nothing typed after all; the connection stays.
    connection_errno = EMSGSIZE;
    return -1;
  }
  return n;
}

int console_accept(connection_peer*) {
  if (!console.open) {
    connection_errno = CONNECTION_NOTHING_PENDING;
    return -1;
  }
  poll_console_keyboard();
  run_wake_check();
  // Takes one waiting channel per call, the lowest first; others keep their flag for later calls.
  // Echo starts switched on.
  for (int i = 0; i < CONSOLE_CHANNELS; i++) {
    console_channel& c = console.channels[i];
    if (!c.waiting) continue;
    c.echo = 1;
    c.connected = 1;
    c.waiting = 0;
    draw_status_bar(i);
    refresh_console();
    return i;
  }
  refresh_console();
  connection_errno = CONNECTION_NOTHING_PENDING;
  return -1;
}

int console_poll(connection_mask* mask, int base, int count) {
  if (!console.open) {
    // A closed console has no active descriptors, so asking for one is an error, while an empty
    // request finds nothing ready.
    for (int d = base; d < base + count; d++)
      if (is_in_mask(mask, d)) {
        connection_errno = EMSGSIZE;
        return -1;
      }
    return 0;
  }
  poll_console_keyboard();
  take_pending_special_key();
  bool any = false;
  for (int d = base; d < base + count; d++) {
    if (!is_in_mask(mask, d)) continue;
    any = true;
    if (!channel_is_valid(d - base)) return -1;
  }
  if (!any) return 0;
  run_wake_check();
  int shown = base + console.shown;
  int hung_up = base + console.hangup_channel;
  // Both answers are taken from the mask before the loop below clears the group's bits.
  bool hang_up = console.hangup_requested && is_in_mask(mask, hung_up);
  bool ready = is_in_mask(mask, shown) && console.key_count > 0;
  for (int d = base; d < base + count; d++) remove_from_mask(mask, d);
  if (hang_up) set_in_mask(mask, hung_up);
  if (ready) set_in_mask(mask, shown);
  // Counts descriptors, not events: a hang-up and keys on the same channel make 1, a hang-up on
  // one channel and keys on another make 2.
  return (hang_up ? 1 : 0) + (ready && !(hang_up && hung_up == shown) ? 1 : 0);
}

void refresh_console() {
  if (!console.open || !console.on_terminal) return;
  bool redraw = false;
  if (console_continue_signalled) {
    // Each flag is cleared before its work is done, so a signal arriving meanwhile is handled by
    // the next call.
    console_continue_signalled = 0;
    terminal_continue_after_stop();
    // A resize while the driver was stopped went to the foreground job.
    console_resize_signalled = 1;
  }
  if (console_resize_signalled) {
    console_resize_signalled = 0;
    terminal_invalidate();
    resize_console_screen();
    // Every cell goes out again, whether or not the layout changed.
    redraw = true;
  }
  // Several beeps since the last refresh sound as one bell.
  if (screen.beeps) {
    screen.beeps = 0;
    terminal_bell();
  }
  if (screen.changed || redraw) {
    screen.changed = false;
    terminal_show(screen.cells, screen.rows, screen.cursor_row, screen.cursor_column);
  }
}

// Replaces the operation table alone; the group's name, base and count stay as they are.
void install_console_group() { connection_groups[CONSOLE_GROUP].ops = console_ops; }
