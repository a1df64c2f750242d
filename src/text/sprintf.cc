// The sprintf formatter. One pass over the format appends to a result
// buffer owned by the call; column and table fields that need more than one
// output line wait on a list and get their next line at each line feed of
// the format. Format errors end the call with an error text instead of a
// runtime error. Nothing here writes into the format or the argument
// strings: pending fields keep copies of their texts, and pad strings are
// read with their escapes in place.
#include "text/sprintf.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "compiler/instructions.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "memory/allocate.h"
#include "text/value_printer.h"
#include "values/array.h"
#include "values/string_block.h"
#include "world/object.h"

sprintf_hooks_table sprintf_hooks = {nullptr};

namespace {

// Characters a result may hold; the terminator takes the last byte.
constexpr size_t RESULT_LIMIT = BUFF_SIZE - 1;
// Floats print at most this many decimals.
constexpr int64_t MAX_FLOAT_PRECISION = 88;
// Numbers written in a format stop growing here, far beyond any width the
// result could hold, so they never overflow.
constexpr int64_t FORMAT_NUMBER_CAP = int64_t(1) << 40;

enum sprintf_error_code : int {
  ERR_BUFF_SIZE = 1,
  ERR_TOO_FEW_ARGS = 2,
  ERR_INVALID_STAR = 3,
  ERR_PRES_EXPECTED = 4,
  ERR_INVALID_FORMAT_STR = 5,
  ERR_INCORRECT_ARG = 6,
  ERR_CTM_FS = 7,
  ERR_UNDEFINED_TYPE = 8,
  ERR_QUOTE_EXPECTED = 9,
  ERR_UNEXPECTED_EOS = 10,
  ERR_NULL_PS = 11,
  ERR_ARRAY_EXPECTED = 12,
};

// Thrown inside the formatter, caught by the call that owns it.
struct sprintf_error {
  int code;
  char conversion;  // for ERR_INCORRECT_ARG
};

[[noreturn]] void fail(int code, char conversion = 0) { throw sprintf_error{code, conversion}; }

enum : uint32_t {
  FLAG_SPACE = 0x01,
  FLAG_PLUS = 0x02,
  FLAG_LEFT = 0x04,
  FLAG_CENTRE = 0x08,
  FLAG_COLUMN = 0x10,
  FLAG_TABLE = 0x20,
  FLAG_ARRAY = 0x40,
};

enum field_type { TYPE_STRING, TYPE_INTEGER, TYPE_FLOAT, TYPE_VALUE, TYPE_PERCENT };

// A pad string as written in the format: a backslash makes the next
// character literal.
struct pad_string {
  std::string_view raw;
};
constexpr pad_string SPACE_PAD{" "};
constexpr pad_string ZERO_PAD{"0"};

struct field_spec {
  int64_t size = 0;       // minimum width; 0 = none
  int64_t precision = 0;  // 0 = none
  pad_string pad = SPACE_PAD;
  uint32_t flags = 0;
  field_type type = TYPE_STRING;
  char conversion = 's';
};

// Characters a result keeps in the formatter itself before it needs a block:
// most results are short lines, which then cost no allocation.
constexpr size_t INLINE_RESULT = 1024;

// The result buffer of one call. It starts in the formatter's own storage
// and moves to a block of BUFF_SIZE bytes once a result grows past that;
// the limit of RESULT_LIMIT characters is the same either way.
struct output_buffer {
  char* text;
  size_t length = 0;
  size_t line_start = 0;  // where the current output line began
  size_t capacity = INLINE_RESULT;  // characters text has room for
  char inline_text[INLINE_RESULT];

  output_buffer() : text(inline_text) {}
  output_buffer(const output_buffer&) = delete;
  output_buffer& operator=(const output_buffer&) = delete;
  ~output_buffer() {
    if (text != inline_text) free_block(text);
  }

