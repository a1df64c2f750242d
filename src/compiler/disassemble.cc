// The program listing: a header per table, then the code read linearly,
// with function headers recognised at the starts recorded in the function
// words and switch tables recognised at the offsets their headers give.
#include "compiler/disassemble.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <vector>

#include "compiler/bytecode.h"
#include "compiler/compiler.h"
#include "compiler/instructions.h"
#include "compiler/line_numbers.h"
#include "compiler/program.h"
#include "values/shared_string.h"
#include "values/svalue.h"

namespace {

// Formats one piece into a 512-byte stack buffer and appends it, so a single call adds at most 511
// characters. The attribute lets the compiler check the arguments against the format, and needs
// this separate declaration to sit on.
void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  out += buf;
}

// Takes the length from the shared string rather than from a terminator, so zero bytes inside the
// string show up as \x00. A null pointer prints as an empty pair of quotes.
void append_quoted(std::string& out, const char* s) {
  out += '"';
  size_t n = s ? shared_string_length(s) : 0;
  for (size_t i = 0; i < n && i < 60; i++) {
    // Unsigned, so that bytes of 128 and up reach the hex escape as two digits instead of as
    // sign-extended negative values.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n') out += "\\n";
    else if (c == '"' || c == '\\') { out += '\\'; out += static_cast<char>(c); }
    else if (c < 32 || c >= 127) appendf(out, "\\x%02x", c);
    else out += static_cast<char>(c);
  }
  // The limit counts source bytes, not printed characters: a string of exactly 60 bytes is
  // complete and gets no dots.
  if (n > 60) out += "...";
  out += '"';
}

// Each name brings its own leading space, so the result can follow other text directly. Bits that
// are not in the table are dropped silently.
void append_flags(std::string& out, uint32_t flags) {
  static const struct { uint32_t bit; const char* name; } names[] = {
      {MOD_STATIC, "static"},     {MOD_NOMASK, "nomask"},     {MOD_PRIVATE, "private"},
      {MOD_PUBLIC, "public"},     {MOD_VARARGS, "varargs"},   {MOD_VIRTUAL, "virtual"},
      {FN_FROM_INHERIT, "inherited"}, {FN_INVISIBLE, "hidden"},
  };
  for (const auto& n : names)
    if (flags & n.bit) appendf(out, " %s", n.name);
}

// One switch table still to be met in the code. list_instruction records it when it decodes the
// switch, and list_code compares its position with the running offset.
struct switch_table_info {
  uint32_t table;  // absolute offsets
  uint32_t end;
  uint32_t start;  // S
  bool strings;
};

// The state of one pass over the code. It is created zeroed, which means an absolute listing with
// no tables; tables then grows while instructions are decoded.
struct listing {
  const program* prog;
  uint32_t from, to;      // code range to list
  bool relative;          // branch targets relative to `base`, no offsets or lines
  bool relative_offsets;  // relative listings: each line begins with "<offset>: "
  uint32_t base;
  std::vector<uint32_t> function_starts;  // sorted
  std::vector<switch_table_info> tables;
};

// Widened to 64 bits before subtracting, so a target below base comes out negative instead of
// wrapping: base 100 and target 90 give "-> +-10".
std::string target_text(const listing& l, uint32_t target) {
  char buf[32];
  if (l.relative)
    std::snprintf(buf, sizeof buf, "-> +%" PRId64, static_cast<int64_t>(target) - static_cast<int64_t>(l.base));
  else
    std::snprintf(buf, sizeof buf, "-> %05x", target);
  return buf;
}

// The index is always printed, the text only when the table has that entry. A lambda listing has a
// string count of zero and so shows bare numbers.
void append_string_operand(std::string& out, const program* prog, uint32_t index) {
  appendf(out, " %u", index);
  if (index < prog->string_count) {
    out += ' ';
    append_quoted(out, prog->string_table[index]);
  }
}

