// Switch statements: the header behind the `switch` instruction, the case
// labels with their constant folding, and the sorted table appended after
// the body, which the interpreter searches by binary steps. Numeric keys
// are the label values; string keys are the full identities of the label
// strings, and `case 0` among strings has a key no string can have.
#include <algorithm>
#include <climits>

#include "compiler/bytecode.h"
#include "compiler/codegen.h"
#include "compiler/compile_errors.h"
#include "compiler/compiler.h"
#include "compiler/instructions.h"
#include "compiler/lexer.h"
#include "values/shared_string.h"

namespace {

// Bounds are 64-bit, wide enough for string identities, and adding one to an int32_t bound cannot
// overflow. The position is an absolute code offset until finish_switch makes it relative to the
// switch.
struct case_label {
  int64_t low;
  int64_t high;       // equal to low for a single label
  int32_t position;   // code offset of the labelled code
  int32_t line;
  int32_t order;      // source order, for stable sorting and messages
  bool is_string;
  bool is_range;
};

// Each open switch owns the tail starting at its case_base, so an inner switch has to be finished,
// and its labels cut off, before the outer one collects its own.
compile_vector<case_label> labels;  // labels of all open switches, innermost last
int32_t label_order = 0;

// A switch saves five entries of the compiler stack (its position, flags,
// label start, and the break and continue states).
constexpr int SWITCH_STACK_ENTRIES = 5;

}  // namespace

void reset_case_labels() {
  labels.clear();
  label_order = 0;
}

// A label exactly at the insertion point moves too: with at 40 and n 3, position 40 becomes 43
// while 39 stays. Only the label list is adjusted here, not the offsets kept in the breakables.
void shift_case_labels(int32_t at, int32_t n) {
  for (case_label& l : labels)
    if (l.position >= at) l.position += n;
}

// ---- Constant folding of labels ----------------------------------------------

int32_t fold_integer(int op, int32_t a, int32_t b, bool* division_by_zero) {
  // Add, subtract, multiply and left shift work on unsigned copies, so overflow wraps instead of
  // being undefined: INT32_MAX + 1 gives INT32_MIN.
  uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
  switch (op) {
    case I_OR: return a | b;
    case I_XOR: return a ^ b;
    case I_AND: return a & b;
    case I_EQ: return a == b;
    case I_NE: return a != b;
    case I_LT: return a < b;
    case I_LE: return a <= b;
    case I_GT: return a > b;
    case I_GE: return a >= b;
    case I_LSH: return (b < 0 || b > 31) ? 0 : static_cast<int32_t>(ua << b);
    // A count outside 0..31 acts like 31 and leaves just the sign: 8 >> 40 gives 0, -8 >> 40 gives
    // -1.
    case I_RSH: return a >> ((b < 0 || b > 31) ? 31 : b);
    case I_ADD: return static_cast<int32_t>(ua + ub);
    case I_SUBTRACT: return static_cast<int32_t>(ua - ub);
    case I_MULTIPLY: return static_cast<int32_t>(ua * ub);
    case I_DIVIDE:
      // The flag is only set here, never cleared, so the caller must start it at false.
      if (b == 0) {
        *division_by_zero = true;
        return 0;
      }
      // The true quotient, 2147483648, does not fit in 32 bits and the C++ division would be
      // undefined; the result wraps instead.
      if (a == INT32_MIN && b == -1) return INT32_MIN;
      return a / b;
    case I_MOD:
      if (b == 0) {
        *division_by_zero = true;
        return 0;
      }
      // The remainder is 0 for every a, and this also keeps INT32_MIN % -1, which is undefined,
      // from being computed.
      if (b == -1) return 0;
      return a % b;
    default:
      return 0;
  }
}

case_value case_number(int32_t n) { return case_value{false, n, nullptr, true}; }

// A null string makes an invalid value, which folding passes along and add_case_label drops
// without a message.
case_value case_string(char* shared) { return case_value{true, 0, shared, shared != nullptr}; }

case_value fold_case_unary(int op, const case_value* a) {
  if (!a->valid) return *a;
  if (a->is_string) {
    compile_error("Bad type of case label");
    return case_value{false, 0, nullptr, false};
  }
  uint32_t ua = static_cast<uint32_t>(a->number);
  switch (op) {
    case I_SUBTRACT: return case_number(static_cast<int32_t>(0u - ua));
    case I_COMPL: return case_number(static_cast<int32_t>(~ua));
    // Any other operator counts as logical not: 0 gives 1, 5 gives 0.
    default: return case_number(a->number == 0);
  }
}