  size_t room() const { return RESULT_LIMIT - length; }
  // Room for n more characters, which the caller has checked against the
  // limit.
  void reserve(size_t n) {
    if (n > capacity - length) grow();
  }
  [[gnu::noinline]] void grow() {
    char* block = static_cast<char*>(allocate_block(BUFF_SIZE));
    if (!block) raise_runtime_error("Out of memory\n");
    std::memcpy(block, text, length);
    text = block;
    capacity = RESULT_LIMIT;
  }
  void add(char c) {
    if (length >= capacity) {
      if (room() < 1) fail(ERR_BUFF_SIZE);
      grow();
    }
    text[length++] = c;
  }
  void add(std::string_view s) {
    if (s.size() > capacity - length) {
      if (s.size() > room()) fail(ERR_BUFF_SIZE);
      grow();
    }
    std::memcpy(text + length, s.data(), s.size());
    length += s.size();
  }
  // n copies of the pad string, starting from its first character. The
  // count is checked before anything is written.
  void add_pad(const pad_string& pad, int64_t n) {
    if (n <= 0) return;
    if (uint64_t(n) > room()) fail(ERR_BUFF_SIZE);
    reserve(size_t(n));
    if (pad.raw.size() == 1) {
      // A pad of one character is never an escape: its copies fill the gap at once.
      std::memset(text + length, pad.raw[0], size_t(n));
      length += size_t(n);
      return;
    }
    size_t i = 0;
    for (int64_t k = 0; k < n; k++) {
      if (i >= pad.raw.size()) i = 0;
      char c = pad.raw[i];
      if (c == '\\' && i + 1 < pad.raw.size()) {
        c = pad.raw[i + 1];
        i += 2;
      } else {
        i++;
      }
      text[length++] = c;
    }
  }
  void add_spaces(int64_t n) { add_pad(SPACE_PAD, n); }
  void new_line() {
    add('\n');
    line_start = length;
  }
  int64_t column() const { return int64_t(length - line_start); }
};

// Text of n characters justified into a field of `width` with the pad
// string. Trailing padding only when `trailing`.
void add_justified(output_buffer* out, std::string_view text, int64_t width, const pad_string& pad, uint32_t flags,
                   bool trailing) {
  int64_t n = int64_t(text.size());
  int64_t gap = width > n ? width - n : 0;
  int64_t before, after;
  if (flags & FLAG_CENTRE) {
    before = (gap + 1) / 2;
    after = gap / 2;
  } else if (flags & FLAG_LEFT) {
    before = 0;
    after = gap;
  } else {
    before = gap;
    after = 0;
  }
  out->add_pad(pad, before);
  out->add(text);
  if (trailing) out->add_pad(pad, after);
}

// ---- Pending column and table fields --------------------------------------

enum line_result { LINE_MORE, LINE_FINISHED, LINE_FINISHED_WITH_LF };

struct pending_field {
  pending_field* next;
  char* text;  // a copy of the field's text (a block of its own)
  size_t text_length;
  pad_string pad;
  uint32_t flags;
  int64_t start;  // the column within the output line where the field begins
  int64_t size;   // the field size (columns) or one table column's width
  // Columns.
  int64_t line_width;
  size_t position;  // first character of the next line
  // Tables.
  size_t* line_starts;  // line i is text[line_starts[i] .. line_starts[i + 1] - 1)
  int64_t lines;
  int64_t table_columns;
  int64_t rows;
  int64_t row;  // the next row to print
};

void free_pending_field(pending_field* f) {
  if (f->text) free_block(f->text);
  if (f->line_starts) free_block(f->line_starts);
  free_block(f);
}

// The list of pending fields, in order of appearance; frees whatever is
// left on it however the call ends.
struct pending_list {
  pending_field* head = nullptr;
  pending_list() = default;
  pending_list(const pending_list&) = delete;
  pending_list& operator=(const pending_list&) = delete;
  ~pending_list() {
    while (head) {
      pending_field* next = head->next;
      free_pending_field(head);
      head = next;
    }
  }
  // A new zeroed field at the end of the list holding a copy of text.
  pending_field* append(std::string_view text) {
    auto* f = static_cast<pending_field*>(allocate_block(sizeof(pending_field)));
    if (!f) raise_runtime_error("Out of memory\n");
    std::memset(static_cast<void*>(f), 0, sizeof *f);
    pending_field** link = &head;
    while (*link) link = &(*link)->next;
    *link = f;
    f->text = static_cast<char*>(allocate_block(text.size() + 1));
    if (!f->text) raise_runtime_error("Out of memory\n");
    if (!text.empty()) std::memcpy(f->text, text.data(), text.size());
    f->text[text.size()] = '\0';
    f->text_length = text.size();
    return f;
  }
  void remove(pending_field* f) {
    pending_field** link = &head;
    while (*link != f) link = &(*link)->next;
    *link = f->next;
    free_pending_field(f);
  }
};

// The next line of a column: up to the line width, ending early at a line
// feed; a longer text is broken at the last space within the width (the
// space is dropped), and a word longer than the width is cut. After a
// broken line the spaces that would start the next one are skipped.
line_result set_column_line(output_buffer* out, pending_field* f, bool trailing) {
  std::string_view rest(f->text + f->position, f->text_length - f->position);
  size_t width = f->line_width < int64_t(rest.size()) ? size_t(f->line_width) : rest.size();
  size_t k = 0;
  while (k < width && rest[k] != '\n') k++;
  size_t line_end, next;
  bool line_feed = false, broken = false;
  if (k < rest.size() && rest[k] == '\n') {
    line_end = k;
    next = k + 1;
    line_feed = true;
  } else if (k == rest.size()) {
    line_end = next = k;
  } else {
    size_t s = k;
    while (s > 0 && rest[s] != ' ') s--;
    if (s > 0) {
      line_end = s;
      next = s + 1;
    } else {
      line_end = next = k;
    }
    broken = true;
  }
  add_justified(out, rest.substr(0, line_end), f->size, f->pad, f->flags, trailing);
  f->position += next;
  if (broken)
    while (f->position < f->text_length && f->text[f->position] == ' ') f->position++;
  if (f->position < f->text_length) return LINE_MORE;
  return line_feed ? LINE_FINISHED_WITH_LF : LINE_FINISHED;
}

std::string_view table_line(const pending_field* f, int64_t i) {
  size_t from = f->line_starts[i];
  size_t to = f->line_starts[i + 1] - 1;
  return {f->text + from, to - from};
}

bool table_has_line(const pending_field* f, int64_t column, int64_t row) {
  return row < f->rows && column * f->rows + row < f->lines;
}

// The next row of a table: the line of every table column that has one,
// from the first up to the first that has run out. On the first row, when
// text follows the field, the run-out columns are filled with spaces.
line_result set_table_line(output_buffer* out, pending_field* f, bool trailing, bool first_line) {
  int64_t printed = 0;
  while (printed < f->table_columns && table_has_line(f, printed, f->row)) printed++;
  for (int64_t c = 0; c < printed; c++) {
    bool pad_after = c + 1 < printed || trailing;
    add_justified(out, table_line(f, c * f->rows + f->row), f->size, f->pad, f->flags, pad_after);
  }
  if (first_line && trailing) {
    int64_t missing = f->table_columns - printed;
    if (missing > 0 && f->size > 0) {
      if (missing > int64_t(RESULT_LIMIT) / f->size + 1) fail(ERR_BUFF_SIZE);
      out->add_spaces(missing * f->size);
    }
  }
  f->row++;
  return table_has_line(f, 0, f->row) ? LINE_MORE : LINE_FINISHED;
}

// Splits the table text into lines and lays them out: the number of table
// columns (the precision, or as many of the longest line plus two as fit),
// their width and the rows they are filled down.
void lay_out_table(pending_field* f, int64_t size, int64_t precision) {
  int64_t lines = 1;
  for (size_t i = 0; i < f->text_length; i++)
    if (f->text[i] == '\n') lines++;
  f->line_starts = static_cast<size_t*>(allocate_block(sizeof(size_t) * size_t(lines + 1)));
  if (!f->line_starts) raise_runtime_error("Out of memory\n");
  int64_t n = 0;
  size_t longest = 0, begin = 0;
  f->line_starts[n++] = 0;
  for (size_t i = 0; i <= f->text_length; i++) {
    if (i == f->text_length || f->text[i] == '\n') {
      if (i - begin > longest) longest = i - begin;
      begin = i + 1;
      f->line_starts[n++] = begin;
    }
  }
  f->lines = lines;

  int64_t columns = precision;
  if (columns == 0) {
    columns = size / (int64_t(longest) + 2);
    if (columns < 1) columns = 1;
  }
  f->size = size / columns;
  if (lines < columns) columns = lines;
  int64_t rows = (lines + columns - 1) / columns;
  if (rows > 1 && lines % columns != 0) columns -= (columns - lines % columns) / rows;
  f->table_columns = columns;
  f->rows = rows;
  f->row = 0;
}

// ---- The formatter -----------------------------------------------------------

struct formatter {
  output_buffer out;
  pending_list pending;
  std::string_view format;
  size_t fpos = 0;
  const svalue* args;  // the values after the format
  int num_args;
  int next_arg = 0;
  // Set by the pending passes: the last column set ended with a line feed
  // of its own.
  bool last_column_line_feed = false;

