// The lexer: input buffer, line counting and tokens.
//
// The input buffer is one block: a push-back area, then the read window of
// the main file. Text to be read next is copied in front of the read
// position `outp`, so the scanner simply reads on. A chunk of the file is
// cut after its last newline and ended by a NUL marker byte (the byte it
// covers is saved); a NUL met anywhere else is an ordinary input byte. An
// include file gets its own read window inside the push-back area, directly
// in front of the including file's read position, so the rest of the
// including file stays untouched behind it.
#include "compiler/lexer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compiler/compile_errors.h"
#include "compiler/identifiers.h"
#include "compiler/instructions.h"
#include "compiler/preprocess.h"
#include "driver/settings.h"
#include "memory/allocate.h"
#include "platform/files.h"
#include "values/shared_string.h"

// Points at the same block as source.file_name, so it needs no free of its own. Each change of
// file must update both together, otherwise this pointer would dangle once the include file's name
// is freed.
char* current_file = nullptr;
int current_line = 0;
pragma_state current_pragmas = {TYPE_CHECK_NONE, TYPE_MIXED};
bool pragma_save_types = false;
bool pragma_combine_strings = false;
lexer_hook_table lexer_hooks = {nullptr, nullptr, nullptr, nullptr};
int source_root_fd = AT_FDCWD;
int32_t macro_expansions_on_line = 0;
bool lexer_stopped = false;