// Lists one instruction at pc; returns the position after it.
uint32_t list_instruction(listing& l, uint32_t pc, std::string& out) {
  const uint8_t* code = l.prog->code;
  uint32_t start = pc;
  const uint8_t* p = code + pc;
  // read_instruction moves p past the opcode, so the operand position comes from p and not from an
  // assumed opcode length. From here on pc is the first operand byte.
  int instruction = read_instruction(p);
  pc = static_cast<uint32_t>(p - code);
  char namebuf[32];
  const char* name = instruction_name_for_trace(instruction, namebuf, sizeof namebuf);
  std::string text = name;
  // An instruction number beyond the table borrows the operand layout of entry 0; its name was
  // already taken from the real number.
  const instruction_descriptor& d = instrs[instruction < INSTRUCTION_COUNT ? instruction : 0];
  // Single operand bytes at or past the end of the range read as 0.
  auto byte = [&](uint32_t at) -> uint32_t { return at < l.to ? code[at] : 0; };
  switch (static_cast<operand_layout>(d.operands)) {
    case OP_NONE:
      // An efun with a variable number of arguments is followed by a count byte. With a fixed
      // number there is no such byte, and reading one would put every later instruction out of
      // step.
      if (is_efun(instruction) && d.least_args != d.most_args) {
        appendf(text, " %u", byte(pc));
        pc += 1;
      }
      break;
    case OP_VAR8:
    case OP_LOCAL8:
    case OP_NUMBER8:
    case OP_COUNT8:
    case OP_LAMBDA_CONST8:
      appendf(text, " %u", byte(pc));
      pc += 1;
      break;
    case OP_CSTRING8:
      // The opcode itself supplies the high part of the index: I_CSTRING0 + 2 followed by byte 5
      // means string 2 * 256 + 5 = 517.
      append_string_operand(text, l.prog, 256u * static_cast<uint32_t>(instruction - I_CSTRING0) + byte(pc));
      pc += 1;
      break;
    case OP_STRING16:
      append_string_operand(text, l.prog, read_u16(code + pc));
      pc += 2;
      break;
    case OP_NUMBER32:
      appendf(text, " %d", read_s32(code + pc));
      pc += 4;
      break;
    case OP_FLOAT48: {
      int32_t m;
      int16_t e;
      read_float_operand(code + pc, &m, &e);
      appendf(text, " %g", decode_float(m, e));
      pc += FLOAT_OPERAND_BYTES;
      break;
    }
    case OP_CLOSURE16:
      appendf(text, " 0x%04x", read_u16(code + pc));
      pc += 2;
      break;
    case OP_SYMBOL24:
      append_string_operand(text, l.prog, read_u16(code + pc));
      appendf(text, " quotes %u", byte(pc + 2));
      pc += 3;
      break;
    case OP_FORWARD8:
      // Counted from the byte after the operand: with the operand at 0x10 and a distance of 5 the
      // target is 0x16.
      text += ' ' + target_text(l, pc + 1 + byte(pc));
      pc += 1;
      break;
    case OP_BACKWARD8:
      // Counted back from the operand byte itself, unlike the forward form: operand at 0x10,
      // distance 5, target 0x0b.
      text += ' ' + target_text(l, pc - byte(pc));
      pc += 1;
      break;
    case OP_OFFSET16:
    case OP_CONTINUE16:
      // Signed and counted from the first operand byte, so an offset of -4 at 0x20 leads to 0x1c.
      text += ' ' + target_text(l, static_cast<uint32_t>(static_cast<int32_t>(pc) + read_s16(code + pc)));
      pc += 2;
      break;
    case OP_BREAKN_CONTINUE24:
      appendf(text, " %u", byte(pc));
      // The offset follows the count byte and is measured from its own position, hence pc + 1 in
      // both places.
      text += ' ' + target_text(l, static_cast<uint32_t>(static_cast<int32_t>(pc + 1) + read_s16(code + pc + 1)));
      pc += 3;
      break;
    case OP_JUMP24:
      // This operand is already a code offset from the start of the program; target_text makes it
      // relative where the listing asks for that.
      text += ' ' + target_text(l, read_u24(code + pc));
      pc += 3;
      break;
    case OP_COUNT16:
      appendf(text, " %u", read_u16(code + pc));
      pc += 2;
      break;
    case OP_MAPPING32:
      appendf(text, " %u %u", read_u16(code + pc), read_u16(code + pc + 2));
      pc += 4;
      break;
    case OP_MAPPING16:
      appendf(text, " %u %u", byte(pc), byte(pc + 1));
      pc += 2;
      break;
    case OP_FUNCTION24:
      appendf(text, " %u %u", read_u16(code + pc), byte(pc + 2));
      pc += 3;
      break;
    case OP_INHERIT40:
      appendf(text, " %u %u %u", read_u16(code + pc), read_u16(code + pc + 2), byte(pc + 4));
      pc += 5;
      break;
    case OP_SIMUL_EFUN8: {
      uint32_t index = byte(pc);
      appendf(text, " %u", index);
      pc += 1;
      simul_efun_signature sig{0, -1, false};
      bool known = simul_efun_signature_of && simul_efun_signature_of(static_cast<int32_t>(index), &sig);
      // A count byte follows when the signature is unknown or sets no upper limit. The initial -1
      // covers a lookup that is not available or fails.
      if (!known || sig.max_args < 0) {
        appendf(text, " %u", byte(pc));
        pc += 1;
      }
      break;
    }
    case OP_LAMBDA_CONST16:
      appendf(text, " %u", read_lambda_constant_index(code + pc));
      pc += 2;
      break;
    case OP_SWITCH: {
      // The header's offsets are all relative to this point, the first byte after the opcode: with
      // s at 0x40, a table offset of 0x30 puts the table at 0x70.
      uint32_t s = pc;
      uint8_t type = static_cast<uint8_t>(byte(s + SWITCH_TYPE_AT));
      uint32_t table = read_switch_offset(code + s + SWITCH_TABLE_AT);
      uint32_t end = read_switch_offset(code + s + SWITCH_END_AT);
      uint32_t dflt = read_switch_offset(code + s + SWITCH_DEFAULT_AT);
      appendf(text, " type 0x%02x default ", type);
      text += target_text(l, s + dflt);
      text += " end ";
      text += target_text(l, s + end);
      // Must be recorded before the linear read arrives at the table, or its entries would be
      // decoded as instructions. A high nibble of 0xf in the type marks numeric keys; anything
      // else means string keys.
      l.tables.push_back(switch_table_info{s + table, s + end, s, (type & 0xf0) != 0xf0});
      // Only the header is skipped; the case bodies after it are listed as ordinary code.
      pc = s + SWITCH_HEADER_BYTES;
      break;
    }
    case OP_ESCAPE8:
    default:
      break;
  }
  if (l.relative) {
    if (l.relative_offsets) appendf(out, "%u: ", start - l.base);
    out += text;
  } else {
    line_position where = line_for_offset(l.prog, start + 1);
    appendf(out, "  %05x %4d  %s", start, where.line, text.c_str());
    if (where.include_name) appendf(out, "  (%s)", where.include_name);
  }
  out += '\n';
  return pc;
}

