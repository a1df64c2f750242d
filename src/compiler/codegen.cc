// Code generation for expressions: constants, variables, operators with
// their type checks, lvalues and assignments, literals, catch, sscanf and
// the function calls. The code area, branch widening and moved code live
// here too; statements and switches are in statements.cc and
// switch_table.cc.
#include "compiler/codegen.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "compiler/bytecode.h"
#include "compiler/compile_errors.h"
#include "compiler/compiler.h"
#include "compiler/identifiers.h"
#include "compiler/instructions.h"
#include "compiler/lexer.h"
#include "driver/debug_log.h"
#include "driver/settings.h"
#include "values/shared_string.h"
#include "values/svalue.h"

// Offset of the instruction emitted last, or -1 when the end of the code must not be rewritten.
// Functions that shorten the tail (discard_value, emit_condition_branch) trust it, so code that
// closes a branch sets it to -1: where two paths meet, changing the last instruction would alter
// just one of them.
int32_t last_value_instruction = -1;

// ---- Code area ----------------------------------------------------------------

int32_t code_size() { return static_cast<int32_t>(compilation.code.size()); }

void emit_byte(int b) { compilation.code.push_back(static_cast<uint8_t>(b)); }

// Low byte first: 0x1234 is stored as 34 12. emit_u24 and emit_u32 build on this order, so their
// low half comes first too.
void emit_u16(uint32_t v) {
  emit_byte(v & 0xff);
  emit_byte((v >> 8) & 0xff);
}

void emit_u24(uint32_t v) {
  emit_u16(v & 0xffff);
  emit_byte((v >> 16) & 0xff);
}

void emit_u32(uint32_t v) {
  emit_u16(v & 0xffff);
  emit_u16(v >> 16);
}

// Codes from ESCAPE_BASE up take two bytes, the escape byte and the rest of the code. The recorded
// offset is that of the first byte, so such an instruction fails the one-byte test in
// last_instruction_is.
void emit_instruction(int code) {
  last_value_instruction = code_size();
  if (code >= ESCAPE_BASE) {
    emit_byte(ESCAPE_BYTE);
    emit_byte(code - ESCAPE_BASE);
  } else {
    emit_byte(code);
  }
}

void emit_instruction_byte(int code, int operand) {
  emit_instruction(code);
  emit_byte(operand);
}

// True just for an instruction that is a single byte at the very end. The position test keeps an
// operand byte that happens to equal the code from being taken for the instruction.
bool last_instruction_is(int code) {
  return last_value_instruction >= 0 && last_value_instruction == code_size() - 1 &&
         compilation.code[last_value_instruction] == code;
}

// The caller must have checked the tail with last_instruction_is first, since popping from empty
// code is undefined. What precedes the removed byte is not known, so the marker is cleared and a
// second removal cannot follow directly.
void remove_last_byte() {
  compilation.code.pop_back();
  last_value_instruction = -1;
}

void truncate_code(int32_t size) {
  if (size < code_size()) {
    compilation.code.resize(size);
    drop_line_events_in(size, INT32_MAX);  // events of the cut code move to the new end
  }
  if (last_value_instruction >= size) last_value_instruction = -1;
}

// Overwrites two existing bytes and never extends the code. A slot that is not wholly inside the
// code area is ignored without a message.
void patch_u16(int32_t at, uint32_t v) {
  if (at < 0 || at + 2 > code_size()) return;
  write_u16(&compilation.code[at], v);
}

void patch_u24(int32_t at, uint32_t v) {
  if (at < 0 || at + 3 > code_size()) return;
  write_u24(&compilation.code[at], v);
}

// Opens a gap of n zero bytes and moves the recorded positions at or behind it. Distances already
// written into the code are not recomputed here, so a branch that spans the gap has to be patched
// afterwards. Growing the vector may also move its storage, so pointers into the code taken before
// the call are stale.
void insert_code_bytes(int32_t at, int32_t n) {
  if (at < 0 || at > code_size() || n <= 0) return;
  compilation.code.insert(compilation.code.begin() + at, static_cast<size_t>(n), uint8_t{0});
  if (last_value_instruction >= at) last_value_instruction += n;
  shift_code_positions(at, n);
  shift_line_events(at, n);
}

// ---- Moved code ---------------------------------------------------------------

struct moved_code {
  // Can be one less than the number of bytes allocated, after set_moved_code_absorbed_not dropped
  // the final instruction.
  int32_t length;
  int32_t line;           // the line the code was compiled on
  bool absorbed_not;      // a trailing `!` was taken off (loop conditions)
  uint8_t bytes[];
};

namespace {

compile_vector<moved_code*> moved_blocks;  // in order of allocation

// Throws instead of returning nullptr, so callers use the result unchecked. The block is also
// entered in moved_blocks, which lets free_moved_code_blocks release it if the construct that
// asked for it never does.
moved_code* allocate_moved(int32_t length) {
  moved_code* m = static_cast<moved_code*>(allocate_block(sizeof(moved_code) + static_cast<size_t>(length)));
  if (!m) throw std::bad_alloc();
  m->length = length;
  m->line = current_line;
  m->absorbed_not = false;
  moved_blocks.push_back(m);
  return m;
}

}  // namespace

// Takes everything from `from` to the end out of the code area and returns it as a block the
// caller must free. The start is clamped to the code area, and an empty tail still yields a block,
// of length 0. Branches inside the block stay right because they are relative and the bytes move
// together.
moved_code* cut_code(int32_t from) {
  if (from < 0) from = 0;
  if (from > code_size()) from = code_size();
  int32_t length = code_size() - from;
  moved_code* m = allocate_moved(length);
  if (length > 0) std::memcpy(m->bytes, &compilation.code[from], static_cast<size_t>(length));
  // The block takes the line of the first event found in the cut range, if there is one, rather
  // than the current line, which may already be further on.
  int32_t first_line = drop_line_events_in(from, from + length);
  if (first_line >= 0) m->line = first_line;
  shift_line_events(from + length, -length);
  truncate_code(from);
  last_value_instruction = -1;
  return m;
}