namespace {

constexpr size_t PUSH_BACK_AREA = 12000;
constexpr size_t READ_WINDOW = 2048;
constexpr size_t WINDOW_BYTES = READ_WINDOW + 1;  // the window and its marker byte
constexpr size_t INITIAL_BUFFER_SIZE = PUSH_BACK_AREA + WINDOW_BYTES;
constexpr size_t INCLUDE_ROOM_WANTED = 6144;
constexpr size_t INCLUDE_ROOM_MINIMUM = 4096;
constexpr size_t LARGE_BUFFER_THRESHOLD = 200000;
constexpr size_t LARGEST_BUFFER = 400000;
// Limits one literal between its quotes. Adjacent literals joined by lex_token can be longer
// together.
constexpr size_t MAX_STRING_LITERAL = 2042;

// One file being read.
struct source_state {
  // The main file's descriptor stays with the caller of begin_source_file. An include file's
  // descriptor belongs to the lexer, which closes it on leaving the file.
  int fd;
  char* window;     // start of the read window
  char* chunk_end;  // the marker ending the current chunk
  char* data_end;   // end of the bytes read so far (the cut-off rest follows the marker)
  char saved_char;  // the byte the marker covers
  bool file_done;   // read() reported the end of the file
  bool at_end;      // nothing left: the marker is the end of input
  char* file_name;  // owned copy, no leading "/"
  // Filled in when an include suspends this file. While the file is being read, current_pragmas
  // holds the live values and this copy may be stale.
  pragma_state pragmas;
};

struct include_entry {
  source_state source;  // the including file
  char* read_position;
  int line;             // line of the "#include"
};

// Allocated once by begin_source_file and kept for later compilations. `buffer` equals it until
// enlarge_buffer replaces the block, so comparing the two tells whether `buffer` must be freed.
char* initial_buffer = nullptr;
char* buffer = nullptr;
size_t buffer_size = 0;
char* outp = nullptr;
source_state source;
std::vector<include_entry, block_allocator<include_entry>> include_stack;
// True when the next byte is the first of a line. scan_token clears it for every byte it takes, so
// even one space before a '#' stops it from opening a directive.
bool at_line_start = true;

// One token of lookahead: lex_token must see the token after a string to know whether more text is
// to be joined. The held token is not an L_STRING, because strings are joined at once.
bool has_pending_token = false;
int pending_token = 0;
lexer_value pending_value;

char* auto_include_text = nullptr;  // "\n", the text and a final newline
int auto_include_lines = 0;

// Scratch for identifiers and numbers; nothing on one line is longer than
// the push-back area and a read window together.
char token_text[PUSH_BACK_AREA + WINDOW_BYTES + 1];

// Character class bits.
enum : uint8_t {
  CLASS_IDENTIFIER = 1,
  CLASS_HEX_DIGIT = 2,
  CLASS_DIGIT = 4,
  CLASS_WHITE = 8,
};

// Built at compile time and indexed by byte value. A byte can carry several bits: 'a' is both an
// identifier character and a hex digit, '7' is a decimal digit as well.
struct class_table {
  uint8_t bits[256];
  constexpr class_table() : bits() {
    for (int c = 'a'; c <= 'z'; c++) bits[c] |= CLASS_IDENTIFIER;
    for (int c = 'A'; c <= 'Z'; c++) bits[c] |= CLASS_IDENTIFIER;
    for (int c = '0'; c <= '9'; c++) bits[c] |= CLASS_IDENTIFIER | CLASS_HEX_DIGIT | CLASS_DIGIT;
    for (int c = 'a'; c <= 'f'; c++) bits[c] |= CLASS_HEX_DIGIT;
    for (int c = 'A'; c <= 'F'; c++) bits[c] |= CLASS_HEX_DIGIT;
    bits[int('_')] |= CLASS_IDENTIFIER;
    // The newline is left out because it has to reach count_new_line and cannot be skipped like
    // other white space.
    for (int c : {' ', '\t', '\v', '\f', '\r'}) bits[c] |= CLASS_WHITE;
  }
};
constexpr class_table char_classes;

// The range check keeps values that are not bytes, such as the end-of-file code, from indexing the
// table.
bool has_class(int c, uint8_t bits) { return c >= 0 && c < 256 && (char_classes.bits[c] & bits); }
bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The caller must have checked CLASS_HEX_DIGIT first; any other character gives a meaningless
// number.
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

char* copy_text(std::string_view text) {
  char* p = static_cast<char*>(allocate_block(text.size() + 1));
  if (!p) return nullptr;
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

// ---- Input ----

// Reads the next chunk of the current file into its window. Called when the
// read position has reached the marker, so nothing in front of it is unread.
void refill_window() {
  size_t rest = size_t(source.data_end - source.chunk_end);
  // The covered byte must go back before the move, otherwise the marker would be copied in its
  // place as part of the text. The regions can overlap, hence memmove.
  if (rest) {
    *source.chunk_end = source.saved_char;
    std::memmove(source.window, source.chunk_end, rest);
  }
  char* fill = source.window + rest;
  char* limit = source.window + READ_WINDOW;
  // read() may return fewer bytes than asked for, so the loop goes on until the window is full or
  // the file ends. A read error other than EINTR is treated as the end of the file.
  while (!source.file_done && fill < limit) {
    ssize_t n = read(source.fd, fill, size_t(limit - fill));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      source.file_done = true;
      break;
    }
    fill += n;
  }
  source.data_end = fill;
  outp = source.window;
  // Nothing was left over and nothing was read, so the marker now stands for the end of input.
  // From here on next_char reports END_OF_FILE each time it gets to it.
  if (fill == source.window) {
    source.at_end = true;
    source.chunk_end = source.window;
    source.saved_char = '\0';
    *source.chunk_end = '\0';
    return;
  }
  const void* newline = memrchr(source.window, '\n', size_t(fill - source.window));
  // Cutting after the last newline keeps a partial line back for the next refill, so a chunk holds
  // whole lines unless a line fills the window.
  if (newline) {
    // There is room for the added byte because fill is below limit, and the marker after it lands
    // at window[READ_WINDOW] at the latest, the extra byte in WINDOW_BYTES.
    source.chunk_end = static_cast<char*>(const_cast<void*>(newline)) + 1;
  } else if (source.file_done && fill < limit) {
    // The last line has no newline: give it one.
    *fill++ = '\n';
    source.data_end = fill;
    source.chunk_end = fill;
  } else {
    // All READ_WINDOW bytes are one unfinished line. They are handed out as a chunk anyway, so
    // reading goes on after the error and the line continues in the next chunk.
    compile_error("line too long");
    source.chunk_end = fill;
  }
  source.saved_char = source.chunk_end < source.data_end ? *source.chunk_end : '\0';
  *source.chunk_end = '\0';
}

// Moves every pointer into the buffer by delta (the buffer was enlarged
// with the old contents at its end).
void rebase_pointers(ptrdiff_t delta) {
  auto move = [delta](char*& p) { p += delta; };
  move(outp);
  move(source.window);
  move(source.chunk_end);
  move(source.data_end);
  for (include_entry& e : include_stack) {
    move(e.read_position);
    move(e.source.window);
    move(e.source.chunk_end);
    move(e.source.data_end);
  }
}

// Enlarges the buffer at its front, where the push-back room is.
bool enlarge_buffer() {
  size_t new_size = buffer_size <= LARGE_BUFFER_THRESHOLD ? buffer_size * 2 : LARGEST_BUFFER;
  // At the largest size this reports success without adding room, so the caller must check
  // push_back_room() itself afterwards.
  if (new_size <= buffer_size) return true;
  char* fresh = static_cast<char*>(allocate_block(new_size));
  if (!fresh) return false;
  std::fputs("reallocating defbuf.\n", stderr);
  // The old contents go to the end of the new block, so their order and distances stay the same
  // and the gain is all in front, where text is pushed back.
  std::memcpy(fresh + (new_size - buffer_size), buffer, buffer_size);
  ptrdiff_t delta = (fresh + new_size) - (buffer + buffer_size);
  if (buffer != initial_buffer) free_block(buffer);
  buffer = fresh;
  buffer_size = new_size;
  rebase_pointers(delta);
  return true;
}

// Goes back to the file that holds the "#include"; the stack must not be empty. The entry is
// copied out first because pop_back destroys it.
void leave_include_file() {
  include_entry entry = include_stack.back();
  include_stack.pop_back();
  close(source.fd);
  free_block(source.file_name);
  source = entry.source;
  outp = entry.read_position;
  current_file = source.file_name;
  // The entry holds the line of the "#include" itself, so reading goes on one line further,
  // without a call to count_new_line.
  current_line = entry.line + 1;
  current_pragmas = source.pragmas;
  if (lexer_hooks.include_end) lexer_hooks.include_end();
}

void close_include_files() {
  while (!include_stack.empty()) {
    close(source.fd);
    free_block(source.file_name);
    source = include_stack.back().source;
    outp = include_stack.back().read_position;
    include_stack.pop_back();
  }
  current_file = source.file_name;
}

// ---- Paths ----

bool has_parent_component(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// ---- Tokens ----

int read_identifier(int first, size_t* length) {
  size_t n = 0;
  token_text[n++] = char(first);
  int c;
  while (has_class(c = next_char(), CLASS_IDENTIFIER)) {
    if (n < sizeof token_text - 1) token_text[n++] = char(c);
  }
  unread_char(c);
  token_text[n] = '\0';
  *length = n;
  return c;
}

void skip_block_comment() {
  for (;;) {
    int c = next_char();
    // next_char stops at the end of each file, so a comment left open in an include file ends
    // there and does not run on into the including file.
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

int escaped_char(int c) {
  switch (c) {
    case 'a': return 7;
    case 'b': return 8;
    case 'f': return 12;
    case 'n': return 10;
    case 'r': return 13;
    case 't': return 9;
    default: return c;
  }
}

// Reads up to the closing quote; the opening one is already consumed. On success the value holds
// one reference to a shared string, which the caller must release. After an error in the literal
// the text read so far is still returned as a string.
int read_string(lexer_value* value) {
  char text[MAX_STRING_LITERAL];
  size_t len = 0;
  bool too_long = false;
  for (;;) {
    int c = next_char();
    if (c == '"') break;
    if (c == END_OF_FILE) {
      compile_error("End of file in string");
      break;
    }
    if (c == '\n') {
      compile_error("Newline in string");
      // Given back uncounted, so that scan_token counts it and marks the start of the next line.
      unread_char(c);
      break;
    }
    if (c == '\\') {
      int d = next_char();
      if (d == END_OF_FILE) {
        compile_error("End of file in string");
        break;
      }
      // A backslash before a line end joins the lines: neither byte enters the string, but the
      // line still counts. The '\r' case below does the same for "\r\n".
      if (d == '\n') {
        count_new_line();
        continue;
      }
      if (d == '\r') {
        int e = next_char();
        if (e == '\n') {
          count_new_line();
          continue;
        }
        unread_char(e);
      }
      c = escaped_char(d);
    }
    if (len < MAX_STRING_LITERAL) {
      // Bytes past the limit are read and dropped so that the closing quote is still found.
      // too_long keeps the error to one per literal.
      text[len++] = char(c);
    } else if (!too_long) {
      compile_error("Line too long");
      too_long = true;
    }
  }
  value->string = share_string(std::string_view(text, len));
  if (!value->string) {
    stop_lexer("Out of memory");
    return L_END_OF_INPUT;
  }
  return L_STRING;
}

// Whether the input goes on with more quotes and then a letter or "({"
// (nothing is consumed).
bool starts_quoted_name() {
  char seen[READ_WINDOW];
  size_t n = 0;
  int c;
  while ((c = next_char()) == '\'' && n < sizeof seen - 2) seen[n++] = char(c);
  bool result = is_letter(c);
  if (c == '(') {
    int d = next_char();
    result = d == '{';
    unread_char(d);
  }
  unread_char(c);
  while (n > 0) unread_char(static_cast<unsigned char>(seen[--n]));
  return result;
}

// After a quote: a character constant, a symbol or a quoted-array opener.
int read_quote(lexer_value* value) {
  int c = next_char();
  if (c == '\\') {
    int d = next_char();
    if (d == '\n' || d == END_OF_FILE) {
      unread_char(d);
      compile_error("Illegal character constant");
      value->number = 0;
      return L_NUMBER;
    }
    int e = next_char();
    // The byte is taken as signed: 0xe9 (233) becomes -23. The same holds for constants without a
    // backslash.
    value->number = int8_t(uint8_t(escaped_char(d)));
    if (e != '\'') {
      unread_char(e);
      compile_error("Illegal character constant");
    }
    return L_NUMBER;
  }
  if (c != '\n' && c != END_OF_FILE) {
    int d = next_char();
    // For '''foo the first three bytes look like the constant of a quote, but a name follows, so
    // the third quote is given back and the loop below counts three quotes. For ''' followed by
    // ';' the result is the number 39.
    if (d == '\'' && c == '\'' && starts_quoted_name()) {
      // Three quotes and a name or "({": a quote count, not the constant
      // of a quote.
      unread_char(d);
    } else if (d == '\'') {
      value->number = int8_t(uint8_t(c));
      return L_NUMBER;
    } else {
      unread_char(d);
    }
  }
  int quotes = 1;
  while (c == '\'') {
    quotes++;
    c = next_char();
  }
  if (is_letter(c)) {
    size_t len;
    read_identifier(c, &len);
    value->string = share_string(std::string_view(token_text, len));
    if (!value->string) {
      stop_lexer("Out of memory");
      return L_END_OF_INPUT;
    }
    value->quotes = quotes;
    return L_SYMBOL;
  }
  if (c == '(') {
    int d = next_char();
    if (d == '{') {
      value->quotes = quotes;
      return L_QUOTED_AGGREGATE;
    }
    unread_char(d);
  }
  unread_char(c);
  compile_error("Illegal character constant");
  value->number = 0;
  return L_NUMBER;
}

// Reads a hexadecimal or decimal integer or a float from its already consumed first digit.
// Integers are built modulo 2^32 and stored as signed: 0xffffffff gives -1 and 4294967297 gives 1.
int read_number(int first, lexer_value* value) {
  if (first == '0') {
    int x = next_char();
    if (x == 'x' || x == 'X') {
      int c = next_char();
      if (has_class(c, CLASS_HEX_DIGIT)) {
        uint32_t n = 0;
        do {
          n = n * 16 + uint32_t(hex_value(c));
        } while (has_class(c = next_char(), CLASS_HEX_DIGIT));
        unread_char(c);
        value->number = int32_t(n);
        return L_NUMBER;
      }
      // No hex digit follows the "0x", so both bytes go back, last one first, and the '0' is read
      // as a decimal number. The 'x' then starts the next token.
      unread_char(c);
    }
    unread_char(x);
  }
  // Decimal digits; a leading 0 is not octal. The text is kept in case a
  // fraction follows.
  size_t len = 0;
  uint32_t n = 0;
  int c = first;
  do {
    n = n * 10 + uint32_t(c - '0');
    // Stops two bytes before the end of token_text so that the point stored below still fits.
    if (len < sizeof token_text - 2) token_text[len++] = char(c);
  } while (has_class(c = next_char(), CLASS_DIGIT));
  if (c == '.') {
    int d = next_char();
    // Two points are the range operator: "1..5" must give 1, L_RANGE and 5. With one point the
    // number is a float even without further digits, so "1." is 1.0.
    if (d != '.') {
      token_text[len++] = '.';
      while (has_class(d, CLASS_DIGIT)) {
        if (len < sizeof token_text - 1) token_text[len++] = char(d);
        d = next_char();
      }
      unread_char(d);
      // Only digits and one point: from_chars reads them by "C" rules and
      // cannot meet "inf" or "nan".
      double real = 0;
      auto result = std::from_chars(token_text, token_text + len, real, std::chars_format::fixed);
      if (result.ec == std::errc::result_out_of_range) real = DBL_MAX;
      value->float_number = real;
      return L_FLOAT;
    }
    // Both points go back, the second before the first, so that the next scan finds "..".
    unread_char(d);
  }
  unread_char(c);
  value->number = int32_t(n);
  return L_NUMBER;
}

struct operator_spelling {
  const char* text;
  int instruction;
};

// Operators that may follow "#'", with the instruction each stands for.
constexpr operator_spelling closure_operators[] = {
    {"!", I_NOT},          {"!=", I_NE},            {"%", I_MOD},
    {"%=", I_MOD_EQ},      {"&", I_AND},            {"&&", I_LAND},
    {"&=", I_AND_EQ},      {"({", I_AGGREGATE},     {"([", I_M_CAGGREGATE},
    {"*", I_MULTIPLY},     {"*=", I_MULT_EQ},       {"+", I_ADD},
    {"+=", I_ADD_EQ},      {",", I_POP_VALUE},      {"-", I_SUBTRACT},
    {"-=", I_SUB_EQ},      {"/", I_DIVIDE},         {"/=", I_DIV_EQ},
    {"<", I_LT},           {"<=", I_LE},            {"<<", I_LSH},
    {"<<=", I_LSH_EQ},     {"=", I_ASSIGN},         {"==", I_EQ},
    {">", I_GT},           {">=", I_GE},            {">>", I_RSH},
    {">>=", I_RSH_EQ},     {"?", I_BRANCH_WHEN_ZERO}, {"?!", I_BRANCH_WHEN_NON_ZERO},
    {"[", I_INDEX},        {"[<", I_RINDEX},        {"[,]", I_MAP_INDEX},
    {"[..]", I_RANGE},     {"[..<]", I_NR_RANGE},   {"[<..]", I_RN_RANGE},
    {"[<..<]", I_RR_RANGE}, {"[..", I_EXTRACT2},    {"[<..", I_EXTRACT_LVALUE},
    {"^", I_XOR},          {"^=", I_XOR_EQ},        {"|", I_OR},
    {"||", I_LOR},         {"|=", I_OR_EQ},         {"~", I_COMPL},
};

struct keyword_closure {
  const char* word;
  int instruction;
};

// The control forms: "if" is the conditional, like "#'?".
constexpr keyword_closure keyword_closures[] = {
    {"if", I_BRANCH_WHEN_ZERO}, {"while", I_BBRANCH_WHEN_ZERO}, {"do", I_BBRANCH_WHEN_NON_ZERO},
    {"continue", I_BRANCH},     {"return", I_RETURN},           {"break", I_BREAK},
    {"sscanf", I_SSCANF},
};

// A closure code is one of these bases plus an index, while a function's index is used as it is.
// The kinds stay apart as long as function indexes are below 0xe800 and variable and efun numbers
// are below 0x800.
constexpr int32_t CLOSURE_EFUN = 0xf000;
constexpr int32_t CLOSURE_SIMUL_EFUN = 0xf800;
constexpr int32_t CLOSURE_VARIABLE = 0xe800;

// The instruction an efun closure names: the two alias efuns stand for
// the instructions the compiler emits in their place.
int32_t efun_closure_code(int32_t instruction) { return CLOSURE_EFUN + emitted_instruction(instruction); }

// Resolves the name after "efun::". A nomask simul_efun stands in the way of the efun: with a hook
// set, a positive answer grants the efun, zero silently gives the simul_efun, and a negative
// answer reports an error and gives the simul_efun too.
int32_t closure_for_efun(const char* name) {
  identifier* g = find_shadowed(find_identifier(name), ID_GLOBAL);
  if (!g || g->global.efun_index < 0) {
    compile_error_format("Unknown efun: %s", name);
    // After an error the bare base serves as a placeholder code, so the caller still gets a
    // closure token.
    return CLOSURE_EFUN;
  }
  if (g->global.simul_efun_index >= 0 && g->simul_efun_nomask && lexer_hooks.nomask_simul_efun_answer) {
    int answer = lexer_hooks.nomask_simul_efun_answer(name);
    if (answer < 0) compile_error_format("Privilege violation: nomask simul_efun %s", name);
    if (answer <= 0) return CLOSURE_SIMUL_EFUN + g->global.simul_efun_index;
  }
  return efun_closure_code(g->global.efun_index);
}

// The order of the checks decides which meaning wins when a name has several: function,
// simul_efun, efun, variable, and last a reserved word.
int32_t closure_for_name(const char* name) {
  identifier* front = find_identifier(name);
  if (identifier* g = find_shadowed(front, ID_GLOBAL)) {
    if (g->global.function_index >= 0) return g->global.function_index;
    if (g->global.simul_efun_index >= 0) return CLOSURE_SIMUL_EFUN + g->global.simul_efun_index;
    if (g->global.efun_index >= 0) return efun_closure_code(g->global.efun_index);
    if (g->global.variable_index >= 0) return CLOSURE_VARIABLE + g->global.variable_index;
  }
  if (find_shadowed(front, ID_KEYWORD)) {
    for (const keyword_closure& k : keyword_closures)
      if (std::strcmp(k.word, name) == 0) return CLOSURE_EFUN + k.instruction;
    compile_error_format("No closure associated with reserved word '%s'", name);
    return CLOSURE_EFUN;
  }
  compile_error_format("Undefined function: %s", name);
  return CLOSURE_EFUN;
}

// After "#'": an operator, "efun::name", a name or a reserved word.
int read_closure_literal(lexer_value* value) {
  // Set before anything is read, so the error paths that return L_CLOSURE early carry a defined
  // code.
  value->closure_code = CLOSURE_EFUN;
  int c = next_char();
  if (is_identifier_start(c)) {
    size_t len;
    read_identifier(c, &len);
    if (std::strcmp(token_text, "efun") == 0) {
      int colon = next_char();
      if (colon == ':') {
        int second = next_char();
        if (second == ':') {
          int first = next_char();
          if (!is_identifier_start(first)) {
            unread_char(first);
            compile_error("Missing function name after #'");
            return L_CLOSURE;
          }
          read_identifier(first, &len);
          value->closure_code = closure_for_efun(token_text);
          return L_CLOSURE;
        }
        unread_char(second);
      }
      // Without "::" the word is an ordinary name. The colons seen go back in reverse order, and
      // token_text still holds "efun" for the lookup below.
      unread_char(colon);
    }
    value->closure_code = closure_for_name(token_text);
    return L_CLOSURE;
  }
  // The longest operator spelling that the input starts with; at most six
  // bytes are looked at, and what is not part of the match is given back.
  char seen[6];
  size_t seen_count = 0;
  while (c != END_OF_FILE && c != '\n') {
    seen[seen_count++] = char(c);
    if (seen_count == sizeof seen) break;
    c = next_char();
  }
  // With fewer than six bytes stored the loop stopped at a newline or the end of input, which is
  // in c but not in seen. It was read last and so goes back first.
  if (seen_count < sizeof seen) unread_char(c);
  int best_instruction = -1;
  size_t best_length = match_closure_operator(std::string_view(seen, seen_count), &best_instruction);
  // For "[<..]x" six bytes are read and five match, so the 'x' is given back. Without a match
  // every byte goes back.
  for (size_t i = seen_count; i > best_length; i--) unread_char(static_cast<unsigned char>(seen[i - 1]));
  if (best_length == 0) {
    compile_error("Missing function name after #'");
    return L_CLOSURE;
  }
  value->closure_code = CLOSURE_EFUN + best_instruction;
  return L_CLOSURE;
}

void illegal_character(int c) {
  compile_error_format("Illegal character (hex %02x) '%c'", c & 0xff, c & 0xff);
}

// The next token without the joining of adjacent strings.
int scan_token(lexer_value* value) {
  for (;;) {
    if (lexer_stopped) return L_END_OF_INPUT;
    bool line_start = at_line_start;
    at_line_start = false;
    int c = next_char();
    switch (c) {
      case END_OF_FILE:
        if (!include_stack.empty()) {
          leave_include_file();
          at_line_start = true;
          continue;
        }
        check_open_conditionals();
        // The end of input consumes nothing, so the flag taken at the top of the loop is put back.
        at_line_start = line_start;
        return L_END_OF_INPUT;
      case '\n':
        count_new_line();
        at_line_start = true;
        continue;
      case ' ':
      case '\t':
      case '\v':
      case '\f':
      case '\r':
      case 26:
        continue;
      case '/': {
        int d = next_char();
        if (d == '*') {
          skip_block_comment();
          continue;
        }
        if (d == '/') {
          do d = next_char();
          while (d != '\n' && d != END_OF_FILE);
          // The newline goes back so that the next round counts it and sees the start of a line.
          unread_char(d);
          continue;
        }
        if (d == '=') {
          value->instruction = I_DIV_EQ;
          return L_ASSIGN;
        }
        unread_char(d);
        return '/';
      }
      case '#': {
        // "#'" is a closure literal even at the start of a line: no
        // directive name begins with a quote.
        int d = next_char();
        if (d == '\'') return read_closure_literal(value);
        unread_char(d);
        // A '#' that follows a macro expansion on the same line opens no directive, even if it is
        // read at the start of a line. count_new_line sets the counter back to 0.
        if (line_start && macro_expansions_on_line == 0) {
          handle_directive();
          at_line_start = true;
          continue;
        }
        illegal_character(c);
        // The blank is returned as a token, so the caller sees that something stood there.
        return ' ';
      }
      case '"':
        return read_string(value);
      case '\'':
        return read_quote(value);
      case '(': case ')': case ',': case ';': case '?':
      case '[': case ']': case '{': case '}': case '~':
        return c;
      case ':': {
        int d = next_char();
        if (d == ':') return L_COLON_COLON;
        unread_char(d);
        return ':';
      }
      case '.': {
        int d = next_char();
        if (d == '.') return L_RANGE;
        unread_char(d);
        illegal_character(c);
        return ' ';
      }
      case '=': case '!': case '<': case '>': case '&': case '|':
      case '^': case '+': case '-': case '*': case '%': {
        int d = next_char();
        // All assignment operators share the token L_ASSIGN; the instruction in the value tells
        // them apart. For "<<=" that is I_LSH_EQ.
        auto assign = [&](int instruction) {
          value->instruction = instruction;
          return L_ASSIGN;
        };
        switch (c) {
          case '=':
            if (d == '=') return L_EQ;
            unread_char(d);
            return assign(I_ASSIGN);
          case '!':
            if (d == '=') return L_NE;
            break;
          case '<':
            if (d == '<') {
              int e = next_char();
              if (e == '=') return assign(I_LSH_EQ);
              unread_char(e);
              return L_LSH;
            }
            if (d == '=') return L_LE;
            break;
          case '>':
            if (d == '>') {
              int e = next_char();
              if (e == '=') return assign(I_RSH_EQ);
              unread_char(e);
              return L_RSH;
            }
            if (d == '=') return L_GE;
            break;
          case '&':
            if (d == '&') return L_LAND;
            if (d == '=') return assign(I_AND_EQ);
            break;
          case '|':
            if (d == '|') return L_LOR;
            if (d == '=') return assign(I_OR_EQ);
            break;
          case '^':
            if (d == '=') return assign(I_XOR_EQ);
            break;
          case '+':
            if (d == '+') return L_INC;
            if (d == '=') return assign(I_ADD_EQ);
            break;
          case '-':
            if (d == '-') return L_DEC;
            if (d == '=') return assign(I_SUB_EQ);
            if (d == '>') return L_ARROW;
            break;
          case '*':
            if (d == '=') return assign(I_MULT_EQ);
            break;
          case '%':
            if (d == '=') return assign(I_MOD_EQ);
            break;
        }
        // No longer operator matched, so the second byte belongs to the next token, and the
        // operator's own character code is the token.
        unread_char(d);
        return c;
      }
      default:
        break;
    }
    if (has_class(c, CLASS_DIGIT)) return read_number(c, value);
    if (is_identifier_start(c)) {
      size_t len;
      read_identifier(c, &len);
      identifier* id = intern_identifier(std::string_view(token_text, len), ID_UNCLASSIFIED);
      if (!id) {
        stop_lexer("Out of memory");
        return L_END_OF_INPUT;
      }
      // The current kind of the name decides the token, so the same spelling can give L_LOCAL in
      // one place and L_IDENTIFIER in another.
      switch (id->kind) {
        case ID_LOCAL:
          value->local_index = id->local_index;
          return L_LOCAL;
        case ID_KEYWORD:
          return id->keyword_token;
        case ID_MACRO:
          expand_macro(id);
          // A macro name yields no token itself; scanning goes on with whatever the input holds
          // after the expansion.
          continue;
        default:
          value->ident = id;
          return L_IDENTIFIER;
      }
    }
    illegal_character(c);
    return ' ';
  }
}

// Joins a (shared) string with the next one; the result has one reference.
char* join_strings(char* a, char* b) {
  size_t la = shared_string_length(a), lb = shared_string_length(b);
  char* tmp = static_cast<char*>(allocate_block(la + lb + 1));
  char* joined = nullptr;
  if (tmp) {
    std::memcpy(tmp, a, la);
    std::memcpy(tmp + la, b, lb);
    joined = share_string(std::string_view(tmp, la + lb));
    free_block(tmp);
  }
  release_shared_string(a);
  release_shared_string(b);
  return joined;
}

}  // namespace

size_t match_closure_operator(std::string_view text, int* instruction) {
  size_t best = 0;
  for (const operator_spelling& op : closure_operators) {
    size_t n = std::strlen(op.text);
    if (n > best && n <= text.size() && std::memcmp(op.text, text.data(), n) == 0) {
      best = n;
      *instruction = op.instruction;
    }
  }
  return best;
}

bool is_identifier_char(int c) { return has_class(c, CLASS_IDENTIFIER); }
bool is_identifier_start(int c) { return is_letter(c) || c == '_'; }
bool is_white_space(int c) { return has_class(c, CLASS_WHITE); }

// Returns the next byte as 0 to 255, or END_OF_FILE at the end of the current file, not of the
// whole input: scan_token decides whether to go back to an including file. END_OF_FILE does not
// move outp, so it can be read repeatedly.
int next_char() {
  for (;;) {
    unsigned char c = static_cast<unsigned char>(*outp);
    // A NUL is the marker only at chunk_end; anywhere else it is returned as a byte with the value
    // 0.
    if (c != 0 || outp != source.chunk_end) {
      outp++;
      return c;
    }
    if (source.at_end) return END_OF_FILE;
    refill_window();
  }
}

// Puts back one byte in front of outp; several must be given back in the reverse of the order they
// were read. It does not undo count_new_line, so a newline must be given back before it is
// counted. END_OF_FILE is ignored because next_char consumed nothing for it.
void unread_char(int c) {
  if (c == END_OF_FILE) return;
  if (outp <= buffer) {
    stop_lexer("Macro expansion buffer overflow");
    return;
  }
  *--outp = char(c);
}

size_t push_back_room() { return size_t(outp - buffer); }

// The text is read next, before anything pushed earlier. Text that does not fit stops the lexer
// and none of it is copied.
bool push_input_text(std::string_view text) {
  if (lexer_stopped) return false;
  if (text.size() > push_back_room()) {
    stop_lexer("Macro expansion buffer overflow");
    return false;
  }
  outp -= text.size();
  std::memcpy(outp, text.data(), text.size());
  return true;
}

void count_new_line() {
  // The hook runs before the increment, so it still sees the number of the line that ends here.
  if (lexer_hooks.newline) lexer_hooks.newline();
  current_line++;
  macro_expansions_on_line = 0;
}

// Only the first reason is reported: later calls return at once. begin_source_file clears the flag
// for the next file.
void stop_lexer(const char* message) {
  if (lexer_stopped) return;
  compile_error(message);
  lexer_stopped = true;
}

// Returns a descriptor the caller must close, or -1 with errno set. Relative paths are taken from
// source_root_fd; an absolute one must lie below mudlib_path and is cut down to the part after it.
int open_source_file(const char* path) {
  if (!path || !*path) {
    errno = ENOENT;
    return -1;
  }
  std::string_view p(path);
  if (p[0] == '/') {
    size_t root_len = std::strlen(mudlib_path);
    while (root_len > 1 && mudlib_path[root_len - 1] == '/') root_len--;
    // The byte after the root must be a slash: with the root "/srv/lib", "/srv/lib/a.c" becomes
    // "a.c", while "/srv/library/a.c" is refused although its first bytes match.
    if (root_len == 0 || p.substr(0, root_len) != std::string_view(mudlib_path, root_len) ||
        p.size() <= root_len || p[root_len] != '/') {
      errno = EACCES;
      return -1;
    }
    p.remove_prefix(root_len);
    while (!p.empty() && p[0] == '/') p.remove_prefix(1);
    if (p.empty()) {
      errno = EISDIR;
      return -1;
    }
  }
  if (has_parent_component(p) || p.find('\0') != std::string_view::npos) {
    errno = EACCES;
    return -1;
  }
  char relative[4096];
  if (p.size() >= sizeof relative) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(relative, p.data(), p.size());
  relative[p.size()] = '\0';

  // O_NONBLOCK keeps the open from waiting for a writer if the path names a FIFO; the check below
  // then turns away anything but a regular file.
  int fd = open_file_beneath(source_root_fd, relative, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    // Set after close(), which may itself change errno.
    errno = EISDIR;
    return -1;
  }
  return fd;
}

// Resets the lexer for a new main file. The descriptor must stay open until reading is over, and
// the caller closes it.
void begin_source_file(int fd, const char* name) {
  if (!initial_buffer) {
    initial_buffer = static_cast<char*>(allocate_permanent(INITIAL_BUFFER_SIZE));
    if (!initial_buffer) {
      std::fputs("Out of memory for the lexer's input buffer\n", stderr);
      std::exit(1);
    }
  }
  reset_compile_errors();
  // Overwrites the pointer without freeing, so an enlarged buffer from the previous file must
  // already have been given back by finish_source_file.
  buffer = initial_buffer;
  buffer_size = INITIAL_BUFFER_SIZE;
  include_stack.clear();
  while (name && *name == '/') name++;
  // The old name is freed before the new one is copied, so `name` must not point into it.
  if (current_file) free_block(current_file);
  current_file = copy_text(name ? name : "");
  source = source_state{};
  source.fd = fd;
  source.window = buffer + PUSH_BACK_AREA;
  // An empty chunk with its marker at the window's start makes the first next_char call
  // refill_window.
  source.chunk_end = source.window;
  source.data_end = source.window;
  source.file_name = current_file;
  *source.chunk_end = '\0';
  outp = source.window;
  current_line = 1;
  current_pragmas = {TYPE_CHECK_NONE, TYPE_MIXED};
  pragma_save_types = false;
  pragma_combine_strings = false;
  macro_expansions_on_line = 0;
  lexer_stopped = false;
  at_line_start = true;
  has_pending_token = false;
  if (auto_include_text) {
    push_input_text(auto_include_text);
    // The pushed text must not shift the file's own line numbers. With "#define A" stored as a
    // newline, the text and a newline, counting starts at -1 and has reached 1 when the file's
    // first line is read.
    current_line = 1 - auto_include_lines;
  }
}

// Gives the parser its tokens, with adjacent string literals joined into one: "ab" "cd" arrives as
// "abcd". Finding the end of such a run means scanning one token further, so current_line may
// already be past the string when it is returned.
int lex_token(lexer_value* value) {
  int token;
  if (has_pending_token) {
    has_pending_token = false;
    token = pending_token;
    *value = pending_value;
  } else {
    token = scan_token(value);
  }
  if (token != L_STRING) return token;
  for (;;) {
    lexer_value next{};
    int following = scan_token(&next);
    if (following != L_STRING) {
      pending_token = following;
      pending_value = next;
      has_pending_token = true;
      return L_STRING;
    }
    value->string = join_strings(value->string, next.string);
    if (!value->string) {
      stop_lexer("Out of memory");
      return L_END_OF_INPUT;
    }
  }
}

// Ends a compilation, also one that stopped early: the held token's string reference is released
// and open include files are closed. The input is left empty and at its end.
void finish_source_file() {
  if (has_pending_token) {
    release_token_value(pending_token, &pending_value);
    has_pending_token = false;
  }
  close_include_files();
  // Containers give their blocks back: nothing of the lexer's survives the
  // compilation unseen by the garbage collector.
  decltype(include_stack)().swap(include_stack);
  reset_preprocessor();
  if (buffer && buffer != initial_buffer) free_block(buffer);
  buffer = initial_buffer;
  buffer_size = INITIAL_BUFFER_SIZE;
  outp = buffer ? buffer + PUSH_BACK_AREA : nullptr;
  source.chunk_end = outp;
  source.at_end = true;
  if (outp) *outp = '\0';
}

// Makes the file the current one and takes over fd, which is closed on failure too. On failure the
// including file stays current and can be read on.
bool enter_include_file(int fd, const char* path, const char* name_as_written) {
  if (push_back_room() < INCLUDE_ROOM_WANTED && !enlarge_buffer()) {
    compile_error("Out of memory");
    close(fd);
    return false;
  }
  // Checked separately because enlarge_buffer also returns true when the buffer cannot grow any
  // more. At least INCLUDE_ROOM_MINIMUM bytes must stay free in front of the new window for text
  // pushed back while the include file is read.
  if (push_back_room() < WINDOW_BYTES + INCLUDE_ROOM_MINIMUM) {
    compile_error("Maximum total buffer size exceeded");
    close(fd);
    return false;
  }
  char* name = copy_text(path);
  if (!name) {
    compile_error("Out of memory");
    close(fd);
    return false;
  }
  source.pragmas = current_pragmas;
  include_stack.push_back(include_entry{source, outp, current_line});
  // Runs while current_file and current_line still describe the including file.
  if (lexer_hooks.include_start) lexer_hooks.include_start(name_as_written);
  source = source_state{};
  source.fd = fd;
  // The window ends just below the saved read position. With outp at offset 12100 it starts at
  // 10051, and its marker lies at 12099 at the furthest, so no unread byte of the including file
  // is overwritten.
  source.window = outp - WINDOW_BYTES;
  source.chunk_end = source.window;
  source.data_end = source.window;
  source.file_name = name;
  *source.chunk_end = '\0';
  outp = source.window;
  current_file = name;
  current_line = 1;
  current_pragmas = {TYPE_CHECK_NONE, TYPE_MIXED};
  return true;
}

int include_depth() { return int(include_stack.size()); }

void abandon_include_files() {
  // Taken before the files are closed, since closing empties the stack.
  int open_files = include_depth();
  if (open_files == 0) return;
  close_include_files();
  char message[80];
  std::snprintf(message, sizeof message, "File descriptors exhausted, include nesting: %d", open_files);
  // Cleared so that stop_lexer reports this message even if the lexer had already stopped for
  // another reason.
  lexer_stopped = false;
  stop_lexer(message);
}

// A null text just removes the stored one. The old string is dropped before the new one is copied,
// so the argument must not point into it. If memory runs out, no text is set.
void set_auto_include_string(const char* text) {
  drop_auto_include_string();
  if (!text) return;
  size_t len = std::strlen(text);
  bool needs_newline = len == 0 || text[len - 1] != '\n';
  // Three bytes more than the text: the leading newline, a possible final one and the terminating
  // NUL.
  char* stored = static_cast<char*>(allocate_block(len + 3));
  if (!stored) return;
  stored[0] = '\n';
  std::memcpy(stored + 1, text, len);
  size_t end = len + 1;
  if (needs_newline) stored[end++] = '\n';
  stored[end] = '\0';
  auto_include_text = stored;
  auto_include_lines = 0;
  for (const char* p = stored; *p; p++)
    if (*p == '\n') auto_include_lines++;
}

void drop_auto_include_string() {
  if (auto_include_text) free_block(auto_include_text);
  auto_include_text = nullptr;
  auto_include_lines = 0;
}

void walk_lexer_blocks(void (*note_block)(const void* block, void* context), void* context) {
  if (auto_include_text) note_block(auto_include_text, context);
}

// Of the values a token can carry, a string or symbol holds a reference. The pointer is cleared
// afterwards, so a second call does nothing.
void release_token_value(int token, lexer_value* value) {
  if ((token == L_STRING || token == L_SYMBOL) && value->string) {
    release_shared_string(value->string);
    value->string = nullptr;
  }
}

void format_token(char* buf, size_t size, int token, const lexer_value& value) {
  const char* name = token_code_name(token);
  switch (token) {
    case L_END_OF_INPUT:
      std::snprintf(buf, size, "L_END_OF_INPUT");
      return;
    case L_NUMBER:
      std::snprintf(buf, size, "%s %d", name, value.number);
      return;
    case L_FLOAT:
      std::snprintf(buf, size, "%s %.17g", name, value.float_number);
      return;
    case L_STRING:
    case L_SYMBOL: {
      size_t used = size_t(std::snprintf(buf, size, "%s \"", name));
      size_t len = value.string ? shared_string_length(value.string) : 0;
      // One escape takes at most four bytes, as in \x1b, so the margin of eight leaves space for
      // it and the closing quote. Longer strings are cut off without a sign.
      for (size_t i = 0; i < len && used + 8 < size; i++) {
        unsigned char c = static_cast<unsigned char>(value.string[i]);
        if (c == '\n') used += size_t(std::snprintf(buf + used, size - used, "\\n"));
        else if (c == '"' || c == '\\') used += size_t(std::snprintf(buf + used, size - used, "\\%c", c));
        else if (c < 32 || c >= 127) used += size_t(std::snprintf(buf + used, size - used, "\\x%02x", c));
        else buf[used++] = char(c);
      }
      if (token == L_SYMBOL) std::snprintf(buf + used, size - used, "\" quotes=%d", value.quotes);
      else std::snprintf(buf + used, size - used, "\"");
      return;
    }
    case L_QUOTED_AGGREGATE:
      std::snprintf(buf, size, "%s quotes=%d", name, value.quotes);
      return;
    case L_CLOSURE:
      std::snprintf(buf, size, "%s 0x%04x", name, value.closure_code);
      return;
    case L_IDENTIFIER:
      std::snprintf(buf, size, "%s %s", name, value.ident ? value.ident->name : "?");
      return;
    case L_LOCAL:
      std::snprintf(buf, size, "%s %d", name, value.local_index);
      return;
    case L_ASSIGN:
      std::snprintf(buf, size, "%s %d", name, value.instruction);
      return;
    default:
      // Tokens without a name are single characters and print as such, for example '+'.
      if (name) std::snprintf(buf, size, "%s", name);
      else std::snprintf(buf, size, "'%c'", token);
      return;
  }
}

// Lists the tokens of one file, one per line. Returns the number of compile errors, or 1 if the
// file cannot be opened.
int print_tokens(const char* path, FILE* out) {
  int fd = open_source_file(path);
  if (fd < 0) {
    std::fprintf(out, "Cannot open %s\n", path);
    return 1;
  }
  begin_source_file(fd, path);
  for (;;) {
    lexer_value value{};
    int token = lex_token(&value);
    char text[4200];
    format_token(text, sizeof text, token, value);
    std::fprintf(out, "%s line %d: %s\n", current_file, current_line, text);
    // The text has to be formatted before this, because releasing may free the string it is made
    // from.
    release_token_value(token, &value);
    if (token == L_END_OF_INPUT) break;
  }
  int errors = compile_error_count;
  finish_source_file();
  reset_compilation_identifiers();
  close(fd);
  return errors;
}