  formatter(std::string_view f, const svalue* a, int n) : format(f), args(a), num_args(n) {}

  bool at_format_end() const { return fpos >= format.size(); }

  const svalue* take_argument() {
    if (next_arg >= num_args) fail(ERR_TOO_FEW_ARGS);
    return &args[next_arg++];
  }

  // Digits of a field size or precision, starting at fpos.
  int64_t read_number() {
    int64_t n = 0;
    while (!at_format_end() && format[fpos] >= '0' && format[fpos] <= '9') {
      if (n < FORMAT_NUMBER_CAP) n = n * 10 + (format[fpos] - '0');
      fpos++;
    }
    return n;
  }

  // A "*": the current argument must be a number; a negative one makes the
  // field left-justified. The next argument becomes current.
  int64_t read_star(const svalue** current, field_spec* spec) {
    if ((*current)->type != T_NUMBER) fail(ERR_INVALID_STAR);
    int64_t n = (*current)->u.number;
    if (n < 0) {
      spec->flags |= FLAG_LEFT;
      n = -n;
    }
    *current = take_argument();
    return n;
  }

  // After "." or ":": digits or "*".
  int64_t read_precision(const svalue** current, field_spec* spec) {
    if (at_format_end()) fail(ERR_PRES_EXPECTED);
    char c = format[fpos];
    if (c == '*') {
      fpos++;
      return read_star(current, spec);
    }
    if (c < '0' || c > '9') fail(ERR_PRES_EXPECTED);
    return read_number();
  }

