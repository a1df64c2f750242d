// The terminal side of the console without a terminal: key sequences into
// PC key codes, PC attributes into SGR sequences, cells into glyphs, and
// the screen grid's clipping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/terminal.h"
#include "users/screen.h"

namespace {

void collect(int key, void* context) { static_cast<std::vector<int>*>(context)->push_back(key); }

std::vector<int> decode(const std::string& bytes, bool flush = false) {
  key_decoder d{};
  std::vector<int> keys;
  decode_key_bytes(&d, reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()), collect, &keys);
  if (flush) flush_key_decoder(&d, collect, &keys);
  return keys;
}

struct KeyCase {
  const char* bytes;
  std::vector<int> keys;
};

TEST(ConsoleKeys, SequencesBecomePcKeyCodes) {
  const KeyCase cases[] = {
      {"a", {'a'}},
      {"\r", {13}},
      {"\x7f", {127}},
      {"\x1bOP", {KEY_F1}},
      {"\x1bOS", {KEY_F1 + 3}},
      {"\x1b[11~", {KEY_F1}},
      {"\x1b[15~", {KEY_F1 + 4}},
      {"\x1b[17~", {KEY_F1 + 5}},
      {"\x1b[21~", {KEY_F10}},
      {"\x1b[[A", {KEY_F1}},
      {"\x1b[[E", {KEY_F1 + 4}},
      {"\x1b[A", {KEY_UP}},
      {"\x1b[B", {KEY_DOWN}},
      {"\x1b[C", {KEY_RIGHT}},
      {"\x1b[D", {KEY_LEFT}},
      {"\x1bOA", {KEY_UP}},
      {"\x1b[1;5A", {KEY_UP}},
      {"\x1b[1;2P", {KEY_F1}},
      {"\x1b[H", {KEY_HOME}},
      {"\x1b[F", {KEY_END}},
      {"\x1bOH", {KEY_HOME}},
      {"\x1b[1~", {KEY_HOME}},
      {"\x1b[7~", {KEY_HOME}},
      {"\x1b[4~", {KEY_END}},
      {"\x1b[8~", {KEY_END}},
      {"\x1b[2~", {KEY_INSERT}},
      {"\x1b[3~", {KEY_DELETE}},
      {"\x1b[5~", {KEY_PAGE_UP}},
      {"\x1b[6~", {KEY_PAGE_DOWN}},
      {"\x1b[Z", {KEY_SHIFT_TAB}},
      {"\x1b" "e", {KEY_ALT_E}},
      {"\x1bs", {KEY_ALT_S}},
      {"\x1b" "f", {KEY_ALT_F}},
      {"\x1bh", {KEY_ALT_H}},
      {"\x1bH", {KEY_ALT_H}},
      {"\x1bz", {KEY_ALT_Z}},
      {"\x1bx", {KEY_ALT_X}},
      {"\x1bm", {KEY_ALT_M}},
      // Unknown sequences vanish whole; what follows them is typed.
      {"\x1b[99~b", {'b'}},
      {"\x1b[1;2Xc", {'c'}},
      {"\x1bO~d", {'d'}},
      // ESC before something that is no Alt key stands for itself.
      {"\x1b" "1", {27, '1'}},
      {"\x1b\x1b[A", {27, KEY_UP}},
      // A control byte breaks a sequence and is a key of its own.
      {"\x1b[1\r", {13}},
      {"ab\x1bOQcd", {'a', 'b', KEY_F1 + 1, 'c', 'd'}},
  };
  for (const KeyCase& c : cases) EXPECT_EQ(decode(c.bytes), c.keys) << c.bytes;
}

TEST(ConsoleKeys, HeldSequencesAcrossReadsAndTheEscapeTimeout) {
  key_decoder d{};
  std::vector<int> keys;
  decode_key_bytes(&d, reinterpret_cast<const uint8_t*>("\x1b["), 2, collect, &keys);
  EXPECT_TRUE(key_decoder_is_holding(&d));
  EXPECT_TRUE(keys.empty());
  decode_key_bytes(&d, reinterpret_cast<const uint8_t*>("2~"), 2, collect, &keys);
  EXPECT_EQ(keys, std::vector<int>{KEY_INSERT});
  EXPECT_FALSE(key_decoder_is_holding(&d));

  EXPECT_EQ(decode("\x1b", true), std::vector<int>{27});
  EXPECT_EQ(decode("\x1bO", true), std::vector<int>{256 + 24});  // Alt-O
  EXPECT_EQ(decode("\x1b[12", true), std::vector<int>{});

  // Endless parameters are noise, not a crash.
  std::string noise = "\x1b[" + std::string(200, '1') + "~x";
  EXPECT_EQ(decode(noise), std::vector<int>{'x'});
}

