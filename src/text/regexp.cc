// The regular-expression engine: pattern tokens, the two-pass compiler to
// a node program, the backtracking matcher and the substitution routine.
// A node is an opcode byte, a two-byte offset to the next node (0: none;
// counted backward for `back`) and an operand. The matcher is a loop over
// the nodes with an explicit stack of choice points and group undo records,
// so repetitions never nest on the C stack.
#include "text/regexp.h"

#include <cstdio>
#include <cstring>

#include "driver/settings.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "memory/allocate.h"

const char* regexp_error_message = nullptr;
void (*regexp_cost_limit_hook)() = nullptr;

namespace {

// --- Program format ------------------------------------------------------------

constexpr uint8_t REGEXP_MAGIC = 156;

enum : uint8_t {
  OP_END = 0,         // end of the program: a match
  OP_BOL = 1,         // beginning of the text
  OP_EOL = 2,         // end of the text
  OP_ANY = 3,         // any one character
  OP_ANYOF = 4,       // one character of the set (32-byte bitmap operand)
  OP_ANYBUT = 5,      // one character not in the set
  OP_BRANCH = 6,      // this alternative (the operand), then the next branch
  OP_BACK = 7,        // no-op whose next offset points backward
  OP_EXACTLY = 8,     // literal: 2-byte length, then the characters
  OP_NOTHING = 9,     // the empty string
  OP_STAR = 10,       // as many of the simple operand node as possible
  OP_WORDSTART = 11,  // "\<"
  OP_WORDEND = 12,    // "\>"
  OP_NOTWORDB = 13,   // "\B"
  OP_OPEN = 20,       // 21..29: start of group n
  OP_CLOSE = 30,      // 31..39: end of group n
};

constexpr size_t NODE_SIZE = 3;
constexpr size_t SET_SIZE = 32;
constexpr size_t NO_NODE = SIZE_MAX;

inline uint16_t read16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline void write16(uint8_t* p, size_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

inline bool set_has(const uint8_t* set, uint8_t c) { return set[c >> 3] & (1u << (c & 7)); }
inline void set_add(uint8_t* set, uint8_t c) { set[c >> 3] |= uint8_t(1u << (c & 7)); }

inline bool is_word_char(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void report(const char* message) {
  regexp_error_message = message;
  if (command_giver && error_hooks.tell_user) {
    char text[128];
    std::snprintf(text, sizeof text, "ed: %s\n", message);
    error_hooks.tell_user(command_giver, text);
  }
}

// One ordinary block, freed when the holder goes out of scope.
struct block_holder {
  void* block = nullptr;
  block_holder() = default;
  block_holder(const block_holder&) = delete;
  block_holder& operator=(const block_holder&) = delete;
  ~block_holder() {
    if (block) free_block(block);
  }
};

// --- Tokens ------------------------------------------------------------------------
// A pattern character becomes a token: the character itself, or MAGIC | c
// for an operator. The word assertions are MAGIC | '<', '>' and 'B'.

constexpr int32_t MAGIC = 0x100;
constexpr int32_t TOKEN_END = -1;

constexpr int32_t magic(char c) { return MAGIC | uint8_t(c); }
inline uint8_t token_char(int32_t t) { return uint8_t(t & 0xFF); }

// A "]" outside a class stands for itself, like every other character that
// is not an operator there.
inline bool is_literal_token(int32_t t) { return (t >= 0 && t < MAGIC) || t == magic(']'); }

// Fills tokens (room for length + 1) and ends them with TOKEN_END; nullptr
// or the error message.
const char* tokenize(const char* pattern, size_t length, bool excompatible, int32_t* tokens) {
  size_t n = 0;
  for (size_t i = 0; i < length; i++) {
    uint8_t c = uint8_t(pattern[i]);
    int32_t t = c;
    if (c == '\\') {
      if (i + 1 == length) break;  // a backslash at the end ends the pattern
      c = uint8_t(pattern[++i]);
      switch (c) {
        case '(':
        case ')':
          t = excompatible ? magic(char(c)) : c;
          break;
        case '<':
        case '>':
        case 'B':
          t = magic(char(c));
          break;
        case 'b':
          t = 8;
          break;
        case 't':
          t = 9;
          break;
        case 'r':
          t = 13;
          break;
        case '{':
        case '}':
          return "sorry, unimplemented operator";
        default:
          t = c;
      }
    } else {
      switch (c) {
        case '$':
        case '*':
        case '.':
        case '[':
        case ']':
        case '^':
        case '|':
          t = magic(char(c));
          break;
        case '(':
        case ')':
          t = excompatible ? c : magic(char(c));
          break;
        default:
          break;
      }
    }
    tokens[n++] = t;
  }
  tokens[n] = TOKEN_END;
  return nullptr;
}

// --- Compiler ---------------------------------------------------------------------
// Runs twice over the tokens: first with no code (measuring the size), then
// emitting into a program of exactly that size.

enum : int {
  WORST = 0,     // may match the empty string, not simple
  HASWIDTH = 1,  // never matches the empty string
  SIMPLE = 2,    // one character: may be the operand of a star node
  SPSTART = 4,   // starts with a starred piece
};

struct regexp_compiler {
  const int32_t* tok = nullptr;
  int next_group = 1;
  uint8_t* code = nullptr;  // nullptr while measuring
  size_t capacity = 0;
  size_t size = 0;
  const char* error = nullptr;

  int32_t peek() const { return *tok; }
  size_t fail(const char* message) {
    if (!error) error = message;
    return NO_NODE;
  }

  // Writes below `capacity` only; a mismatch of the two passes is caught by
  // comparing the sizes at the end.
  void put(size_t at, uint8_t b) {
    if (code && at < capacity) code[at] = b;
  }
  size_t node(uint8_t op) {
    size_t at = size;
    put(at, op);
    put(at + 1, 0);
    put(at + 2, 0);
    size += NODE_SIZE;
    return at;
  }
  void byte(uint8_t b) { put(size++, b); }
  // Inserts a node before the operand that starts at opnd.
  void insert(uint8_t op, size_t opnd) {
    if (code && size + NODE_SIZE <= capacity) {
      std::memmove(code + opnd + NODE_SIZE, code + opnd, size - opnd);
      code[opnd] = op;
      code[opnd + 1] = 0;
      code[opnd + 2] = 0;
    }
    size += NODE_SIZE;
  }
  size_t next_of(size_t p) const {
    uint16_t offset = read16(code + p + 1);
    if (offset == 0) return NO_NODE;
    return code[p] == OP_BACK ? p - offset : p + offset;
  }
  // Sets the next offset of the last node of the chain that starts at p.
  void tail(size_t p, size_t val) {
    if (!code || size > capacity) return;
    size_t scan = p;
    for (size_t t; (t = next_of(scan)) != NO_NODE;) scan = t;
    write16(code + scan + 1, code[scan] == OP_BACK ? scan - val : val - scan);
  }
  // tail on the operand of a branch node; nothing for other nodes.
  void op_tail(size_t p, size_t val) {
    if (!code || size > capacity || p == NO_NODE || code[p] != OP_BRANCH) return;
    tail(p + NODE_SIZE, val);
  }

  size_t expression(bool paren, int* flagp);
  size_t branch(int* flagp);
  size_t piece(int* flagp);
  size_t atom(int* flagp);
  size_t char_class(int* flagp);
};

// expression: branch { "|" branch }, in a group when paren is set.
size_t regexp_compiler::expression(bool paren, int* flagp) {
  *flagp = HASWIDTH;
  size_t ret = NO_NODE;
  int group = 0;
  if (paren) {
    if (next_group >= REGEXP_GROUPS) return fail("too many ()");
    group = next_group++;
    ret = node(uint8_t(OP_OPEN + group));
  }
  int flags;
  size_t br = branch(&flags);
  if (br == NO_NODE) return NO_NODE;
  if (ret != NO_NODE)
    tail(ret, br);
  else
    ret = br;
  if (!(flags & HASWIDTH)) *flagp &= ~HASWIDTH;
  *flagp |= flags & SPSTART;
  while (peek() == magic('|')) {
    tok++;
    br = branch(&flags);
    if (br == NO_NODE) return NO_NODE;
    tail(ret, br);
    if (!(flags & HASWIDTH)) *flagp &= ~HASWIDTH;
    *flagp |= flags & SPSTART;
  }
  size_t ender = node(paren ? uint8_t(OP_CLOSE + group) : uint8_t(OP_END));
  tail(ret, ender);
  // Every branch's operand goes on to the end of the expression.
  if (code && size <= capacity)
    for (size_t b = ret; b != NO_NODE; b = next_of(b)) op_tail(b, ender);
  if (paren) {
    if (peek() != magic(')')) return fail("unmatched ()");
    tok++;
  } else if (peek() != TOKEN_END) {
    return fail(peek() == magic(')') ? "unmatched ()" : "junk on end");
  }
  return ret;
}

// branch: a branch node whose operand is the chain of pieces.
size_t regexp_compiler::branch(int* flagp) {
  *flagp = WORST;
  size_t ret = node(OP_BRANCH);
  size_t chain = NO_NODE;
  while (peek() != TOKEN_END && peek() != magic('|') && peek() != magic(')')) {
    int flags;
    size_t latest = piece(&flags);
    if (latest == NO_NODE) return NO_NODE;
    *flagp |= flags & HASWIDTH;
    if (chain == NO_NODE)
      *flagp |= flags & SPSTART;
    else
      tail(chain, latest);
    chain = latest;
  }
  if (chain == NO_NODE) node(OP_NOTHING);
  return ret;
}

// piece: atom, optionally starred. A simple operand gets a star node; any
// other becomes a loop: branch (operand, back to the branch) | nothing.
size_t regexp_compiler::piece(int* flagp) {
  int flags;
  size_t ret = atom(&flags);
  if (ret == NO_NODE) return NO_NODE;
  if (peek() != magic('*')) {
    *flagp = flags;
    return ret;
  }
  // An operand that could match the empty string would loop for ever.
  if (!(flags & HASWIDTH)) return fail("* operand could be empty");
  *flagp = WORST | SPSTART;
  if (flags & SIMPLE) {
    insert(OP_STAR, ret);
  } else {
    insert(OP_BRANCH, ret);
    op_tail(ret, node(OP_BACK));
    op_tail(ret, ret);
    tail(ret, node(OP_BRANCH));
    tail(ret, node(OP_NOTHING));
  }
  tok++;
  if (peek() == magic('*')) return fail("nested *");
  return ret;
}

size_t regexp_compiler::atom(int* flagp) {
  *flagp = WORST;
  int32_t t = *tok++;
  switch (t) {
    case magic('^'):
      return node(OP_BOL);
    case magic('$'):
      return node(OP_EOL);
    case magic('<'):
      return node(OP_WORDSTART);
    case magic('>'):
      return node(OP_WORDEND);
    case magic('B'):
      return node(OP_NOTWORDB);
    case magic('.'):
      *flagp |= HASWIDTH | SIMPLE;
      return node(OP_ANY);
    case magic('['):
      return char_class(flagp);
    case magic('('): {
      int flags;
      size_t ret = expression(true, &flags);
      if (ret == NO_NODE) return NO_NODE;
      *flagp |= flags & (HASWIDTH | SPSTART);
      return ret;
    }
    case TOKEN_END:
    case magic('|'):
    case magic(')'):
      tok--;
      return fail("internal urp");  // the branch loop stops before these
    case magic('*'):
      return fail("* follows nothing");
    default:
      break;
  }
  // A run of literal characters; before a star its last character is left
  // to be the starred atom.
  tok--;
  size_t len = 0;
  while (is_literal_token(tok[len])) len++;
  if (len == 0) return fail("internal disaster");
  if (len > 1 && tok[len] == magic('*')) len--;
  *flagp |= HASWIDTH;
  if (len == 1) *flagp |= SIMPLE;
  size_t ret = node(OP_EXACTLY);
  byte(uint8_t(len));
  byte(uint8_t(len >> 8));
  for (size_t i = 0; i < len; i++) byte(token_char(*tok++));
  return ret;
}

// "[" was read: an optional "^", then the members up to "]". A "]" or "-"
// first is a member; "-" between two characters is the range between them,
// at the end it is a member. Operator tokens inside stand for their
// characters.
size_t regexp_compiler::char_class(int* flagp) {
  size_t ret;
  if (peek() == magic('^')) {
    ret = node(OP_ANYBUT);
    tok++;
  } else {
    ret = node(OP_ANYOF);
  }
  uint8_t set[SET_SIZE] = {};
  if (peek() == magic(']') || peek() == '-') set_add(set, token_char(*tok++));
  while (peek() != TOKEN_END && peek() != magic(']')) {
    if (peek() == '-') {
      tok++;
      if (peek() == magic(']') || peek() == TOKEN_END) {
        set_add(set, '-');
      } else {
        // The range starts at the member before the "-", already added.
        int from = token_char(tok[-2]);
        int to = token_char(*tok++);
        if (from > to + 1) return fail("invalid [] range");
        for (int c = from + 1; c <= to; c++) set_add(set, uint8_t(c));
      }
    } else {
      set_add(set, token_char(*tok++));
    }
  }
  if (peek() != magic(']')) return fail("unmatched []");
  tok++;
  for (uint8_t b : set) byte(b);
  *flagp |= HASWIDTH | SIMPLE;
  return ret;
}

// Knuth-Morris-Pratt failure table of the must string, so that the check
// for it is linear in the text whatever the two look like.
void build_must_table(const uint8_t* must, uint16_t length, uint16_t* table) {
  table[0] = 0;
  uint16_t k = 0;
  for (uint16_t i = 1; i < length; i++) {
    while (k > 0 && must[i] != must[k]) k = table[k - 1];
    if (must[i] == must[k]) k++;
    table[i] = k;
  }
}

bool contains_must(const regexp* r, const uint8_t* text, size_t length) {
  const uint8_t* must = r->program + r->must_offset;
  uint16_t m = r->must_length;
  uint16_t k = 0;
  for (size_t i = 0; i < length; i++) {
    while (k > 0 && text[i] != must[k]) k = r->must_skip[k - 1];
    if (text[i] == must[k] && ++k == m) return true;
  }
  return false;
}

// --- Evaluation cost ------------------------------------------------------------

// Steps not yet charged, carried from one search to the next.
uint32_t uncharged_steps = 0;

[[noreturn]] void raise_cost_limit() {
  if (regexp_cost_limit_hook) regexp_cost_limit_hook();
  if (eval_cost > TRACE_SHIFT_WINDOW_HIGH) remove_trace_shift();
  std::printf("eval_cost too big %d\n", int32_t(uint32_t(eval_cost) + uint32_t(eval_cost_limit)));
  std::fflush(stdout);
  charge_eval_cost();
  if (error_context_top->kind == ERROR_CONTEXT_ABORT || error_context_top->kind == ERROR_CONTEXT_RECOVERY) {
    eval_cost = -eval_cost_limit;
    charged_eval_cost = eval_cost;
  }
  raise_runtime_error("Too long evaluation. Execution aborted.\n");
}

}  // namespace

// Adds units to the counter and raises the limit error when it is reached,
// with the instruction loop's test (a counter in the trace-shift window is
// still below the limit).
void charge_regexp_cost(uint32_t units) {
  eval_cost = int32_t(uint32_t(eval_cost) + units);
  if (eval_cost >= 0 && uint32_t(eval_cost) - uint32_t(TRACE_SHIFT_WINDOW_LOW) >
                            uint32_t(TRACE_SHIFT_WINDOW_HIGH - TRACE_SHIFT_WINDOW_LOW))
    raise_cost_limit();
}

namespace {

inline void count_steps(size_t n) {
  // Large counts are charged in pieces, so that the counter never jumps far
  // past the limit.
  while (n > 0) {
    uint32_t piece = n > (1u << 20) ? (1u << 20) : uint32_t(n);
    n -= piece;
    uncharged_steps += piece;
    if (uncharged_steps >= REGEXP_STEPS_PER_COST) {
      uint32_t units = uncharged_steps / REGEXP_STEPS_PER_COST;
      uncharged_steps %= REGEXP_STEPS_PER_COST;
      charge_regexp_cost(units);
    }
  }
}

// --- Matcher --------------------------------------------------------------------

// A choice point or an undo record. Positions fit 32 bits: driver strings
// are shorter than that.
struct backtrack_entry {
  uint8_t kind;
  uint8_t group;   // BT_START, BT_END: the group
  int16_t nextch;  // BT_STAR: the character the continuation needs, or -1
  uint16_t node;   // BT_BRANCH: the branch to try; BT_STAR: the continuation
  uint32_t a;      // BT_BRANCH: the position; BT_STAR: where the repetitions start; BT_START/END: the old value
  uint32_t b;      // BT_STAR: how many counts are left to try (the next is b - 1)
};

enum : uint8_t { BT_BRANCH, BT_STAR, BT_START, BT_END };

constexpr uint32_t NO_POS = UINT32_MAX;
// Beyond this many entries the search ends as no match: a bound on the
// memory a single search may take (32 MB).
constexpr size_t MAX_BACKTRACK_ENTRIES = size_t(1) << 21;

enum match_result { MATCH, NO_MATCH, BAD_NODE, BAD_POINTER };

struct matcher {
  const uint8_t* prog;
  size_t prog_size;
  const uint8_t* text;
  uint32_t length;
  uint32_t starts[REGEXP_GROUPS];
  uint32_t ends[REGEXP_GROUPS];
  uint32_t match_end = 0;

  backtrack_entry inline_entries[64];
  backtrack_entry* entries = inline_entries;
  size_t count = 0;
  size_t capacity = 64;
  bool overflow = false;  // the entries reached their bound

  matcher(const regexp* re, const char* t, uint32_t len)
      : prog(re->program), prog_size(re->program_size), text(reinterpret_cast<const uint8_t*>(t)), length(len) {}
  matcher(const matcher&) = delete;
  matcher& operator=(const matcher&) = delete;
  ~matcher() {
    if (entries != inline_entries) free_block(entries);
  }

  bool push(const backtrack_entry& e) {
    if (count == capacity) {
      if (capacity >= MAX_BACKTRACK_ENTRIES) {
        overflow = true;
        return false;
      }
      auto* bigger = static_cast<backtrack_entry*>(allocate_block(2 * capacity * sizeof(backtrack_entry)));
      if (!bigger) raise_runtime_error("Out of memory\n");
      std::memcpy(bigger, entries, count * sizeof(backtrack_entry));
      if (entries != inline_entries) free_block(entries);
      entries = bigger;
      capacity *= 2;
    }
    entries[count++] = e;
    return true;
  }

  // Records a group position, with an undo record when a choice point
  // could lead back past it.
  bool set_group(uint32_t* slot, uint8_t kind, int group, uint32_t pos) {
    if (count > 0 && !push({kind, uint8_t(group), -1, 0, slot[group], 0})) return false;
    slot[group] = pos;
    return true;
  }

  // The next node of p, or NO_NODE for a missing or out-of-program link.
  size_t next_of(size_t p) const {
    uint16_t offset = read16(prog + p + 1);
    if (offset == 0) return NO_NODE;
    if (prog[p] == OP_BACK) return offset <= p ? p - offset : NO_NODE;
    return p + offset < prog_size ? p + offset : NO_NODE;
  }

  // How many repetitions of the simple node at p match from pos on.
  uint32_t repeat(size_t p, uint32_t pos) const {
    uint32_t n = 0;
    uint32_t left = length - pos;
    const uint8_t* s = text + pos;
    switch (prog[p]) {
      case OP_ANY:
        n = left;
        break;
      case OP_EXACTLY: {
        uint8_t c = prog[p + NODE_SIZE + 2];
        while (n < left && s[n] == c) n++;
        break;
      }
      case OP_ANYOF:
        while (n < left && set_has(prog + p + NODE_SIZE, s[n])) n++;
        break;
      case OP_ANYBUT:
        while (n < left && !set_has(prog + p + NODE_SIZE, s[n])) n++;
        break;
      default:
        break;
    }
    count_steps(n);
    return n;
  }

  bool operand_fits(size_t p, size_t bytes) const { return p + NODE_SIZE + bytes <= prog_size; }

  match_result attempt(uint32_t from);
  match_result run(size_t scan, uint32_t pos);
};

match_result matcher::attempt(uint32_t from) {
  for (int i = 0; i < REGEXP_GROUPS; i++) starts[i] = ends[i] = NO_POS;
  count = 0;
  match_result result = run(1, from);
  count = 0;
  return result;
}

// Runs the program from node `scan` at text position pos. A node that
// fails resumes the latest choice point; an empty stack is no match.
match_result matcher::run(size_t scan, uint32_t pos) {
  for (;;) {
    count_steps(1);
    if (!operand_fits(scan, 0)) return BAD_POINTER;
    uint8_t op = prog[scan];
    size_t next = next_of(scan);
    bool ok = true;
    switch (op) {
      case OP_END:
        match_end = pos;
        return MATCH;
      case OP_BOL:
        ok = pos == 0;
        break;
      case OP_EOL:
        ok = pos == length;
        break;
      case OP_ANY:
        ok = pos < length;
        pos++;
        break;
      case OP_EXACTLY: {
        if (!operand_fits(scan, 2)) return BAD_NODE;
        uint16_t len = read16(prog + scan + NODE_SIZE);
        if (len == 0 || !operand_fits(scan, 2 + size_t(len))) return BAD_NODE;
        count_steps(len / 32);
        ok = length - pos >= len && std::memcmp(prog + scan + NODE_SIZE + 2, text + pos, len) == 0;
        pos += len;
        break;
      }
      case OP_ANYOF:
      case OP_ANYBUT:
        if (!operand_fits(scan, SET_SIZE)) return BAD_NODE;
        ok = pos < length && set_has(prog + scan + NODE_SIZE, text[pos]) == (op == OP_ANYOF);
        pos++;
        break;
      case OP_NOTHING:
      case OP_BACK:
        break;
      case OP_WORDSTART:
        ok = pos == 0 || (!is_word_char(text[pos - 1]) && pos < length && is_word_char(text[pos]));
        break;
      case OP_WORDEND:
        ok = pos == length || (pos > 0 && is_word_char(text[pos - 1]) && !is_word_char(text[pos]));
        break;
      case OP_NOTWORDB: {
        bool before = pos > 0 && is_word_char(text[pos - 1]);
        bool after = pos < length && is_word_char(text[pos]);
        ok = before == after;
        break;
      }
      case OP_BRANCH:
        // With more alternatives, the next one is the choice point.
        if (next != NO_NODE && prog[next] == OP_BRANCH && !push({BT_BRANCH, 0, -1, uint16_t(next), pos, 0}))
          return NO_MATCH;
        next = scan + NODE_SIZE;
        break;
      case OP_STAR: {
        if (next == NO_NODE) return BAD_POINTER;
        size_t operand = scan + NODE_SIZE;
        if (!operand_fits(operand, 0)) return BAD_NODE;
        uint8_t simple = prog[operand];
        size_t need = simple == OP_ANY ? 0 : simple == OP_EXACTLY ? 3 : SET_SIZE;
        if ((simple != OP_ANY && simple != OP_EXACTLY && simple != OP_ANYOF && simple != OP_ANYBUT) ||
            !operand_fits(operand, need))
          return BAD_NODE;
        int16_t nextch = -1;
        if (prog[next] == OP_EXACTLY && operand_fits(next, 3)) nextch = prog[next + NODE_SIZE + 2];
        uint32_t n = repeat(operand, pos);
        // The choice point tries the repetitions longest first.
        if (!push({BT_STAR, 0, nextch, uint16_t(next), pos, n + 1})) return NO_MATCH;
        ok = false;
        break;
      }
      default:
        if (op > OP_OPEN && op < OP_OPEN + REGEXP_GROUPS) {
          if (!set_group(starts, BT_START, op - OP_OPEN, pos)) return NO_MATCH;
        } else if (op > OP_CLOSE && op < OP_CLOSE + REGEXP_GROUPS) {
          if (!set_group(ends, BT_END, op - OP_CLOSE, pos)) return NO_MATCH;
        } else {
          return BAD_NODE;
        }
        break;
    }
    if (ok) {
      if (next == NO_NODE) return BAD_POINTER;
      scan = next;
      continue;
    }
    // Back to the latest choice point, undoing group positions on the way.
    for (;;) {
      if (count == 0) return NO_MATCH;
      count_steps(1);
      backtrack_entry& e = entries[count - 1];
      if (e.kind == BT_BRANCH) {
        scan = e.node;
        pos = e.a;
        count--;
        break;
      }
      if (e.kind == BT_STAR) {
        bool resumed = false;
        while (e.b > 0) {
          e.b--;
          uint32_t at = e.a + e.b;
          if (e.nextch < 0 || (at < length && text[at] == e.nextch)) {
            scan = e.node;
            pos = at;
            resumed = true;
            break;
          }
        }
        if (resumed) break;
        count--;
        continue;
      }
      (e.kind == BT_START ? starts : ends)[e.group] = e.a;
      count--;
    }
  }
}

}  // namespace

// --- Interface ----------------------------------------------------------------------

regexp* regexp_compile(const char* pattern, size_t length, bool excompatible) {
  if (!pattern) {
    report("NULL argument");
    return nullptr;
  }
  block_holder tokens_block;
  tokens_block.block = allocate_block((length + 1) * sizeof(int32_t));
  if (!tokens_block.block) {
    report("out of space");
    return nullptr;
  }
  auto* tokens = static_cast<int32_t*>(tokens_block.block);
  if (const char* error = tokenize(pattern, length, excompatible, tokens)) {
    report(error);
    return nullptr;
  }

  // First pass: syntax and size.
  regexp_compiler measure;
  measure.tok = tokens;
  measure.byte(REGEXP_MAGIC);
  int flags;
  if (measure.expression(false, &flags) == NO_NODE) {
    report(measure.error);
    return nullptr;
  }
  if (measure.size > REGEXP_MAX_PROGRAM) {
    report("regexp too big");
    return nullptr;
  }

  // The block: the record, the program, then the must string's table.
  size_t program_bytes = measure.size;
  size_t table_offset = (sizeof(regexp) + program_bytes + 1) & ~size_t(1);
  size_t block_bytes = table_offset + program_bytes * sizeof(uint16_t);
  auto* r = static_cast<regexp*>(allocate_block(block_bytes));
  if (!r) {
    report("out of space");
    return nullptr;
  }
  std::memset(static_cast<void*>(r), 0, sizeof(regexp));

  // Second pass: emit.
  regexp_compiler emit;
  emit.tok = tokens;
  emit.code = r->program;
  emit.capacity = program_bytes;
  emit.byte(REGEXP_MAGIC);
  if (emit.expression(false, &flags) == NO_NODE || emit.size != program_bytes) {
    free_block(r);
    report(emit.error ? emit.error : "internal disaster");
    return nullptr;
  }

  for (int i = 0; i < REGEXP_GROUPS; i++) r->start[i] = r->end[i] = -1;
  r->program_size = uint16_t(program_bytes);
  r->first_char = -1;
  r->must_skip = reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(r) + table_offset);

  // The pre-checks, from the only top-level branch (if there is one).
  size_t scan = 1;
  size_t after = emit.next_of(scan);
  if (after != NO_NODE && r->program[after] == OP_END) {
    scan += NODE_SIZE;
    if (r->program[scan] == OP_EXACTLY)
      r->first_char = r->program[scan + NODE_SIZE + 2];
    else if (r->program[scan] == OP_BOL)
      r->anchored = true;
    // After a starred start the position of a match is hard to guess; the
    // longest literal of the sequence rules out texts without it.
    if (flags & SPSTART) {
      size_t longest = NO_NODE;
      uint16_t longest_length = 0;
      for (; scan != NO_NODE; scan = emit.next_of(scan)) {
        if (r->program[scan] != OP_EXACTLY) continue;
        uint16_t len = read16(r->program + scan + NODE_SIZE);
        if (len >= longest_length) {
          longest = scan;
          longest_length = len;
        }
      }
      if (longest != NO_NODE) {
        r->must_offset = uint16_t(longest + NODE_SIZE + 2);
        r->must_length = longest_length;
        build_must_table(r->program + r->must_offset, longest_length, r->must_skip);
      }
    }
  }
  return r;
}

regexp* regexp_compile(const char* pattern, bool excompatible) {
  return regexp_compile(pattern, pattern ? std::strlen(pattern) : 0, excompatible);
}

void free_regexp(regexp* r) {
  if (r) free_block(r);
}

bool regexp_execute(regexp* r, const char* text, size_t length, size_t start_at) {
  if (!r || !text) {
    report("NULL parameter");
    return false;
  }
  if (r->program_size == 0 || r->program[0] != REGEXP_MAGIC) {
    report("corrupted program");
    return false;
  }
  if (start_at > length || length >= NO_POS) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  // The scans over the text (the must string, the first character) are
  // charged like steps, 32 characters to a step.
  count_steps((length - start_at) / 32);
  if (r->must_length && !contains_must(r, bytes + start_at, length - start_at)) return false;

  matcher m(r, text, uint32_t(length));
  match_result result = NO_MATCH;
  uint32_t at = uint32_t(start_at);
  if (r->anchored) {
    if (at == 0) result = m.attempt(0);
  } else if (r->first_char >= 0) {
    for (; at < length; at++) {
      const void* hit = std::memchr(bytes + at, r->first_char, length - at);
      if (!hit) break;
      at = uint32_t(static_cast<const uint8_t*>(hit) - bytes);
      result = m.attempt(at);
      if (result != NO_MATCH || m.overflow) break;
    }
  } else {
    for (;; at++) {
      result = m.attempt(at);
      if (result != NO_MATCH || m.overflow || at == length) break;
    }
  }
  if (result == BAD_NODE) report("memory corruption");
  if (result == BAD_POINTER) report("corrupted pointers");
  if (result != MATCH) return false;

  for (int i = 1; i < REGEXP_GROUPS; i++) {
    bool taken = m.starts[i] != NO_POS && m.ends[i] != NO_POS;
    r->start[i] = taken ? ptrdiff_t(m.starts[i]) : -1;
    r->end[i] = taken ? ptrdiff_t(m.ends[i]) : -1;
  }
  r->start[0] = at;
  r->end[0] = m.match_end;
  r->subject = text;
  r->subject_length = length;
  return true;
}

char* regexp_substitute(const regexp* r, const char* source, char* dest, size_t space) {
  if (!r || !source || !dest) {
    report("NULL parm to regsub");
    return nullptr;
  }
  if (r->program_size == 0 || r->program[0] != REGEXP_MAGIC) {
    report("damaged regexp fed to regsub");
    return nullptr;
  }
  if (space == 0) {
    report("line too long");
    return nullptr;
  }
  char* d = dest;
  char* last = dest + space - 1;  // room for the final NUL
  for (const char* s = source; *s;) {
    char c = *s++;
    int group = -1;
    if (c == '&')
      group = 0;
    else if (c == '\\' && *s >= '0' && *s <= '9')
      group = *s++ - '0';
    if (group < 0) {
      if (c == '\\' && (*s == '\\' || *s == '&')) c = *s++;
      if (d == last) {
        report("line too long");
        return nullptr;
      }
      *d++ = c;
      continue;
    }
    ptrdiff_t from = r->start[group], to = r->end[group];
    if (from < 0 || to < 0) continue;  // the group took no part
    if (!r->subject || from > to || size_t(to) > r->subject_length) {
      report("damaged match string");
      return nullptr;
    }
    size_t len = size_t(to - from);
    if (len > size_t(last - d)) {
      report("line too long");
      return nullptr;
    }
    std::memcpy(d, r->subject + from, len);
    d += len;
  }
  *d = '\0';
  return d;
}
