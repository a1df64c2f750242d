// The terminal as a PC text screen and keyboard. The device is /dev/tty in
// raw mode, read and written without blocking inside the one wait; what is
// shown is a shadow grid of the cells last sent, so each show sends only the
// cells that changed, and only once the terminal has taken the previous
// batch. The saved settings come back on every way out of the process: an
// atexit handler for orderly exits and handlers for the signals that end
// the process, which restore and then let the signal take its course. A
// stop (SIGTSTP, SIGTTIN, SIGTTOU) gives the terminal back the same way;
// after the continue the main loop takes it again.
#include "platform/terminal.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "memory/allocate.h"
#include "platform/monotonic_clock.h"
#include "platform/signals.h"
#include "platform/wait.h"

extern char** environ;

// --- Key decoding --------------------------------------------------------------------------

namespace {

constexpr uint8_t kEsc = 27;

// Scan codes of the letters, for Alt + letter.
int alt_letter_key(uint8_t c) {
  static const uint8_t scan[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                   49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
  if (c >= 'a' && c <= 'z') return 256 + scan[c - 'a'];
  if (c >= 'A' && c <= 'Z') return 256 + scan[c - 'A'];
  return -1;
}

// The key of a complete CSI sequence ESC [ params final, or -1.
int csi_key(const uint8_t* params, int length, uint8_t final) {
  // The first number; a second one (xterm's modifier) is ignored.
  int first = -1;
  for (int i = 0; i < length && params[i] != ';'; i++) {
    if (params[i] < '0' || params[i] > '9') return -1;
    first = (first < 0 ? 0 : first * 10) + (params[i] - '0');
    if (first > 1000) return -1;
  }
  switch (final) {
    case 'A': return KEY_UP;
    case 'B': return KEY_DOWN;
    case 'C': return KEY_RIGHT;
    case 'D': return KEY_LEFT;
    case 'H': return KEY_HOME;
    case 'F': return KEY_END;
    case 'Z': return KEY_SHIFT_TAB;
    case 'P': return KEY_F1;
    case 'Q': return KEY_F1 + 1;
    case 'R': return KEY_F1 + 2;
    case 'S': return KEY_F1 + 3;
    case '~':
      switch (first) {
        case 1: case 7: return KEY_HOME;
        case 2: return KEY_INSERT;
        case 3: return KEY_DELETE;
        case 4: case 8: return KEY_END;
        case 5: return KEY_PAGE_UP;
        case 6: return KEY_PAGE_DOWN;
        case 11: case 12: case 13: case 14: case 15: return KEY_F1 + (first - 11);
        case 17: case 18: case 19: case 20: case 21: return KEY_F1 + 5 + (first - 17);
        default: return -1;
      }
    default: return -1;
  }
}

// The key of ESC O final (the application-mode forms), or -1.
int ss3_key(uint8_t final) {
  switch (final) {
    case 'P': return KEY_F1;
    case 'Q': return KEY_F1 + 1;
    case 'R': return KEY_F1 + 2;
    case 'S': return KEY_F1 + 3;
    case 'A': return KEY_UP;
    case 'B': return KEY_DOWN;
    case 'C': return KEY_RIGHT;
    case 'D': return KEY_LEFT;
    case 'H': return KEY_HOME;
    case 'F': return KEY_END;
    default: return -1;
  }
}

void emit_key(int key, key_sink emit, void* context) {
  if (key >= 0) emit(key, context);
}

}  // namespace

bool key_decoder_is_holding(const key_decoder* d) { return d->length > 0 || d->discarding; }

void decode_key_bytes(key_decoder* d, const uint8_t* data, int length, key_sink emit, void* context) {
  for (int i = 0; i < length; i++) {
    uint8_t b = data[i];
    if (d->discarding) {
      if (b >= 0x20 && b <= 0x3f) continue;
      d->discarding = false;
      if (b >= 0x40 && b <= 0x7e) continue;
    }
    if (d->length == 0) {
      if (b == kEsc)
        d->held[d->length++] = b;
      else
        emit(b, context);
      continue;
    }
    if (d->length == 1) {
      if (b == '[' || b == 'O') {
        d->held[d->length++] = b;
      } else if (b == kEsc) {
        emit(kEsc, context);  // the first ESC stood alone
      } else {
        d->length = 0;
        int alt = alt_letter_key(b);
        if (alt >= 0) {
          emit(alt, context);
        } else {
          emit(kEsc, context);
          i--;  // the byte is an ordinary key of its own
        }
      }
      continue;
    }
    bool csi = d->held[1] == '[';
    // The Linux console's function keys: ESC [ [ A .. E.
    if (csi && d->length == 2 && b == '[') {
      d->held[d->length++] = b;
      continue;
    }
    if (csi && d->length == 3 && d->held[2] == '[') {
      d->length = 0;
      if (b >= 'A' && b <= 'E') emit(KEY_F1 + (b - 'A'), context);
      continue;
    }
    if (b >= 0x20 && b <= 0x3f) {
      // Parameters and intermediates; an over-long sequence is noise.
      if (d->length < int(sizeof d->held)) {
        d->held[d->length++] = b;
      } else {
        d->length = 0;
        d->discarding = true;
      }
      continue;
    }
    if (b >= 0x40 && b <= 0x7e) {
      int key = csi ? csi_key(d->held + 2, d->length - 2, b) : (d->length == 2 ? ss3_key(b) : -1);
      // ESC O with parameters (xterm's modified F1-F4): the final decides.
      if (!csi && d->length > 2) key = ss3_key(b);
      d->length = 0;
      emit_key(key, emit, context);
      continue;
    }
    // A control byte inside a sequence: the sequence is dropped and the
    // byte is a key of its own.
    d->length = 0;
    i--;
  }
}

void flush_key_decoder(key_decoder* d, key_sink emit, void* context) {
  if (d->length == 1)
    emit(kEsc, context);
  else if (d->length == 2 && d->held[1] == 'O')
    emit(alt_letter_key('o'), context);
  d->length = 0;
  d->discarding = false;
}

// --- Cells to escape sequences -------------------------------------------------------------

namespace {

// PC colour bits are blue 1, green 2, red 4; ANSI numbers red 1, green 2,
// blue 4: bits 0 and 2 swap.
int ansi_colour(int pc) { return ((pc & 1) << 2) | (pc & 2) | ((pc & 4) >> 2); }

}  // namespace

int format_attribute_sgr(uint8_t attribute, char* out, int size) {
  int fg = ansi_colour(attribute & 7);
  int bg = ansi_colour((attribute >> 4) & 7);
  bool bright = attribute & 0x08;
  bool blink = attribute & 0x80;
  int n = 0;
  char text[32];
  n = std::snprintf(text, sizeof text, "\033[0;%d;%d%sm", bright ? 90 + fg : 30 + fg, 40 + bg, blink ? ";5" : "");
  if (n >= size) n = size - 1;
  std::memcpy(out, text, size_t(n));
  out[n] = '\0';
  return n;
}

int format_cell_glyph(uint8_t c, char* out) {
  if (c >= 32 && c < 127) {
    out[0] = char(c);
    return 1;
  }
  if (c == 0) {
    out[0] = ' ';
    return 1;
  }
  if (c >= 0xa0) {
    // Latin-1 as UTF-8.
    out[0] = char(0xc0 | (c >> 6));
    out[1] = char(0x80 | (c & 0x3f));
    return 2;
  }
  // Control characters (the ESC of a broken sequence among them) and the
  // C1 range would steer the terminal; they show as a middle dot.
  out[0] = char(0xc2);
  out[1] = char(0xb7);
  return 2;
}

// --- The device ------------------------------------------------------------------------------

namespace {

int tty_fd = -1;
bool tty_lost = false;
termios saved_settings;
bool settings_saved = false;
bool restorers_installed = false;

// Standard output and error while they are redirected.
int saved_stdout = -1;
int saved_stderr = -1;

// What the terminal shows (valid rows only) and what it should show.
uint16_t shown_cells[terminal_grid_max_rows][terminal_grid_columns];
bool shown_row_valid[terminal_grid_max_rows];
uint16_t wanted_cells[terminal_grid_max_rows * terminal_grid_columns];
int wanted_rows = 0;
int wanted_cursor_row = 0;
int wanted_cursor_column = 0;
bool show_pending = false;
bool clear_needed = true;
int shown_terminal_rows = 0;
int shown_terminal_columns = 0;

std::vector<char, block_allocator<char>>* output_queue = nullptr;

key_decoder decoder{};
int key_ring[512];
int key_head = 0;
int key_count = 0;
int64_t escape_held_since = 0;
int64_t last_bell = 0;

constexpr const char kEnterScreen[] = "\033[?1049h\033[0m\033[2J";
constexpr const char kLeaveScreen[] = "\033[0m\033[?1049l";
// What a signal handler sends: CAN first, so that an escape sequence the
// driver was cut off in the middle of ends before the reset is read.
constexpr const char kSignalLeaveScreen[] = "\030\033[0m\033[?1049l";

// Who has the terminal. RAW: the console (raw mode, the alternate screen).
// LENT: a program run by an escape. STOPPED: nobody here; the saved
// settings are back because the driver was stopped, or the driver runs in
// the background, where the terminal belongs to the foreground job.
// Signal handlers read and change it.
enum : int { TERMINAL_RAW, TERMINAL_LENT, TERMINAL_STOPPED };
volatile sig_atomic_t terminal_hold = TERMINAL_RAW;

// Async-signal-safe: only write and tcsetattr. A terminal already given
// back (stopped, or the foreground job's now) is not touched; a lent one
// gets its settings only, the screen belongs to the program.
void reset_terminal_from_signal() {
  if (tty_fd < 0 || !settings_saved || terminal_hold == TERMINAL_STOPPED) return;
  if (terminal_hold == TERMINAL_RAW && !tty_lost) {
    ssize_t ignored = write(tty_fd, kSignalLeaveScreen, sizeof kSignalLeaveScreen - 1);
    (void)ignored;
  }
  tcsetattr(tty_fd, TCSANOW, &saved_settings);
}

// Async-signal-safe: dup2, write and tcsetattr.
void restore_terminal_now() {
  if (saved_stdout >= 0) dup2(saved_stdout, 1);
  if (saved_stderr >= 0) dup2(saved_stderr, 2);
  reset_terminal_from_signal();
}

void restore_at_exit() { restore_terminal_now(); }

// Signals that come from a fault of the process itself: restored and
// passed on to whatever handled them before (the default, or a
// sanitizer's report), always.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
// Every other signal whose default action ends the process: restored and
// re-raised only where nothing in the driver has taken the signal (its
// disposition is still the default), so the driver's own signals keep
// their meaning and an ignored signal stays ignored.
constexpr int kEndingSignals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
// The job-control stops, taken while the console has the terminal.
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

constexpr int kSignalSlots = NSIG;
struct sigaction previous_actions[kSignalSlots];

struct sigaction handler_action(void (*handler)(int), int signal_number, int flags);

void on_fatal_signal(int signal_number) {
  restore_terminal_now();
  if (signal_number > 0 && signal_number < kSignalSlots) sigaction(signal_number, &previous_actions[signal_number], nullptr);
  // The signal comes again at once (SA_NODEFER) with the handler that was
  // there before, so the process ends as that signal says.
  raise(signal_number);
}

// Stops like the default action, with the terminal given back first; after
// the continue the handler is put back and the main loop told, which takes
// the terminal again if the driver is in the foreground. (In an orphaned
// process group the kernel drops the stop, and the main loop simply takes
// the terminal back at once.)
void on_stop_signal(int signal_number) {
  int saved_errno = errno;
  if (terminal_hold == TERMINAL_RAW) {
    reset_terminal_from_signal();
    terminal_hold = TERMINAL_STOPPED;
  }
  struct sigaction stop_by_default {};
  stop_by_default.sa_handler = SIG_DFL;
  sigemptyset(&stop_by_default.sa_mask);
  sigaction(signal_number, &stop_by_default, nullptr);
  raise(signal_number);
  struct sigaction again = handler_action(on_stop_signal, signal_number, SA_RESTART);
  sigaction(signal_number, &again, nullptr);
  note_console_continued();
  errno = saved_errno;
}

// Every other signal is held while a handler runs (a second signal must
// not cut into the restore), except the handled one itself, which must
// act at once when it is raised again. Async-signal-safe.
struct sigaction handler_action(void (*handler)(int), int signal_number, int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigfillset(&action.sa_mask);
  sigdelset(&action.sa_mask, signal_number);
  action.sa_flags = SA_NODEFER | flags;
  return action;
}

bool has_default_action(int signal_number) {
  struct sigaction current {};
  if (sigaction(signal_number, nullptr, &current) != 0) return false;
  return !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL;
}

void catch_ending_signal(int signal_number, bool only_if_default) {
  if (signal_number <= 0 || signal_number >= kSignalSlots) return;
  if (only_if_default && !has_default_action(signal_number)) return;
  struct sigaction action = handler_action(on_fatal_signal, signal_number, 0);
  sigaction(signal_number, &action, &previous_actions[signal_number]);
}

void install_restorers() {
  if (restorers_installed) return;
  restorers_installed = true;
  std::atexit(restore_at_exit);
  for (int s : kFaultSignals) catch_ending_signal(s, false);
  for (int s : kEndingSignals) catch_ending_signal(s, true);
  for (int s = SIGRTMIN; s <= SIGRTMAX; s++) catch_ending_signal(s, true);
  for (int s : kStopSignals) {
    if (!has_default_action(s)) continue;
    struct sigaction action = handler_action(on_stop_signal, s, SA_RESTART);
    sigaction(s, &action, nullptr);
  }
}

void set_raw_mode() {
  termios raw = saved_settings;
  raw.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
  raw.c_oflag &= ~tcflag_t(OPOST);
  raw.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~tcflag_t(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  tcsetattr(tty_fd, TCSANOW, &raw);
}

// The stops are held while the terminal changes hands, so that a stop
// never finds it half given back.
void hold_stop_signals(sigset_t* previous) {
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : kStopSignals) sigaddset(&stops, s);
  sigprocmask(SIG_BLOCK, &stops, previous);
}

void release_stop_signals(const sigset_t* previous) { sigprocmask(SIG_SETMASK, previous, nullptr); }

bool is_foreground_of_terminal() {
  pid_t foreground = tcgetpgrp(tty_fd);
  return foreground >= 0 && foreground == getpgrp();
}

void update_watch();
bool write_queued_output();
void queue_text(const char* text);

// After a stop or a program escape: in the foreground the console takes
// the terminal again (raw mode, the alternate screen, everything sent
// afresh at the next show); in the background the terminal is left alone
// until the next SIGCONT, since changing it would take it from the
// foreground job.
void take_terminal_back() {
  sigset_t held;
  hold_stop_signals(&held);
  if (output_queue) output_queue->clear();
  decoder = {};
  escape_held_since = 0;
  if (!is_foreground_of_terminal()) {
    terminal_hold = TERMINAL_STOPPED;
    release_stop_signals(&held);
    update_watch();
    return;
  }
  set_raw_mode();
  terminal_hold = TERMINAL_RAW;
  release_stop_signals(&held);
  queue_text(kEnterScreen);
  clear_needed = true;
  show_pending = true;
  update_watch();
  write_queued_output();
}

void lose_terminal() {
  if (tty_lost) return;
  tty_lost = true;
  if (tty_fd >= 0) unwatch_descriptor(tty_fd);
  if (output_queue) output_queue->clear();
}

// The console may read and write the terminal now.
bool terminal_is_held() { return tty_fd >= 0 && !tty_lost && terminal_hold == TERMINAL_RAW; }

void queue_text(const char* text, size_t length) {
  if (!output_queue || !terminal_is_held()) return;
  output_queue->insert(output_queue->end(), text, text + length);
}

void queue_text(const char* text) { queue_text(text, std::strlen(text)); }

void on_terminal_ready(int fd, short revents, void* context);

void update_watch() {
  if (tty_fd < 0 || tty_lost) return;
  // A terminal given back is not even polled: its input is the
  // foreground job's, and a poll that always finds it would never sleep.
  if (terminal_hold != TERMINAL_RAW) {
    if (is_watched(tty_fd)) unwatch_descriptor(tty_fd);
    return;
  }
  short events = POLLIN;
  if (output_queue && !output_queue->empty()) events |= POLLOUT;
  watch_descriptor(tty_fd, events, on_terminal_ready, nullptr);
}

void render_wanted();

// Writes what the terminal takes now; false when nothing is left.
bool write_queued_output() {
  if (!output_queue || !terminal_is_held()) return false;
  // A stop waits until the batch is written: what is queued belongs to the
  // alternate screen, not to the screen the stop brings back.
  sigset_t held;
  hold_stop_signals(&held);
  bool failed = false;
  while (!output_queue->empty()) {
    ssize_t n = write(tty_fd, output_queue->data(), output_queue->size());
    if (n > 0) {
      output_queue->erase(output_queue->begin(), output_queue->begin() + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    failed = true;
    break;
  }
  release_stop_signals(&held);
  if (failed) {
    lose_terminal();
    return false;
  }
  if (!terminal_is_held()) return false;
  if (output_queue->empty() && show_pending) render_wanted();
  update_watch();
  return !output_queue->empty();
}

void push_key(int key, void*) {
  if (key_count == int(sizeof key_ring / sizeof key_ring[0])) return;  // typed far ahead: dropped
  key_ring[(key_head + key_count) % int(sizeof key_ring / sizeof key_ring[0])] = key;
  key_count++;
}

void read_terminal_input() {
  if (!terminal_is_held()) return;
  uint8_t buffer[256];
  for (;;) {
    ssize_t n = read(tty_fd, buffer, sizeof buffer);
    if (n > 0) {
      decode_key_bytes(&decoder, buffer, int(n), push_key, nullptr);
      escape_held_since = key_decoder_is_holding(&decoder) ? monotonic_nanoseconds() : 0;
      if (n < ssize_t(sizeof buffer)) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // 0 (raw mode with VMIN 0 gives this when nothing waits on some
    // systems) is harmless; EIO is a hang-up.
    if (n < 0) lose_terminal();
    break;
  }
  if (key_decoder_is_holding(&decoder) && escape_held_since &&
      monotonic_nanoseconds() - escape_held_since >= int64_t(key_escape_timeout_ms) * 1000000) {
    flush_key_decoder(&decoder, push_key, nullptr);
    escape_held_since = 0;
  }
}

void on_terminal_ready(int, short revents, void*) {
  if (!terminal_is_held()) {
    update_watch();
    return;
  }
  if (revents & (POLLERR | POLLNVAL)) {
    lose_terminal();
    return;
  }
  if (revents & POLLIN) read_terminal_input();
  if (revents & POLLOUT) write_queued_output();
  // A hung-up terminal reads as empty for ever.
  if (revents & POLLHUP) lose_terminal();
}

void move_to(int row, int column) {
  char text[32];
  int n = std::snprintf(text, sizeof text, "\033[%d;%dH", row + 1, column + 1);
  queue_text(text, size_t(n));
}

// The changed cells of the wanted grid, as escape sequences.
void render_wanted() {
  show_pending = false;
  if (tty_lost || !output_queue) return;
  int term_rows = 24, term_columns = 80;
  terminal_window_size(&term_rows, &term_columns);
  if (term_rows != shown_terminal_rows || term_columns != shown_terminal_columns) clear_needed = true;
  if (clear_needed) {
    queue_text("\033[0m\033[2J");
    for (bool& valid : shown_row_valid) valid = false;
    clear_needed = false;
    shown_terminal_rows = term_rows;
    shown_terminal_columns = term_columns;
  }
  int offset = wanted_rows > term_rows ? wanted_rows - term_rows : 0;
  int columns = term_columns < terminal_grid_columns ? term_columns : terminal_grid_columns;
  int attribute = -1;
  int cursor_row = -1, cursor_column = -1;
  for (int r = offset; r < wanted_rows; r++) {
    int screen_row = r - offset;
    const uint16_t* want = wanted_cells + r * terminal_grid_columns;
    uint16_t* have = shown_cells[screen_row];
    bool valid = shown_row_valid[screen_row];
    for (int c = 0; c < columns; c++) {
      if (valid && have[c] == want[c]) continue;
      if (cursor_row != screen_row || cursor_column != c) move_to(screen_row, c);
      uint16_t cell = want[c];
      int cell_attribute = cell == 0 ? 0 : cell >> 8;
      if (cell_attribute != attribute) {
        char sgr[32];
        int n = format_attribute_sgr(uint8_t(cell_attribute), sgr, sizeof sgr);
        queue_text(sgr, size_t(n));
        attribute = cell_attribute;
      }
      char glyph[4];
      int n = format_cell_glyph(uint8_t(cell & 0xff), glyph);
      queue_text(glyph, size_t(n));
      have[c] = cell;
      cursor_row = screen_row;
      // At the last column the terminal's cursor position is uncertain.
      cursor_column = c + 1 < columns ? c + 1 : -1;
    }
    shown_row_valid[screen_row] = true;
  }
  // Rows below a shorter screen (after the 25-row toggle) stay blank.
  for (int r = wanted_rows - offset; r < term_rows && r < terminal_grid_max_rows; r++) {
    if (shown_row_valid[r]) {
      move_to(r, 0);
      queue_text("\033[0m\033[K");
      attribute = -1;
      shown_row_valid[r] = false;
    }
  }
  int row = wanted_cursor_row - offset;
  if (row >= 0 && row < term_rows) move_to(row, wanted_cursor_column < columns ? wanted_cursor_column : columns - 1);
}

}  // namespace

bool standard_streams_are_terminal() {
  if (!isatty(0) || !isatty(1)) return false;
  // A driver started in the background must not take the terminal.
  pid_t foreground = tcgetpgrp(0);
  return foreground >= 0 && foreground == getpgrp();
}

bool open_terminal() {
  if (tty_fd >= 0) return true;
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  if (tcgetattr(fd, &saved_settings) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return false;
  }
  tty_fd = fd;
  settings_saved = true;
  tty_lost = false;
  terminal_hold = TERMINAL_RAW;
  if (!output_queue) {
    void* place = allocate_permanent(sizeof *output_queue);
    output_queue = new (place) std::vector<char, block_allocator<char>>();
  }
  install_restorers();
  set_raw_mode();
  queue_text(kEnterScreen);
  clear_needed = true;
  decoder = {};
  key_count = 0;
  update_watch();
  write_queued_output();
  return true;
}

void close_terminal() {
  if (tty_fd < 0) return;
  if (terminal_is_held()) terminal_drain_output();
  if (is_watched(tty_fd)) unwatch_descriptor(tty_fd);
  sigset_t held;
  hold_stop_signals(&held);
  // A terminal given back (the driver in the background) is the foreground
  // job's: neither its screen nor its settings are touched.
  if (terminal_is_held()) {
    ssize_t ignored = write(tty_fd, kLeaveScreen, sizeof kLeaveScreen - 1);
    (void)ignored;
  }
  if (settings_saved && terminal_hold != TERMINAL_STOPPED) tcsetattr(tty_fd, TCSANOW, &saved_settings);
  settings_saved = false;
  close(tty_fd);
  tty_fd = -1;
  tty_lost = false;
  terminal_hold = TERMINAL_RAW;
  release_stop_signals(&held);
  if (output_queue) output_queue->clear();
}

void terminal_continue_after_stop() {
  if (tty_fd < 0 || tty_lost || terminal_hold == TERMINAL_LENT) return;
  take_terminal_back();
}

bool terminal_is_open() { return tty_fd >= 0; }
bool terminal_is_lost() { return tty_lost; }

void terminal_window_size(int* rows, int* columns) {
  winsize size{};
  if (tty_fd >= 0 && !tty_lost && ioctl(tty_fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
    *rows = size.ws_row;
    *columns = size.ws_col;
    return;
  }
  *rows = 24;
  *columns = 80;
}

void terminal_show(const uint16_t* cells, int rows, int cursor_row, int cursor_column) {
  if (rows > terminal_grid_max_rows) rows = terminal_grid_max_rows;
  if (rows < 0) rows = 0;
  std::memcpy(wanted_cells, cells, sizeof(uint16_t) * size_t(rows) * terminal_grid_columns);
  if (rows != wanted_rows) clear_needed = true;
  wanted_rows = rows;
  wanted_cursor_row = cursor_row;
  wanted_cursor_column = cursor_column;
  show_pending = true;
  if (!terminal_is_held()) return;
  if (output_queue->empty()) {
    render_wanted();
    write_queued_output();
  }
}

void terminal_invalidate() { clear_needed = true; }

void terminal_drain_output() {
  // A terminal that takes nothing for two seconds (stopped, say) gets no
  // more waiting: what it has not taken is dropped and redrawn later.
  int64_t deadline = monotonic_nanoseconds() + 2000000000;
  while (tty_fd >= 0 && !tty_lost && write_queued_output()) {
    if (monotonic_nanoseconds() > deadline) {
      output_queue->clear();
      clear_needed = true;
      break;
    }
    pollfd p{tty_fd, POLLOUT, 0};
    if (poll(&p, 1, 100) < 0 && errno != EINTR) break;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      lose_terminal();
      break;
    }
  }
}

void terminal_bell() {
  int64_t now = monotonic_nanoseconds();
  if (last_bell && now - last_bell < 250000000) return;
  last_bell = now;
  queue_text("\a", 1);
  write_queued_output();
}

bool terminal_key_available() {
  read_terminal_input();
  return key_count > 0;
}

int terminal_read_key() {
  if (key_count == 0) return -1;
  int key = key_ring[key_head];
  key_head = (key_head + 1) % int(sizeof key_ring / sizeof key_ring[0]);
  key_count--;
  return key;
}

int terminal_key_timeout_ms() {
  if (!key_decoder_is_holding(&decoder) || !escape_held_since) return -1;
  int64_t left = int64_t(key_escape_timeout_ms) - (monotonic_nanoseconds() - escape_held_since) / 1000000;
  return left > 0 ? int(left) : 0;
}

bool terminal_wait_for_key() {
  for (;;) {
    if (terminal_key_available()) return true;
    // A stop ends the wait too: no key will come before the terminal is
    // taken back.
    if (!terminal_is_held() || shutdown_signalled) return false;
    terminal_drain_output();
    pollfd p{tty_fd, POLLIN, 0};
    int timeout = terminal_key_timeout_ms();
    if (poll(&p, 1, timeout) < 0 && errno != EINTR) return false;
    if (p.revents & (POLLERR | POLLNVAL)) lose_terminal();
  }
}

bool run_program_on_terminal(const char* command) {
  if (!terminal_is_held()) return false;
  // The words of the command; no shell is involved.
  char text[1024];
  std::snprintf(text, sizeof text, "%s", command);
  char* argv[33];
  int argc = 0;
  for (char* p = text; *p && argc < 32;) {
    while (*p == ' ' || *p == '\t') *p++ = '\0';
    if (!*p) break;
    argv[argc++] = p;
    while (*p && *p != ' ' && *p != '\t') p++;
  }
  argv[argc] = nullptr;
  if (argc == 0) return false;

  terminal_drain_output();
  sigset_t held;
  hold_stop_signals(&held);
  // A stop while the output drained has given the terminal back already.
  if (!terminal_is_held()) {
    release_stop_signals(&held);
    return false;
  }
  ssize_t ignored = write(tty_fd, kLeaveScreen, sizeof kLeaveScreen - 1);
  (void)ignored;
  tcsetattr(tty_fd, TCSANOW, &saved_settings);
  terminal_hold = TERMINAL_LENT;
  release_stop_signals(&held);
  // The child shares the open terminal; it must not inherit non-blocking
  // reads.
  int flags = fcntl(tty_fd, F_GETFL);
  fcntl(tty_fd, F_SETFL, flags & ~O_NONBLOCK);

  // Ctrl-C and Ctrl-\ belong to the child while it runs.
  struct sigaction ignore {}, old_int {}, old_quit {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGQUIT, &ignore, &old_quit);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, tty_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, tty_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, tty_fd, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t child = -1;
  int status = posix_spawnp(&child, argv[0], &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (status == 0) {
    int child_status = 0;
    while (waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
    }
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);

  fcntl(tty_fd, F_SETFL, flags | O_NONBLOCK);
  take_terminal_back();
  return status == 0;
}

bool redirect_standard_streams(const char* path) {
  if (saved_stdout >= 0) return true;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::fflush(stdout);
  std::fflush(stderr);
  saved_stdout = fcntl(1, F_DUPFD_CLOEXEC, 3);
  saved_stderr = fcntl(2, F_DUPFD_CLOEXEC, 3);
  dup2(fd, 1);
  dup2(fd, 2);
  close(fd);
  return true;
}

void restore_standard_streams() {
  if (saved_stdout < 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_stdout, 1);
  dup2(saved_stderr, 2);
  close(saved_stdout);
  close(saved_stderr);
  saved_stdout = -1;
  saved_stderr = -1;
}
