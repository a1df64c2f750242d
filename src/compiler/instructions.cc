// The descriptor table, the flat efun argument type list and the name
// lookup, all computed at compile time from instructions.def, plus the
// printer of compile-time types.
#include "compiler/instructions.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "compiler/program.h"
#include "interpreter/errors.h"

namespace {

// ---- One argument type array per efun, straight from the .def -----------
// Each array starts with a dummy entry so that efuns without arguments
// still give a non-empty array; the groups follow it.
#define TYPE_CODES_1(a) TYPE_##a
#define TYPE_CODES_2(a, b) TYPE_##a, TYPE_##b
#define TYPE_CODES_3(a, b, c) TYPE_##a, TYPE_##b, TYPE_##c
#define TYPE_CODES_4(a, b, c, d) TYPE_##a, TYPE_##b, TYPE_##c, TYPE_##d
// Picks the macro for the number of types given: the arguments push the candidates to the right
// until the fitting one lands on `which`. For A(a, b) the fifth parameter is TYPE_CODES_2. More
// than four types would select one of the types instead.
#define PICK_TYPE_CODES(_1, _2, _3, _4, which, ...) which
// Closes the group with 0, the mark by which count_groups and efun_argument_accepts find its end.
// A(a, b) becomes TYPE_a, TYPE_b, 0.
#define A(...) PICK_TYPE_CODES(__VA_ARGS__, TYPE_CODES_4, TYPE_CODES_3, TYPE_CODES_2, TYPE_CODES_1)(__VA_ARGS__), 0
// ARGS keeps its groups in parentheses so that it passes through other
// macros (ALIAS forwards to EFUN) as one argument.
#define ARGS(...) (__VA_ARGS__)
#define UNWRAP_ARGS(...) __VA_ARGS__

// The .def is expanded twice. This pass emits only the argument arrays, so plain instructions
// expand to nothing; the pass below builds the rows that point into those arrays.
#define INSTR(code, id, name, operands)
#define EFUN(code, id, name, least, most, dflt, result, args) \
  constexpr uint16_t efun_args_##id[] = {0xffff, UNWRAP_ARGS args};
#include "interpreter/instructions.def"
#undef INSTR
#undef EFUN

// One entry of the .def in a uniform shape. A non-null arg_types is what marks an efun, aliases
// included, in the functions below.
struct row {
  int code;
  const char* name;
  // -1 means any number of arguments.
  int most_args;
  int least_args;
  int default_instr;
  int result_type;
  int operands;
  // Code of the instruction an alias stands for, or -1.
  int alias_target;
  const uint16_t* arg_types;  // groups, each ended by 0
  size_t arg_types_length;
};

// For efuns, "+ 1" on the array and "- 1" on its size skip the dummy entry, so an efun without
// arguments has a non-null pointer and length 0.
constexpr row rows[] = {
#define INSTR(code, id, name, operands) \
  {code, name, 0, 0, -1, TYPE_UNKNOWN, OP_##operands, -1, nullptr, 0},
#define OPERATOR(code, id, name, operands, args, dflt) \
  {code, name, args, args, dflt, TYPE_MIXED, OP_##operands, -1, nullptr, 0},
#define EFUN(code, id, name, least, most, dflt, result, args)                      \
  {code, name, most, least, dflt, TYPE_##result, OP_NONE, -1, efun_args_##id + 1, \
   std::size(efun_args_##id) - 1},
#define ALIAS(code, id, name, least, most, dflt, result, args, target)             \
  {code, name, most, least, dflt, TYPE_##result, OP_NONE, I_##target, efun_args_##id + 1, \
   std::size(efun_args_##id) - 1},
#include "interpreter/instructions.def"
#undef INSTR
#undef OPERATOR
#undef EFUN
#undef ALIAS
};

#undef A
#undef ARGS
#undef UNWRAP_ARGS
#undef PICK_TYPE_CODES
#undef TYPE_CODES_1
#undef TYPE_CODES_2
#undef TYPE_CODES_3
#undef TYPE_CODES_4

// Each group ends with one 0, so the zeros are the groups: a, b, 0, c, 0 holds two.
constexpr size_t count_groups(const uint16_t* types, size_t length) {
  size_t groups = 0;
  for (size_t i = 0; i < length; i++)
    if (types[i] == 0) groups++;
  return groups;
}

// Efuns with any number of arguments get one more, empty group for "...".
constexpr size_t stored_length(const row& r) {
  return r.arg_types_length + (r.arg_types && r.most_args == -1 ? 1 : 0);
}

// Has to agree with what build_tables writes. If it were too small, the write past the array would
// not be a constant expression and the build would stop.
constexpr size_t total_arg_types() {
  size_t n = 0;
  for (const row& r : rows) n += stored_length(r);
  return n;
}

constexpr size_t ARG_TYPES_TOTAL = total_arg_types();

struct built_tables {
  std::array<instruction_descriptor, INSTRUCTION_COUNT> descriptors;
  std::array<uint16_t, ARG_TYPES_TOTAL> arg_types;
  std::array<int16_t, INSTRUCTION_COUNT> alias_target;
};

// Spreads the rows, which may come in any order, over tables indexed by instruction code, and
// packs all argument groups into one flat list.
constexpr built_tables build_tables() {
  built_tables t{};
  // Codes without a row keep these values; their null name is how users of the table recognise
  // them.
  for (auto& d : t.descriptors) d = {0, 0, -1, TYPE_UNKNOWN, 0, OP_NONE, 0, nullptr};
  for (auto& a : t.alias_target) a = -1;
  size_t at = 0;
  for (const row& r : rows) {
    instruction_descriptor& d = t.descriptors[r.code];
    d.most_args = static_cast<int16_t>(r.most_args);
    d.least_args = static_cast<int16_t>(r.least_args);
    d.default_instr = static_cast<int16_t>(r.default_instr);
    d.result_type = static_cast<uint16_t>(r.result_type);
    d.name = r.name;
    // An offset into the flat list, stored in 16 bits, so the list must stay short enough for
    // that.
    d.arg_types_at = static_cast<uint16_t>(at);
    if (r.arg_types) {
      // An efun: its only operand is the argument count, when it varies.
      d.operands = r.least_args != r.most_args ? OP_COUNT8 : OP_NONE;
      for (size_t i = 0; i < r.arg_types_length; i++) t.arg_types[at++] = r.arg_types[i];
      size_t groups = count_groups(r.arg_types, r.arg_types_length);
      // With least 1 and most -1 the .def gives one group and two are stored: argument 0 is
      // checked against the first, and argument 1 meets the empty one.
      if (r.most_args == -1) {
        t.arg_types[at++] = 0;
        groups++;
      }
      d.arg_groups = static_cast<uint8_t>(groups);
    } else {
      d.operands = static_cast<uint8_t>(r.operands);
      d.arg_groups = 0;
    }
    t.alias_target[r.code] = static_cast<int16_t>(r.alias_target);
  }
  return t;
}

constexpr built_tables tables = build_tables();

// Every efun's groups match its argument counts: checked while compiling.
constexpr bool groups_match_counts() {
  for (const row& r : rows) {
    if (!r.arg_types) continue;
    size_t groups = count_groups(r.arg_types, r.arg_types_length);
    // An efun with any number of arguments lists groups for its required arguments only; the group
    // for the rest is added by build_tables and is not counted here.
    size_t expected = r.most_args == -1 ? static_cast<size_t>(r.least_args) : static_cast<size_t>(r.most_args);
    if (groups != expected) return false;
  }
  return true;
}
static_assert(groups_match_counts(), "an efun's argument groups differ from its argument count");

// Names sorted for lookup_efun.
struct name_entry {
  const char* name;
  int16_t code;
};

// Compares as unsigned bytes, the order that string_view::compare uses in lookup_efun. A different
// order here would make the binary search miss names.
constexpr int constexpr_compare(const char* a, const char* b) {
  while (*a && *a == *b) {
    a++;
    b++;
  }
  return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

// Counted separately because the size of the name array must be known before it can be filled.
constexpr size_t count_efuns() {
  size_t n = 0;
  for (const row& r : rows)
    if (r.arg_types) n++;
  return n;
}

constexpr size_t EFUN_COUNT = count_efuns();

constexpr std::array<name_entry, EFUN_COUNT> build_efun_names() {
  std::array<name_entry, EFUN_COUNT> names{};
  size_t n = 0;
  for (const row& r : rows)
    if (r.arg_types) names[n++] = {r.name, static_cast<int16_t>(r.code)};
  // Insertion sort: a few hundred entries, done once by the compiler.
  for (size_t i = 1; i < n; i++) {
    name_entry e = names[i];
    size_t j = i;
    while (j > 0 && constexpr_compare(names[j - 1].name, e.name) > 0) {
      names[j] = names[j - 1];
      j--;
    }
    names[j] = e;
  }
  return names;
}

constexpr std::array<name_entry, EFUN_COUNT> efun_names = build_efun_names();

// Sorting puts equal names next to each other, so comparing neighbours is enough.
constexpr bool efun_names_unique() {
  for (size_t i = 1; i < EFUN_COUNT; i++)
    if (constexpr_compare(efun_names[i - 1].name, efun_names[i].name) == 0) return false;
  return true;
}
static_assert(efun_names_unique(), "two efuns share a name");

// Indexed by base type code, so the order is fixed and there must be an entry for each code up to
// LAST_BASE_TYPE, the only bound the readers check.
constexpr const char* type_names[] = {
    "unknown", "int", "string", "void", "object", "mapping", "float", "mixed",
    nullptr,   "closure", "symbol", "quoted_array",
};

}  // namespace

// constinit makes the table ready before any dynamic initialisation runs, so static constructors
// elsewhere can read it.
constinit const std::array<instruction_descriptor, INSTRUCTION_COUNT> instrs = tables.descriptors;
constinit const uint16_t* const efun_arg_types = tables.arg_types.data();
const size_t efun_arg_types_count = ARG_TYPES_TOTAL;

// Binary search over the half-open range low to high. An alias yields its own code, which
// emitted_instruction then maps to its target; an unknown name yields -1.
int lookup_efun(std::string_view name) {
  size_t low = 0, high = EFUN_COUNT;
  while (low < high) {
    size_t mid = (low + high) / 2;
    int c = name.compare(efun_names[mid].name);
    if (c == 0) return efun_names[mid].code;
    if (c < 0)
      high = mid;
    else
      low = mid + 1;
  }
  return -1;
}

namespace {

// Here e is the type the efun expects and t the type supplied. Mixed matches in both directions: a
// mixed value passes where a string is expected, but an array of strings does not.
bool type_accepts(uint32_t e, uint32_t t) {
  if ((e & TYPE_REF_BIT) != (t & TYPE_REF_BIT)) return false;
  e &= ~TYPE_REF_BIT;
  t &= ~TYPE_REF_BIT;
  // Tested before equality, so a value of unknown type passes only where mixed is expected.
  if ((t & TYPE_BASE_MASK) == TYPE_UNKNOWN && !(t & TYPE_ARRAY_BIT)) return e == TYPE_MIXED;
  if (t == e || e == TYPE_MIXED || t == TYPE_MIXED) return true;
  // An array of mixed pairs with an array of anything, whichever side it is on.
  if (e == TYPE_MIXED_ARRAY && (t & TYPE_ARRAY_BIT)) return true;
  if (t == TYPE_MIXED_ARRAY && (e & TYPE_ARRAY_BIT)) return true;
  return false;
}

}  // namespace

bool efun_argument_accepts(int code, int arg, uint32_t type) {
  if (code < 0 || code >= INSTRUCTION_COUNT || arg < 0) return false;
  const instruction_descriptor& d = instrs[code];
  // Arguments beyond the stored groups are accepted, so this function does not check the argument
  // count. Instructions without groups accept everything.
  if (arg >= d.arg_groups) return true;
  const uint16_t* p = efun_arg_types + d.arg_types_at;
  // Groups have no index and are skipped one by one. In a, b, 0, c, 0 argument 1 stops at the
  // first 0 and steps past it to c.
  for (int g = 0; g < arg; g++) {
    while (*p) p++;
    p++;
  }
  if (!*p) return true;  // the "..." group
  type &= TYPE_MASK;
  for (; *p; p++)
    if (type_accepts(*p, type)) return true;
  return false;
}

// Follows one alias step only, so an alias has to name a real instruction as its target. Codes out
// of range come back unchanged.
int emitted_instruction(int code) {
  if (code < 0 || code >= INSTRUCTION_COUNT) return code;
  int target = tables.alias_target[code];
  return target >= 0 ? target : code;
}

const char* instruction_name(int code) {
  if (code < 0 || code >= INSTRUCTION_COUNT) return nullptr;
  return instrs[code].name;
}

// The result is either the table's own string or buf, so buf must live as long as the result is
// used. Code -5 gives "<OTHER -5>".
const char* instruction_name_for_trace(int code, char* buf, size_t size) {
  const char* name = instruction_name(code);
  if (name) return name;
  snprintf(buf, size, "<OTHER %d>", code);
  return buf;
}

// The number in a layout's name is its size in bits, so OP_INHERIT40 takes 5 bytes. -1 means there
// is no fixed size to report.
int operand_layout_bytes(operand_layout layout) {
  switch (layout) {
    case OP_NONE:
      return 0;
    case OP_VAR8:
    case OP_LOCAL8:
    case OP_CSTRING8:
    case OP_NUMBER8:
    case OP_FORWARD8:
    case OP_BACKWARD8:
    case OP_COUNT8:
    case OP_LAMBDA_CONST8:
    case OP_ESCAPE8:
      return 1;
    case OP_STRING16:
    case OP_CLOSURE16:
    case OP_OFFSET16:
    case OP_CONTINUE16:
    case OP_COUNT16:
    case OP_MAPPING16:
    case OP_LAMBDA_CONST16:
      return 2;
    case OP_SYMBOL24:
    case OP_JUMP24:
    case OP_BREAKN_CONTINUE24:
    case OP_FUNCTION24:
      return 3;
    case OP_NUMBER32:
    case OP_MAPPING32:
      return 4;
    case OP_INHERIT40:
      return 5;
    case OP_FLOAT48:
      return 6;
    // These two do not follow the naming rule: despite the 8 in its name, OP_SIMUL_EFUN8 has no
    // fixed size here.
    case OP_SIMUL_EFUN8:
    case OP_SWITCH:
      return -1;
  }
  return -1;
}

// -1 stands for a bad code as well as for a layout without fixed size, so test it before adding
// the result to a code position.
int operand_bytes(int code) {
  if (code < 0 || code >= INSTRUCTION_COUNT) return -1;
  return operand_layout_bytes(static_cast<operand_layout>(instrs[code].operands));
}

// Null for a code out of range and also for the unnamed code 8.
const char* type_base_name(int base_type) {
  if (base_type < 0 || base_type > LAST_BASE_TYPE) return nullptr;
  return type_names[base_type];
}

const char* print_type(uint32_t type, char (&buf)[TYPE_NAME_SIZE]) {
  int base = type & TYPE_BASE_MASK;
  // Must come before the lookup, which would otherwise read beyond type_names.
  if (base > LAST_BASE_TYPE) fatal_error("Bad type\n");
  // Code 8 has no name; it is never produced, so it prints as nothing.
  const char* base_name = type_names[base] ? type_names[base] : "";
  // A space always follows the base name, so a plain int prints as "int " and a static array of
  // int as "static int * ".
  snprintf(buf, TYPE_NAME_SIZE, "%s%s%s%s%s%s %s%s",
           (type & MOD_STATIC) ? "static " : "",
           (type & MOD_NOMASK) ? "nomask " : "",
           (type & MOD_PRIVATE) ? "private " : "",
           (type & MOD_PUBLIC) ? "public " : "",
           (type & MOD_VARARGS) ? "varargs " : "",
           base_name,
           (type & TYPE_ARRAY_BIT) ? "* " : "",
           (type & TYPE_REF_BIT) ? "& " : "");
  return buf;
}