  void read_pad_string(field_spec* spec) {
    size_t start = fpos;
    for (;;) {
      if (at_format_end()) fail(ERR_UNEXPECTED_EOS);
      char c = format[fpos];
      if (c == '\'') break;
      fpos += c == '\\' ? 2 : 1;
    }
    spec->pad.raw = format.substr(start, fpos - start);
    fpos++;
    if (spec->pad.raw.empty()) fail(ERR_NULL_PS);
  }

  // Reads a specifier after its "%" up to and including the type
  // character; returns the argument it formats.
  const svalue* read_specifier(field_spec* spec) {
    const svalue* current = take_argument();
    for (;;) {
      if (at_format_end()) fail(ERR_INVALID_FORMAT_STR);
      char c = format[fpos++];
      switch (c) {
        case ' ': spec->flags |= FLAG_SPACE; continue;
        case '+': spec->flags |= FLAG_PLUS; continue;
        case '-': spec->flags |= FLAG_LEFT; continue;
        case '|': spec->flags |= FLAG_CENTRE; continue;
        case '=': spec->flags |= FLAG_COLUMN; continue;
        case '#': spec->flags |= FLAG_TABLE; continue;
        case '@': spec->flags |= FLAG_ARRAY; continue;
        case '*': spec->size = read_star(&current, spec); continue;
        case '.': spec->precision = read_precision(&current, spec); continue;
        case ':': spec->size = spec->precision = read_precision(&current, spec); continue;
        case '\'': read_pad_string(spec); continue;
        case 's': spec->type = TYPE_STRING; break;
        case 'O': spec->type = TYPE_VALUE; break;
        case 'd': case 'i': spec->type = TYPE_INTEGER; c = 'd'; break;
        case 'c': case 'o': case 'x': case 'X': spec->type = TYPE_INTEGER; break;
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': spec->type = TYPE_FLOAT; break;
        case '%': spec->type = TYPE_PERCENT; break;
        default:
          if (c >= '0' && c <= '9') {
            // A leading 0 before a digit or "*" selects the pad string "0".
            if (c == '0' && !at_format_end() &&
                ((format[fpos] >= '1' && format[fpos] <= '9') || format[fpos] == '*')) {
              spec->pad = ZERO_PAD;
              continue;
            }
            fpos--;
            spec->size = read_number();
            continue;
          }
          fail(ERR_INVALID_FORMAT_STR);
      }
      spec->conversion = c;
      return current;
    }
  }

