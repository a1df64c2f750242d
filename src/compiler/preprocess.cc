// The preprocessor: directive lines, macros, conditional compilation and
// the include search. A directive line is collected (comments removed,
// backslash-newline joined) into a line buffer; arguments that need macro
// expansion (#if, #include) are pushed back into the input and read
// through a reader that expands macros as it meets them.
#include "compiler/preprocess.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/compile_errors.h"
#include "compiler/identifiers.h"
#include "compiler/instructions.h"
#include "compiler/lexer.h"
#include "driver/settings.h"
#include "memory/allocate.h"
#include "values/array.h"
#include "values/shared_string.h"
#include "values/svalue.h"

namespace {

// This budget applies to one physical line: collect_directive_line restarts its counter at a
// backslash-newline join, while LINE_BUFFER_SIZE bounds the joined text. Two joined lines of 1500
// bytes pass, a single line of 3000 does not.
constexpr size_t LINE_PIECE_LIMIT = 2040;  // one physical line of a directive
constexpr size_t LINE_BUFFER_SIZE = 8192;  // a directive with its continuation lines
// Covers all arguments of one call together, because collect_macro_arguments packs them into a
// single buffer.
constexpr size_t MAX_ARGUMENT_TEXT = 11995;
constexpr size_t MAX_EXPANSION = 12000;
// Applies to one quoted or bracketed piece. MAX_INCLUDE_NAME applies after the pieces are joined,
// so "a/" "b.h" is measured there as the 5 bytes a/b.h.
constexpr size_t MAX_INCLUDE_PIECE = 2046;
constexpr size_t MAX_INCLUDE_NAME = 925;  // a name this long or longer is refused
constexpr size_t MAX_DEFINE_VALUE = 4095;
constexpr size_t PATH_BUFFER = 4096;

// EXPECT_ELSE marks a branch taken after an if or elif, so a following else or elif must be
// skipped. EXPECT_ENDIF marks a taken else branch, where another else or elif is an error. An
// endif closes either state.
enum conditional_state : uint8_t { EXPECT_ELSE, EXPECT_ENDIF };

// One entry per enclosing conditional whose taken branch is being compiled, the innermost at the
// back. A branch being skipped has no entry: skip_lines counts nesting in a local variable and
// pushes an entry once it enters a branch.
std::vector<conditional_state, block_allocator<conditional_state>> conditional_stack;
// Lasting macros hidden by #undef until the end of the compilation.
std::vector<identifier*, block_allocator<identifier*>> set_aside_macros;

// The order of the table is the search order of do_include. The table holds one reference to each
// string, and set_include_directories replaces it as a whole.
char** include_patterns = nullptr;  // permanent block of shared strings
size_t include_pattern_count = 0;

// Set while a directive's argument is read through the expanding reader: a
// macro call may then not run past the end of the line.
bool reading_directive_argument = false;

// The directive name and its arguments are views into this buffer, and the next
// collect_directive_line overwrites them. That is why handle_directive starts skip_lines as its
// last step, when the arguments are no longer needed.
char line_buffer[LINE_BUFFER_SIZE];

using text_buffer = std::basic_string<char, std::char_traits<char>, block_allocator<char>>;

// ---- Macro records ----

char* copy_block(std::string_view text, bool lasting) {
  // The NUL behind the copy comes on top of the length kept in the macro record. Blocks from
  // either allocator go back through free_block, so freeing needs no look at `lasting`.
  char* p = static_cast<char*>(lasting ? allocate_permanent(text.size() + 1) : allocate_block(text.size() + 1));
  if (!p) return nullptr;
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

// `parameters` is -1 for a macro without a parameter list, 0 for an empty list, otherwise the
// count; expand_macro chooses its path by it. With `computed` set, that routine supplies the text
// at expansion time and the stored one is not used. If either allocation fails, nothing stays
// allocated and the result is null.
macro_definition* make_macro(std::string_view text, int parameters, bool lasting, macro_text_routine computed) {
  auto* m = static_cast<macro_definition*>(lasting ? allocate_permanent(sizeof(macro_definition))
                                                   : allocate_block(sizeof(macro_definition)));
  if (!m) return nullptr;
  m->text = copy_block(text, lasting);
  if (!m->text) {
    free_block(m);
    return nullptr;
  }
  m->length = text.size();
  m->parameter_count = int16_t(parameters);
  m->lasting = lasting;
  m->computed = computed;
  return m;
}

// Gives the name a macro meaning (front record of kind ID_MACRO).
bool install_macro(std::string_view name, macro_definition* m) {
  // When this fails, `m` still belongs to the caller, and both callers free it. After a true
  // result the identifier record holds it and the caller must not.
  identifier* id = intern_identifier(name, ID_MACRO);
  if (!id) return false;
  if (id->kind == ID_MACRO) {
    // Only for predefined macros given again on the command line.
    free_macro_definition(id->macro);
  }
  id->kind = ID_MACRO;
  id->macro = m;
  id->lasting = m->lasting;
  return true;
}

bool define_lasting(std::string_view name, std::string_view text, macro_text_routine computed) {
  macro_definition* m = make_macro(text, -1, true, computed);
  if (!m) return false;
  if (!install_macro(name, m)) {
    free_macro_definition(m);
    return false;
  }
  return true;
}

// ---- Computed macros ----

bool file_macro_text(char* buf, size_t size) {
  // For a current file room/a.c the result is "/room/a.c" including the quotes, ready to be read
  // as a string literal. Without a current file it is "/".
  size_t n = 0;
  auto put = [&](char c) {
    if (n + 2 < size) buf[n++] = c;
  };
  put('"');
  put('/');
  for (const char* p = current_file ? current_file : ""; *p; p++) {
    // Escaped so that any file name reads back as the same string.
    if (*p == '"' || *p == '\\') put('\\');
    if (*p == '\n') {
      put('\\');
      put('n');
      continue;
    }
    put(*p);
  }
  put('"');
  buf[n] = '\0';
  return true;
}

bool line_macro_text(char* buf, size_t size) {
  // The value changes from line to line, so it is formatted at expansion time and cannot be a
  // stored text.
  std::snprintf(buf, size, "%d", current_line);
  return true;
}

bool version_macro_text(char* buf, size_t size) {
  // The first part is cut or padded to exactly five bytes, so the text is "03.02@304" with its
  // quotes.
  std::snprintf(buf, size, "\"%5.5s%s\"", "03.02", "@304");
  return true;
}

// ---- Directive lines ----

void skip_comment_in_line() {
  for (;;) {
    int c = next_char();
    if (c == END_OF_FILE) {
      compile_error("End of file in a comment");
      return;
    }
    if (c == '\n') {
      count_new_line();
    } else if (c == '*') {
      int d = next_char();
      if (d == '/') return;
      unread_char(d);
    }
  }
}

// Reads the rest of a directive line into line_buffer: comments outside
// double-quoted text removed, a backslash before a newline joining the next
// physical line (which is counted). The final newline is consumed but not
// counted; returns whether there was one.
bool collect_directive_line(size_t* length) {
  size_t len = 0;
  size_t piece = 0;
  bool too_long = false;
  bool in_string = false;
  bool ended_with_newline = false;
  // Reports the overflow once and drops the excess, while the caller keeps reading to the end of
  // the line, so that the next line is not taken for the rest of this one. The limit on `len`
  // leaves room for the terminating NUL.
  auto put = [&](int c) {
    if (piece >= LINE_PIECE_LIMIT || len >= LINE_BUFFER_SIZE - 1) {
      if (!too_long) compile_error("Line too long");
      too_long = true;
      return;
    }
    line_buffer[len++] = char(c);
    piece++;
  };
  for (;;) {
    int c = next_char();
    if (c == END_OF_FILE) break;
    if (c == '\n') {
      ended_with_newline = true;
      break;
    }
    if (c == '\\') {
      // Backslash, CR, LF joins lines just as backslash, LF does. A CR followed by something else
      // is given back.
      int d = next_char();
      if (d == '\r') {
        int e = next_char();
        if (e == '\n') d = '\n';
        else unread_char(e);
      }
      if (d == '\n') {
        count_new_line();
        piece = 0;
        continue;
      }
      put(c);
      // Inside a string the escaped byte is stored at once, so the quote in \" does not reach the
      // test that ends the string. Outside a string it goes back and is examined like any other
      // byte.
      if (in_string && d != END_OF_FILE && d != '\r') put(d);
      else unread_char(d);
      continue;
    }
    if (c == '\r') {
      // A CR in front of the newline is dropped. The byte looked at must be returned either way,
      // because the newline has to be seen by the next round to end the line.
      int d = next_char();
      unread_char(d);
      if (d == '\n') continue;
    }
    if (in_string) {
      if (c == '"') in_string = false;
      put(c);
      continue;
    }
    if (c == '"') {
      in_string = true;
      put(c);
      continue;
    }
    if (c == '\'') {
      // A character constant is copied whole, so that '"' opens no string.
      put(c);
      int d = next_char();
      int e = d == '\n' || d == END_OF_FILE ? d : next_char();
      if (d == '\\' && e != '\n' && e != END_OF_FILE) {
        int f = next_char();
        put(d);
        put(e);
        if (f == '\'') put(f);
        else unread_char(f);
      } else if (e == '\'' && d != '\n') {
        put(d);
        put(e);
      } else {
        if (e != d) unread_char(e);
        unread_char(d);
      }
      continue;
    }
    if (c == '/') {
      int d = next_char();
      if (d == '*') {
        skip_comment_in_line();
        continue;
      }
      if (d == '/') {
        // The rest of the physical line is consumed here, a backslash before its newline included,
        // so the directive ends with this line.
        do d = next_char();
        while (d != '\n' && d != END_OF_FILE);
        ended_with_newline = d == '\n';
        break;
      }
      unread_char(d);
    }
    put(c);
  }
  line_buffer[len] = '\0';
  *length = len;
  return ended_with_newline;
}

// A newline is not a blank, so loops that skip blanks in the input stop at the end of a
// directive's argument. Callers holding an int from next_char test for END_OF_FILE before
// narrowing it to char.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

const char* skip_blanks(const char* p) {
  while (is_blank(*p)) p++;
  return p;
}

// The first word of an argument (cut at its first white space).
std::string_view first_word(const char* args) {
  const char* end = args;
  while (*end && !is_blank(*end)) end++;
  return std::string_view(args, size_t(end - args));
}

// ---- Conditionals ----

bool evaluate_condition(const char* expression);

// Skips lines of a false branch. With accept_else, an else at nesting 0
// opens the else branch and an elif is evaluated as a fresh condition;
// otherwise only the matching endif ends the skip.
void skip_lines(bool accept_else) {
  // Counts the conditionals opened inside the skipped text, whose else and elif must be passed
  // over. In a false branch containing #if, #else, #endif and then #else, the first #else is met
  // at nesting 1 and ignored; the second is met at 0 and opens the else branch.
  int nesting = 0;
  for (;;) {
    int c = next_char();
    if (c == END_OF_FILE) {
      compile_error("Unexpected end of file while skipping");
      return;
    }
    if (c == '\n') {
      count_new_line();
      continue;
    }
    // Only a '#' as the very first byte of a line makes a directive here. Other lines are thrown
    // away without regard to quotes or comments in them.
    if (c != '#') {
      do c = next_char();
      while (c != '\n' && c != END_OF_FILE);
      if (c == END_OF_FILE) {
        compile_error("Unexpected end of file while skipping");
        return;
      }
      count_new_line();
      continue;
    }
    size_t len;
    // Continuation lines have been counted by this call; the final newline is counted further
    // down, after an elif has been evaluated, so that errors in its condition are reported on the
    // line of the elif.
    bool counted_line = collect_directive_line(&len);
    const char* name_start = skip_blanks(line_buffer);
    std::string_view name = first_word(name_start);
    const char* args = skip_blanks(name_start + name.size());
    bool done = false;
    if (name == "if" || name == "ifdef" || name == "ifndef") {
      nesting++;
    } else if (name == "endif") {
      if (nesting > 0) nesting--;
      else done = true;
    } else if (nesting == 0 && accept_else && name == "else") {
      conditional_stack.push_back(EXPECT_ENDIF);
      done = true;
    } else if (nesting == 0 && accept_else && name == "elif") {
      // A false elif leaves accept_else in force, so the next elif or else still has its chance.
      // After a true one the pushed EXPECT_ELSE makes handle_directive skip all later branches, so
      // at most one branch of a chain is compiled.
      if (evaluate_condition(args)) {
        conditional_stack.push_back(EXPECT_ELSE);
        done = true;
      }
    }
    if (counted_line) count_new_line();
    if (done || lexer_stopped) return;
  }
}

// ---- The expanding reader (#if and #include arguments) ----

struct expanding_reader {
  // Set for #if: "defined" is answered and a name that is no macro reads as 0. Clear for #include:
  // such names are passed through as they stand.
  bool for_condition;
  // May point into `text` of the same reader. This works because reader_next hands out all of the
  // literal before it reads another name into `text`.
  const char* literal;  // text handed out as it is, before reading on
  size_t literal_left;
  bool in_string;
  bool escaped;
  // Keeps the letters of a number from being taken for a name: in 0x1F the "x1F" must not be
  // looked up as a macro.
  bool in_number;
  char text[MAX_MACRO_NAME * 4 + 8];
};

// Bytes that do not fit are consumed but not stored, so an over-long name is cut and reading goes
// on behind the whole of it. The result is the stored length; the first byte that is no part of
// the name goes back to the input.
int read_name(int first, char* out, size_t size) {
  size_t n = 0;
  out[n++] = char(first);
  int c;
  while (is_identifier_char(c = next_char()))
    if (n < size - 1) out[n++] = char(c);
  unread_char(c);
  out[n] = '\0';
  return int(n);
}

int next_nonblank_raw() {
  int c;
  do c = next_char();
  while (c != END_OF_FILE && is_blank(char(c)));
  return c;
}

// "defined" met in a condition: reads "( name )" and answers " 1 " or " 0 ".
const char* read_defined() {
  // Reads the raw input and not the expanding reader, because the name must stay unexpanded: with
  // X defined as 5, "defined(X)" has to look up X and must not meet a 5.
  int c = next_nonblank_raw();
  if (c != '(') {
    unread_char(c);
    compile_error("Missing ( in defined");
    return " 0 ";
  }
  c = next_nonblank_raw();
  char name[MAX_MACRO_NAME * 4 + 8];
  name[0] = '\0';
  if (is_identifier_start(c)) read_name(c, name, sizeof name);
  else unread_char(c);
  c = next_nonblank_raw();
  if (c != ')') {
    unread_char(c);
    compile_error("Missing ) in defined");
    return " 0 ";
  }
  identifier* id = name[0] ? find_identifier(name) : nullptr;
  return id && id->kind == ID_MACRO ? " 1 " : " 0 ";
}

int reader_next(expanding_reader& r) {
  if (r.literal_left) {
    r.literal_left--;
    return static_cast<unsigned char>(*r.literal++);
  }
  for (;;) {
    // Once the lexer has stopped, a newline is reported, which ends the loops of both the
    // condition parser and the #include reader.
    if (lexer_stopped) return '\n';
    int c = next_char();
    if (c == END_OF_FILE || c == '\n') {
      r.in_string = false;
      r.in_number = false;
      return c;
    }
    if (r.in_string) {
      if (r.escaped) r.escaped = false;
      else if (c == '\\') r.escaped = true;
      else if (c == '"') r.in_string = false;
      return c;
    }
    if (r.in_number) {
      if (is_identifier_char(c)) return c;
      r.in_number = false;
    }
    if (c == '"') {
      r.in_string = true;
      return c;
    }
    if (c >= '0' && c <= '9') {
      r.in_number = true;
      return c;
    }
    if (!is_identifier_start(c)) return c;
    int len = read_name(c, r.text, sizeof r.text);
    if (r.for_condition && std::strcmp(r.text, "defined") == 0) {
      // The answers are three bytes long, which the count below relies on. Their blanks keep the
      // digit apart from whatever bytes come before and after it.
      r.literal = read_defined();
      r.literal_left = 3;
      return reader_next(r);
    }
    identifier* id = find_identifier(r.text);
    if (id && id->kind == ID_MACRO) {
      // The expansion goes back into the input and the loop reads it from there, so macros named
      // in the text are expanded in turn, and a macro with empty text simply disappears.
      expand_macro(id);
      continue;
    }
    if (r.for_condition) {
      r.literal = " 0 ";
      r.literal_left = 3;
    } else {
      r.literal = r.text;
      r.literal_left = size_t(len);
    }
    return reader_next(r);
  }
}

// Discards the rest of the current line (up to and including its newline).
void discard_rest_of_line() {
  int c;
  do c = next_char();
  while (c != '\n' && c != END_OF_FILE);
}

// ---- #if expressions ----

struct condition_value {
  // Tells whether `text` or `number` holds the value. Binary operators need the same kind on both
  // sides; there is no conversion between the two.
  bool is_string;
  int32_t number;
  text_buffer text;
};

enum condition_operator {
  OP_NONE, OP_ILLEGAL,
  OP_MUL, OP_DIV, OP_MOD, OP_ADD, OP_SUB, OP_LSH, OP_RSH,
  OP_LT, OP_LE, OP_GT, OP_GE, OP_EQ, OP_NE,
  OP_AND, OP_XOR, OP_OR, OP_LAND, OP_LOR, OP_QUESTION,
};

// A higher number binds tighter. expression(n) accepts operators of priority n and above, so
// expression(12) accepts none. The 0 of the default case takes no part in comparisons, since
// OP_NONE and OP_ILLEGAL are dealt with before this is called.
int priority_of(condition_operator op) {
  switch (op) {
    case OP_MUL: case OP_DIV: case OP_MOD: return 11;
    case OP_ADD: case OP_SUB: return 10;
    case OP_LSH: case OP_RSH: return 9;
    case OP_LT: case OP_LE: case OP_GT: case OP_GE: return 8;
    case OP_EQ: case OP_NE: return 7;
    case OP_AND: return 6;
    case OP_XOR: return 5;
    case OP_OR: return 4;
    case OP_LAND: return 3;
    case OP_LOR: return 2;
    case OP_QUESTION: return 1;
    default: return 0;
  }
}

// Parses by priority: expression reads a primary and folds operators into it, and primary calls
// expression again for brackets and unary operators. Input comes byte by byte from the reader,
// behind a small last-in, first-out store of returned bytes. A parser serves one condition, as
// errors_at_start is taken when it is created.
struct condition_parser {
  expanding_reader reader;
  int pushed[4];
  int pushed_count = 0;
  bool failed = false;
  int errors_at_start = compile_error_count;

  int get() {
    if (pushed_count) return pushed[--pushed_count];
    return reader_next(reader);
  }
  void unget(int c) {
    if (pushed_count < 4) pushed[pushed_count++] = c;
  }
  int get_nonblank() {
    int c;
    do c = get();
    while (c != END_OF_FILE && c != '\n' && is_blank(char(c)));
    return c;
  }
  // Only the first error of a condition is reported (one the expanding
  // reader gave counts too).
  void fail(const char* message) {
    if (!failed && compile_error_count == errors_at_start && !lexer_stopped) compile_error(message);
    failed = true;
  }

  // Reads an operator; on OP_NONE nothing is consumed. `text` receives
  // the bytes read so that the caller can give them back.
  condition_operator read_operator(char* text, int* length) {
    int c = get_nonblank();
    *length = 1;
    text[0] = char(c);
    // For operators whose second byte is fixed: "&&" gives OP_LAND, while in "&x" the x goes back
    // and OP_AND is returned.
    auto two = [&](int second, condition_operator both, condition_operator one) {
      int d = get();
      if (d == second) {
        text[1] = char(d);
        *length = 2;
        return both;
      }
      unget(d);
      return one;
    };
    switch (c) {
      case '*': return OP_MUL;
      case '/': return OP_DIV;
      case '%': return OP_MOD;
      case '+': return OP_ADD;
      case '-': return OP_SUB;
      case '^': return OP_XOR;
      case '?': return OP_QUESTION;
      case '~': return OP_ILLEGAL;
      case '<': {
        int d = get();
        text[1] = char(d);
        *length = 2;
        if (d == '<') return OP_LSH;
        if (d == '=') return OP_LE;
        unget(d);
        *length = 1;
        return OP_LT;
      }
      case '>': {
        int d = get();
        text[1] = char(d);
        *length = 2;
        if (d == '>') return OP_RSH;
        if (d == '=') return OP_GE;
        unget(d);
        *length = 1;
        return OP_GT;
      }
      // In operator position a single = or ! has no meaning. The unary ! does not arrive here,
      // because primary consumes it in front of an operand.
      case '=': return two('=', OP_EQ, OP_ILLEGAL);
      case '!': return two('=', OP_NE, OP_ILLEGAL);
      case '&': return two('&', OP_LAND, OP_AND);
      case '|': return two('|', OP_LOR, OP_OR);
      default:
        unget(c);
        return OP_NONE;
    }
  }

  static bool truth(const condition_value& v) { return v.is_string || v.number != 0; }

  condition_value number(int32_t n) { return condition_value{false, n, text_buffer()}; }

  condition_value primary() {
    int c = get_nonblank();
    if (c == '(') {
      // Priority 1 admits every operator inside the brackets, ?: included. The inner call stops at
      // the closing bracket because read_operator gives OP_NONE for it and leaves it unread.
      condition_value v = expression(1);
      if (failed) return v;
      int close = get_nonblank();
      if (close != ')') {
        unget(close);
        fail("bracket not paired in #if");
      }
      return v;
    }
    if (c >= '0' && c <= '9') {
      uint32_t base = 10;
      uint32_t n = 0;
      // A leading 0 selects octal, 0x hexadecimal: 017 is 1 * 8 + 7 = 15 and 0x1F is 1 * 16 + 15 =
      // 31. For a lone 0 the byte fetched next ends the loop at once with n still 0. The sum is
      // unsigned and wraps, so 4294967295 becomes -1.
      if (c == '0') {
        int d = get();
        if (d == 'x' || d == 'X') {
          base = 16;
        } else {
          base = 8;
          unget(d);
        }
        c = get();
      }
      for (;; c = get()) {
        uint32_t digit;
        if (c >= '0' && c <= '9') digit = uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f') digit = uint32_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = uint32_t(c - 'A' + 10);
        else break;
        if (digit >= base) break;
        n = n * base + digit;
      }
      unget(c);
      return number(int32_t(n));
    }
    if (c == '"') {
      condition_value v{true, 0, text_buffer()};
      for (;;) {
        int d = get();
        // The byte behind a backslash is taken without the test for a quote, so \" does not end
        // the string. It still passes the end-of-line test below.
        if (d == '\\') d = get();
        else if (d == '"') break;
        if (d == '\n' || d == END_OF_FILE) {
          unget(d);
          fail("unexpected end of string in #if");
          break;
        }
        v.text.push_back(char(d));
      }
      return v;
    }
    if (c == '~' || c == '!' || c == '-' || c == '+') {
      // 12 lies above the highest operator priority, so the operand is a single primary: -2+3 is
      // (-2)+3 = 1. Repeated signs such as !!X work by recursion, since primary meets the second
      // one as the start of the operand.
      condition_value v = expression(12);
      if (failed) return v;
      if (v.is_string) {
        fail("illegal type to unary operator in #if");
        return v;
      }
      // Computed unsigned, so that negating -2147483648 wraps to itself; as a signed operation it
      // would be undefined.
      uint32_t u = uint32_t(v.number);
      if (c == '~') u = ~u;
      else if (c == '!') u = v.number == 0;
      else if (c == '-') u = 0u - u;
      return number(int32_t(u));
    }
    if (c == '\n' || c == END_OF_FILE) {
      // The line end is returned so that evaluate_condition finds it among the pushed bytes and
      // knows that the line is used up.
      unget(c);
      fail("missing expression in #if");
    } else {
      fail("illegal character in #if");
    }
    return number(0);
  }

  condition_value apply(condition_operator op, condition_value a, const condition_value& b) {
    if (a.is_string != b.is_string) {
      fail("operands in #if won't match");
      return a;
    }
    if (a.is_string) {
      int order = a.text.compare(b.text);
      switch (op) {
        case OP_ADD: a.text += b.text; return a;
        case OP_LT: return number(order < 0);
        case OP_LE: return number(order <= 0);
        case OP_GT: return number(order > 0);
        case OP_GE: return number(order >= 0);
        case OP_EQ: return number(order == 0);
        case OP_NE: return number(order != 0);
        default:
          fail("illegal operator use in #if");
          return a;
      }
    }
    // 32-bit arithmetic that wraps and never traps.
    int32_t x = a.number, y = b.number;
    uint32_t ux = uint32_t(x), uy = uint32_t(y);
    switch (op) {
      case OP_MUL: return number(int32_t(ux * uy));
      case OP_DIV:
      case OP_MOD:
        if (y == 0) {
          // This does not set `failed`: the left operand stands as the result and parsing goes on
          // to the end of the condition. As in fail, the message is given only when the condition
          // has produced no error yet.
          if (compile_error_count == errors_at_start) compile_error("Division by zero");
          return a;
        }
        // Dividing -2147483648 by -1 overflows and can trap, so -1 is handled by unsigned
        // negation: the quotient wraps to -2147483648 and the remainder is 0.
        if (y == -1) return number(op == OP_DIV ? int32_t(0u - ux) : 0);
        return number(op == OP_DIV ? x / y : x % y);
      case OP_ADD: return number(int32_t(ux + uy));
      case OP_SUB: return number(int32_t(ux - uy));
      // Shifting a 32-bit value by 32 or more is undefined in C++, hence the limits. A negative
      // count is a huge unsigned one and is caught as well. 1 << 32 gives 0; -8 >> 40 shifts by 31
      // and gives -1.
      case OP_LSH: return number(uy >= 32 ? 0 : int32_t(ux << uy));
      case OP_RSH: return number(x >> (uy >= 32 ? 31 : uy));
      case OP_LT: return number(x < y);
      case OP_LE: return number(x <= y);
      case OP_GT: return number(x > y);
      case OP_GE: return number(x >= y);
      case OP_EQ: return number(x == y);
      case OP_NE: return number(x != y);
      case OP_AND: return number(int32_t(ux & uy));
      case OP_XOR: return number(int32_t(ux ^ uy));
      case OP_OR: return number(int32_t(ux | uy));
      // Both operands have been evaluated before apply is called; && and || combine the finished
      // values into 0 or 1 and do not cut evaluation short.
      case OP_LAND: return number(x != 0 && y != 0);
      case OP_LOR: return number(x != 0 || y != 0);
      default: return a;
    }
  }

  // Operators of at least min_priority, all left-associative.
  condition_value expression(int min_priority) {
    // In 2+3*4 the + asks for expression(11), which reads 3, accepts * and returns 12, giving 14.
    // In 8-3-2 the same call reads 3 and gives the second - back, because 10 is below 11; so 8-3
    // is folded first, and then 5-2.
    condition_value v = primary();
    while (!failed) {
      char text[2];
      int length;
      condition_operator op = read_operator(text, &length);
      if (op == OP_NONE) break;
      if (op == OP_ILLEGAL) {
        fail("illegal operator use in #if");
        break;
      }
      int priority = priority_of(op);
      if (priority < min_priority) {
        // The operator belongs to an outer call, which reads it again. Its bytes go back last
        // first, so that a two-byte operator comes out in its written order.
        for (int i = length; i > 0; i--) unget(static_cast<unsigned char>(text[i - 1]));
        break;
      }
      if (op == OP_QUESTION) {
        // Both alternatives are parsed in full, since their text has to be consumed whichever is
        // chosen. The middle one may hold any operator, because the ':' ends it.
        condition_value middle = expression(1);
        if (failed) break;
        int colon = get_nonblank();
        if (colon != ':') {
          unget(colon);
          fail("'?' without ':' in #if");
          break;
        }
        condition_value last = expression(2);
        if (failed) break;
        v = truth(v) ? std::move(middle) : std::move(last);
        continue;
      }
      condition_value right = expression(priority + 1);
      if (failed) break;
      v = apply(op, std::move(v), right);
    }
    return v;
  }
};

bool evaluate_condition(const char* expression) {
  // The newline of the directive was consumed when the line was collected. Without this one the
  // parser would run on into the next source line. A condition that cannot be pushed counts as
  // false.
  text_buffer text(expression);
  text.push_back('\n');
  if (!push_input_text(text)) return false;
  condition_parser parser;
  parser.reader = expanding_reader{};
  parser.reader.for_condition = true;
  reading_directive_argument = true;
  condition_value v = parser.expression(1);
  if (!parser.failed) {
    // Anything but the end of the line here means that text is left over behind a complete
    // expression, as in "1 2".
    int c = parser.get_nonblank();
    if (c != '\n' && c != END_OF_FILE) parser.fail("Condition too complex in #if");
    else parser.unget(c);
  }
  reading_directive_argument = false;
  // Drop what is left of the pushed line, its newline included.
  bool line_ended = false;
  // After a complete parse or an early end of line the newline sits among the returned bytes, so
  // the pushed line is already consumed. Discarding once more would then swallow the next line of
  // the source.
  while (parser.pushed_count) {
    int c = parser.pushed[--parser.pushed_count];
    if (c == '\n' || c == END_OF_FILE) line_ended = true;
  }
  if (!line_ended && !lexer_stopped) discard_rest_of_line();
  // A failed condition counts as false, so the lines up to the next else, elif or endif are
  // skipped.
  if (parser.failed) return false;
  return condition_parser::truth(v);
}

// ---- #include ----

bool descriptors_exhausted() { return errno == EMFILE || errno == ENFILE; }

// Formats an include pattern with the name: its one "%s" becomes the name,
// "%%" a percent sign.
bool format_pattern(const char* pattern, std::string_view name, char* out, size_t size) {
  size_t n = 0;
  for (const char* p = pattern; *p; p++) {
    std::string_view piece(p, 1);
    if (p[0] == '%' && p[1] == 's') {
      piece = name;
      p++;
    } else if (p[0] == '%' && p[1] == '%') {
      p++;
    }
    // The comparison leaves room for the terminating NUL. A path that does not fit is refused as a
    // whole and not cut, and do_include goes on with the next pattern.
    if (n + piece.size() >= size) return false;
    std::memcpy(out + n, piece.data(), piece.size());
    n += piece.size();
  }
  out[n] = '\0';
  return true;
}

bool try_open(const char* path, int* fd) {
  *fd = open_source_file(path);
  // A file that cannot be opened is no error yet: do_include tries its next place and reports once
  // at the end. Only running out of descriptors gets a message of its own here.
  if (*fd >= 0) return true;
  if (descriptors_exhausted()) compile_error("File descriptors exhausted");
  return false;
}

// Reads the argument of #include with macros expanded (text and "<name>"
// forms are told apart by the caller).
bool expanded_argument(const char* args, text_buffer* out) {
  text_buffer text(args);
  text.push_back('\n');
  if (!push_input_text(text)) return false;
  expanding_reader reader{};
  reader.for_condition = false;
  reading_directive_argument = true;
  int c;
  while ((c = reader_next(reader)) != '\n' && c != END_OF_FILE) {
    // Text beyond the limit is dropped, but the loop still reads up to the newline, so that
    // nothing of the pushed argument is left in the input.
    if (out->size() < LINE_BUFFER_SIZE) out->push_back(char(c));
  }
  reading_directive_argument = false;
  return !lexer_stopped;
}

// Returns true when an include file was entered.
bool do_include(const char* args) {
  text_buffer expanded;
  const char* text = args;
  // An argument written as <name> is taken literally. Other forms go through macro expansion
  // first, and the result may again be either form, so the tests below work on the expanded text.
  if (*text != '<') {
    if (*text != '"' && !is_identifier_start(static_cast<unsigned char>(*text))) {
      compile_error("Missing leading \" or < in #include");
      return false;
    }
    if (!expanded_argument(args, &expanded)) return false;
    text = skip_blanks(expanded.c_str());
  }
  text_buffer name;
  bool angle = false;
  if (*text == '<') {
    const char* end = std::strchr(text + 1, '>');
    if (!end) {
      compile_error("Missing trailing \" or > in #include");
      return false;
    }
    if (size_t(end - text - 1) > MAX_INCLUDE_PIECE) {
      compile_error("Include name too long.");
      return false;
    }
    name.assign(text + 1, size_t(end - text - 1));
    angle = true;
  } else if (*text == '"') {
    bool first = true;
    // Adjacent literals are joined, which lets a macro supply the directory: with DIR defined as
    // "/sys/", the argument DIR "a.h" gives /sys/a.h. Only blanks may stand between or behind the
    // pieces.
    for (const char* p = text; *p; p = skip_blanks(p)) {
      if (*p != '"') {
        compile_error("Missing leading \" in #include");
        return false;
      }
      const char* end = std::strchr(p + 1, '"');
      if (!end) {
        compile_error(first ? "Missing trailing \" or > in #include" : "Missing trailing \" in #include");
        return false;
      }
      if (size_t(end - p - 1) > MAX_INCLUDE_PIECE) {
        compile_error("Include name too long.");
        return false;
      }
      name.append(p + 1, size_t(end - p - 1));
      p = end + 1;
      first = false;
    }
  } else {
    compile_error("Missing leading \" or < in #include");
    return false;
  }
  if (name.size() >= MAX_INCLUDE_NAME) {
    compile_error("Include name too long.");
    return false;
  }

  char path[PATH_BUFFER];
  int fd = -1;
  bool found = false;
  // A quoted name is first resolved against the directory of the current file; a name in angle
  // brackets goes straight to the patterns.
  if (!angle && combine_include_path(current_file ? current_file : "", name, path, sizeof path))
    found = try_open(path, &fd);
  // The patterns insert the name unchanged, so ".." would end up unresolved in the path. Such
  // names are left to combine_include_path, which resolves ".." and refuses to climb above the
  // top.
  if (!found && name.find("..") == text_buffer::npos) {
    for (size_t i = 0; i < include_pattern_count && !found; i++) {
      if (!format_pattern(include_patterns[i], name, path, sizeof path)) continue;
      found = try_open(path, &fd);
    }
  }
  if (!found) {
    compile_error_format("Cannot #include %s", name.c_str());
    return false;
  }
  return enter_include_file(fd, path, name.c_str());
}

// ---- #define ----

void do_define(const char* args) {
  const char* p = args;
  if (!is_identifier_start(static_cast<unsigned char>(*p))) {
    compile_error("Illegal macro symbol");
    return;
  }
  const char* name_start = p;
  while (is_identifier_char(static_cast<unsigned char>(*p))) p++;
  std::string_view name(name_start, size_t(p - name_start));
  if (name.size() > MAX_MACRO_NAME) {
    compile_error("Name too long");
    return;
  }
  std::string_view parameters[MAX_MACRO_PARAMETERS];
  int parameter_count = -1;
  // The bracket must touch the name. With a blank between them, "NAME (x)" defines a macro without
  // parameters whose text is " (x)". An empty list gives count 0, which still requires brackets in
  // the call, unlike -1.
  if (*p == '(') {
    parameter_count = 0;
    p = skip_blanks(p + 1);
    if (*p == ')') {
      p++;
    } else {
      for (;;) {
        p = skip_blanks(p);
        if (!is_identifier_start(static_cast<unsigned char>(*p))) {
          compile_error("Missing ',' in #define parameter list");
          return;
        }
        const char* start = p;
        while (is_identifier_char(static_cast<unsigned char>(*p))) p++;
        if (size_t(p - start) > MAX_MACRO_NAME) {
          compile_error("Name too long");
          return;
        }
        if (parameter_count == MAX_MACRO_PARAMETERS) {
          compile_error("Too many macro arguments");
          return;
        }
        parameters[parameter_count++] = std::string_view(start, size_t(p - start));
        p = skip_blanks(p);
        if (*p == ',') {
          p++;
          continue;
        }
        if (*p == ')') {
          p++;
          break;
        }
        compile_error("Missing ',' in #define parameter list");
        return;
      }
    }
  }
  // The replacement text. In a function-like macro each parameter becomes
  // its marker and a literal "@" is doubled; string and character literals
  // are copied without looking for parameter names in them.
  text_buffer text;
  // Stored as it stands, with no doubling of "@", because expand_macro pushes this kind of text
  // back without looking for markers in it.
  if (parameter_count < 0) {
    text.assign(p);
  } else {
    while (*p) {
      char c = *p;
      if (c == '@') {
        text += "@@";
        p++;
      } else if (c == '"') {
        // A string literal: parameter names inside it are not replaced.
        text.push_back(*p++);
        while (*p && *p != '"') {
          if (*p == '\\' && p[1]) text.push_back(*p++);
          if (*p == '@') text.push_back('@');
          text.push_back(*p++);
        }
        if (*p == '"') text.push_back(*p++);
      } else if (c == '\'') {
        // A character constant is copied as it is; any other quote (a
        // symbol, a quoted array) is an ordinary byte.
        size_t n = p[1] == '\\' && p[2] && p[3] == '\'' ? 4 : p[1] && p[2] == '\'' ? 3 : 1;
        for (size_t i = 0; i < n; i++) {
          if (p[i] == '@') text.push_back('@');
          text.push_back(p[i]);
        }
        p += n;
      } else if (c >= '0' && c <= '9') {
        while (is_identifier_char(static_cast<unsigned char>(*p))) text.push_back(*p++);
      } else if (is_identifier_start(static_cast<unsigned char>(c))) {
        const char* start = p;
        while (is_identifier_char(static_cast<unsigned char>(*p))) p++;
        std::string_view word(start, size_t(p - start));
        int index = -1;
        for (int i = 0; i < parameter_count; i++)
          if (parameters[i] == word) {
            index = i;
            break;
          }
        if (index >= 0) {
          // With parameters x and y, the text x+y@ is stored as @A+@B@@. For the arguments 1 and
          // 2, expand_macro turns this into 1+2@.
          text.push_back('@');
          text.push_back(char('A' + index));
        } else {
          text.append(word);
        }
      } else {
        text.push_back(c);
        p++;
      }
    }
  }
  if (text.size() > MAX_MACRO_TEXT) {
    compile_error("Macro text too long");
    return;
  }
  // Defining a macro again in the same way is accepted silently, as when a header is included
  // twice. The comparison is byte by byte, white space included, but parameter names do not matter
  // because they are already markers: F(a) a equals F(b) b. A different definition is reported and
  // the old one stays.
  identifier* existing = find_identifier(name);
  if (existing && existing->kind == ID_MACRO) {
    macro_definition* m = existing->macro;
    bool same = m->parameter_count == parameter_count && !m->computed && m->length == text.size() &&
                std::memcmp(m->text, text.data(), text.size()) == 0;
    if (!same) compile_error_format("Redefinition of #define %.*s", int(name.size()), name.data());
    return;
  }
  // Not lasting, so reset_preprocessor removes it again.
  macro_definition* m = make_macro(text, parameter_count, false, nullptr);
  if (!m || !install_macro(name, m)) {
    if (m) free_macro_definition(m);
    compile_error("Out of memory");
  }
}

void do_undef(const char* args) {
  std::string_view name = first_word(args);
  if (name.empty()) return;
  identifier* id = find_identifier(name);
  // #undef of a name that is no macro is accepted without a message.
  if (!id || id->kind != ID_MACRO) return;
  if (id->macro->lasting) {
    detach_identifier(id);
    // While the record is detached, this entry is what lets reset_preprocessor attach it again and
    // walk_preprocessor_tables report its memory.
    set_aside_macros.push_back(id);
  } else {
    remove_identifier(id);
  }
}

void do_pragma(const char* args) {
  // A word that is not listed here is ignored without a message, and text behind the first word is
  // not looked at.
  std::string_view word = first_word(args);
  if (word == "strict_types") current_pragmas = {TYPE_CHECK_STRICT, TYPE_UNKNOWN};
  else if (word == "strong_types") current_pragmas = {TYPE_CHECK_STRONG, TYPE_MIXED};
  else if (word == "save_types") pragma_save_types = true;
  else if (word == "combine_strings") pragma_combine_strings = true;
  else if (word == "no_combine_strings") pragma_combine_strings = false;
}

// ---- Macro calls ----

// Collects the arguments of a function-like macro call after its "(".
// Returns the argument count, or -1 after an error.
int collect_macro_arguments(char* buf, size_t* starts, size_t* lengths) {
  // The arguments lie in `buf` one behind the other, without separators, and are cut out by
  // `starts` and `lengths`. F(a,(b,c)) gives the bytes a(b,c), starts 0 and 1, lengths 1 and 5,
  // and the result 2. They are copied unexpanded; macros in them are expanded when the finished
  // text is read again.
  size_t len = 0;
  int count = 0;
  int depth = 0;
  // Tells F() and F( ), which have no arguments, from a call with one: both end with count 0, and
  // text made of blanks alone does not set this.
  bool any_text = false;
  bool overflow = false;
  starts[0] = 0;
  auto put = [&](int c) {
    if (len >= MAX_ARGUMENT_TEXT) {
      overflow = true;
      return;
    }
    buf[len++] = char(c);
    if (!is_blank(char(c))) any_text = true;
  };
  for (;;) {
    // `put` merely notes the overflow and stops storing; the error is raised here, at the start of
    // the next round.
    if (overflow) {
      compile_error("Macro argument overflow");
      return -1;
    }
    if (lexer_stopped) return -1;
    int c = next_char();
    switch (c) {
      case END_OF_FILE:
        compile_error("Unexpected end of file");
        return -1;
      case '\n':
        if (reading_directive_argument) {
          // The newline goes back because the reader of the directive still needs it to find the
          // end of its argument.
          unread_char(c);
          compile_error("Missing ')' in macro call");
          return -1;
        }
        // The line is counted here; the argument keeps a blank instead.
        count_new_line();
        put(' ');
        continue;
      case '(':
        depth++;
        put(c);
        continue;
      case ')':
        // At depth 0 this bracket closes the call. Deeper ones belong to the argument, as do
        // commas between them.
        if (depth == 0) {
          lengths[count] = len - starts[count];
          return count == 0 && !any_text ? 0 : count + 1;
        }
        depth--;
        put(c);
        continue;
      case ',':
        if (depth > 0) {
          put(c);
          continue;
        }
        // `count` is the index of the argument being read, so this comma would open one more than
        // the maximum allowed.
        if (count + 1 == MAX_MACRO_PARAMETERS) {
          compile_error("Maximum macro argument count exceeded");
          return -1;
        }
        lengths[count] = len - starts[count];
        count++;
        starts[count] = len;
        any_text = true;
        continue;
      case '"':
        put(c);
        for (;;) {
          int d = next_char();
          if (d == END_OF_FILE) {
            compile_error("Unexpected end of file");
            return -1;
          }
          if (d == '\n') {
            unread_char(d);
            compile_error("Newline in string");
            return -1;
          }
          if (d == '\\') {
            int e = next_char();
            if (e == '\r') {
              int f = next_char();
              if (f == '\n') e = '\n';
              else unread_char(f);
            }
            // Joined lines inside a string leave neither the backslash nor the newline in the
            // argument; the line is still counted.
            if (e == '\n') {
              count_new_line();
              continue;
            }
            put(d);
            if (e == END_OF_FILE) continue;
            put(e);
            continue;
          }
          put(d);
          if (d == '"') break;
        }
        continue;
      case '\'': {
        // A character constant is copied whole; any other quote (a symbol,
        // a quoted array) is an ordinary byte.
        put(c);
        int d = next_char();
        if (d == '\\') {
          int e = next_char();
          int f = e == '\n' || e == END_OF_FILE ? e : next_char();
          if (e == '\n') {
            unread_char(e);
            compile_error("Newline in string");
            return -1;
          }
          put(d);
          if (e != END_OF_FILE) put(e);
          if (f == '\'') put(f);
          else unread_char(f);
          continue;
        }
        if (d == END_OF_FILE || d == '\n') {
          unread_char(d);
          continue;
        }
        int f = next_char();
        if (f == '\'') {
          put(d);
          put(f);
        } else {
          // Returned in reverse order, so that `d` is read first again. It may be a comma or
          // bracket that must have its usual effect on the argument list.
          unread_char(f);
          unread_char(d);
        }
        continue;
      }
      case '/': {
        int d = next_char();
        if (d == '*') {
          skip_comment_in_line();
          continue;
        }
        unread_char(d);
        put(c);
        continue;
      }
      case '#': {
        int d = next_char();
        put(c);
        if (d != '\'') {
          unread_char(d);
          continue;
        }
        put(d);
        // A closure literal is copied whole, so that "#'," or "#'(["
        // neither separates nor opens anything.
        char seen[6];
        size_t seen_count = 0;
        int e = next_char();
        // A name behind #' holds no separator or bracket, so the ordinary copying can handle it.
        if (is_identifier_start(e)) {
          unread_char(e);
          continue;
        }
        // Operators differ in length, so up to six bytes are read ahead and match_closure_operator
        // tells how many of them belong to the operator. If two of five match, the other three go
        // back, last first, and are read again as ordinary argument text.
        while (e != END_OF_FILE && e != '\n') {
          seen[seen_count++] = char(e);
          if (seen_count == sizeof seen) break;
          e = next_char();
        }
        if (seen_count < sizeof seen) unread_char(e);
        int instruction;
        size_t match = match_closure_operator(std::string_view(seen, seen_count), &instruction);
        for (size_t i = seen_count; i > match; i--) unread_char(static_cast<unsigned char>(seen[i - 1]));
        for (size_t i = 0; i < match; i++) put(static_cast<unsigned char>(seen[i]));
        continue;
      }
      default:
        put(c);
        continue;
    }
  }
}

}  // namespace

void free_macro_definition(macro_definition* m) {
  if (!m) return;
  free_block(m->text);
  free_block(m);
}

void init_predefined_macros() {
  define_lasting("MSDOS", "", nullptr);
  define_lasting("VESK3", "", nullptr);
  define_lasting("COMPAT_FLAG", "", nullptr);
  // Leading slashes are stripped and a single one is put in front, so that obj/master.c and
  // /obj/master.c give the same string.
  const char* master = master_file_name;
  while (*master == '/') master++;
  text_buffer master_text = "\"/";
  master_text += master;
  master_text += "\"";
  define_lasting("__MASTER_OBJECT__", master_text, nullptr);
  define_lasting("__FILE__", "", file_macro_text);
  define_lasting("__LINE__", "", line_macro_text);
  define_lasting("__VERSION__", "", version_macro_text);

  // -D definitions, oldest first, so that a later one wins.
  std::vector<const char*, block_allocator<const char*>> texts;
  for (predefined_macro* d = predefined_macro_list; d; d = d->next) texts.push_back(d->text);
  // The list is walked backward through the copied pointers. When a name comes again,
  // install_macro frees the definition installed before it.
  for (size_t i = texts.size(); i-- > 0;) {
    const char* text = texts[i];
    // "name=value": the value is the run of printable characters after "=".
    size_t name_length = std::strcspn(text, "=");
    if (name_length > MAX_MACRO_NAME) {
      std::fputs("NSIZE exceeded\n", stderr);
      std::exit(1);
    }
    size_t value_length = 0;
    if (text[name_length] == '=') {
      const char* value = text + name_length + 1;
      while (value[value_length] >= ' ' && value[value_length] <= '~') value_length++;
    }
    if (value_length > MAX_DEFINE_VALUE) {
      std::fputs("MLEN exceeded\n", stderr);
      std::exit(1);
    }
    // A definition without a name, such as "=5", is ignored. A name without "=" gets an empty
    // text.
    if (name_length == 0) continue;
    define_lasting(std::string_view(text, name_length), std::string_view(text + name_length + 1, value_length),
                   nullptr);
  }
}

void handle_directive() {
  size_t len;
  bool ended_with_newline = collect_directive_line(&len);
  const char* name_start = skip_blanks(line_buffer);
  std::string_view name = first_word(name_start);
  const char* args = skip_blanks(name_start + name.size());
  bool skip = false;
  bool skip_accepts_else = false;
  if (name.empty()) {
    compile_error("Illegal # command");
  } else if (name == "include") {
    if (do_include(args)) return;  // the include file starts at its line 1
  } else if (name == "define") {
    do_define(args);
  } else if (name == "if") {
    bool value = evaluate_condition(args);
    if (value) conditional_stack.push_back(EXPECT_ELSE);
    else skip = skip_accepts_else = true;
  } else if (name == "ifdef" || name == "ifndef") {
    std::string_view word = first_word(args);
    identifier* id = word.empty() ? nullptr : find_identifier(word);
    // True when the two answers agree: the macro exists and ifdef asks for it, or it does not
    // exist and ifndef asks. A missing word counts as not defined.
    bool value = (id && id->kind == ID_MACRO) == (name == "ifdef");
    if (value) conditional_stack.push_back(EXPECT_ELSE);
    else skip = skip_accepts_else = true;
  } else if (name == "else" || name == "elif") {
    if (!conditional_stack.empty() && conditional_stack.back() == EXPECT_ELSE) {
      // Meeting an else or elif in normal reading means that the branch before it was taken.
      // Everything up to the endif is skipped, with skip_accepts_else left false, and the
      // condition of an elif is not evaluated.
      conditional_stack.pop_back();
      skip = true;
    } else {
      compile_error("Unexpected #else");
    }
  } else if (name == "endif") {
    if (!conditional_stack.empty()) conditional_stack.pop_back();
    else compile_error("Unexpected #endif");
  } else if (name == "undef") {
    do_undef(args);
  } else if (name == "echo") {
    std::fprintf(stderr, "%s\n", args);
    std::fflush(stderr);
  } else if (name == "pragma") {
    do_pragma(args);
  } else {
    compile_error("Unrecognised # directive");
  }
  // Counted after the directive was carried out, so that its errors and __LINE__ refer to its own
  // line, but before skip_lines, which counts from the line behind it.
  if (ended_with_newline) count_new_line();
  if (skip && !lexer_stopped) skip_lines(skip_accepts_else);
}

void expand_macro(identifier* id) {
  // Expanded text is scanned again, so a macro whose text names itself would go on without end if
  // expansions were not limited.
  if (++macro_expansions_on_line > MAX_MACRO_EXPANSIONS_PER_LINE) {
    stop_lexer("Too many macro expansions");
    return;
  }
  macro_definition* m = id->macro;
  if (m->computed) {
    // file_macro_text can put a backslash in front of every byte of the file name, hence twice the
    // path length, with some room for the slash and the quotes.
    char text[PATH_BUFFER * 2 + 16];
    if (m->computed(text, sizeof text)) push_input_text(text);
    return;
  }
  if (m->parameter_count < 0) {
    push_input_text(std::string_view(m->text, m->length));
    return;
  }
  // A function-like macro: "(" must follow, blanks and comments aside.
  int c;
  for (;;) {
    // A newline is not skipped as a blank; it ends the search for the bracket and leads to the
    // error below.
    c = next_char();
    if (c != END_OF_FILE && c != '\n' && is_blank(char(c))) continue;
    if (c == '/') {
      int d = next_char();
      if (d == '*') {
        skip_comment_in_line();
        continue;
      }
      unread_char(d);
    }
    break;
  }
  if (c != '(') {
    unread_char(c);
    compile_error("Missing '(' in macro call");
    return;
  }
  // This buffer and `expansion` are shared by all calls. That works because the arguments are
  // collected without expanding macros in them, so no second expansion starts while the buffers
  // are in use.
  static char arguments[MAX_ARGUMENT_TEXT + 1];
  size_t starts[MAX_MACRO_PARAMETERS + 1];
  size_t lengths[MAX_MACRO_PARAMETERS + 1];
  int count = collect_macro_arguments(arguments, starts, lengths);
  if (count < 0) return;
  if (count != m->parameter_count) {
    compile_error("Wrong number of macro arguments");
    return;
  }
  static char expansion[MAX_EXPANSION + 1];
  size_t n = 0;
  for (size_t i = 0; i < m->length; i++) {
    std::string_view piece(m->text + i, 1);
    // For "@@" the piece stays the single "@" already taken and the second one is passed over. For
    // "@B" it becomes the argument with index 1. A marker outside the argument range adds nothing.
    if (m->text[i] == '@' && i + 1 < m->length) {
      char marker = m->text[++i];
      if (marker != '@') {
        int index = marker - 'A';
        piece = index >= 0 && index < count ? std::string_view(arguments + starts[index], lengths[index])
                                            : std::string_view();
      }
    }
    if (n + piece.size() > MAX_EXPANSION) {
      compile_error("Macro expansion overflow");
      return;
    }
    std::memcpy(expansion + n, piece.data(), piece.size());
    n += piece.size();
  }
  push_input_text(std::string_view(expansion, n));
}

void check_open_conditionals() {
  if (conditional_stack.empty()) return;
  // Only the innermost open conditional is reported, however many are open; the stack is then
  // emptied so that none is carried into later input.
  compile_error(conditional_stack.back() == EXPECT_ENDIF ? "Missing #endif" : "Missing #else");
  conditional_stack.clear();
}

void reset_preprocessor() {
  reading_directive_argument = false;
  // The records are gathered first and removed afterwards, so that the identifier table does not
  // change while for_each_identifier walks it.
  std::vector<identifier*, block_allocator<identifier*>> doomed;
  for_each_identifier(
      [](identifier* id, void* context) {
        if (id->kind == ID_MACRO && !id->macro->lasting)
          static_cast<std::vector<identifier*, block_allocator<identifier*>>*>(context)->push_back(id);
      },
      &doomed);
  // Removal comes before attaching: a lasting macro that was undefined and then defined anew has
  // an ordinary record under the same name, which must be gone when the lasting one returns.
  for (identifier* id : doomed) remove_identifier(id);
  for (identifier* id : set_aside_macros) attach_identifier(id);
  // Swapping with an empty temporary also releases the buffer, which clear() would keep.
  decltype(set_aside_macros)().swap(set_aside_macros);
  decltype(conditional_stack)().swap(conditional_stack);
}

bool combine_include_path(std::string_view current, std::string_view name, char* out, size_t size) {
  text_buffer result;
  if (!name.empty() && name[0] == '/') {
    while (!name.empty() && name[0] == '/') name.remove_prefix(1);
  } else {
    // From obj/room/a.c the name ../std.h starts with obj/room, ".." shortens that to obj, and the
    // result is obj/std.h. A name with a leading slash starts from nothing, so /sys/x.h gives
    // sys/x.h. Results built this way have no leading slash.
    size_t slash = current.rfind('/');
    if (slash != std::string_view::npos) result.assign(current.substr(0, slash));
  }
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." with no directory left fails instead of being ignored, so a name cannot lead above
      // the top.
      if (result.empty()) return false;
      size_t slash = result.rfind('/');
      result.resize(slash == text_buffer::npos ? 0 : slash);
      continue;
    }
    if (!result.empty()) result.push_back('/');
    result.append(part);
  }
  if (result.empty() || result.size() >= size) return false;
  std::memcpy(out, result.data(), result.size());
  out[result.size()] = '\0';
  return true;
}

