// Encoding and decoding the line-number table. The encoder mirrors the
// decoder's running line in `recorded_line`, so whatever it emits, the
// decoder arrives at the same line at the same code offset.
#include "compiler/line_numbers.h"

#include <algorithm>

#include "compiler/program.h"
#include "values/shared_string.h"

namespace {

void emit(line_number_encoder* e, uint8_t b) { e->bytes.push_back(b); }

// Empty lines up to `target` (nothing when the table is there already).
void skip_lines_to(line_number_encoder* e, int32_t target) {
  while (e->recorded_line < target) {
    int32_t k = std::min<int32_t>(target - e->recorded_line, 32);
    emit(e, static_cast<uint8_t>(256 - k));
    e->recorded_line += k;
  }
}

}  // namespace

void line_numbers_release(line_number_encoder* e) {
  for (char* name : e->include_names) release_shared_string(name);
  e->include_names.clear();
  e->include_names.shrink_to_fit();
  e->bytes.clear();
  e->bytes.shrink_to_fit();
  e->includes.clear();
  e->includes.shrink_to_fit();
  e->recorded_code = 0;
  e->recorded_line = 0;
}

void line_numbers_take_include_names(line_number_encoder* e, char** dest) {
  size_t n = e->include_names.size();
  for (size_t i = 0; i < n; i++) dest[i] = e->include_names[n - 1 - i];
  e->include_names.clear();
}

void line_numbers_begin(line_number_encoder* e) { line_numbers_release(e); }

void line_numbers_record(line_number_encoder* e, uint32_t code_length, int32_t line) {
  if (code_length <= e->recorded_code) return;
  uint32_t n = code_length - e->recorded_code;
  e->recorded_code = code_length;
  int32_t advance = line - e->recorded_line;
  if (n <= 8 && advance >= 2 && advance <= 9) {
    emit(e, static_cast<uint8_t>(8 * advance + n + 47));
    e->recorded_line = line;
    return;
  }
  // The code entry itself counts one line; the skips bring the rest.
  e->recorded_line++;
  skip_lines_to(e, line);
  for (; n >= 60; n -= 60) emit(e, LINE_CODE_60);
  emit(e, static_cast<uint8_t>(n));
}

void line_numbers_include_start(line_number_encoder* e, uint32_t code_length, int32_t directive_line,
                                char* name) {
  // Code still pending was compiled before the directive.
  line_numbers_record(e, code_length, directive_line - 1);
  line_number_encoder::open_include open;
  open.before_flush = e->bytes.size();
  open.line_before_flush = e->recorded_line;
  skip_lines_to(e, directive_line - 1);
  emit(e, LINE_INCLUDE_START);
  open.after_start = e->bytes.size();
  // The decoder saves its line + 1 at the 61 and returns to it at the 62.
  open.return_line = e->recorded_line + 1;
  e->includes.push_back(open);
  e->include_names.push_back(name);
  e->recorded_line = 0;
}

void line_numbers_include_end(line_number_encoder* e, uint32_t code_length, int32_t last_line) {
  if (e->includes.empty()) return;
  line_numbers_record(e, code_length, last_line);
  line_number_encoder::open_include open = e->includes.back();
  e->includes.pop_back();
  if (e->bytes.size() == open.after_start) {
    // The file left no code: take back the 61, the skips before it and its name.
    e->bytes.resize(open.before_flush);
    e->recorded_line = open.line_before_flush;
    if (!e->include_names.empty()) {
      release_shared_string(e->include_names.back());
      e->include_names.pop_back();
    }
    return;
  }
  emit(e, LINE_INCLUDE_END);
  e->recorded_line = open.return_line;
}

void line_numbers_relocate(line_number_encoder* e, uint32_t code_length, int32_t moved_line) {
  int32_t recorded = e->recorded_line;
  int32_t d = recorded - moved_line - 1;
  if (d >= -64 && d < 32) {
    emit(e, static_cast<uint8_t>(192 + d));
  } else {
    // The long form holds 0..65535. A distance outside (moved code from a
    // later line, or a loop longer than 65535 lines) is clamped rather than
    // written as a short-form byte that would read as another entry.
    int32_t v = std::clamp<int32_t>(d, 0, 65535);
    emit(e, LINE_RELOCATE_LONG);
    emit(e, static_cast<uint8_t>(v >> 8));
    emit(e, static_cast<uint8_t>(v & 0xff));
    emit(e, LINE_RELOCATE_LONG);
  }
  // The decoder steps its line back by 2 at a relocation.
  e->recorded_line -= 2;
  line_numbers_record(e, code_length, recorded - 1);
}