// Lists whole entries only, within both the table and the listed range, and resumes at the table's
// recorded end however many were printed.
uint32_t list_switch_table(listing& l, const switch_table_info& t, std::string& out) {
  const uint8_t* code = l.prog->code;
  uint32_t pc = t.table;
  while (pc + SWITCH_ENTRY_BYTES <= t.end && pc + SWITCH_ENTRY_BYTES <= l.to) {
    int64_t key = switch_entry_key(code + pc);
    uint32_t address = switch_entry_address(code + pc);
    std::string line = "case ";
    if (t.strings) {
      // Has to be tested before the cast below, because string keys are stored as pointers and
      // this one is a marker for the case label 0.
      if (key == SWITCH_CASE0_STRING_KEY) {
        line += "0";
      } else {
        append_quoted(line, reinterpret_cast<const char*>(static_cast<intptr_t>(key)));
      }
    } else {
      appendf(line, "%" PRId64, key);
    }
    // The address field holds a marker here instead of a target, so the line ends in dots and the
    // target appears with a later entry. Real addresses are relative to t.start, not to the table.
    if (address == SWITCH_RANGE_START)
      line += " ..";
    else
      line += ' ' + target_text(l, t.start + address);
    if (l.relative)
      out += line;
    else
      appendf(out, "  %05x       %s", pc, line.c_str());
    out += '\n';
    pc += SWITCH_ENTRY_BYTES;
  }
  return t.end;
}

// At each position a function header is tried first, then a known switch table, then an
// instruction. Headers and tables are data, so decoding them as instructions would garble what
// follows.
void list_code(listing& l, std::string& out) {
  uint32_t pc = l.from;
  const uint8_t* code = l.prog->code;
  while (pc < l.to) {
    // A function header starts here: name it and step over it.
    auto fs = std::lower_bound(l.function_starts.begin(), l.function_starts.end(), pc + FUNCTION_PREFIX_BYTES);
    // The recorded start lies FUNCTION_PREFIX_BYTES into the header, so the header begins that
    // much earlier.
    if (fs != l.function_starts.end() && *fs == pc + FUNCTION_PREFIX_BYTES) {
      const uint8_t* start = code + *fs;
      if (l.relative) return;  // the next function begins
      out += "function ";
      char* name = header_function_name(start);
      out += name ? name : "?";
      appendf(out, ": args %u locals %u\n", header_arg_count(start), header_local_count(start));
      // Steps over the two bytes at the recorded start, so the next round begins with the first
      // instruction.
      pc = *fs + 2;
      continue;
    }
    bool in_table = false;
    // Only switches already listed are known here. The reference stays valid because
    // list_switch_table adds nothing to the vector.
    for (const switch_table_info& t : l.tables) {
      if (t.table == pc) {
        pc = list_switch_table(l, t, out);
        in_table = true;
        break;
      }
    }
    if (in_table) continue;
    pc = list_instruction(l, pc, out);
  }
}