namespace {

constexpr const char* MESSAGE_NO_FUNCTION =
    "There must be a function 'define_include_dirs' in\nmaster.c.\n"
    "This function should return an array of all directories to\nbe searched\n"
    "for include files.\n";
constexpr const char* MESSAGE_NOT_ARRAY = "'define_include_dirs' in master.c did not return an\narray.\n";
constexpr const char* MESSAGE_ILLEGAL_VALUE = "Illegal value returned from 'define_include_dirs' in\nmaster.c\n";
constexpr const char* MESSAGE_PARENT = "'define_include_dirs' must give paths without any\n'..'\n";

// A pattern is used as a format with the file name as its one argument:
// exactly one "%s", any other "%" only as "%%".
bool is_safe_pattern(const char* pattern) {
  // Stepping over both bytes makes "%%s" a percent sign followed by an ordinary s, not a place for
  // the name. A "%" at the very end is refused before that step, so the loop does not run past the
  // NUL.
  int names = 0;
  for (const char* p = pattern; *p; p++) {
    if (*p != '%') continue;
    if (p[1] == 's') names++;
    else if (p[1] != '%') return false;
    p++;
  }
  return names == 1;
}

}  // namespace

const char* set_include_directories(const char* const* patterns, size_t count) {
  // All patterns are checked before anything is changed, so a refused list leaves the previous
  // table in force.
  for (size_t i = 0; i < count; i++) {
    if (!patterns[i] || !is_safe_pattern(patterns[i])) return MESSAGE_ILLEGAL_VALUE;
    if (std::strstr(patterns[i], "..")) return MESSAGE_PARENT;
  }
  char** table = nullptr;
  if (count) {
    // The new table is completed on the side. If memory runs out halfway, the strings shared so
    // far are released and the old table stays as it was.
    table = static_cast<char**>(allocate_permanent_zeroed(count, sizeof(char*)));
    if (!table) return "Out of memory\n";
    for (size_t i = 0; i < count; i++) {
      const char* p = patterns[i];
      // Drops one leading slash, so "/sys/%s" is kept as "sys/%s", the same slashless form that
      // combine_include_path produces.
      if (*p == '/') p++;
      table[i] = share_string(p);
      if (!table[i]) {
        for (size_t j = 0; j < i; j++) release_shared_string(table[j]);
        free_block(table);
        return "Out of memory\n";
      }
    }
  }
  // The old strings are released only after the new ones were shared, so a pattern present in both
  // lists keeps a reference throughout.
  for (size_t i = 0; i < include_pattern_count; i++) release_shared_string(include_patterns[i]);
  if (include_patterns) free_block(include_patterns);
  include_patterns = table;
  include_pattern_count = count;
  return nullptr;
}