// Accepts nullptr. Nested constructs must free in reverse order: finish_for releases the increment
// before the condition, because the condition was cut first. A block freed out of order is still
// found and unlinked, at the cost of a log line.
void free_moved_code(moved_code* m) {
  if (!m) return;
  if (!moved_blocks.empty() && moved_blocks.back() == m) {
    moved_blocks.pop_back();
  } else {
    // Blocks go back in the reverse order of their allocation; anything
    // else means a construct lost track of one.
    write_debug_log("Block mismatch\n");
    for (size_t i = 0; i < moved_blocks.size(); i++) {
      if (moved_blocks[i] == m) {
        moved_blocks.erase(moved_blocks.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }
  free_block(m);
}

// Copies the block to the end of the code but leaves it allocated; the caller frees it. Loop
// conditions and increments pass relocate as true to have the new place recorded with their source
// line, while an assignment's lvalue passes false.
void append_moved_code(moved_code* m, bool relocate) {
  if (!m) return;
  int32_t at = code_size();
  if (m->length > 0) {
    compilation.code.insert(compilation.code.end(), m->bytes, m->bytes + m->length);
    if (relocate) record_relocation(at, m->length, m->line);
  }
  last_value_instruction = -1;
}

bool moved_code_absorbed_not(const moved_code* m) { return m && m->absorbed_not; }

// Looks at the last byte alone, which could equally be an operand with the same number.
// cut_loop_condition therefore asks last_instruction_is before cutting and calls this just when
// the answer was yes.
void set_moved_code_absorbed_not(moved_code* m) {
  if (m && m->length > 0 && m->bytes[m->length - 1] == I_NOT) {
    m->length--;
    m->absorbed_not = true;
  }
}

// Releases blocks left over by constructs that were not finished, newest first, logging each one.
// Pointers to moved code held elsewhere are invalid afterwards.
void free_moved_code_blocks() {
  while (!moved_blocks.empty()) {
    moved_code* m = moved_blocks.back();
    moved_blocks.pop_back();
    write_debug_log("freeing lost block\n");
    free_block(m);
  }
  moved_blocks.clear();
  moved_blocks.shrink_to_fit();
}

// ---- Forward branches -------------------------------------------------------

int32_t emit_forward_branch(int instruction) {
  emit_instruction(instruction);
  // The result is the offset of the operand, not of the instruction; the patching functions find
  // the instruction in the byte before it. One byte is reserved in the hope of a short jump, and
  // patch_forward_branch_to widens the branch if that is not enough.
  int32_t at = code_size();
  emit_byte(0);
  last_value_instruction = -1;
  return at;
}

// Short distances count from the byte after the operand: operand 10 and target 20 store 20 - 11 =
// 9. Up to 255 fits; from 256 on the branch is rewritten in its wide form, which lengthens the
// code. `target` is given as it stands before that growth, and a target before the operand's end
// is treated as distance 0.
void patch_forward_branch_to(int32_t operand, int32_t target) {
  if (operand <= 0 || operand >= code_size()) return;
  int32_t distance = target - (operand + 1);
  if (distance < 0) distance = 0;
  if (distance <= 255) {
    compilation.code[operand] = static_cast<uint8_t>(distance);
    return;
  }
  uint8_t* code = compilation.code.data();
  int instruction = code[operand - 1];
  switch (instruction) {
    case I_LOR:
    case I_LAND: {
      // dup, lbranch_when_non_zero (or _zero) L, pop_value, right operand, L:
      insert_code_bytes(operand + 1, 3);
      // Fetched again because the insertion may have reallocated the code, leaving the earlier
      // pointer dangling.
      code = compilation.code.data();
      code[operand - 1] = I_DUP;
      code[operand] = instruction == I_LOR ? I_LBRANCH_WHEN_NON_ZERO : I_LBRANCH_WHEN_ZERO;
      code[operand + 3] = I_POP_VALUE;
      // Wide offsets count from their own first byte, here operand + 1, and the target has moved
      // up by the 3 inserted bytes. With operand 10 and target 300 the short distance would be
      // 289, so the offset becomes 303 - 11 = 292.
      int32_t d = target + 3 - (operand + 1);
      if (d > MAX_FORWARD_OFFSET16) compile_error("offset overflow");
      patch_u16(operand + 1, static_cast<uint32_t>(d));
      return;
    }
    case I_CATCH: {
      // catch 2, branch 3, lbranch to the end, guarded code, end_catch
      insert_code_bytes(operand + 1, 5);
      code = compilation.code.data();
      // The catch distance of 2 leads from operand + 1 to the lbranch at operand + 3, which can
      // reach the distant end. In normal flow the branch distance of 3 leads from operand + 3 over
      // that lbranch to the guarded code at operand + 6.
      code[operand] = 2;
      code[operand + 1] = I_BRANCH;
      code[operand + 2] = 3;
      code[operand + 3] = I_LBRANCH;
      int32_t d = target + 5 - (operand + 4);
      if (d > MAX_FORWARD_OFFSET16) compile_error("offset overflow");
      patch_u16(operand + 4, static_cast<uint32_t>(d));
      return;
    }
    case I_BRANCH:
    case I_BRANCH_WHEN_ZERO:
    case I_BRANCH_WHEN_NON_ZERO: {
      // The gap opens behind the operand's first byte, not at it, so a recorded operand offset
      // such as entry_branch keeps its value while the code after the branch moves up by one.
      insert_code_bytes(operand + 1, 1);
      code = compilation.code.data();
      code[operand - 1] = static_cast<uint8_t>(instruction == I_BRANCH ? I_LBRANCH
                                               : instruction == I_BRANCH_WHEN_ZERO ? I_LBRANCH_WHEN_ZERO
                                                                                   : I_LBRANCH_WHEN_NON_ZERO);
      // Counted from the operand itself, with the target one byte further on: operand 10 and
      // target 300 give 301 - 10 = 291.
      int32_t d = target + 1 - operand;
      if (d > MAX_FORWARD_OFFSET16) compile_error("offset overflow");
      patch_u16(operand, static_cast<uint32_t>(d));
      return;
    }
    default:
      return;
  }
}

// Jumps to the current end of the code. The end is read before a possible widening, as
// patch_forward_branch_to expects.
void patch_forward_branch(int32_t operand) { patch_forward_branch_to(operand, code_size()); }

// Position just behind a branch, whichever form patching gave it: operand 20 yields 21 for a short
// branch and 22 for a wide one. It has to be asked after the branch was patched, because the
// answer depends on the instruction now standing there.
int32_t end_of_branch(int32_t operand) {
  if (operand <= 0 || operand >= code_size()) return code_size();
  int instruction = compilation.code[operand - 1];
  bool wide = instruction == I_LBRANCH || instruction == I_LBRANCH_WHEN_ZERO ||
              instruction == I_LBRANCH_WHEN_NON_ZERO;
  return operand + (wide ? 2 : 1);
}

// Both forms measure from the operand's own position. With 100 bytes of code and target 40 the
// operand is at 101 and the short form stores 61. At 300 bytes and target 20 the distance is 281,
// so the wide form is used and stores -281. The target is already known, so nothing needs patching
// later.
void emit_backward_branch(bool when_zero, int32_t target) {
  int32_t operand = code_size() + 1;
  int32_t distance = operand - target;
  if (distance <= 255) {
    emit_instruction_byte(when_zero ? I_BBRANCH_WHEN_ZERO : I_BBRANCH_WHEN_NON_ZERO, distance);
  } else {
    int32_t d = target - operand;
    if (d < MIN_BACKWARD_OFFSET16) compile_error("offset overflow");
    emit_instruction(when_zero ? I_LBRANCH_WHEN_ZERO : I_LBRANCH_WHEN_NON_ZERO);
    emit_u16(static_cast<uint32_t>(d));
  }
  last_value_instruction = -1;
}

// Fills a 16-bit slot in either direction, relative to the slot itself: slot 50 and target 90
// store 40. These slots belong to instructions that start out wide, so patching them never changes
// the code size.
void patch_offset16(int32_t slot, int32_t target) {
  int32_t d = target - slot;
  if (!fits_offset16(d)) compile_error("offset overflow");
  patch_u16(slot, static_cast<uint32_t>(d));
}

// ---- Types ----------------------------------------------------------------

const char* type_text(int32_t type, char (&buf)[TYPE_NAME_SIZE]) {
  return print_type(static_cast<uint32_t>(type) & (MOD_MASK | TYPE_MASK), buf);
}

void type_error(const char* text, int32_t type) {
  char buf[TYPE_NAME_SIZE];
  compile_error_format("%s: \"%s\"", text, type_text(type, buf));
}

void type_pair_text(int32_t a, int32_t b, char* out, size_t size) {
  char ba[TYPE_NAME_SIZE], bb[TYPE_NAME_SIZE];
  std::snprintf(out, size, "( %svs %s)", type_text(a, ba), type_text(b, bb));
}

// An unknown type matches nothing, not even itself, because that test comes before the one for
// equality. Mixed matches the other types, and two different array types match if one is the array
// of mixed: int * against string * fails, int * against mixed * passes.
bool types_compatible(int32_t a, int32_t b) {
  a &= TYPE_MASK;
  b &= TYPE_MASK;
  if (a == TYPE_UNKNOWN || b == TYPE_UNKNOWN) return false;
  if (a == b) return true;
  if (a == TYPE_MIXED || b == TYPE_MIXED) return true;
  if ((a & TYPE_ARRAY_BIT) && (b & TYPE_ARRAY_BIT) && (a == TYPE_MIXED_ARRAY || b == TYPE_MIXED_ARRAY))
    return true;
  return false;
}

namespace {

bool is_int_or_mixed(int32_t t) {
  t &= TYPE_MASK;
  return t == TYPE_NUMBER || t == TYPE_MIXED;
}
// A reference to an array does not count as an array.
bool is_array(int32_t t) { return (t & TYPE_ARRAY_BIT) && !(t & TYPE_REF_BIT); }
int32_t base_of(int32_t t) { return t & TYPE_MASK; }

expr_value plain_value(int32_t start, int32_t type) {
  expr_value e{};
  e.start = start;
  e.last = -1;
  e.type = type;
  return e;
}

}  // namespace

// ---- Constants --------------------------------------------------------------

expr_value emit_number(int32_t n) {
  // Picks the shortest encoding: 0 and 1 have their own instructions, 200 becomes clit 200, and
  // 256 or -1 needs the instruction with four operand bytes.
  expr_value e = plain_value(code_size(), TYPE_NUMBER);
  if (n == 0) {
    emit_instruction(I_CONST0);
    // Zero is typed mixed, so it passes as a value of other types, as in comparing a string with 0
    // or returning 0 for an object. The constant mark lets emit_return_value shorten a returned 0.
    e.type = TYPE_MIXED;
    e.constant = CONSTANT_ZERO;
  } else if (n == 1) {
    emit_instruction(I_CONST1);
  } else if (n >= 2 && n <= 255) {
    emit_instruction_byte(I_CLIT, n);
  } else {
    emit_instruction(I_NUMBER);
    emit_u32(static_cast<uint32_t>(n));
  }
  return e;
}

expr_value emit_float(double d) {
  expr_value e = plain_value(code_size(), TYPE_FLOAT);
  int32_t mantissa;
  int16_t exponent;
  encode_float(d, &mantissa, &exponent);
  emit_instruction(I_FLOAT);
  emit_u32(static_cast<uint32_t>(mantissa));
  emit_u16(static_cast<uint16_t>(exponent));
  return e;
}

namespace {

// The high bits of the index select one of four consecutive instructions and the low byte is the
// operand: index 600 becomes I_CSTRING0 + 2 with operand 88. Indexes from 1024 on take a 16-bit
// operand instead.
void emit_string_index(int32_t index) {
  if (index <= 1023) {
    emit_instruction_byte(I_CSTRING0 + (index >> 8), index & 0xff);
  } else {
    emit_instruction(I_STRING);
    emit_u16(static_cast<uint32_t>(index));
  }
}

}  // namespace

expr_value emit_string_constant(char* shared) {
  expr_value e = plain_value(code_size(), TYPE_STRING);
  bool added = false;
  int32_t index = store_program_string(shared, &added);
  emit_string_index(index);
  e.constant = CONSTANT_STRING;
  e.string_index = index;
  // Remembers whether this call put the string into the program. fold_string_addition takes back
  // just such strings, since one that was there before is used by other code.
  e.string_added = added;
  return e;
}

int32_t emit_string_by_name(char* shared) {
  bool added = false;
  int32_t index = store_program_string(shared, &added);
  emit_string_index(index);
  return index;
}

expr_value emit_symbol(const symbol_token* symbol) {
  expr_value e = plain_value(code_size(), TYPE_SYMBOL);
  bool added = false;
  int32_t index = store_program_string(symbol->string, &added);
  // The short form handles one quote and an index that fits a byte; more quotes or a larger index
  // use the instruction that carries a 16-bit index and the quote count.
  if (symbol->quotes == 1 && index <= 255) {
    emit_instruction_byte(I_CSTRING0, index);
    emit_instruction(I_QUOTE);
  } else {
    emit_instruction(I_SYMBOL);
    emit_u16(static_cast<uint32_t>(index));
    emit_byte(symbol->quotes);
  }
  return e;
}

expr_value emit_closure_literal(int32_t code) {
  expr_value e = plain_value(code_size(), TYPE_CLOSURE);
  emit_instruction(I_CLOSURE);
  emit_u16(static_cast<uint32_t>(code));
  return e;
}

// ---- Variables --------------------------------------------------------------

expr_value emit_global_variable(identifier* id) {
  expr_value e = plain_value(code_size(), TYPE_MIXED);
  identifier* g = id && id->kind == ID_GLOBAL ? id : nullptr;
  // After the error a zero is emitted in place of the variable, so the expression still leaves one
  // value and compilation can go on with a type of mixed.
  if (!g || g->global.variable_index < 0) {
    compile_error_format("Variable %s not declared !", id ? id->name : "");
    emit_instruction(I_CONST0);
    return e;
  }
  int32_t index = g->global.variable_index;
  const variable_build* v = variable_at(index);
  if (v) e.type = static_cast<int32_t>(v->flags & TYPE_MASK);
  if (is_virtual_variable_index(index)) {
    emit_instruction_byte(I_VIRTUAL_VARIABLE, index);
    e.lvalue = LV_VIRTUAL;
  } else {
    emit_instruction_byte(I_IDENTIFIER, index);
    e.lvalue = LV_GLOBAL;
  }
  return e;
}

expr_value emit_local_variable(int32_t index) {
  expr_value e = plain_value(code_size(), TYPE_MIXED);
  if (index >= 0 && index < compilation.local_count) e.type = compilation.locals[index].type;
  emit_instruction_byte(I_LOCAL, index);
  e.lvalue = LV_LOCAL;
  return e;
}

// ---- Efun emission ------------------------------------------------------------

void emit_efun(int code, int arg_count) {
  int emitted = emitted_instruction(code);
  const instruction_descriptor& d = instrs[code];
  emit_instruction(emitted);
  // The argument count is written just for efuns whose number of arguments varies; for the others
  // the instruction alone implies it.
  if (d.least_args != d.most_args) emit_byte(arg_count);
  // A void efun is followed by a zero so that a call leaves a value like other expressions do. If
  // the call is a statement of its own, discard_value removes that one byte again instead of
  // adding a pop.
  if (d.result_type == TYPE_VOID) emit_instruction(I_CONST0);
}

// ---- Operators --------------------------------------------------------------

namespace {

// True if the whole expression is one clit with its operand byte and ends the code area. The start
// must match as well, or the tail of a longer expression would pass.
bool is_exactly_clit(const expr_value* e) {
  return e->start == code_size() - 2 && compilation.code[e->start] == I_CLIT;
}

// A small literal is negated at compile time: clit 5 becomes nclit 5, with the operand unchanged.
// Other expressions get the negate instruction. The expression must be the last code emitted.
void emit_negation_of_last(const expr_value* e) {
  if (is_exactly_clit(e)) {
    compilation.code[e->start] = I_NCLIT;
    last_value_instruction = e->start;
  } else {
    emit_efun(I_NEGATE, 1);
  }
}

// "+" of two string constants, each one cstring instruction, directly
// before it: one constant of the concatenation instead.
bool fold_string_addition(expr_value* left, expr_value* right, expr_value* out) {
  if (!pragma_combine_strings) return false;
  if (left->constant != CONSTANT_STRING || right->constant != CONSTANT_STRING) return false;
  // Each operand must be exactly one two-byte instruction with nothing behind it, for example left
  // at 10, right at 12 and the code ending at 14. A string with an index above 1023 uses a longer
  // instruction and is not folded.
  if (right->start != left->start + 2 || code_size() != right->start + 2) return false;
  int lc = compilation.code[left->start], rc = compilation.code[right->start];
  if (lc < I_CSTRING0 || lc > I_CSTRING3 || rc < I_CSTRING0 || rc > I_CSTRING3) return false;
  char* a = compilation.strings[left->string_index];
  char* b = compilation.strings[right->string_index];
  size_t la = shared_string_length(a), lb = shared_string_length(b);
  // The text is copied and shared before the operands are taken back, because giving them up may
  // release the strings that a and b point to. If sharing fails, nothing has been changed yet and
  // the normal addition is emitted.
  compile_string joined;
  joined.reserve(la + lb);
  joined.append(a, la);
  joined.append(b, lb);
  char* combined = share_string(std::string_view(joined.data(), joined.size()));
  if (!combined) return false;
  hold_token_string(combined);
  truncate_code(left->start);
  // The right string goes first because it was added later, and strings can be taken back just
  // from the end of the table.
  if (right->string_added) take_back_last_string(right->string_index);
  if (left->string_added) take_back_last_string(left->string_index);
  *out = emit_string_constant(combined);
  out->start = left->start;
  return true;
}

}  // namespace

// Both operands are already in the code area, left before right; this checks their types and
// appends the operator. Type errors are reported but the instruction is still emitted, and the
// result type starts as number unless a case changes it.
expr_value emit_binary(int instruction, expr_value* left, expr_value* right) {
  expr_value e = plain_value(left->start, TYPE_NUMBER);
  int32_t a = base_of(left->type), b = base_of(right->type);
  bool check = type_checking();
  switch (instruction) {
    case I_OR:
    case I_XOR: {
      const char* name = instruction == I_OR ? "|" : "^";
      if (check && !is_int_or_mixed(a)) compile_error_format("Bad argument 1 to %s", name);
      if (check && !is_int_or_mixed(b)) compile_error_format("Bad argument 2 to %s", name);
      break;
    }
    case I_AND: {
      if (is_array(a) || is_array(b)) {
        // An intersection needs an array on one side and an array or mixed on the other. Two
        // arrays of different element types are refused unless one is an array of mixed.
        bool ok = (is_array(a) && (is_array(b) || b == TYPE_MIXED)) || (is_array(b) && a == TYPE_MIXED);
        if (check) {
          if (!ok) {
            compile_error(is_array(a) ? "Bad argument 2 to &" : "Bad argument 1 to &");
          } else if (is_array(a) && is_array(b) && a != b && a != TYPE_MIXED_ARRAY && b != TYPE_MIXED_ARRAY) {
            char pair[2 * TYPE_NAME_SIZE + 16];
            type_pair_text(a, b, pair, sizeof pair);
            compile_error_format("Incompatible types for arguments to & %s", pair);
          }
        }
        e.type = TYPE_MIXED_ARRAY;
      } else if (check) {
        if (!is_int_or_mixed(a)) compile_error("Bad argument 1 to &");
        if (!is_int_or_mixed(b)) compile_error("Bad argument 2 to &");
      }
      break;
    }
    case I_EQ:
    case I_NE:
      // Comparing two different known types is an error, reported as a pair of messages that
      // belong together. Mixed on either side is exempt, and so is the literal 0, which
      // emit_number types as mixed.
      if (check && a != b && a != TYPE_MIXED && b != TYPE_MIXED) {
        if (instruction == I_EQ) {
          type_error("== always false because of different types", a);
          type_error("                               compared to", b);
        } else {
          type_error("!= always true because of different types", a);
          type_error("                              compared to", b);
        }
      }
      break;
    case I_LT:
    case I_LE:
    case I_GT:
    case I_GE:
      break;
    case I_LSH:
    case I_RSH: {
      const char* name = instruction == I_LSH ? "<<" : ">>";
      if (check && !is_int_or_mixed(a)) compile_error_format("Bad argument number 1 to '%s'", name);
      if (check && !is_int_or_mixed(b)) compile_error_format("Bad argument number 2 to '%s'", name);
      break;
    }
    case I_ADD:
      if (fold_string_addition(left, right, &e)) return e;
      e.type = TYPE_MIXED;
      break;
    case I_SUBTRACT:
      e.type = a;
      if (check) {
        // The order of these tests matters: equal types are settled first, so the later branches
        // can assume a differs from b. Number minus float gives float, mixed minus an array gives
        // an array of mixed, and string minus string is refused. After an error the type becomes
        // mixed to keep follow-up messages away.
        if (a == b && (a == TYPE_NUMBER || a == TYPE_FLOAT || a == TYPE_MAPPING || a == TYPE_MIXED || is_array(a))) {
          e.type = a;
        } else if (a == b) {
          compile_error("Bad arguments to '-'");  // two strings, two objects, ...
          e.type = TYPE_MIXED;
        } else if (is_array(a) && (b == TYPE_MIXED || b == TYPE_MIXED_ARRAY)) {
          e.type = a;
        } else if (a == TYPE_MIXED_ARRAY && is_array(b)) {
          e.type = a;
        } else if (a == TYPE_NUMBER && (b == TYPE_FLOAT || b == TYPE_MIXED)) {
          e.type = b;
        } else if (a == TYPE_FLOAT && (b == TYPE_NUMBER || b == TYPE_MIXED)) {
          e.type = TYPE_FLOAT;
        } else if (a == TYPE_MAPPING && b == TYPE_MIXED) {
          e.type = TYPE_MAPPING;
        } else if (a == TYPE_MIXED && b == TYPE_NUMBER) {
          e.type = TYPE_MIXED;
        } else if (a == TYPE_MIXED && (b == TYPE_MAPPING || b == TYPE_FLOAT)) {
          e.type = b;
        } else if (a == TYPE_MIXED && is_array(b)) {
          e.type = TYPE_MIXED_ARRAY;
        } else if (is_array(a) || a == TYPE_NUMBER || a == TYPE_FLOAT || a == TYPE_MAPPING) {
          compile_error("Arguments to '-' don't match");
          e.type = TYPE_MIXED;
        } else if (a == TYPE_MIXED) {
          compile_error("Bad argument number 2 to '-'");
          e.type = TYPE_MIXED;
        } else {
          compile_error("Bad argument number 1 to '-'");
          e.type = TYPE_MIXED;
        }
      } else {
        e.type = TYPE_MIXED;
      }
      break;
    case I_MULTIPLY:
    case I_DIVIDE: {
      const char* name = instruction == I_MULTIPLY ? "*" : "/";
      auto ok = [](int32_t t) { return t == TYPE_NUMBER || t == TYPE_FLOAT || t == TYPE_MIXED; };
      if (check && !ok(a)) compile_error_format("Bad argument number 1 to '%s'", name);
      if (check && !ok(b)) compile_error_format("Bad argument number 2 to '%s'", name);
      e.type = (a == TYPE_FLOAT || b == TYPE_FLOAT) ? TYPE_FLOAT : TYPE_NUMBER;
      break;
    }
    case I_MOD:
      if (check && !is_int_or_mixed(a)) compile_error("Bad argument number 1 to '%'");
      if (check && !is_int_or_mixed(b)) compile_error("Bad argument number 2 to '%'");
      break;
    default:
      break;
  }
  emit_instruction(instruction);
  return e;
}

expr_value emit_unary_minus(expr_value* e) {
  expr_value r = plain_value(e->start, e->type);
  int32_t t = base_of(e->type);
  if (type_checking() && t != TYPE_NUMBER && t != TYPE_FLOAT && t != TYPE_MIXED)
    compile_error("Bad argument to unary '-'");
  emit_negation_of_last(e);
  return r;
}

expr_value emit_not(expr_value* e) {
  expr_value r = plain_value(e->start, TYPE_NUMBER);
  // A trailing I_NOT is often temporary: emit_condition_branch and the loop functions remove it
  // and use the opposite branch instead.
  emit_instruction(I_NOT);
  return r;
}

expr_value emit_complement(expr_value* e) {
  expr_value r = plain_value(e->start, TYPE_NUMBER);
  if (type_checking() && !is_int_or_mixed(e->type)) compile_error("Bad argument to ~");
  emit_instruction(I_COMPL);
  return r;
}

// ---- Lvalues --------------------------------------------------------------------

namespace {

// The read and lvalue instructions for a variable both take a one-byte index, so one can replace
// the other in place. The result -1 means the code does not begin with a plain variable read.
int variable_lvalue_instruction(int read_instruction) {
  switch (read_instruction) {
    case I_IDENTIFIER: return I_PUSH_IDENTIFIER_LVALUE;
    case I_VIRTUAL_VARIABLE: return I_PUSH_VIRTUAL_VARIABLE_LVALUE;
    case I_LOCAL: return I_PUSH_LOCAL_VARIABLE_LVALUE;
    default: return -1;
  }
}

// Replaces the expression's final instruction (its last bytes) by another.
void replace_final_instruction(const expr_value* e, int code) {
  // Cuts at e->last, so the expression must still end the code area and have its final instruction
  // recorded there.
  truncate_code(e->last);
  emit_instruction(code);
}

// The element and range lvalue instructions find the variable's lvalue on
// top of their operands ([index][lvalue], [start][end][lvalue]): the
// variable read at the start of e (two bytes) moves behind the operands,
// just before the final instruction, and becomes the lvalue push.
bool convert_base_variable(const expr_value* e) {
  constexpr int32_t kVariableBytes = 2;
  if (!e->base_variable || e->start < 0 || e->last - e->start < kVariableBytes || e->last > code_size())
    return false;
  int lv = variable_lvalue_instruction(compilation.code[e->start]);
  if (lv < 0) return false;
  uint8_t* code = compilation.code.data();
  uint8_t index = code[e->start + 1];
  // Traced for a[5] with a as local 3 at offset 10: local 3, clit 5, index, with last = 14. The
  // two bytes of clit 5 move to 10, the lvalue push of local 3 lands at 12, and the caller then
  // replaces the instruction at 14. Source and target can overlap, hence memmove.
  std::memmove(code + e->start, code + e->start + kVariableBytes,
               static_cast<size_t>(e->last - e->start - kVariableBytes));
  code[e->last - kVariableBytes] = static_cast<uint8_t>(lv);
  code[e->last - 1] = index;
  // Line events follow the bytes: those of the variable read are dropped and those of the operands
  // move back by the two bytes they were shifted.
  drop_line_events_in(e->start, e->start + kVariableBytes - 1);
  move_line_events_back(e->start + kVariableBytes, e->last, kVariableBytes);
  return true;
}

// Turns the code of e (which ends the code area) into lvalue code. With
// `protect`, elements and ranges use the protected lvalue instructions.
bool convert_to_lvalue(expr_value* e, bool protect) {
  // Returns false if the expression is no lvalue, leaving the message to the caller. On success
  // the code is altered at its end or in place and leaves an lvalue on the stack instead of a
  // value.
  switch (e->lvalue) {
    case LV_GLOBAL:
    case LV_VIRTUAL:
    case LV_LOCAL: {
      int lv = variable_lvalue_instruction(compilation.code[e->start]);
      if (lv < 0) return false;
      compilation.code[e->start] = static_cast<uint8_t>(lv);
      last_value_instruction = -1;
      return true;
    }
    case LV_INDEX:
    case LV_RINDEX: {
      bool reverse = e->lvalue == LV_RINDEX;
      // If the base is a plain variable, its lvalue is pushed last and the instruction works
      // through it. Otherwise the base value stays below the index, and the pushing variant of the
      // instruction is used.
      bool through_variable = convert_base_variable(e);
      int code;
      if (through_variable)
        code = protect ? (reverse ? I_PROTECTED_RINDEX_LVALUE : I_PROTECTED_INDEX_LVALUE)
                       : (reverse ? I_RINDEX_LVALUE : I_INDEX_LVALUE);
      else
        code = protect ? (reverse ? I_PUSH_PROTECTED_RINDEXED_LVALUE : I_PUSH_PROTECTED_INDEXED_LVALUE)
                       : (reverse ? I_PUSH_RINDEXED_LVALUE : I_PUSH_INDEXED_LVALUE);
      replace_final_instruction(e, code);
      last_value_instruction = -1;
      return true;
    }
    case LV_MAP_INDEX:
      replace_final_instruction(e, protect ? I_PUSH_PROTECTED_INDEXED_MAP_LVALUE : I_PUSH_INDEXED_MAP_LVALUE);
      last_value_instruction = -1;
      return true;
    case LV_RANGE:
    case LV_NR_RANGE:
    case LV_RN_RANGE:
    case LV_RR_RANGE:
    case LV_EXTRACT: {
      if (!convert_base_variable(e)) {
        // A range can be assigned to just through a variable. Having reported this itself, the
        // function returns true so that the caller does not add "Illegal LHS".
        compile_error("Need lvalue for range lvalue.");
        return true;
      }
      int code = 0;
      switch (e->lvalue) {
        case LV_RANGE: code = protect ? I_PROTECTED_RANGE_LVALUE : I_RANGE_LVALUE; break;
        case LV_NR_RANGE: code = protect ? I_PROTECTED_NR_RANGE_LVALUE : I_NR_RANGE_LVALUE; break;
        case LV_RN_RANGE: code = protect ? I_PROTECTED_RN_RANGE_LVALUE : I_RN_RANGE_LVALUE; break;
        case LV_RR_RANGE: code = protect ? I_PROTECTED_RR_RANGE_LVALUE : I_RR_RANGE_LVALUE; break;
        default: code = protect ? I_PROTECTED_EXTRACT_LVALUE : I_EXTRACT_LVALUE; break;
      }
      replace_final_instruction(e, code);
      last_value_instruction = -1;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

void make_reference_lvalue(expr_value* e, bool for_scanning) {
  (void)for_scanning;
  if (!convert_to_lvalue(e, true)) compile_error("Illegal LHS");
  // The reference bit marks a value that may be passed on but not stored or used further:
  // finish_assignment, note_array_element, check_index_type and emit_return_value all refuse it.
  // Clearing lvalue keeps the same code from being converted a second time.
  e->type = (e->type & TYPE_MASK) | TYPE_REF_BIT;
  e->lvalue = LV_NONE;
  e->constant = CONSTANT_NONE;
}

// The lvalue code is cut out so that the right side can be compiled in its place;
// finish_assignment puts it back behind the right side. At run time the value is thus computed
// first and the lvalue ends up on top of it. The returned block must go to finish_assignment,
// which frees it.
moved_code* begin_assignment(expr_value* lhs) {
  if (!convert_to_lvalue(lhs, false)) {
    compile_error("Illegal LHS");
    lhs->type = TYPE_MIXED;
  }
  return cut_code(lhs->start);
}

expr_value finish_assignment(expr_value* lhs, int instruction, moved_code* lvalue, expr_value* rhs) {
  expr_value e = plain_value(lhs->start, rhs->type);
  if (rhs->type & TYPE_REF_BIT) compile_error("Can't trace reference assignments.\n");
  if (type_checking()) {
    int32_t l = base_of(lhs->type), r = base_of(rhs->type);
    // Adding a number or float to a string with += is allowed, although the two types would not
    // pass as a plain assignment.
    bool string_increase = instruction == I_ADD_EQ && l == TYPE_STRING && (r == TYPE_NUMBER || r == TYPE_FLOAT);
    if (!string_increase && !types_compatible(l, r)) type_error("Bad assignment. Rhs", r);
  }
  append_moved_code(lvalue, false);
  free_moved_code(lvalue);
  emit_instruction(instruction);
  return e;
}

expr_value emit_increment(expr_value* e, int instruction) {
  expr_value r = plain_value(e->start, TYPE_NUMBER);
  if (type_checking() && !is_int_or_mixed(e->type)) {
    if (instruction == I_PRE_INC || instruction == I_PRE_DEC) {
      char buf[TYPE_NAME_SIZE];
      compile_error_format("Bad argument to %s: \"%s\"", instruction_name(instruction), type_text(e->type, buf));
    } else {
      compile_error(instruction == I_POST_INC ? "Bad argument to ++" : "Bad argument to --");
    }
  }
  // There is no right side to compile first, so the lvalue code stays where it is and the
  // instruction follows directly.
  if (!convert_to_lvalue(e, false)) compile_error("Illegal LHS");
  emit_instruction(instruction);
  return r;
}

// ---- Casts ------------------------------------------------------------------------

expr_value emit_cast(int32_t type, expr_value* e, bool converting) {
  expr_value r = plain_value(e->start, type);
  int32_t from = base_of(e->type);
  // Without conversion the cast merely changes the type the compiler assumes and emits nothing. It
  // is accepted for mixed and unknown values, or when casting to void.
  if (!converting) {
    if (type_checking() && from != TYPE_MIXED && from != TYPE_UNKNOWN && type != TYPE_VOID)
      compile_error("Casts are only legal for type mixed, or when unknown");
    return r;
  }
  // No conversion code is emitted for a value whose type is not known at compile time; the result
  // is simply taken to have the new type.
  if (from == TYPE_MIXED || from == TYPE_UNKNOWN || type == TYPE_VOID) return r;
  // A value that already has one of the convertible types needs no
  // conversion (find_object would refuse an object); every other target is
  // refused whatever the value's type.
  int32_t conversion = -1;
  switch (type) {
    case TYPE_NUMBER: conversion = I_TO_INT; break;
    case TYPE_STRING: conversion = I_TO_STRING; break;
    case TYPE_OBJECT: conversion = I_FIND_OBJECT; break;
    case TYPE_FLOAT: conversion = I_TO_FLOAT; break;
    case TYPE_NUMBER_ARRAY: conversion = I_TO_ARRAY; break;
    default: compile_error("Illegal cast"); return r;
  }
  if (from != type) emit_efun(conversion, 1);
  return r;
}

// ---- Indexing ---------------------------------------------------------------------

namespace {

bool base_is_variable(const expr_value* base) {
  return (base->lvalue == LV_GLOBAL || base->lvalue == LV_VIRTUAL || base->lvalue == LV_LOCAL);
}

void check_index_type(const expr_value* index) {
  if (!type_checking()) return;
  if (index->type & TYPE_REF_BIT)
    compile_error("Reference used as index");
  else if (!is_int_or_mixed(index->type))
    type_error("Bad type of index", index->type);
}

}  // namespace

expr_value emit_index(expr_value* base, expr_value* index, bool reverse) {
  expr_value e = plain_value(base->start, TYPE_MIXED);
  int32_t t = base_of(base->type);
  if (type_checking()) {
    if (t == TYPE_STRING) {
      e.type = TYPE_NUMBER;
      check_index_type(index);
    } else if (is_array(t)) {
      // Clearing the array bit gives the element type, so indexing an int * yields int. A string
      // yields a number.
      e.type = t & ~TYPE_ARRAY_BIT;
      check_index_type(index);
    } else if (t == TYPE_MIXED || (!reverse && t == TYPE_MAPPING)) {
      e.type = TYPE_MIXED;
      if (reverse) check_index_type(index);
    } else {
      type_error("Bad type to indexed value", t);
    }
  }
  // The offset of the final instruction is kept so that convert_to_lvalue can later replace it,
  // should the expression turn out to be the target of an assignment.
  e.last = code_size();
  emit_instruction(reverse ? I_RINDEX : I_INDEX);
  e.lvalue = reverse ? LV_RINDEX : LV_INDEX;
  e.base_variable = base_is_variable(base);
  return e;
}

expr_value emit_map_index(expr_value* base, expr_value* key, expr_value* column) {
  (void)key;
  expr_value e = plain_value(base->start, TYPE_MIXED);
  int32_t t = base_of(base->type);
  if (type_checking()) {
    if (t != TYPE_MAPPING && t != TYPE_MIXED) type_error("Bad type to indexed value", t);
    check_index_type(column);
  }
  e.last = code_size();
  emit_instruction(I_MAP_INDEX);
  e.lvalue = LV_MAP_INDEX;
  return e;
}

namespace {

void check_range_types(const expr_value* base, const expr_value* low, const expr_value* high) {
  if (!type_checking()) return;
  int32_t t = base_of(base->type);
  if (t != TYPE_STRING && t != TYPE_MIXED && !is_array(t)) type_error("Bad type of argument used for range", t);
  if (low) check_index_type(low);
  if (high) check_index_type(high);
}

}  // namespace

expr_value emit_range(expr_value* base, expr_value* low, expr_value* high, int instruction) {
  // A range has the type of what it is taken from: part of a string is a string, part of an int *
  // is an int *.
  expr_value e = plain_value(base->start, base_of(base->type));
  check_range_types(base, low, high);
  e.last = code_size();
  emit_instruction(instruction);
  switch (instruction) {
    case I_RANGE: e.lvalue = LV_RANGE; break;
    case I_NR_RANGE: e.lvalue = LV_NR_RANGE; break;
    case I_RN_RANGE: e.lvalue = LV_RN_RANGE; break;
    default: e.lvalue = LV_RR_RANGE; break;
  }
  e.base_variable = base_is_variable(base);
  return e;
}

expr_value emit_extract(expr_value* base, expr_value* low, bool reverse) {
  expr_value e = plain_value(base->start, base_of(base->type));
  check_range_types(base, low, nullptr);
  // The negation must come before `last` is recorded, because it may append an instruction. It
  // works on the end of the code, where the lower bound was just compiled.
  if (reverse) emit_negation_of_last(low);
  e.last = code_size();
  emit_instruction(I_EXTRACT2);
  e.lvalue = LV_EXTRACT;
  e.base_variable = base_is_variable(base);
  return e;
}

// ---- Conditional and logical operators --------------------------------------------

int32_t begin_conditional() { return emit_forward_branch(I_BRANCH_WHEN_ZERO); }

int32_t begin_conditional_else() { return emit_forward_branch(I_BRANCH); }

expr_value finish_conditional(expr_value* cond, int32_t false_branch, expr_value* a, int32_t end_branch,
                              expr_value* b) {
  // The later branch first: widening it moves the start of the second
  // operand, which is where the first branch goes.
  patch_forward_branch(end_branch);
  // The false branch goes to the second operand, directly behind the end branch. With operands at
  // 10 and 20 and a short end branch the target is 21 and the distance 10; if the end branch was
  // widened, the second operand starts at 22 and the distance is 11.
  patch_forward_branch_to(false_branch, end_of_branch(end_branch));
  last_value_instruction = -1;
  int32_t ta = base_of(a->type), tb = base_of(b->type);
  if (type_checking() && !types_compatible(ta, tb)) {
    type_error("Different types in ?: expr", ta);
    type_error("                      and ", tb);
  }
  int32_t type = ta;
  // The more specific type wins: mixed gives way to the other side, and an array of mixed gives
  // way to a known array type. So a string on one side and 0 on the other make a string.
  if (ta == TYPE_MIXED || (ta == TYPE_MIXED_ARRAY && tb != TYPE_MIXED)) type = tb;
  return plain_value(cond->start, type);
}

int32_t begin_logical(int instruction) { return emit_forward_branch(instruction); }

expr_value finish_logical(int instruction, expr_value* left, int32_t branch, expr_value* right) {
  (void)instruction;
  patch_forward_branch(branch);
  // The short-circuit path arrives here without running the end of the right operand. In `a && !b`
  // the final `not` must therefore stay; taking it off and inverting a later branch would misjudge
  // the value that came from a.
  last_value_instruction = -1;
  int32_t ta = base_of(left->type), tb = base_of(right->type);
  return plain_value(left->start, ta == tb ? ta : TYPE_MIXED);
}

// ---- Literals ---------------------------------------------------------------------

void note_array_element(expr_value* e) {
  if (e->type & TYPE_REF_BIT) compile_error("Can't trace reference assignments.\n");
}

expr_value emit_array_literal(int32_t start, int32_t count, int32_t quotes) {
  expr_value e = plain_value(start, quotes ? TYPE_QUOTED_ARRAY : TYPE_MIXED_ARRAY);
  if (count > MAX_ARRAY_LITERAL) compile_error("Illegal array size");
  emit_instruction(I_AGGREGATE);
  emit_u16(static_cast<uint32_t>(count));
  // One instruction per quote, applied to the finished array, so two quotes wrap it twice.
  for (int32_t i = 0; i < quotes; i++) emit_instruction(I_QUOTE);
  return e;
}

// Adds the key counts and keeps the width of the first part. Joining 2 keys and 1 key of width 1
// gives 3 keys of width 1; adding a key of width 2 sets the inconsistent mark, which stays set and
// is reported once, when the literal is emitted.
mapping_shape join_mapping_shapes(const mapping_shape* a, const mapping_shape* b) {
  mapping_shape s{a->keys + b->keys, a->values, a->inconsistent || b->inconsistent};
  if (a->values != b->values) s.inconsistent = true;
  return s;
}

expr_value emit_mapping_literal(int32_t start, const mapping_shape* shape) {
  expr_value e = plain_value(start, TYPE_MAPPING);
  // An empty literal has no entries to give it a width; it gets one value
  // per key, as an empty mapping read back from a save file does, so that
  // "m = ([ ]); m[k] = v;" works. A keys-only literal keeps width 0.
  int32_t values = shape->values < 0 ? 1 : shape->values;
  if (shape->inconsistent) compile_error("Inconsistent number of values in mapping literal");
  // Both counts must fit a byte for the compact instruction; 300 keys with one value each already
  // need the 16-bit form.
  if (shape->keys <= 255 && values <= 255) {
    emit_instruction(I_M_CAGGREGATE);
    emit_byte(shape->keys);
    emit_byte(values);
  } else {
    emit_instruction(I_M_AGGREGATE);
    emit_u16(static_cast<uint32_t>(shape->keys));
    emit_u16(static_cast<uint32_t>(values));
  }
  return e;
}

int32_t begin_catch() { return emit_forward_branch(I_CATCH); }

expr_value finish_catch(int32_t placeholder) {
  expr_value e = plain_value(placeholder - 1, TYPE_MIXED);
  // Emitted before the branch is patched, so the catch target lies behind end_catch and a caught
  // error does not run it.
  emit_instruction(I_END_CATCH);
  patch_forward_branch(placeholder);
  last_value_instruction = -1;
  return e;
}

expr_value emit_sscanf(expr_value* s, expr_value* format, int32_t targets) {
  (void)format;
  expr_value e = plain_value(s->start, TYPE_NUMBER);
  // The count byte includes the string and the format, so three targets are written as 5 and at
  // most 253 targets fit.
  if (targets + 2 > 255) compile_error("Too many arguments to sscanf");
  emit_instruction_byte(I_SSCANF, targets + 2);
  return e;
}

expr_value emit_parse_command(expr_value* s, expr_value* ob, expr_value* format, int32_t targets) {
  (void)ob;
  (void)format;
  expr_value e = plain_value(s->start, TYPE_NUMBER);
  if (targets + 3 > 255) compile_error("Too many arguments to parse_command");
  emit_instruction_byte(I_PARSE_COMMAND, targets + 3);
  return e;
}

// ---- Open loops and switches ------------------------------------------------------

namespace {

struct open_construct {
  breakable b;
  compile_vector<int32_t> break_slots;     // 16-bit operands of pending `lbranch`es
  compile_vector<int32_t> continue_slots;  // 16-bit operands of pending continues
};

// Open loops and switches of the function being compiled, innermost last. Their positions are kept
// current by shift_code_positions when code is inserted.
compile_vector<open_construct> constructs;
int current_switch_depth = 0;
int deepest_switch_depth = 0;

// Loops count three entries of the compiler stack, as they save the break
// state, the continue state and a position.
constexpr int LOOP_STACK_ENTRIES = 3;

void shift_positions(compile_vector<int32_t>& positions, int32_t at, int32_t n) {
  for (int32_t& p : positions)
    if (p >= at) p += n;
}

void patch_slots(const compile_vector<int32_t>& slots, int32_t target) {
  for (int32_t slot : slots) patch_offset16(slot, target);
}

}  // namespace

// Number of open if and loop bodies. begin_if, cut_loop_condition and begin_do raise it, and
// finish_if, finish_if_else and close_loop lower it, so each construct must run through to its
// finish for the count to return to its old value.
int32_t conditional_body_depth = 0;

// The pointer leads into the vector and is invalid after the next push_breakable or pop_breakable.
breakable* innermost_breakable() { return constructs.empty() ? nullptr : &constructs.back().b; }

void push_breakable(const breakable& b) {
  open_construct c;
  c.b = b;
  constructs.push_back(std::move(c));
}

void pop_breakable() {
  if (!constructs.empty()) constructs.pop_back();
}

// Pass a positive delta on entering a switch and the opposite on leaving. The maximum is kept
// until reset_function_codegen.
void switch_depth_changed(int delta) {
  current_switch_depth += delta;
  if (current_switch_depth > deepest_switch_depth) deepest_switch_depth = current_switch_depth;
}

int max_switch_depth() { return deepest_switch_depth; }

void reset_function_codegen() {
  constructs.clear();
  current_switch_depth = 0;
  deepest_switch_depth = 0;
  conditional_body_depth = 0;
  last_value_instruction = -1;
  reset_case_labels();
}

// Positions that are unset hold -1 and stay so, since an insertion point is never negative.
void shift_code_positions(int32_t at, int32_t n) {
  for (open_construct& c : constructs) {
    breakable& b = c.b;
    if (b.entry_branch >= at) b.entry_branch += n;
    if (b.condition_start >= at) b.condition_start += n;
    if (b.body_start >= at) b.body_start += n;
    if (b.is_switch) {
      // The default offset is relative to the switch start, so it grows just when the gap lies
      // between the two. With start 100 and offset 50, three bytes at 120 make the offset 53;
      // three bytes at 80 move the start to 103 and leave the offset alone. This is tested before
      // the start moves, as it needs the old value.
      if (b.default_offset >= 0 && b.switch_start + b.default_offset >= at && b.switch_start < at)
        b.default_offset += n;
      if (b.switch_start >= at) b.switch_start += n;
    }
    shift_positions(c.break_slots, at, n);
    shift_positions(c.continue_slots, at, n);
  }
  shift_case_labels(at, n);
  if (compilation.init_pending_jump >= at) compilation.init_pending_jump += n;
}

// ---- Expression statements and returns ----------------------------------------

void discard_value() {
  // Where the value comes from a known one-byte instruction, that instruction is changed to a form
  // that leaves nothing, or removed if it was a constant. After a join the marker is -1 and the
  // general pop is used, which is right for both paths.
  if (last_value_instruction >= 0 && last_value_instruction == code_size() - 1) {
    uint8_t& code = compilation.code[last_value_instruction];
    switch (code) {
      case I_ASSIGN:
        code = I_VOID_ASSIGN;
        last_value_instruction = -1;
        return;
      case I_CONST0:
      case I_CONST1:
        remove_last_byte();
        return;
      // Before and after make no difference once the value is unused, so both forms become the
      // same instruction.
      case I_PRE_INC:
      case I_POST_INC:
        code = I_INC;
        last_value_instruction = -1;
        return;
      case I_PRE_DEC:
      case I_POST_DEC:
        code = I_DEC;
        last_value_instruction = -1;
        return;
      case I_ADD_EQ:
        code = I_VOID_ADD_EQ;
        last_value_instruction = -1;
        return;
      default:
        break;
    }
  }
  emit_instruction(I_POP_VALUE);
  last_value_instruction = -1;
}

void discard_expression_statement() {
  discard_value();
  if (debug_level != 0) {
    emit_instruction(I_BREAK_POINT);
    last_value_instruction = -1;
  }
}

void emit_return_nothing() {
  if (type_checking()) {
    int32_t t = compilation.checked_return_type & TYPE_MASK;
    if (t != TYPE_VOID && t != TYPE_MIXED)
      type_error("Must return a value for a function declared", compilation.checked_return_type);
  }
  emit_instruction(I_RETURN0);
  last_value_instruction = -1;
}

void emit_return_value(expr_value* e) {
  if (type_checking()) {
    if (e->type & TYPE_REF_BIT) {
      compile_error("May not return a reference");
    } else {
      int32_t t = compilation.checked_return_type & TYPE_MASK;
      int32_t r = e->type & TYPE_MASK;
      // Mixed on either side passes, and a function declared to return mixed * may return another
      // array type; the reverse is refused.
      if (!(t == r || t == TYPE_MIXED || r == TYPE_MIXED || (t == TYPE_MIXED_ARRAY && is_array(r))))
        compile_error("Return type not matching");
    }
  }
  // The constant mark, the one-byte length and the instruction are all checked, so the zero is cut
  // off just if it is the entire expression.
  if (e->constant == CONSTANT_ZERO && e->start == code_size() - 1 && compilation.code[e->start] == I_CONST0) {
    truncate_code(e->start);
    emit_instruction(I_RETURN0);
  } else {
    emit_instruction(I_RETURN);
  }
  last_value_instruction = -1;
}

// ---- break and continue -------------------------------------------------------------

void emit_break() {
  if (constructs.empty()) {
    compile_error("break statement outside loop");
    return;
  }
  open_construct& c = constructs.back();
  if (c.b.is_switch) {
    emit_instruction(I_BREAK);
  } else {
    // Loops use the wide branch from the start, so close_loop can fill in the slot without moving
    // code. A switch needs no slot, as I_BREAK takes its address from the break-address stack.
    emit_instruction(I_LBRANCH);
    c.break_slots.push_back(code_size());
    emit_u16(0);
  }
  last_value_instruction = -1;
}

void emit_continue() {
  // Counts the switches between this statement and the innermost loop, as their break addresses
  // have to be removed before jumping.
  int32_t switches = 0;
  open_construct* loop = nullptr;
  for (size_t i = constructs.size(); i-- > 0;) {
    if (!constructs[i].b.is_switch) {
      loop = &constructs[i];
      break;
    }
    switches++;
  }
  if (!loop) {
    compile_error("continue statement outside loop");
    return;
  }
  if (switches == 0) {
    emit_instruction(I_LBRANCH);
  } else {
    // Leave the switches first: each holds its break address on the
    // break-address stack. One instruction pops at most 256 of them.
    while (switches > 256) {
      emit_instruction(I_BREAKN_CONTINUE);
      emit_byte(255);
      // The offset counts from its own position, so 2 leads to the instruction right behind it and
      // the sequence simply continues. For 300 switches this pops 256, and the final instruction
      // handles the remaining 44.
      emit_u16(2);
      switches -= 256;
    }
    if (switches == 1) {
      emit_instruction(I_BREAK_CONTINUE);
    } else {
      emit_instruction(I_BREAKN_CONTINUE);
      // The operand is one less than the number of switches: 2 are written as 1, and 256 as 255.
      emit_byte(switches - 1);
    }
  }
  loop->continue_slots.push_back(code_size());
  emit_u16(0);
  last_value_instruction = -1;
}

// ---- if -----------------------------------------------------------------------

namespace {

int32_t emit_condition_branch() {
  // For `if (!x)` the `not` is dropped and the branch is taken on non-zero instead, saving an
  // instruction.
  if (last_instruction_is(I_NOT)) {
    remove_last_byte();
    return emit_forward_branch(I_BRANCH_WHEN_NON_ZERO);
  }
  return emit_forward_branch(I_BRANCH_WHEN_ZERO);
}

}  // namespace

int32_t begin_if() {
  conditional_body_depth++;
  return emit_condition_branch();
}

int32_t begin_else() { return emit_forward_branch(I_BRANCH); }

void finish_if(int32_t false_branch) {
  patch_forward_branch(false_branch);
  conditional_body_depth--;
  last_value_instruction = -1;
}

void finish_if_else(int32_t false_branch, int32_t end_branch) {
  // The branch over the else part first: widening it moves the start of
  // the else part, where the first branch goes.
  patch_forward_branch(end_branch);
  patch_forward_branch_to(false_branch, end_of_branch(end_branch));
  conditional_body_depth--;
  last_value_instruction = -1;
}

// ---- Loops ----------------------------------------------------------------------

namespace {

breakable new_loop() {
  breakable b{};
  b.is_switch = false;
  b.entry_branch = -1;
  b.condition_start = -1;
  b.body_start = code_size();
  b.switch_start = -1;
  b.default_offset = -1;
  return b;
}

void close_loop() {
  if (!constructs.empty()) {
    // Breaks land behind the backward branch, so that branch must already have been emitted.
    patch_slots(constructs.back().break_slots, code_size());
    constructs.pop_back();
  }
  conditional_body_depth--;
  pop_compiler_stack(LOOP_STACK_ENTRIES);
  last_value_instruction = -1;
}

void patch_continues(int32_t target) {
  if (constructs.empty()) return;
  patch_slots(constructs.back().continue_slots, target);
  constructs.back().continue_slots.clear();
}

}  // namespace

void begin_while() {
  push_compiler_stack(LOOP_STACK_ENTRIES);
  breakable b = new_loop();
  // The finished loop is: branch to the condition, body, condition, conditional jump back to the
  // body. The condition is compiled here but cut out again by cut_loop_condition, so that each
  // round runs just one branch.
  b.entry_branch = emit_forward_branch(I_BRANCH);
  b.condition_start = code_size();
  push_breakable(b);
}

moved_code* cut_loop_condition() {
  breakable* b = innermost_breakable();
  int32_t from = b ? b->condition_start : code_size();
  // Must be asked before the cut, because cut_code clears the marker it depends on.
  bool negated = last_instruction_is(I_NOT);
  moved_code* m = cut_code(from);
  if (negated) set_moved_code_absorbed_not(m);
  if (b) b->body_start = code_size();
  conditional_body_depth++;
  return m;
}

void finish_while(moved_code* condition) {
  if (constructs.empty()) return;
  // A continue goes to the condition, which begins at the current end, so this and the entry
  // branch are patched before the condition is appended.
  patch_continues(code_size());
  patch_forward_branch(constructs.back().b.entry_branch);
  append_moved_code(condition, true);
  bool negated = moved_code_absorbed_not(condition);
  free_moved_code(condition);
  // Body start is read anew here because patching the entry branch may have widened it and moved
  // the body. With the `not` absorbed, `while (!x)` jumps back on zero.
  emit_backward_branch(negated, constructs.back().b.body_start);
  close_loop();
}

void begin_do() {
  push_compiler_stack(LOOP_STACK_ENTRIES);
  push_breakable(new_loop());
  conditional_body_depth++;
}

// The condition of a do loop stays where it is compiled, so this has to be called just before
// compiling it to give continue its target.
void begin_do_condition() { patch_continues(code_size()); }

void finish_do() {
  if (constructs.empty()) return;
  bool negated = last_instruction_is(I_NOT);
  if (negated) remove_last_byte();
  emit_backward_branch(negated, constructs.back().b.body_start);
  close_loop();
}

void begin_for() {
  push_compiler_stack(LOOP_STACK_ENTRIES);
  breakable b = new_loop();
  b.entry_branch = emit_forward_branch(I_BRANCH);
  b.condition_start = code_size();
  push_breakable(b);
}

// A missing condition counts as true. The constant goes through cut_loop_condition like a written
// condition, so finish_for needs no special case.
void emit_empty_for_condition() { emit_instruction(I_CONST1); }

moved_code* cut_for_increment() {
  breakable* b = innermost_breakable();
  // The increment is compiled after the condition was cut and before the body, so it starts at the
  // body start recorded then.
  moved_code* m = cut_code(b ? b->body_start : code_size());
  if (b) b->body_start = code_size();
  return m;
}

void finish_for(moved_code* condition, moved_code* increment) {
  if (constructs.empty()) return;
  // The order fixes the layout: body, increment, condition, jump back. Continues are patched first
  // and so reach the increment, while the entry branch is patched after the increment is in place
  // and skips it on the first round.
  patch_continues(code_size());
  append_moved_code(increment, true);
  free_moved_code(increment);
  patch_forward_branch(constructs.back().b.entry_branch);
  append_moved_code(condition, true);
  bool negated = moved_code_absorbed_not(condition);
  free_moved_code(condition);
  emit_backward_branch(negated, constructs.back().b.body_start);
  close_loop();
}