  // A column or table field: joins the pending list and sets its first line.
  void add_pending_field(const field_spec& spec, std::string_view text, bool trailing) {
    if (spec.size == 0) fail(ERR_CTM_FS);
    int64_t start = out.column();
    pending_field* f = pending.append(text);
    f->pad = spec.pad;
    f->flags = spec.flags;
    f->start = start;
    line_result r;
    if (spec.flags & FLAG_COLUMN) {
      f->size = spec.size;
      f->line_width = spec.precision ? spec.precision : spec.size;
      r = set_column_line(&out, f, trailing);
    } else {
      lay_out_table(f, spec.size, spec.precision);
      r = set_table_line(&out, f, trailing, true);
    }
    if (r != LINE_MORE) pending.remove(f);
  }

  void format_string_field(const field_spec& spec, std::string_view text, bool trailing) {
    if (spec.flags & (FLAG_COLUMN | FLAG_TABLE)) {
      add_pending_field(spec, text, trailing);
      return;
    }
    if (spec.precision > 0 && spec.precision < int64_t(text.size())) text = text.substr(0, size_t(spec.precision));
    if (spec.size == 0 || int64_t(text.size()) >= spec.size)
      out.add(text);
    else
      add_justified(&out, text, spec.size, spec.pad, spec.flags, trailing);
  }

  void format_number_field(const field_spec& spec, std::string_view text, bool trailing) {
    if (int64_t(text.size()) < spec.size)
      add_justified(&out, text, spec.size, spec.pad, spec.flags, trailing);
    else
      out.add(text);
  }

  // The C conversion of a Vesk number: 32-bit, so "%x" of -1 is ffffffff.
  // "+" and " " give the sign of "%d" only, as in C; "%c" is the low byte.
  void format_integer(const field_spec& spec, const svalue* arg, bool trailing) {
    if (arg->type != T_NUMBER) fail(ERR_INCORRECT_ARG, spec.conversion);
    char buf[16];
    char* end = buf + sizeof buf;
    char* p = end;
    int32_t n = arg->u.number;
    uint32_t u = uint32_t(n);
    switch (spec.conversion) {
      case 'c':
        // A character 0 would end the text where strings are read to their
        // terminator; it converts to nothing.
        if (uint8_t(n) != 0) *--p = char(uint8_t(n));
        break;
      case 'o':
        do {
          *--p = char('0' + (u & 7));
          u >>= 3;
        } while (u);
        break;
      case 'x':
      case 'X': {
        const char* digits = spec.conversion == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
        do {
          *--p = digits[u & 15];
          u >>= 4;
        } while (u);
        break;
      }
      default: {  // 'd'
        if (n < 0) u = 0u - u;
        do {
          *--p = char('0' + u % 10);
          u /= 10;
        } while (u);
        if (n < 0)
          *--p = '-';
        else if (spec.flags & FLAG_PLUS)
          *--p = '+';
        else if (spec.flags & FLAG_SPACE)
          *--p = ' ';
        break;
      }
    }
    std::string_view text(p, size_t(end - p));
    if (spec.precision > 0 && spec.precision < int64_t(text.size())) text = text.substr(0, size_t(spec.precision));
    format_number_field(spec, text, trailing);
  }