TEST(ConsoleTerminal, AttributesBecomeSgrSequences) {
  struct Case {
    uint8_t attribute;
    const char* sgr;
  };
  const Case cases[] = {
      {0x07, "\033[0;37;40m"},     // light grey on black
      {0x70, "\033[0;30;47m"},     // black on light grey
      {0x04, "\033[0;31;40m"},     // PC red is ANSI 1
      {0x01, "\033[0;34;40m"},     // PC blue is ANSI 4
      {0x0c, "\033[0;91;40m"},     // bright red
      {0x1f, "\033[0;97;44m"},     // bright white on blue
      {0x42, "\033[0;32;41m"},     // green on red
      {0x8e, "\033[0;93;40;5m"},   // blinking yellow
  };
  for (const Case& c : cases) {
    char out[32];
    int n = format_attribute_sgr(c.attribute, out, sizeof out);
    EXPECT_EQ(std::string(out, size_t(n)), c.sgr) << int(c.attribute);
  }
}

TEST(ConsoleTerminal, CellsBecomeSafeGlyphs) {
  struct Case {
    uint8_t character;
    const char* glyph;
  };
  const Case cases[] = {
      {'A', "A"}, {0, " "}, {27, "\xc2\xb7"}, {7, "\xc2\xb7"}, {0x9b, "\xc2\xb7"}, {0xe9, "\xc3\xa9"}, {0xa0, "\xc2\xa0"},
  };
  for (const Case& c : cases) {
    char out[4];
    int n = format_cell_glyph(c.character, out);
    EXPECT_EQ(std::string(out, size_t(n)), c.glyph) << int(c.character);
  }
}

TEST(ConsoleScreen, RowsAreClampedAndWritesClipped) {
  const int rows[][2] = {{10, 25}, {25, 25}, {43, 43}, {50, 50}, {200, 50}};
  for (const auto& r : rows) {
    set_screen_rows(r[0]);
    EXPECT_EQ(screen_rows(), r[1]);
  }
  set_screen_rows(25);
  clear_screen(0x07);
  put_cell('x', 0x07, 80, 0);
  put_cell('x', 0x07, 0, 25);
  put_cell('x', 0x07, -1, 3);
  for (int i = 0; i < 25 * 80; i++) ASSERT_EQ(screen.cells[i], uint16_t(' ' | 0x0700)) << i;
  // A copy that runs past the last row stops there.
  std::vector<uint16_t> many(3000, uint16_t('y' | 0x0700));
  copy_cells_to_screen(many.data(), int(many.size()), 24 * 80 + 10);
  EXPECT_EQ(screen.cells[24 * 80 + 10], uint16_t('y' | 0x0700));
  EXPECT_EQ(screen.cells[24 * 80 + 9], uint16_t(' ' | 0x0700));
  EXPECT_EQ(screen.cells[25 * 80], 0);  // the row after the screen was not touched
  set_cursor(99, 99);
  EXPECT_EQ(screen.cursor_row, 24);
  EXPECT_EQ(screen.cursor_column, 79);
}

TEST(ConsoleScreen, AttributeLetters) {
  struct Case {
    const char* letters;
    uint8_t attribute;
  };
  const Case cases[] = {
      {"", 0x00}, {"rgb", 0x07}, {"i", 0x08}, {"B", 0x10}, {"G", 0x20}, {"R", 0x40}, {"f", 0x80},
      {"rgbB", 0x17}, {"x y!", 0x00}, {"bb", 0x01},
  };
  for (const Case& c : cases) EXPECT_EQ(attribute_from_letters(c.letters), c.attribute) << c.letters;
}

}  // namespace
