// The line-number table: exact bytes for the documented encodings, and
// round trips of code sequences (gaps, long and short runs, includes two
// deep, both relocation forms, widened branches) decoded back to the line
// and include name of every code byte.
#include "compiler/line_numbers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "values/shared_string.h"

namespace {

std::vector<uint8_t> table_of(const line_number_encoder& e) { return {e.bytes.begin(), e.bytes.end()}; }

class LineNumbers : public ::testing::Test {
 protected:
  void SetUp() override {
    init_shared_string_table();
    line_numbers_begin(&enc);
  }
  void TearDown() override { line_numbers_release(&enc); }

  // What each code byte should decode to.
  struct expected_byte {
    int32_t line;
    std::string include;  // "" outside includes
  };

  // Emits n code bytes compiled on `line` of the current file.
  void code(uint32_t n, int32_t line) {
    if (line != pending_line && code_length > enc.recorded_code) line_numbers_record(&enc, code_length, pending_line);
    pending_line = line;
    for (uint32_t i = 0; i < n; i++) expected.push_back({line, current_include()});
    code_length += n;
  }
  void flush() { line_numbers_record(&enc, code_length, pending_line); }
  void include_start(int32_t directive_line, const char* name) {
    flush();
    line_numbers_include_start(&enc, code_length, directive_line, share_string(name));
    names.push_back(name);
    saved_lines.push_back(directive_line);
    pending_line = 0;
  }
  void include_end() {
    line_numbers_include_end(&enc, code_length, pending_line);
    names.pop_back();
    pending_line = saved_lines.back();
    saved_lines.pop_back();
  }
  // Code of `moved_line` placed behind what was compiled so far.
  void moved_code(uint32_t n, int32_t moved_line) {
    flush();
    for (uint32_t i = 0; i < n; i++) expected.push_back({moved_line, current_include()});
    code_length += n;
    line_numbers_relocate(&enc, code_length, moved_line);
  }
  std::string current_include() const { return names.empty() ? "" : names.back(); }

  // The program's string table: constants, then the include names with the
  // most recently pushed first.
  std::vector<char*> strings_for_decoding() const {
    std::vector<char*> strings = {const_cast<char*>("a constant")};
    for (auto it = enc.include_names.rbegin(); it != enc.include_names.rend(); ++it) strings.push_back(*it);
    return strings;
  }

  void expect_round_trip() {
    flush();
    std::vector<char*> strings = strings_for_decoding();
    std::vector<uint8_t> table = table_of(enc);
    for (size_t p = 0; p < expected.size(); p++) {
      line_position got = decode_line_number(table.data(), table.size(), static_cast<uint32_t>(p + 1),
                                             strings.data(), static_cast<uint32_t>(strings.size()));
      ASSERT_EQ(got.line, expected[p].line) << "code byte " << p;
      ASSERT_EQ(got.include_name ? std::string(got.include_name) : std::string(), expected[p].include)
          << "code byte " << p;
    }
  }