// Covers the whole program in absolute form; callers narrow it afterwards. Inherited functions are
// left out because their words give no code offset in this program.
listing make_listing(const program* prog) {
  listing l{};
  l.prog = prog;
  l.from = 0;
  l.to = prog->code_size;
  for (uint32_t i = 0; i < prog->func_count; i++) {
    uint32_t word = prog->func_words[i];
    if (!is_inherited_word(word)) l.function_starts.push_back(word_code_offset(word));
  }
  // list_code searches this with lower_bound, and unique removes only neighbouring duplicates, so
  // the sort comes first.
  std::sort(l.function_starts.begin(), l.function_starts.end());
  l.function_starts.erase(std::unique(l.function_starts.begin(), l.function_starts.end()), l.function_starts.end());
  return l;
}

}  // namespace

std::string disassemble_program_text(const program* prog) {
  std::string out;
  appendf(out, "program %s: code %u bytes, %u functions, %u variables, %u inherits, %u strings\n",
          prog->name ? prog->name : "?", prog->code_size, prog->func_count, prog->var_count, prog->inherit_count,
          prog->string_count);
  appendf(out, "heart_beat %d\n", prog->heart_beat_func);
  out += "functions:\n";
  for (uint32_t i = 0; i < prog->func_count; i++) {
    uint32_t word = prog->func_words[i];
    resolved_function r = resolve_function(prog, static_cast<int>(i));
    // Name, type and counts are read from the header of the resolved function, which may belong to
    // an inherited program, while flags and location come from this program's own word.
    const uint8_t* start = resolved_start(r);
    appendf(out, "  %3u %s", i, header_function_name(start));
    append_flags(out, word_flags(word));
    if (is_redirect_word(word))
      appendf(out, " redirect %+d", word_redirect_distance(word));
    else if (is_inherited_word(word))
      appendf(out, " inherit %u", word_inherit_index(word));
    else
      appendf(out, " at %05x", word_code_offset(word));
    char type[TYPE_NAME_SIZE];
    appendf(out, " type %sargs %u locals %u%s\n", print_type(header_return_type(start), type),
            header_arg_count(start), header_local_count(start), is_undef_stub(start) ? " undefined" : "");
  }
  out += "name index:";
  for (uint32_t i = 0; i < prog->name_index_count; i++) appendf(out, " %u", prog->name_index[i]);
  out += '\n';
  out += "variables:\n";
  for (uint32_t i = 0; i < prog->var_count; i++) {
    char type[TYPE_NAME_SIZE];
    const variable_entry& v = prog->var_table[i];
    // Type and modifiers share one field; TYPE_MASK separates them, and the remaining bits go to
    // append_flags.
    appendf(out, "  %3u %s %s", i, v.name, print_type(v.flags & TYPE_MASK, type));
    append_flags(out, v.flags & ~TYPE_MASK);
    out += '\n';
  }
  out += "inherits:\n";
  for (uint32_t i = 0; i < prog->inherit_count; i++) {
    const inherit_entry& e = prog->inherit_table[i];
    appendf(out, "  %3u %s func_base %u var_base %u\n", i,
            e.inherited_prog && e.inherited_prog->name ? e.inherited_prog->name : "?", e.func_base, e.var_base);
  }
  out += "strings:\n";
  for (uint32_t i = 0; i < prog->string_count; i++) {
    appendf(out, "  %3u ", i);
    append_quoted(out, prog->string_table[i]);
    out += '\n';
  }
  out += "code:\n";
  listing l = make_listing(prog);
  list_code(l, out);
  return out;
}

// Builds the complete text in memory before writing it in one call. The stream stays open and
// belongs to the caller.
void disassemble_program(const program* prog, FILE* out) {
  std::string text = disassemble_program_text(prog);
  std::fwrite(text.data(), 1, text.size(), out);
}

// Returns an empty string for an index out of range and for an inherited function, whose code is
// not in this program.
std::string disassemble_function_text(const program* prog, int index) {
  std::string out;
  if (index < 0 || index >= prog->func_count) return out;
  uint32_t word = prog->func_words[index];
  if (is_inherited_word(word)) return out;
  listing l = make_listing(prog);
  l.relative = true;
  l.base = word_code_offset(word);
  // Past the two count bytes, and so past this function's own header; the next header that
  // list_code meets ends the listing. Targets still count from base, which makes the first
  // instruction +2.
  l.from = l.base + 2;
  list_code(l, out);
  return out;
}

std::string disassemble_lambda_text(const uint8_t* code, uint32_t size, bool with_offsets) {
  // A program record around the code: no strings, no functions.
  program stand_in{};
  // The cast only satisfies the field's type; the listing reads the code and never writes it.
  stand_in.code = const_cast<uint8_t*>(code);
  stand_in.code_size = size;
  listing l{};
  l.prog = &stand_in;
  l.relative = true;
  l.relative_offsets = with_offsets;
  l.base = 0;
  // Lambda code also has two bytes ahead of its first instruction. Anything shorter gives an empty
  // range and an empty result.
  l.from = size < 2 ? size : 2;
  l.to = size;
  std::string out;
  list_code(l, out);
  return out;
}