case_value fold_case_binary(int op, const case_value* a, const case_value* b) {
  if (!a->valid || !b->valid) return case_value{false, 0, nullptr, false};
  if (a->is_string || b->is_string) {
    if (op == I_ADD && a->is_string && b->is_string) {
      size_t la = shared_string_length(a->string), lb = shared_string_length(b->string);
      compile_string joined;
      joined.append(a->string, la);
      joined.append(b->string, lb);
      char* s = share_string(std::string_view(joined.data(), joined.size()));
      if (!s) return case_value{false, 0, nullptr, false};
      return case_string(hold_token_string(s));
    }
    compile_error("Bad type of case label");
    return case_value{false, 0, nullptr, false};
  }
  bool division_by_zero = false;
  int32_t r = fold_integer(op, a->number, b->number, &division_by_zero);
  // The result is still a valid 0, so after the error the label goes on as if it were `case 0`.
  if (division_by_zero) compile_error("division by zero");
  return case_number(r);
}

// ---- Labels ---------------------------------------------------------------------

namespace {

// Only the innermost breakable is considered, so a label inside a loop within the switch is
// refused. So is one at a conditional depth other than that at begin_switch.
breakable* switch_accepting_labels() {
  breakable* b = innermost_breakable();
  if (!b || !b->is_switch || conditional_body_depth != b->case_depth) return nullptr;
  return b;
}

}  // namespace

void add_case_label(const case_value* low, const case_value* high) {
  breakable* b = switch_accepting_labels();
  if (!b) {
    compile_error(high ? "Case range outside switch" : "Case outside switch");
    return;
  }
  if (!low->valid || (high && !high->valid)) return;
  if (high && (low->is_string || high->is_string)) {
    compile_error("String case labels not allowed as range bounds");
    return;
  }
  case_label l{};
  // The label stands for whatever is emitted next. Labels written in a row therefore get the same
  // position, which finish_switch relies on to join them.
  l.position = code_size();
  l.line = current_line;
  l.order = label_order++;
  if (low->is_string) {
    if (b->has_number_labels) compile_error("Mixed case label list not allowed");
    b->has_string_labels = true;
    l.is_string = true;
    // The program keeps the label string, so its identity stays valid.
    bool added = false;
    store_program_string(low->string, &added);
    l.low = l.high = string_switch_key(low->string);
  } else {
    // A plain 0 sets neither flag, because it may stand among numbers or strings; finish_switch
    // settles its key.
    bool nonzero = low->number != 0 || (high && high->number != 0);
    if (nonzero) {
      if (b->has_string_labels) compile_error("Mixed case label list not allowed");
      b->has_number_labels = true;
    }
    l.low = low->number;
    l.high = high ? high->number : low->number;
    l.is_range = high != nullptr;
    // This comes after the flags are set, so `case 5..3` adds no label but still marks the switch
    // as numeric.
    if (l.high < l.low) return;  // an empty range adds nothing
  }
  labels.push_back(l);
}

void add_default_label() {
  breakable* b = switch_accepting_labels();
  if (!b) {
    compile_error("Default outside switch");
    return;
  }
  if (b->default_offset >= 0) {
    compile_error("Duplicate default");
    return;
  }
  // Relative to switch_start like the table's addresses; a negative value is left to mean that
  // there is no default.
  b->default_offset = code_size() - b->switch_start;
}

// ---- The switch ---------------------------------------------------------------

void begin_switch() {
  push_compiler_stack(SWITCH_STACK_ENTRIES);
  emit_instruction(I_SWITCH);
  breakable b{};
  b.is_switch = true;
  b.entry_branch = -1;
  b.condition_start = -1;
  b.body_start = -1;
  // Taken after the instruction is emitted, so it points at the first header byte, the base of
  // every offset in the header and table.
  b.switch_start = code_size();
  b.case_base = static_cast<int32_t>(labels.size());
  b.default_offset = -1;
  b.case_depth = conditional_body_depth;
  // Reserves SWITCH_HEADER_BYTES bytes in all, this one and the loop's; finish_switch patches in
  // the type and offsets once the table's place is known.
  emit_byte(0xff);
  for (int i = 1; i < SWITCH_HEADER_BYTES; i++) emit_byte(0);
  push_breakable(b);
  switch_depth_changed(1);
  last_value_instruction = -1;
}