  line_number_encoder enc;
  uint32_t code_length = 0;
  int32_t pending_line = 0;
  std::vector<expected_byte> expected;
  std::vector<const char*> names;
  std::vector<int32_t> saved_lines;
};

TEST_F(LineNumbers, DocumentedEncodings) {
  struct encoding_case {
    int32_t line;          // line of the pending code, from line 1 recorded with 1 byte
    uint32_t bytes;
    std::vector<uint8_t> table_tail;
  };
  const encoding_case kCases[] = {
      {2, 3, {3}},               // next line: a plain count
      {3, 1, {8 * 2 + 1 + 47}},  // 2 lines, 1 byte: one combined byte
      {10, 8, {8 * 9 + 8 + 47}}, // 9 lines, 8 bytes: still one byte
      {11, 3, {256 - 9, 3}},     // 10 lines and 3 bytes: a skip of 9, then 3
      {3, 9, {256 - 1, 9}},      // 9 bytes do not fit a combined byte
      {2, 130, {60, 60, 10}},    // long runs in 60-byte pieces
      {2, 120, {60, 60, 0}},
      {50, 1, {256 - 32, 256 - 16, 1}},  // skips of at most 32 lines
  };
  for (const encoding_case& c : kCases) {
    line_numbers_begin(&enc);
    line_numbers_record(&enc, 1, 1);
    line_numbers_record(&enc, 1 + c.bytes, c.line);
    std::vector<uint8_t> want = {1};
    want.insert(want.end(), c.table_tail.begin(), c.table_tail.end());
    EXPECT_EQ(table_of(enc), want) << "line " << c.line << ", " << c.bytes << " bytes";
    EXPECT_EQ(enc.recorded_line, c.line);
  }
  // Nothing pending: nothing written.
  line_numbers_begin(&enc);
  line_numbers_record(&enc, 0, 5);
  EXPECT_TRUE(enc.bytes.empty());
}

TEST_F(LineNumbers, RelocationForms) {
  // Short form: body ends on line 20, the condition was on line 12.
  line_numbers_record(&enc, 5, 12);
  line_numbers_record(&enc, 9, 20);
  size_t before = enc.bytes.size();
  line_numbers_relocate(&enc, 12, 12);
  std::vector<uint8_t> table = table_of(enc);
  ASSERT_GE(table.size(), before + 2);
  EXPECT_EQ(table[before], 192 + (20 - 12 - 1));
  EXPECT_EQ(table[before + 1], 3);  // the moved code, counted as the line after the mark

  // Long form: the moved code lies 100 lines back.
  line_numbers_begin(&enc);
  line_numbers_record(&enc, 5, 10);
  line_numbers_record(&enc, 9, 110);
  before = enc.bytes.size();
  line_numbers_relocate(&enc, 12, 10);
  table = table_of(enc);
  ASSERT_GE(table.size(), before + 4);
  EXPECT_EQ(table[before], 63);
  EXPECT_EQ(table[before + 1], 0);
  EXPECT_EQ(table[before + 2], 99);
  EXPECT_EQ(table[before + 3], 63);

  // Moved code from a later line has no representable distance: the long
  // form is written with 0 instead of a byte that would read as another
  // kind of entry, and the code after it keeps its lines.
  line_numbers_begin(&enc);
  line_numbers_record(&enc, 5, 5);
  before = enc.bytes.size();
  line_numbers_relocate(&enc, 7, 100);
  line_numbers_record(&enc, 10, 110);
  table = table_of(enc);
  ASSERT_GE(table.size(), before + 4);
  EXPECT_EQ(table[before], 63);
  EXPECT_EQ(table[before + 1], 0);
  EXPECT_EQ(table[before + 2], 0);
  EXPECT_EQ(table[before + 3], 63);
  for (uint32_t offset = 8; offset <= 10; offset++)
    EXPECT_EQ(decode_line_number(table.data(), table.size(), offset, nullptr, 0).line, 110);
}

TEST_F(LineNumbers, GapsAndRunsRoundTrip) {
  code(3, 1);
  code(1, 2);
  code(8, 4);    // combined
  code(5, 14);   // skip then count
  code(59, 15);
  code(60, 16);
  code(61, 17);
  code(250, 200);
  code(2, 201);
  code(1, 1000);
  code(7, 1009);
  expect_round_trip();
}

TEST_F(LineNumbers, IncludesTwoDeepRoundTrip) {
  code(4, 1);
  code(2, 3);
  include_start(5, "sys/one.h");
  code(3, 1);
  code(2, 7);
  include_start(9, "sys/two.h");
  code(6, 2);
  code(1, 40);
  include_end();
  code(5, 11);          // back in one.h after its #include line
  include_start(12, "sys/empty.h");
  include_end();        // no code: leaves no trace
  code(2, 14);
  include_end();
  code(9, 6);           // the main file again
  include_start(30, "sys/three.h");
  code(1, 1);
  include_end();
  code(3, 31);
  expect_round_trip();
  ASSERT_EQ(enc.include_names.size(), 3u);
  EXPECT_STREQ(enc.include_names[0], "sys/one.h");
  EXPECT_STREQ(enc.include_names[1], "sys/two.h");
  EXPECT_STREQ(enc.include_names[2], "sys/three.h");
  char* taken[3];
  line_numbers_take_include_names(&enc, taken);
  EXPECT_TRUE(enc.include_names.empty());
  EXPECT_STREQ(taken[0], "sys/three.h");
  EXPECT_STREQ(taken[2], "sys/one.h");
  for (char* name : taken) release_shared_string(name);
}

TEST_F(LineNumbers, EmptyIncludeLeavesNoTrace) {
  code(2, 1);
  flush();
  std::vector<uint8_t> without = table_of(enc);
  include_start(20, "empty.h");
  include_start(3, "nested_empty.h");
  include_end();
  include_end();
  EXPECT_EQ(table_of(enc), without);
  EXPECT_TRUE(enc.include_names.empty());
  code(4, 22);
  expect_round_trip();
}

TEST_F(LineNumbers, LoopRelocationsRoundTrip) {
  // while (c) on line 10, body on 11..14: the condition is moved behind.
  code(2, 9);
  code(2, 10);  // the branch to the condition
  code(5, 11);
  code(7, 14);
  moved_code(4, 10);
  // for (i; c; n) on line 20, body 21..60: increment and condition moved (long form).
  code(3, 20);
  code(9, 21);
  code(30, 60);
  moved_code(3, 20);
  moved_code(5, 20);
  code(6, 61);
  code(2, 62);
  // A condition on the same line as the end of the body.
  code(4, 70);
  moved_code(2, 70);
  code(1, 72);
  expect_round_trip();
}

TEST_F(LineNumbers, RelocationInsideAnInclude) {
  code(1, 1);
  include_start(2, "loop.h");
  code(3, 4);
  code(8, 9);
  moved_code(3, 4);
  code(1, 10);
  include_end();
  code(2, 3);
  expect_round_trip();
}

TEST_F(LineNumbers, WidenedBranchesKeepTheTable) {
  // Bytes inserted into recorded code (a branch becoming its 2-byte form)
  // join the entry of the byte before them, whatever that entry's form.
  code(3, 1);    // plain count
  code(8, 3);    // combined with 8 bytes: splits
  code(2, 5);    // combined
  code(59, 6);   // 59: becomes 60 + 0
  code(125, 7);  // 60, 60, 5
  code(1, 9);
  flush();
  struct insertion { uint32_t position; };
  const insertion kInsert[] = {{2}, {5}, {13}, {40}, {72}, {100}, {200}};
  for (const insertion& ins : kInsert) {
    uint32_t position = ins.position;
    ASSERT_LT(position, expected.size());
    expected.insert(expected.begin() + position, expected[position - 1]);
    code_length++;
    line_numbers_insert_code_byte(&enc, position);
    ASSERT_EQ(enc.recorded_code, code_length);
  }
  expect_round_trip();
}

TEST_F(LineNumbers, DecoderSurvivesMalformedTables) {
  const std::vector<uint8_t> kTables[] = {
      {62, 62, 5},          // ends without starts
      {61, 61, 61, 3},      // more starts than names
      {63, 1},              // truncated long relocation
      {},
  };
  char* strings[] = {const_cast<char*>("x")};
  for (const auto& t : kTables) {
    line_position got = decode_line_number(t.data(), t.size(), 100, strings, 1);
    EXPECT_GE(got.line, -10);
  }
  EXPECT_EQ(decode_line_number(nullptr, 0, 1, strings, 1).line, 0);
}

TEST_F(LineNumbers, RandomSequencesRoundTrip) {
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % bound;
  };
  for (int round = 0; round < 40; round++) {
    TearDown();
    SetUp();
    code_length = 0;
    pending_line = 0;
    expected.clear();
    names.clear();
    saved_lines.clear();
    int32_t line = 1;
    int32_t last_line_with_code = 0;
    for (int step = 0; step < 200; step++) {
      uint32_t what = next(20);
      if (what < 12) {
        line += static_cast<int32_t>(next(4) == 0 ? next(80) : next(3));
        if (line <= last_line_with_code) line = last_line_with_code;
        code(1 + next(next(4) == 0 ? 200 : 9), line);
        last_line_with_code = line;
      } else if (what < 14 && names.size() < 2) {
        line += 1 + static_cast<int32_t>(next(3));
        include_start(line, next(2) ? "a.h" : "b.h");
        line = 1;
        last_line_with_code = 0;
      } else if (what < 16 && !names.empty()) {
        include_end();
        line = pending_line + 1;
        last_line_with_code = pending_line;
      } else if (what < 18 && last_line_with_code > 0) {
        int32_t back = static_cast<int32_t>(next(3) == 0 ? next(200) : next(20));
        int32_t moved = std::max<int32_t>(1, last_line_with_code - back);
        moved_code(1 + next(10), moved);
        line = last_line_with_code;
      }
    }
    while (!names.empty()) include_end();
    ASSERT_NO_FATAL_FAILURE(expect_round_trip()) << "round " << round;
  }
}

}  // namespace
