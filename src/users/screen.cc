// The console's screen grid. The console draws here; the terminal is told
// about the grid when the console refreshes it, so many small changes in
// one round reach the terminal as one batch.
#include "users/screen.h"

#include <cstring>

// Keeps one global grid that the drawing routines below share. Each fits its arguments to the
// current rows and 80 columns, alters cells or the cursor, then sets changed; beep only adds to a
// counter. Row r, column c lives at cells[r * 80 + c], so changing the row count moves no cell.
console_screen screen = {{}, screen_min_rows, 0, 0, true, 0};

void set_screen_rows(int rows) {
  if (rows < screen_min_rows) rows = screen_min_rows;
  if (rows > screen_max_rows) rows = screen_max_rows;
  // Shrinking leaves old cells beyond the new end, so growing must zero them before rows is
  // updated: 25 to 30 clears indices 2000 to 2399.
  if (rows > screen.rows)
    std::memset(screen.cells + screen.rows * screen_column_count, 0,
                sizeof(uint16_t) * size_t(rows - screen.rows) * screen_column_count);
  screen.rows = rows;
  if (screen.cursor_row >= rows) screen.cursor_row = rows - 1;
  screen.changed = true;
}

int screen_rows() { return screen.rows; }
int screen_columns() { return screen_column_count; }

void put_cell(uint8_t character, uint8_t attribute, int column, int row) {
  if (row < 0 || row >= screen.rows || column < 0 || column >= screen_column_count) return;
  // 'A' (0x41) with attribute 0x07 is stored as 0x0741.
  screen.cells[row * screen_column_count + column] = uint16_t(character | attribute << 8);
  screen.changed = true;
}

void copy_cells_to_screen(const uint16_t* cells, int count, int start) {
  int limit = screen.rows * screen_column_count;
  if (start < 0) {
    // Skips the source cells that fall before the screen: start -3 with count 10 copies the last 7
    // to index 0.
    cells -= start;
    count += start;
    start = 0;
  }
  if (start >= limit || count <= 0) return;
  // Subtracting avoids the overflow that start + count could cause.
  if (count > limit - start) count = limit - start;
  std::memcpy(screen.cells + start, cells, sizeof(uint16_t) * size_t(count));
  screen.changed = true;
}

void set_cursor(int row, int column) {
  if (row < 0) row = 0;
  if (row >= screen.rows) row = screen.rows - 1;
  if (column < 0) column = 0;
  if (column >= screen_column_count) column = screen_column_count - 1;
  screen.cursor_row = row;
  screen.cursor_column = column;
  screen.changed = true;
}

void clear_screen_rows(uint8_t attribute, int first, int last) {
  if (first < 0) first = 0;
  if (last >= screen.rows) last = screen.rows - 1;
  uint16_t blank = uint16_t(' ' | attribute << 8);
  // An inverted range writes no cells.
  for (int i = first * screen_column_count; i < (last + 1) * screen_column_count; i++) screen.cells[i] = blank;
  screen.changed = true;
}

void clear_screen(uint8_t attribute) { clear_screen_rows(attribute, 0, screen.rows - 1); }

void beep() { screen.beeps++; }

uint8_t attribute_from_letters(const char* letters) {
  uint8_t a = 0;
  // Bits are ORed, so order and repeats don't matter: "rB" gives 0x14.
  for (const char* p = letters; *p; p++) {
    switch (*p) {
      case 'b': a |= 0x01; break;
      case 'g': a |= 0x02; break;
      case 'r': a |= 0x04; break;
      case 'i': a |= 0x08; break;
      case 'B': a |= 0x10; break;
      case 'G': a |= 0x20; break;
      case 'R': a |= 0x40; break;
      case 'f': a |= 0x80; break;
      default: break;
    }
  }
  return a;
}