void finish_switch() {
  breakable* open = innermost_breakable();
  if (!open || !open->is_switch) return;
  breakable b = *open;
  const int32_t start = b.switch_start;
  const int32_t break_at = code_size();
  // Without a default, an unmatched value goes to the break emitted next. That break also keeps
  // the end of the body from running into the table.
  int32_t default_offset = b.default_offset >= 0 ? b.default_offset : break_at - start;
  emit_instruction(I_BREAK);

  compile_vector<case_label> own(labels.begin() + b.case_base, labels.end());
  labels.resize(static_cast<size_t>(b.case_base));
  bool string_table = b.has_string_labels;
  // This waits until the end because a `case 0` may come before the first string label, when the
  // kind of switch is still unknown.
  if (string_table) {
    for (case_label& l : own)
      if (!l.is_string) l.low = l.high = SWITCH_CASE0_STRING_KEY;
  }
  // Binary search needs ascending keys. Equal keys keep source order, so a duplicate message names
  // the earlier label first.
  std::sort(own.begin(), own.end(), [](const case_label& x, const case_label& y) {
    return x.low != y.low ? x.low < y.low : x.order < y.order;
  });

  // Check the order, then join consecutive keys that share their code.
  struct table_item {
    int64_t low, high;
    int32_t position;
  };
  compile_vector<table_item> items;
  for (size_t i = 0; i < own.size(); i++) {
    const case_label& l = own[i];
    if (i > 0) {
      const case_label& prev = own[i - 1];
      // Comparing neighbours is enough: if a label overlaps any earlier one, the label sorted
      // directly after that earlier one overlaps it too, so an error is reported.
      if (l.low <= prev.high) {
        if (!prev.is_range && !l.is_range)
          compile_error_format("Duplicate case in line %d and %d", prev.line, l.line);
        else if (prev.is_range)
          compile_error_format("Discontinued case label list range, line %d by line %d", prev.line, l.line);
        else
          compile_error_format("Discontinued case label list range, line %d by line %d", l.line, prev.line);
        continue;
      }
    }
    // `case 1: case 2: case 3:` on the same code becomes one item 1..3, taking two entries instead
    // of three. String keys are identities, so neighbouring values mean nothing and are not
    // joined.
    if (!string_table && !items.empty() && items.back().position == l.position &&
        items.back().high + 1 == l.low) {
      items.back().high = l.high;
      continue;
    }
    items.push_back(table_item{l.low, l.high, l.position});
  }
  // Work continues after this error so that the breakable and compiler stack are still unwound
  // below.
  if (own.empty()) compile_error("switch without case not supported");

  const int32_t table_offset = code_size() - start;
  uint32_t entries = 0;
  for (const table_item& item : items) {
    uint8_t entry[SWITCH_ENTRY_BYTES];
    uint32_t address = static_cast<uint32_t>(item.position - start);
    if (item.low == item.high) {
      write_switch_entry(entry, item.low, address);
      compilation.code.insert(compilation.code.end(), entry, entry + SWITCH_ENTRY_BYTES);
      entries++;
    } else {
      // A range takes two adjacent entries: the low key with a marker in place of an address, then
      // the high key with the code address. Their order must be kept.
      write_switch_entry(entry, item.low, SWITCH_RANGE_START);
      compilation.code.insert(compilation.code.end(), entry, entry + SWITCH_ENTRY_BYTES);
      write_switch_entry(entry, item.high, address);
      compilation.code.insert(compilation.code.end(), entry, entry + SWITCH_ENTRY_BYTES);
      entries += 2;
    }
  }
  const int32_t end_offset = code_size() - start;
  if (start >= 0 && start < code_size()) {
    compilation.code[start + SWITCH_TYPE_AT] = switch_table_type(string_table, entries ? entries : 1);
    patch_u24(start + SWITCH_TABLE_AT, static_cast<uint32_t>(table_offset));
    patch_u24(start + SWITCH_END_AT, static_cast<uint32_t>(end_offset));
    patch_u24(start + SWITCH_DEFAULT_AT, static_cast<uint32_t>(default_offset));
  }
  // Undoes begin_switch; the entry count popped must equal the one pushed there.
  pop_breakable();
  switch_depth_changed(-1);
  pop_compiler_stack(SWITCH_STACK_ENTRIES);
  last_value_instruction = -1;
}