const char* set_include_directories_from_master(const svalue* answer) {
  // A null answer stands for a missing master function; an answer of another type and an array
  // holding something other than strings get messages of their own.
  if (!answer) return MESSAGE_NO_FUNCTION;
  if (answer->type != T_ARRAY) return MESSAGE_NOT_ARRAY;
  const array* a = answer->u.vec;
  std::vector<const char*, block_allocator<const char*>> texts;
  for (uint32_t i = 0; i < a->size; i++) {
    const svalue& item = a->item[i];
    if (item.type != T_STRING) return MESSAGE_ILLEGAL_VALUE;
    // The pointers are borrowed from the array, which has to stay alive during the call below; the
    // pattern table takes its own references through share_string.
    texts.push_back(item.u.string);
  }
  return set_include_directories(texts.data(), texts.size());
}

void define_include_directories_or_exit(const svalue* answer) {
  const char* message = set_include_directories_from_master(answer);
  if (!message) return;
  std::fputs(message, stderr);
  std::exit(1);
}

size_t include_directory_count() { return include_pattern_count; }

const char* include_directory(size_t index) {
  return index < include_pattern_count ? include_patterns[index] : nullptr;
}

void walk_preprocessor_tables(void (*note_block)(const void* block, void* context),
                              void (*recount_string)(char* text, void* context), void* context) {
  // Must report exactly what the variables here hold: the pattern table as a block, one reference
  // per pattern, and the detached macros. Anything else this part comes to own permanently has to
  // be added.
  if (include_patterns) note_block(include_patterns, context);
  for (size_t i = 0; i < include_pattern_count; i++) recount_string(include_patterns[i], context);
  for (identifier* id : set_aside_macros) {
    note_block(id, context);
    recount_string(id->name, context);
    note_block(id->macro, context);
    note_block(id->macro->text, context);
  }
}