  // "%.*" + the conversion with the precision as decimals (none given: 0),
  // printed by "C" locale rules whatever the process locale.
  void format_float(const field_spec& spec, const svalue* arg, bool trailing) {
    if (arg->type != T_FLOAT) fail(ERR_INCORRECT_ARG, spec.conversion);
    double d = float_value(arg);
    int precision = int(spec.precision < MAX_FLOAT_PRECISION ? spec.precision : MAX_FLOAT_PRECISION);
    std::chars_format style;
    switch (spec.conversion) {
      case 'e': case 'E': style = std::chars_format::scientific; break;
      case 'f': case 'F': style = std::chars_format::fixed; break;
      default: style = std::chars_format::general; break;
    }
    char buf[512];
    size_t k = 0;
    if (!std::signbit(d)) {
      if (spec.flags & FLAG_PLUS)
        buf[k++] = '+';
      else if (spec.flags & FLAG_SPACE)
        buf[k++] = ' ';
    }
    auto [end, ec] = std::to_chars(buf + k, buf + sizeof buf, d, style, precision);
    if (ec != std::errc()) end = buf + k;
    if (spec.conversion == 'E' || spec.conversion == 'F' || spec.conversion == 'G')
      for (char* p = buf; p < end; p++)
        if (*p >= 'a' && *p <= 'z') *p = char(*p - 'a' + 'A');
    format_number_field(spec, std::string_view(buf, size_t(end - buf)), trailing);
  }

  void format_one(const field_spec& spec, const svalue* arg, bool trailing) {
    switch (spec.type) {
      case TYPE_PERCENT:
        std::fprintf(stderr, "%s: (s)printf: INFO_T_NULL.... found.\n", object_name_for_message(current_object));
        out.add('%');
        return;
      case TYPE_STRING:
        if (arg->type != T_STRING) fail(ERR_INCORRECT_ARG, 's');
        format_string_field(spec, std::string_view(arg->u.string, string_value_length(arg)), trailing);
        return;
      case TYPE_VALUE: {
        value_text text;
        if (!print_value(&text, arg, 0, false)) fail(ERR_BUFF_SIZE);
        format_string_field(spec, text.view(), trailing);
        return;
      }
      case TYPE_INTEGER:
        format_integer(spec, arg, trailing);
        return;
      case TYPE_FLOAT:
        format_float(spec, arg, trailing);
        return;
    }
    fail(ERR_UNDEFINED_TYPE);
  }

  void format_specifier() {
    field_spec spec;
    const svalue* arg = read_specifier(&spec);
    // Padding after the text is left out when the field ends its line.
    bool ends_line = at_format_end() || format[fpos] == '\n';
    if (!(spec.flags & FLAG_ARRAY)) {
      format_one(spec, arg, !ends_line);
      return;
    }
    if (arg->type != T_ARRAY) fail(ERR_ARRAY_EXPECTED);
    // Our own reference: printing an element may run Vesk code.
    array* a = arg->u.vec;
    add_array_ref(a);
    array_guard hold(a);
    for (uint32_t i = 0; i < a->size; i++) format_one(spec, &a->item[i], i + 1 < a->size || !ends_line);
  }

