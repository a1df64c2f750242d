// The terminal the driver was started in, as the console's screen and
// keyboard: raw mode with the alternate screen (restored on every exit),
// a grid of PC cells (character + attribute) turned into ANSI escape
// sequences for the cells that changed, and key sequences decoded into PC
// key codes (a byte for a key with a character, 256 + scan code otherwise).
#pragma once

#include <cstdint>

// --- Key codes ---------------------------------------------------------------------
constexpr int KEY_SHIFT_TAB = 271;
constexpr int KEY_ALT_E = 274;
constexpr int KEY_ALT_S = 287;
constexpr int KEY_ALT_F = 289;
constexpr int KEY_ALT_H = 291;
constexpr int KEY_ALT_Z = 300;
constexpr int KEY_ALT_X = 301;
constexpr int KEY_ALT_M = 306;
constexpr int KEY_F1 = 315;
constexpr int KEY_F10 = 324;
constexpr int KEY_HOME = 327;
constexpr int KEY_UP = 328;
constexpr int KEY_PAGE_UP = 329;
constexpr int KEY_LEFT = 331;
constexpr int KEY_RIGHT = 333;
constexpr int KEY_END = 335;
constexpr int KEY_DOWN = 336;
constexpr int KEY_PAGE_DOWN = 337;
constexpr int KEY_INSERT = 338;
constexpr int KEY_DELETE = 339;

// How long a lone ESC waits for the rest of a sequence.
constexpr int key_escape_timeout_ms = 50;

// --- Key decoding (pure; tested on its own) --------------------------------------------

// The bytes of a key sequence not yet complete.
struct key_decoder {
  uint8_t held[32];
  int length;
  bool discarding;  // inside an over-long sequence, up to its final byte
};
using key_sink = void (*)(int key, void* context);

// Feeds bytes; each complete key goes to emit. Unknown sequences are
// dropped whole.
void decode_key_bytes(key_decoder* decoder, const uint8_t* data, int length, key_sink emit, void* context);
bool key_decoder_is_holding(const key_decoder* decoder);
// Ends what the decoder holds once the escape timeout has passed: a lone
// ESC is the key 27, ESC and a letter an Alt key, anything else is dropped.
void flush_key_decoder(key_decoder* decoder, key_sink emit, void* context);

// --- Cells to escape sequences (pure; tested on its own) ----------------------------------

// The SGR sequence ("\033[0;...m") for a PC attribute; its length.
int format_attribute_sgr(uint8_t attribute, char* out, int size);
// The bytes the terminal shows for a cell's character (UTF-8); its length.
int format_cell_glyph(uint8_t character, char* out);

constexpr int terminal_grid_columns = 80;
constexpr int terminal_grid_max_rows = 50;

// --- The terminal device ---------------------------------------------------------------

// Whether standard input and output are both the foreground terminal.
bool standard_streams_are_terminal();
// Opens /dev/tty, saves its settings, enters raw mode and the alternate
// screen, installs the exit restorers and watches the terminal in the one
// wait. The restorers: an atexit handler, and for every signal that ends
// the process by default and that nothing else in the driver has taken, a
// handler that restores the saved settings and re-raises the signal with
// its default action. SIGTSTP, SIGTTIN and SIGTTOU give the terminal back
// before the process stops. False (with errno) when the terminal cannot be
// had.
bool open_terminal();
// Restores the saved settings and the normal screen; the terminal is no
// longer used.
void close_terminal();
bool terminal_is_open();
// The terminal hung up or failed: still open for the console's logic, but
// nothing reaches it any more.
bool terminal_is_lost();

// The terminal's size (24 x 80 when it cannot say).
void terminal_window_size(int* rows, int* columns);

// The cells the console wants shown: rows x 80 cells, row-major, and the
// cursor. Only the changed cells are sent, and only when the terminal has
// taken everything sent before (so output never piles up); a screen taller
// than the terminal shows its bottom rows.
void terminal_show(const uint16_t* cells, int rows, int cursor_row, int cursor_column);
// Sends everything at the next show (after a resize or an escape).
void terminal_invalidate();
// After SIGCONT (the main loop calls it, never a handler): in the
// foreground, raw mode and the alternate screen come back and the next show
// sends every cell; in the background the terminal stays with the
// foreground job, and is not read or written until a later SIGCONT finds
// the driver in the foreground.
void terminal_continue_after_stop();
// Sends what is queued, waiting as long as needed (for the help screen and
// before an escape, where the driver blocks anyway).
void terminal_drain_output();
// BEL, at most four times a second.
void terminal_bell();

// Keys decoded so far (reads the terminal without blocking first).
bool terminal_key_available();
// The next key, or -1.
int terminal_read_key();
// Milliseconds until a held ESC becomes a key by itself, or -1.
int terminal_key_timeout_ms();
// Blocks until a key is available or the terminal is lost or a shutdown
// signal arrives; true when a key is there.
bool terminal_wait_for_key();

// Leaves raw mode and the alternate screen for a child program, runs the
// command (split at blanks, found on PATH, the terminal as its standard
// streams), waits for it and takes the terminal back. False when it could
// not be started.
bool run_program_on_terminal(const char* command);

// Standard output and error go to the file (appended) while the console owns
// the terminal, and come back with restore_standard_streams.
bool redirect_standard_streams(const char* path);
void restore_standard_streams();