namespace {

// Inserts a table byte at index `at`, keeping the open includes' positions.
void insert_table_byte(line_number_encoder* e, size_t at, uint8_t b) {
  e->bytes.insert(e->bytes.begin() + static_cast<std::ptrdiff_t>(at), b);
  for (auto& open : e->includes) {
    if (open.before_flush >= at) open.before_flush++;
    if (open.after_start >= at) open.after_start++;
  }
}

// Makes the code entry at index i one byte longer; false if it cannot.
bool grow_entry(line_number_encoder* e, size_t i) {
  uint8_t b = e->bytes[i];
  if (b < LINE_CODE_MAX) {
    e->bytes[i] = b + 1;
    return true;
  }
  if (b == LINE_CODE_MAX) {
    // 59 bytes of the next line become 60 bytes of the following entry's
    // line, and that entry is an empty "next line".
    e->bytes[i] = LINE_CODE_60;
    insert_table_byte(e, i + 1, 0);
    return true;
  }
  if (b == LINE_CODE_60) {
    // These bytes take the line of the next code entry: grow that one.
    for (size_t j = i + 1; j < e->bytes.size(); j++) {
      uint8_t c = e->bytes[j];
      if (c <= LINE_CODE_60 || (c >= LINE_COMBINED_FIRST && c < LINE_RELOCATE_SHORT_FIRST)) {
        if (c == LINE_CODE_60) continue;
        return grow_entry(e, j);
      }
      if (c == LINE_RELOCATE_LONG) j += 3;
    }
    return false;
  }
  if (b >= LINE_COMBINED_FIRST && b < LINE_RELOCATE_SHORT_FIRST) {
    int code = (b & 7) + 1;
    if (code < 8) {
      e->bytes[i] = b + 1;
      return true;
    }
    // a lines with 8 bytes: a - 1 empty lines, then 9 bytes of the next.
    int advance = (b >> 3) - 6;
    e->bytes[i] = static_cast<uint8_t>(256 - (advance - 1));
    insert_table_byte(e, i + 1, 9);
    return true;
  }
  return false;
}

}  // namespace

void line_numbers_insert_code_byte(line_number_encoder* e, uint32_t position) {
  if (position == 0 || position > e->recorded_code) return;  // joins the pending code
  uint32_t owner = position - 1;  // the byte the new one joins
  uint32_t consumed = 0;
  for (size_t i = 0; i < e->bytes.size(); i++) {
    uint8_t b = e->bytes[i];
    uint32_t code_bytes;
    if (b <= LINE_CODE_60)
      code_bytes = b;
    else if (b >= LINE_COMBINED_FIRST && b < LINE_RELOCATE_SHORT_FIRST)
      code_bytes = (b & 7) + 1;
    else {
      if (b == LINE_RELOCATE_LONG) i += 3;
      continue;
    }
    if (owner < consumed + code_bytes) {
      if (grow_entry(e, i)) e->recorded_code++;
      return;
    }
    consumed += code_bytes;
  }
}

line_position decode_line_number(const uint8_t* table, size_t size, uint32_t offset, char* const* strings,
                                 uint32_t string_count) {
  struct saved_include {
    int32_t line;
    const char* name;
  };
  constexpr int MAX_SAVED = 256;
  saved_include saved[MAX_SAVED];
  int depth = 0;  // may exceed MAX_SAVED in a malformed table; extra levels restore nothing

  int32_t line = 0;
  int64_t remainder = offset;
  const char* name = nullptr;
  uint32_t includes_seen = 0;
  bool have_mark = false;
  int32_t mark = 0, true_line = 0;
  bool in_60_run = false;  // the offset lies in a 60 entry: the next code entry gives the line

  auto result = [&](int32_t found) {
    if (have_mark && found == mark + 1) found = true_line + 1;
    return line_position{found, name};
  };
  auto relocate = [&](int32_t value) {
    line -= 2;
    mark = line;
    true_line = mark - value;
    have_mark = true;
  };

  size_t i = 0;
  while (i < size) {
    uint8_t b = table[i++];
    int32_t code_bytes, change;
    if (b <= LINE_CODE_MAX) {
      code_bytes = b;
      change = 1;
    } else if (b == LINE_CODE_60) {
      code_bytes = 60;
      change = 0;
    } else if (b == LINE_INCLUDE_START) {
      if (depth < MAX_SAVED) saved[depth] = {line + 1, name};
      depth++;
      name = includes_seen < string_count ? strings[string_count - 1 - includes_seen] : nullptr;
      includes_seen++;
      line = 0;
      // A relocation mark speaks of lines of the file it was made in.
      have_mark = false;
      continue;
    } else if (b == LINE_INCLUDE_END) {
      if (depth > 0) {
        depth--;
        if (depth < MAX_SAVED) {
          line = saved[depth].line;
          name = saved[depth].name;
        }
      }
      have_mark = false;
      continue;
    } else if (b == LINE_RELOCATE_LONG) {
      if (i + 3 > size) break;
      relocate(table[i] * 256 + table[i + 1]);
      i += 3;
      continue;
    } else if (b < LINE_RELOCATE_SHORT_FIRST) {
      code_bytes = (b & 7) + 1;
      change = (b >> 3) - 6;
    } else if (b < LINE_SKIP_FIRST) {
      relocate(b - 192);
      continue;
    } else {
      line += 256 - b;
      continue;
    }

    if (in_60_run) {
      if (b == LINE_CODE_60) continue;
      return result(line + change);
    }
    remainder -= code_bytes;
    if (remainder > 0) {
      line += change;
      continue;
    }
    if (b == LINE_CODE_60) {
      in_60_run = true;
      continue;
    }
    return result(line + change);
  }
  return result(line);
}

line_position line_for_offset(const program* prog, uint32_t offset) {
  return decode_line_number(prog->line_table, prog->line_table_size, offset, prog->string_table,
                            prog->string_count);
}