  // A line feed of the format (or its end) while fields are pending: their
  // next lines, one output line per pass, until every field is finished.
  void run_pending_fields(bool at_end) {
    out.new_line();
    bool last_line_feed = false;
    while (pending.head) {
      for (pending_field* f = pending.head; f;) {
        pending_field* next = f->next;
        if (f->start > out.column()) out.add_spaces(f->start - out.column());
        bool trailing = next != nullptr;
        line_result r = (f->flags & FLAG_COLUMN) ? set_column_line(&out, f, trailing)
                                                 : set_table_line(&out, f, trailing, false);
        last_line_feed = (f->flags & FLAG_COLUMN) && r == LINE_FINISHED_WITH_LF;
        if (r != LINE_MORE) pending.remove(f);
        f = next;
      }
      if (pending.head || !at_end) out.new_line();
    }
    if (last_line_feed) out.new_line();
  }

  void run() {
    for (;;) {
      if (at_format_end() || format[fpos] == '\n') {
        bool at_end = at_format_end();
        if (pending.head)
          run_pending_fields(at_end);
        else if (!at_end)
          out.new_line();
        if (at_end) return;
        fpos++;
        continue;
      }
      char c = format[fpos];
      if (c != '%') {
        out.add(c);
        fpos++;
      } else if (fpos + 1 < format.size() && format[fpos + 1] == '%') {
        out.add('%');
        fpos += 2;
      } else {
        fpos++;
        format_specifier();
      }
    }
  }
};

void describe_error(const sprintf_error& e, char* buf, size_t size) {
  static const char* const messages[] = {
      "",
      "BUFF_SIZE overflowed...",
      "More arguments specified than passed.",
      "Incorrect argument type to *.",
      "Expected presision not found.",
      "Error in format string.",
      nullptr,
      "Column/table mode requires a field size.",
      "!feature - undefined type!",
      "Quote expected in format string.",
      "Unexpected end of format string.",
      "Null pad string specified.",
      "Array expected.",
  };
  if (e.code == ERR_INCORRECT_ARG)
    std::snprintf(buf, size, "ERROR: (s)printf(): incorrect argument type to %%%c.\n", e.conversion);
  else
    std::snprintf(buf, size, "ERROR: (s)printf(): %s\n", messages[e.code]);
}

// Formats args[0] with the rest into a new private string.
char* format_to_string(const svalue* args, int num_args, int instruction) {
  if (num_args < 1 || args[0].type != T_STRING) raise_bad_argument(1, instruction);
  std::string_view format(args[0].u.string, string_value_length(&args[0]));
  char error_text[128];
  std::string_view result;
  formatter f(format, args + 1, num_args - 1);
  try {
    f.run();
    result = {f.out.text, f.out.length};
  } catch (const sprintf_error& e) {
    describe_error(e, error_text, sizeof error_text);
    char file[512];
    int32_t line = current_line_info(file, sizeof file);
    std::fprintf(stderr, "%s:%d: %s", file, int(line), error_text);
    result = error_text;
  }
  char* text = make_malloced_string(result);
  if (!text) raise_runtime_error("Out of memory\n");
  return text;
}

struct malloced_text {
  char* text;
  explicit malloced_text(char* t) : text(t) {}
  malloced_text(const malloced_text&) = delete;
  malloced_text& operator=(const malloced_text&) = delete;
  ~malloced_text() { free_malloced_string(text); }
};

}  // namespace

void efun_sprintf(const svalue* args, int num_args, svalue* result) {
  char* text = format_to_string(args, num_args, I_SPRINTF);
  result->type = T_STRING;
  result->x = STRING_MALLOCED;
  result->u.pointer = nullptr;
  result->u.string = text;
}

void efun_printf(const svalue* args, int num_args) {
  malloced_text text(format_to_string(args, num_args, I_PRINTF));
  if (sprintf_hooks.add_message) {
    sprintf_hooks.add_message(text.text);
  } else if (error_hooks.tell_user && command_giver) {
    error_hooks.tell_user(command_giver, text.text);
  } else {
    std::fputs("]", stdout);
    std::fputs(text.text, stdout);
    std::fflush(stdout);
  }
}
