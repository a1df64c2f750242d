// The console's text screen: R rows of 80 PC cells (character in the low
// byte, attribute in the high byte) and a cursor, with the few operations
// the console logic draws with. R is the terminal's height clamped to
// 25..50, or 25 in the short video mode; every write is clipped to the
// screen, so a change of R can never take a copy out of bounds.
#pragma once

#include <cstdint>

constexpr int screen_column_count = 80;
constexpr int screen_min_rows = 25;
constexpr int screen_max_rows = 50;

struct console_screen {
  uint16_t cells[screen_max_rows * screen_column_count];
  int rows;
  int cursor_row;
  int cursor_column;
  bool changed;
  int beeps;  // beeps asked for since the last refresh
};
extern console_screen screen;

// Sets R (clamped to 25..50); the cells are kept where they still fit.
void set_screen_rows(int rows);
int screen_rows();
int screen_columns();

// Each is ignored or clipped outside the screen.
void put_cell(uint8_t character, uint8_t attribute, int column, int row);
// count cells into the screen from cell index start (row * 80 + column).
void copy_cells_to_screen(const uint16_t* cells, int count, int start);
void set_cursor(int row, int column);
void clear_screen(uint8_t attribute);
// Blanks of the attribute on rows first..last.
void clear_screen_rows(uint8_t attribute, int first, int last);
void beep();

// The value of attribute letters ("b" blue, "g" green, "r" red, "i"
// intensity, "B", "G", "R" backgrounds, "f" blink; others ignored).
uint8_t attribute_from_letters(const char* letters);
