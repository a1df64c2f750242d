// run_bytecode: the one instruction loop. The code position, stack top,
// argument base and the evaluation cost counter live in locals; they are
// stored into the global registers (SAVE_STATE) before anything that can
// raise an error, call out or look at them. The common path of each
// instruction is one byte load, one increment and one sign test of the cost
// counter; tracing, the cost limit and the trace shift live on the slow path
// that a non-negative counter leads to. Number and float operands are handled
// inline; everything else goes to operators.cc, lvalues.cc, calls.cc and the
// efun table.
#include "interpreter/dispatch.h"

#include <cstdio>
#include <cstring>

#include "compiler/bytecode.h"
#include "compiler/instructions.h"
#include "compiler/program.h"
#include "driver/settings.h"
#include "interpreter/calls.h"
#include "interpreter/errors.h"
#include "interpreter/frames.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "memory/allocate.h"
#include "platform/signals.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/shared_string.h"
#include "world/object.h"

// Filled in by the closure code. It gets the stack top after SAVE_STATE and the 16-bit operand of
// I_CLOSURE, and returns the new stack top. While it is null the instruction raises "Closures are
// not available" instead of calling through it.
svalue* (*closure_literal_hook)(svalue* sp, uint16_t code) = nullptr;
// Finds constant `index` of the lambda whose code begins at function_start. The two lambda
// constant instructions pass frame_top->function_start, so the frame of the running code is what
// identifies the lambda. The result is copied onto the stack, not moved, so the constant can be
// read again.
const svalue* (*lambda_constant_hook)(const uint8_t* function_start, int index) = nullptr;

namespace {

// Values whose copy is a plain 16-byte copy and whose release is nothing;
// one mask test, and the likely case on every hot path.
constexpr uint32_t kPlainTypes = (1u << T_NUMBER) | (1u << T_FLOAT);
// The & 31 keeps the shift count inside the 32-bit mask, as a larger count is undefined in C++. It
// also means that type codes have to stay below 32: a code of 32 would be taken for code 0.
inline bool is_plain(const svalue* v) {
  return __builtin_expect(((1u << (uint32_t(v->type) & 31)) & kPlainTypes) != 0, 1);
}

// Releases what the slot refers to but does not reset the slot here. Callers drop the slot or
// overwrite it straight away; where an error could still unwind over it, they store the number 0
// first so that it is not released twice.
inline void free_value(svalue* v) {
  if (!is_plain(v)) release_value(v);
}

// The number 0 is the one false value. A float 0.0, an empty string or an empty array counts as
// true here, and since a false value is a plain number, the branches that pop one have nothing to
// release.
inline bool is_false(const svalue* v) { return v->type == T_NUMBER && v->u.number == 0; }

// Signed overflow is undefined in C++, so the sum is formed in unsigned arithmetic and converted
// back: 2147483647 + 1 gives -2147483648. The inline number paths rely on these helpers to wrap
// instead of letting the compiler assume that no overflow happens.
inline int32_t wrap_add(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
inline int32_t wrap_sub(int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); }
inline int32_t wrap_mul(int32_t a, int32_t b) { return int32_t(uint32_t(a) * uint32_t(b)); }

// Stores the bare address with no reference taken on whatever contains the target. The lvalue is
// therefore good only as long as the variable or array element stays where it is. The old content
// of the slot is overwritten without a release.
inline void put_lvalue(svalue* slot, svalue* target) {
  slot->type = T_LVALUE;
  slot->x = 0;
  slot->u.lvalue = target;
}

// Takes a reference for the new slot, because the string table of the program keeps its own. The
// slot must be a free one or hold a plain value, since its former content is not released.
inline void put_shared_string(svalue* slot, char* text) {
  increment_shared_string(text);
  slot->type = T_STRING;
  slot->x = STRING_SHARED;
  slot->u.pointer = nullptr;
  slot->u.string = text;
}

// Moves the values sp[1 - n .. 0] into items (deepest first): borrowed
// strings become shared, references become the values they refer to.
// Returns false when a shared string could not be made (that item is 0).
bool move_into_items(svalue* items, svalue* from, int n) {
  // A failure does not stop the loop. The other values are still moved, so that the caller ends up
  // with a complete container it can put on the stack before it raises the error.
  bool ok = true;
  for (int i = 0; i < n; i++) {
    svalue* v = from + i;
    // This has to come before the string test: the value behind the reference may itself be a
    // borrowed string, which then needs sharing as well.
    if (v->type == T_LVALUE) dereference_value(v);
    if (v->type == T_STRING && v->x == STRING_BORROWED) {
      char* shared = share_string(v->u.string);
      if (!shared) {
        put_number(&items[i], 0);
        ok = false;
        continue;
      }
      items[i].type = T_STRING;
      items[i].x = STRING_SHARED;
      items[i].u.pointer = nullptr;
      items[i].u.string = shared;
    } else {
      items[i] = *v;
    }
    // The reference now belongs to the item. Without the zero, an error that unwinds the stack
    // later would release the same value a second time.
    put_number(v, 0);
  }
  return ok;
}

// Holds a mapping reference while a literal is being built.
struct mapping_holder {
  // Owns the mapping until the literal is finished. An error raised while a key is read or a slot
  // is made unwinds through this destructor, which frees the half-built mapping; the groups not
  // yet moved are still on the stack and go with it.
  mapping* m;
  ~mapping_holder() {
    if (m) free_mapping(m);
  }
};

// m_aggregate / m_caggregate: keys groups of (key, values...) on the stack.
svalue* build_mapping_literal(svalue* sp, int keys, int width) {
  int group = width + 1;
  // Computed in 64 bits because both operands of I_M_AGGREGATE are 16-bit values: 65535 keys with
  // a width of 65535 make 65535 * 65536 = 4294901760 slots, which would overflow an int and slip
  // past the check below.
  int64_t total = int64_t(keys) * group;
  if (total > sp - value_stack_empty()) fatal_error("Bad mapping literal on the stack.\n");
  mapping_holder holder{allocate_mapping(keys, width)};
  if (!holder.m) raise_runtime_error("Out of memory\n");
  // The deepest slot of the literal. With 3 keys of width 1 and sp at slot 20, total is 6 and base
  // is slot 15. With no keys, base is sp + 1, a slot not yet in use, which is why the instructions
  // check for room in that case.
  svalue* base = sp - total + 1;
  bool ok = true;
  for (int k = 0; k < keys; k++) {
    svalue* key = base + int64_t(k) * group;
    if (key->type == T_LVALUE) dereference_value(key);
    // The last argument asks for the entry to be created if it is missing. For a key that already
    // occurred in the literal this yields the slots filled earlier.
    svalue* slots = mapping_slot(holder.m, key, true);
    if (!slots) raise_runtime_error("Out of memory\n");
    // The key on the stack is given up after the lookup, and zeroed at once so that an error in a
    // later group does not release it again.
    free_value(key);
    put_number(key, 0);
    // move_into_items overwrites its targets without releasing them, so the old values go first.
    // This matters for a repeated key: with the groups (1, "a") and (1, "b"), the second pass
    // frees "a" and the entry ends as "b".
    for (int j = 0; j < width; j++) free_value(&slots[j]);
    if (!move_into_items(slots, key + 1, width)) ok = false;
  }
  // The group slots hold only zeros now.
  sp = base;
  sp->type = T_MAPPING;
  sp->x = 0;
  sp->u.pointer = nullptr;
  sp->u.map = holder.m;
  // The stack slot owns the mapping from here on. Clearing the holder keeps its destructor from
  // freeing a mapping that the program is about to use.
  holder.m = nullptr;
  stack_top = sp;
  // Raised after the mapping is on the stack and stack_top covers it, so that unwinding the stack
  // releases it together with the values already moved in.
  if (!ok) raise_runtime_error("Out of memory\n");
  return sp;
}

svalue* build_array_literal(svalue* sp, int n) {
  // Compares the count from the code with the number of values really on the stack. More elements
  // than values means broken code rather than a program error, hence fatal_error and not a runtime
  // error that a catch could take.
  if (n > sp - value_stack_empty()) fatal_error("Bad array literal on the stack.\n");
  array* a = new_array(n);
  // The array takes the slot of its first element. With n = 3 and sp at slot 12 the elements are
  // slots 10 to 12 and the array lands in slot 10; with n = 0 it lands in the slot above sp.
  svalue* base = sp - n + 1;
  bool ok = move_into_items(a->item, base, n);
  sp = base;
  sp->type = T_ARRAY;
  sp->x = 0;
  sp->u.pointer = nullptr;
  sp->u.vec = a;
  // Published before the error check, so that a failed string copy unwinds with the array on the
  // stack and its elements are released with it.
  stack_top = sp;
  if (!ok) raise_runtime_error("Out of memory\n");
  return sp;
}

// The key of a string switch: the reserved key for the number 0, the address
// of a shared string, 0 (matching nothing) for other strings.
int64_t string_switch_value(const svalue* v, bool* bad) {
  *bad = false;
  // The number 0 is the one number accepted by a string switch, with a key of its own. Another
  // number, such as 1, is reported through bad and becomes a bad argument error in I_SWITCH.
  if (v->type == T_NUMBER && v->u.number == 0) return SWITCH_CASE0_STRING_KEY;
  if (v->type != T_STRING) {
    *bad = true;
    return 0;
  }
  if (v->x == STRING_SHARED) return string_switch_key(v->u.string);
  // Case labels are compared by address, so an unshared string must first be mapped to its shared
  // twin. The lookup does not create one: text that is not in the shared table cannot be a label,
  // and the key 0 leads to the default.
  char* shared = lookup_shared_string(v->u.string);
  return shared ? string_switch_key(shared) : 0;
}

// Finds the code a switch continues at. S is the byte after the opcode.
const uint8_t* switch_destination(const uint8_t* S, int64_t key) {
  // The high half of the type byte tells the two kinds of switch apart. With 15 there, it is a
  // number switch and the low half is the size class; otherwise it is a string switch and the high
  // half itself is the size class. Type 0xfe is thus a number switch with a direct table.
  uint8_t type = S[SWITCH_TYPE_AT];
  int size_class = (type >> 4) == 15 ? (type & 15) : (type >> 4);
  // The offsets in the header are counted from S, not from the place they are read from. The
  // destination code, the table and its end are all found by adding to S.
  uint32_t table = read_switch_offset(S + SWITCH_TABLE_AT);
  uint32_t end = read_switch_offset(S + SWITCH_END_AT);
  const uint8_t* fallback = S + read_switch_offset(S + SWITCH_DEFAULT_AT);
  if (size_class == 14) {
    // A directly indexed table: the lowest key just before the end.
    if (end < table + SWITCH_KEY_BYTES) return fallback;
    int64_t low = read_s64(S + end - SWITCH_KEY_BYTES);
    uint64_t slots = (end - SWITCH_KEY_BYTES - table) / SWITCH_OFFSET_BYTES;
    // The signed test comes first, so the difference below it is not negative. With a lowest key
    // of 5 and 3 slots, key 7 uses slot 2, while key 8 gives 3 and goes to the default, as does
    // key 4.
    if (key < low || uint64_t(key - low) >= slots) return fallback;
    return S + read_switch_offset(S + table + uint64_t(key - low) * SWITCH_OFFSET_BYTES);
  }
  if (size_class > 14) fatal_error("unsupported switch table format.\n");
  const uint8_t* entries = S + table;
  int32_t count = int32_t((end - table) / SWITCH_ENTRY_BYTES);
  // The last entry whose key is not above the search key.
  int32_t low = 0, high = count;
  // Ends with low as the number of entries whose key is at most the search key, so the candidate
  // is the one before it. For the keys 1, 4 and 9 and a search for 5, low ends at 2 and the
  // candidate is entry 1, with key 4. A search for 0 ends at low 0 and has no candidate.
  while (low < high) {
    int32_t mid = (low + high) / 2;
    if (switch_entry_key(entries + int64_t(mid) * SWITCH_ENTRY_BYTES) <= key)
      low = mid + 1;
    else
      high = mid;
  }
  int32_t at = low - 1;
  if (at < 0) return fallback;
  const uint8_t* entry = entries + int64_t(at) * SWITCH_ENTRY_BYTES;
  uint32_t address = switch_entry_address(entry);
  int64_t entry_key = switch_entry_key(entry);
  // Small address values are markers, not code offsets: such an entry opens a range and the entry
  // after it closes the range and carries the real address. This works only if the two ends of a
  // range are neighbours in the sorted table.
  if (address <= SWITCH_RANGE_START) {
    // The low end of a range; its high end is the next entry.
    if (at + 1 >= count) return fallback;
    const uint8_t* high_entry = entry + SWITCH_ENTRY_BYTES;
    if (key > switch_entry_key(high_entry)) return fallback;
    uint32_t high_address = switch_entry_address(high_entry);
    // One target for the whole range. For a range 10 to 20, key 15 finds the entry for 10, passes
    // the test against 20 and continues at the address stored with 20.
    if (address == SWITCH_RANGE_START) return S + high_address;
    // In the other kind of range the address of the high entry leads to a table of offsets, one
    // per key. For a range 10 to 12, key 11 reads slot 1 of that table.
    return S + read_switch_offset(S + high_address + uint64_t(key - entry_key) * SWITCH_OFFSET_BYTES);
  }
  // Reached for a single label or the high end of a range. A key in the gap behind it, such as 25
  // after a range 10 to 20, differs from the entry key and goes to the default.
  if (entry_key != key) return fallback;
  if (at > 0) {
    const uint8_t* before = entry - SWITCH_ENTRY_BYTES;
    // The search key equals the high end of a range with an offset table, so the table has to be
    // used here too. For a range 10 to 12, key 12 finds the high entry itself, and its slot is
    // counted from the low entry before it: 12 - 10 = 2.
    if (switch_entry_address(before) == SWITCH_RANGE_TABLE)
      return S + read_switch_offset(S + address + uint64_t(key - switch_entry_key(before)) * SWITCH_OFFSET_BYTES);
  }
  return S + address;
}

[[noreturn]] void undefined_instruction(int op) {
  if (op == 0 || op == 255) fatal_error("Illegal instruction\n");
  char buf[32];
  fatal_error("Undefined instruction %s (%d)\n", instruction_name_for_trace(op, buf, sizeof buf), op);
}

}  // namespace

// Replaces a reference on the stack by the value it refers to; other values are left alone. The
// value is copied out before the reference is released, since the reference may be what keeps the
// target alive.
void dereference_value(svalue* v) {
  if (v->type != T_LVALUE) return;
  svalue copy;
  put_number(&copy, 0);
  read_variable_into(&copy, v);
  release_value(v);
  *v = copy;
}

// Stores the local registers into the globals before anything that may look
// at them or raise an error.
#define SAVE_STATE() (code_pos = pc, stack_top = sp, eval_cost = cost)
// Takes the counter back after a call out (efuns may charge more).
#define LOAD_COST() (cost = eval_cost)
// A master reload request asks the running evaluation to end sooner: the
// extra cost is added where control goes back or jumps, so every loop
// meets it, and the counter then reaches the slow path of its own accord.
#define TAKE_SIGNALLED_COST()                                  \
  do {                                                         \
    if (__builtin_expect(eval_cost_boost_signalled != 0, 0)) { \
      SAVE_STATE();                                            \
      apply_signalled_eval_cost_boost();                       \
      LOAD_COST();                                             \
    }                                                          \
  } while (0)
// One slot must be free above sp for a push.
#define CHECK_PUSH()                                     \
  do {                                                   \
    if (__builtin_expect(sp >= push_limit, 0)) goto vm_stack_overflow; \
  } while (0)

// A comparison of two numbers whose result only decides the conditional
// branch right after it: the branch is taken at once, its own instruction
// charged, when the counter stays negative (tracing and the cost limit keep
// the slow path). The operands are numbers, so nothing is released.
#define COMPARE_AND_BRANCH(truth)                                 \
  do {                                                            \
    bool taken_truth = (truth);                                   \
    if (cost + 1 < 0) {                                           \
      if (*pc == I_BRANCH_WHEN_ZERO) {                            \
        sp -= 2;                                                  \
        cost++;                                                   \
        pc++;                                                     \
        pc = taken_truth ? pc + 1 : forward8_target(pc);          \
        vm_next();                                                \
      }                                                           \
      if (*pc == I_BBRANCH_WHEN_NON_ZERO) {                       \
        sp -= 2;                                                  \
        cost++;                                                   \
        pc++;                                                     \
        pc = taken_truth ? backward8_target(pc) : pc + 1;         \
        TAKE_SIGNALLED_COST();                                    \
        vm_next();                                                \
      }                                                           \
      if (*pc == I_LBRANCH_WHEN_ZERO) {                           \
        sp -= 2;                                                  \
        cost++;                                                   \
        pc++;                                                     \
        pc = taken_truth ? pc + 2 : offset16_target(pc);          \
        TAKE_SIGNALLED_COST();                                    \
        vm_next();                                                \
      }                                                           \
      if (*pc == I_LBRANCH_WHEN_NON_ZERO) {                       \
        sp -= 2;                                                  \
        cost++;                                                   \
        pc++;                                                     \
        pc = taken_truth ? offset16_target(pc) : pc + 2;          \
        TAKE_SIGNALLED_COST();                                    \
        vm_next();                                                \
      }                                                           \
    }                                                             \
    put_number(sp - 1, taken_truth);                              \
    sp--;                                                         \
  } while (0)

#ifdef DRIVER_COMPUTED_GOTO
// Fetches, charges and jumps in one place at the end of each body. The opcode is already in op
// when the counter turns non-negative, so the slow path can continue at vm_dispatch_op without
// reading or charging the instruction again.
#define vm_next()                                            \
  do {                                                       \
    op = *pc++;                                              \
    if (__builtin_expect(++cost >= 0, 0)) goto vm_slow_path; \
    goto* vm_labels[op];                                     \
  } while (0)
#else
// Without computed goto the bodies return to one shared fetch, which does the same steps in the
// same order: load op, raise the counter, test its sign.
#define vm_next() goto vm_fetch
#endif

// The instructions with a body of their own; every other code goes to the
// default body (efuns, and the fatal undefined codes).
#define VM_HANDLED_INSTRUCTIONS(X)                                                                    \
  X(I_IDENTIFIER) X(I_RETURN) X(I_STRING) X(I_NUMBER) X(I_FLOAT) X(I_CLOSURE) X(I_SYMBOL) X(I_INC)    \
  X(I_DEC) X(I_LAND) X(I_LOR) X(I_ASSIGN) X(I_ADD) X(I_SUBTRACT) X(I_MULTIPLY) X(I_DIVIDE) X(I_LT)    \
  X(I_GT) X(I_EQ) X(I_GE) X(I_LE) X(I_NE) X(I_BREAK) X(I_SWITCH) X(I_SSCANF) X(I_PARSE_COMMAND)       \
  X(I_LOCAL) X(I_MOD) X(I_COMPL) X(I_AND) X(I_OR) X(I_XOR) X(I_LSH) X(I_RSH) X(I_CATCH) X(I_NOT)       \
  X(I_RANGE) X(I_POP_VALUE) X(I_DUP) X(I_CALL_FUNCTION_BY_ADDRESS) X(I_CALL_EXPLICIT_INHERITED)         \
  X(I_PUSH_IDENTIFIER_LVALUE) X(I_VIRTUAL_VARIABLE) X(I_PUSH_VIRTUAL_VARIABLE_LVALUE)                  \
  X(I_PUSH_LOCAL_VARIABLE_LVALUE) X(I_PUSH_INDEXED_LVALUE) X(I_PUSH_RINDEXED_LVALUE) X(I_INDEX_LVALUE) \
  X(I_RINDEX_LVALUE) X(I_INDEX) X(I_RINDEX) X(I_CONST0) X(I_CONST1) X(I_LBRANCH)                       \
  X(I_LBRANCH_WHEN_ZERO) X(I_LBRANCH_WHEN_NON_ZERO) X(I_BRANCH) X(I_BRANCH_WHEN_ZERO)                  \
  X(I_BRANCH_WHEN_NON_ZERO) X(I_BBRANCH_WHEN_ZERO) X(I_BBRANCH_WHEN_NON_ZERO) X(I_SIMUL_EFUN)           \
  X(I_RETURN0) X(I_PRE_INC) X(I_PRE_DEC) X(I_POST_INC) X(I_POST_DEC) X(I_CSTRING0) X(I_CSTRING1)      \
  X(I_CSTRING2) X(I_CSTRING3) X(I_CLIT) X(I_NCLIT) X(I_VOID_ASSIGN) X(I_VOID_ADD_EQ) X(I_ADD_EQ)       \
  X(I_SUB_EQ) X(I_DIV_EQ) X(I_MULT_EQ) X(I_MOD_EQ) X(I_AND_EQ) X(I_OR_EQ) X(I_XOR_EQ) X(I_LSH_EQ)     \
  X(I_RSH_EQ) X(I_RANGE_LVALUE) X(I_AGGREGATE) X(I_ESCAPE) X(I_EXTRACT2) X(I_PREVIOUS_OBJECT0)         \
  X(I_LAMBDA_CCONSTANT) X(I_LAMBDA_CONSTANT) X(I_M_AGGREGATE) X(I_M_CAGGREGATE) X(I_MAP_INDEX)         \
  X(I_PUSH_INDEXED_MAP_LVALUE) X(I_JUMP) X(I_NEGATE) X(I_PROTECTED_EXTRACT_LVALUE) X(I_UNDEF)          \
  X(I_END_CATCH) X(I_BREAK_CONTINUE) X(I_BREAKN_CONTINUE) X(I_NR_RANGE) X(I_RN_RANGE) X(I_RR_RANGE)    \
  X(I_EXTRACT1) X(I_PUSH_PROTECTED_INDEXED_LVALUE) X(I_PUSH_PROTECTED_RINDEXED_LVALUE)                  \
  X(I_PUSH_PROTECTED_INDEXED_MAP_LVALUE) X(I_NR_RANGE_LVALUE) X(I_RN_RANGE_LVALUE) X(I_RR_RANGE_LVALUE) \
  X(I_EXTRACT_LVALUE) X(I_PROTECTED_INDEX_LVALUE) X(I_PROTECTED_RINDEX_LVALUE)                          \
  X(I_PROTECTED_RANGE_LVALUE) X(I_PROTECTED_NR_RANGE_LVALUE) X(I_PROTECTED_RN_RANGE_LVALUE)             \
  X(I_PROTECTED_RR_RANGE_LVALUE) X(I_EXTRACT) X(I_CALL_OTHER)

namespace {

// Catch contexts: one per catch frame, kept with the frame's index.
error_context catch_contexts[CONTROL_STACK_SIZE];

}  // namespace

// Each instruction body keeps its own dispatch jump: merged into one shared
// jump, every instruction's successor would be predicted from a single
// branch.
__attribute__((optimize("no-crossjumping", "no-gcse")))
void run_bytecode(const uint8_t* start, svalue* sp_in) {
  // Codes 0..255 and 256 + escape byte (0..81).
  constexpr int kDispatchCodes = ESCAPE_BASE + LAST_ESCAPE_BYTE + 1;
#ifdef DRIVER_COMPUTED_GOTO
  // Label addresses are visible only inside the function that has the labels, so the table is
  // built here on the first call. It has room for the plain codes and for the escape codes that
  // follow them.
  static const void* vm_labels[kDispatchCodes];
  static bool vm_labels_ready = false;
  if (!vm_labels_ready) {
    // Every code first gets the default body, and then the listed instructions replace their own
    // entries. A code left out of VM_HANDLED_INSTRUCTIONS therefore runs as an efun, or ends in
    // the undefined instruction error, even if it has a body below.
    for (int i = 0; i < kDispatchCodes; i++) vm_labels[i] = &&vm_label_default;
#define VM_SET_LABEL(code) vm_labels[code] = vm_label_address(code);
    VM_HANDLED_INSTRUCTIONS(VM_SET_LABEL)
#undef VM_SET_LABEL
    vm_labels_ready = true;
  }
#endif
  (void)kDispatchCodes;

  // Marks the frame the caller pushed as entered from native code. I_RETURN looks for this bit to
  // leave the function; without it the return would go on running at the caller's saved position
  // in this loop.
  frame_top->extern_call |= EXTERN_CALL;
  const uint8_t* pc = start;
  svalue* sp = sp_in;
  svalue* fp = args_base;
  // Has to happen before the counter is loaded into its local. The shift makes the counter
  // non-negative, which sends the instructions through the slow path where they can be traced. A
  // counter that is already non-negative is left as it is.
  if ((trace_flags & TR_INSTRUCTIONS) && eval_cost < 0) apply_trace_shift();
  int32_t cost = eval_cost;
  int op = 0;
  svalue* const push_limit = value_stack_last_slot();
  // Identifies the catch contexts this activation owns. Its own marker,
  // not the address of a register variable: taking pc's address would keep
  // pc in memory for the whole loop.
  char activation_marker = 0;
  // The address of a local is different for each running activation of this function, so a nested
  // run_bytecode can tell that a catch frame belongs to an outer one and let the error pass on to
  // it.
  const void* const activation = &activation_marker;
  // Set by the error handler at the end and acted on after the jump to restart. An error thrown
  // inside the handler itself would leave this function, while one thrown at the top of the try
  // block can still reach an outer catch of the same activation.
  bool raise_out_of_memory = false;

restart:
  try {
    if (raise_out_of_memory) {
      raise_out_of_memory = false;
      SAVE_STATE();
      raise_runtime_error("Out of memory\n");
    }
#ifdef DRIVER_COMPUTED_GOTO
    vm_next();
#else
  vm_fetch:
    op = *pc++;
    if (__builtin_expect(++cost >= 0, 0)) goto vm_slow_path;
#endif
  vm_dispatch_op:
    vm_dispatch(op) {
      // --- Constants and variables --------------------------------------------
      vm_case(I_CONST0) {
        CHECK_PUSH();
        put_number(++sp, 0);
        vm_next();
      }
      vm_case(I_CONST1) {
        CHECK_PUSH();
        put_number(++sp, 1);
        vm_next();
      }
      vm_case(I_CLIT) {
        CHECK_PUSH();
        // The operand byte is unsigned, so this covers 0 to 255. I_NCLIT uses the same byte
        // negated, so that the byte 5 stands for -5, and I_NUMBER carries the full 32 bits.
        put_number(++sp, *pc++);
        vm_next();
      }
      vm_case(I_NCLIT) {
        CHECK_PUSH();
        put_number(++sp, -int32_t(*pc++));
        vm_next();
      }
      vm_case(I_NUMBER) {
        CHECK_PUSH();
        put_number(++sp, read_s32(pc));
        pc += 4;
        vm_next();
      }
      vm_case(I_FLOAT) {
        CHECK_PUSH();
        sp++;
        sp->type = T_FLOAT;
        sp->u.pointer = nullptr;
        read_float_operand(pc, &sp->u.mantissa, &sp->x);
        pc += FLOAT_OPERAND_BYTES;
        vm_next();
      }
      vm_case(I_STRING) {
        CHECK_PUSH();
        put_shared_string(++sp, running_strings[read_u16(pc)]);
        pc += 2;
        vm_next();
      }
      vm_case(I_CSTRING0) {
        CHECK_PUSH();
        put_shared_string(++sp, running_strings[*pc++]);
        vm_next();
      }
      vm_case(I_CSTRING1) {
        CHECK_PUSH();
        // The four short forms fold two bits of the string index into the opcode. Here the operand
        // 7 means string 256 + 7 = 263; together they reach index 1023, and I_STRING takes a
        // 16-bit index.
        put_shared_string(++sp, running_strings[256 + *pc++]);
        vm_next();
      }
      vm_case(I_CSTRING2) {
        CHECK_PUSH();
        put_shared_string(++sp, running_strings[512 + *pc++]);
        vm_next();
      }
      vm_case(I_CSTRING3) {
        CHECK_PUSH();
        put_shared_string(++sp, running_strings[768 + *pc++]);
        vm_next();
      }
      vm_case(I_SYMBOL) {
        CHECK_PUSH();
        sp++;
        char* name = running_strings[read_u16(pc)];
        increment_shared_string(name);
        sp->type = T_SYMBOL;
        sp->x = int16_t(pc[2]);
        sp->u.pointer = nullptr;
        sp->u.string = name;
        pc += 3;
        vm_next();
      }
      vm_case(I_IDENTIFIER) {
        CHECK_PUSH();
        svalue* var = running_variables + *pc++;
        // Numbers, floats, arrays and live objects are copied with at most one reference count. A
        // destructed object fails the test above the last branch and goes to read_variable_into
        // with the remaining types, so no new reference to it is made inline.
        if (is_plain(var)) {
          *++sp = *var;
        } else if (var->type == T_ARRAY) {
          *++sp = *var;
          add_array_ref(var->u.vec);
        } else if (var->type == T_OBJECT && !is_destructed(var->u.ob)) {
          *++sp = *var;
          add_object_ref(var->u.ob);
        } else {
          // The new slot is a valid 0 and part of the saved stack before the copy starts. If
          // read_variable_into raises an error, the unwinding releases that 0 and not leftover
          // bytes.
          put_number(++sp, 0);
          SAVE_STATE();
          read_variable_into(sp, var);
        }
        vm_next();
      }
      vm_case(I_LOCAL) {
        CHECK_PUSH();
        // fp is the slot of the first argument and the locals follow the arguments, so one index
        // space serves both: in a function with 2 arguments, index 1 is the second argument and
        // index 2 the first local.
        svalue* var = fp + *pc++;
        if (is_plain(var)) {
          *++sp = *var;
        } else if (var->type == T_ARRAY) {
          *++sp = *var;
          add_array_ref(var->u.vec);
        } else if (var->type == T_OBJECT && !is_destructed(var->u.ob)) {
          *++sp = *var;
          add_object_ref(var->u.ob);
        } else {
          put_number(++sp, 0);
          SAVE_STATE();
          read_variable_into(sp, var);
        }
        vm_next();
      }
      vm_case(I_PREVIOUS_OBJECT0) {
        CHECK_PUSH();
        sp++;
        // A destructed caller reads as 0, the same as having no caller, and no reference to it is
        // handed out.
        if (caller_object && !is_destructed(caller_object)) {
          sp->type = T_OBJECT;
          sp->x = 0;
          sp->u.pointer = nullptr;
          sp->u.ob = caller_object;
          add_object_ref(caller_object);
        } else {
          put_number(sp, 0);
        }
        vm_next();
      }
      vm_case(I_CLOSURE) {
        CHECK_PUSH();
        uint16_t code = read_u16(pc);
        pc += 2;
        SAVE_STATE();
        if (!closure_literal_hook) raise_runtime_error("Closures are not available\n");
        sp = closure_literal_hook(sp, code);
        LOAD_COST();
        vm_next();
      }
      vm_case(I_LAMBDA_CCONSTANT) {
        CHECK_PUSH();
        int index = *pc++;
        SAVE_STATE();
        if (!lambda_constant_hook) raise_runtime_error("Closures are not available\n");
        // The constant is looked up before the stack grows. stack_top is then set by hand, because
        // SAVE_STATE ran before the push and an error in the copy must find the new slot included.
        const svalue* constant = lambda_constant_hook(frame_top->function_start, index);
        put_number(++sp, 0);
        stack_top = sp;
        copy_value_into(sp, constant);
        vm_next();
      }
      vm_case(I_LAMBDA_CONSTANT) {
        CHECK_PUSH();
        int index = read_lambda_constant_index(pc);
        pc += 2;
        SAVE_STATE();
        if (!lambda_constant_hook) raise_runtime_error("Closures are not available\n");
        const svalue* constant = lambda_constant_hook(frame_top->function_start, index);
        put_number(++sp, 0);
        stack_top = sp;
        copy_value_into(sp, constant);
        vm_next();
      }

      // --- Lvalues of variables ------------------------------------------------
      vm_case(I_PUSH_IDENTIFIER_LVALUE) {
        CHECK_PUSH();
        put_lvalue(++sp, running_variables + *pc++);
        vm_next();
      }
      vm_case(I_PUSH_LOCAL_VARIABLE_LVALUE) {
        // A local's lvalue is nearly always used at once by the next
        // instruction: a plain assignment, ++, -- or += of numbers, or an
        // element lvalue of an array, is done here, charging the second
        // instruction's cost, when the counter stays negative (tracing and
        // the cost limit keep the slow path).
        svalue* target = fp + pc[0];
        // Checks that the second instruction can be charged without the counter reaching 0. If it
        // cannot, the instructions run one by one, so the slow path meets the second one and can
        // trace it or stop the evaluation.
        if (cost + 1 < 0) {
          switch (pc[1]) {
            case I_VOID_ASSIGN:
              // The lvalue has not been pushed, so the value to assign is at sp and not at sp - 1
              // as in I_VOID_ASSIGN. Both sides must be plain: the old content needs no release
              // and the new one no reference count, so a bare copy will do.
              if (is_plain(target) && is_plain(sp)) {
                *target = *sp;
                sp--;
                // Skips the variable index and the opcode of the second instruction, which has
                // been carried out here. The cost++ beside it pays for that instruction.
                pc += 2;
                cost++;
                vm_next();
              }
              break;
            case I_INC:
            case I_DEC:
              if (target->type == T_NUMBER) {
                target->u.number = pc[1] == I_INC ? wrap_add(target->u.number, 1) : wrap_sub(target->u.number, 1);
                pc += 2;
                cost++;
                vm_next();
              }
              break;
            case I_INDEX_LVALUE:
              // local[index] as an lvalue: the index on the stack becomes
              // the element's lvalue.
              if (target->type == T_ARRAY && sp->type == T_NUMBER) {
                array* a = target->u.vec;
                int32_t i = sp->u.number;
                // A negative or too large index is not handled here. It falls out of the switch to
                // the ordinary push, and I_INDEX_LVALUE then deals with it in op_index_lvalue.
                if (i >= 0 && uint32_t(i) < a->size) {
                  put_lvalue(sp, &a->item[i]);
                  pc += 2;
                  cost++;
                  vm_next();
                }
              }
              break;
            case I_VOID_ADD_EQ:
              if (target->type == T_NUMBER && sp->type == T_NUMBER) {
                target->u.number = wrap_add(target->u.number, sp->u.number);
                sp--;
                pc += 2;
                cost++;
                vm_next();
              }
              break;
            default:
              break;
          }
        }
        // Checked this late because the combined forms above push nothing; they work even when the
        // stack is full.
        CHECK_PUSH();
        put_lvalue(++sp, target);
        pc++;
        vm_next();
      }
      vm_case(I_VIRTUAL_VARIABLE) {
        CHECK_PUSH();
        int index = *pc++;
        SAVE_STATE();
        // The last argument selects what is pushed: false for the value of the variable, true for
        // an lvalue of it.
        sp = op_virtual_variable(sp, index, false);
        vm_next();
      }
      vm_case(I_PUSH_VIRTUAL_VARIABLE_LVALUE) {
        CHECK_PUSH();
        int index = *pc++;
        SAVE_STATE();
        sp = op_virtual_variable(sp, index, true);
        vm_next();
      }

      // --- Stack --------------------------------------------------------------------
      vm_case(I_POP_VALUE) {
        free_value(sp);
        sp--;
        vm_next();
      }
      vm_case(I_DUP) {
        CHECK_PUSH();
        if (is_plain(sp)) {
          sp[1] = sp[0];
          sp++;
        } else {
          put_number(sp + 1, 0);
          sp++;
          SAVE_STATE();
          copy_value_into(sp, sp - 1);
        }
        vm_next();
      }
      vm_case(I_AGGREGATE) {
        int n = read_u16(pc);
        pc += 2;
        // A literal with elements reuses their slots, so the stack does not grow. The empty
        // literal is the one case that needs a new slot.
        if (n == 0) CHECK_PUSH();
        SAVE_STATE();
        sp = build_array_literal(sp, n);
        vm_next();
      }
      vm_case(I_M_AGGREGATE) {
        int keys = read_u16(pc), width = read_u16(pc + 2);
        pc += 4;
        if (keys == 0) CHECK_PUSH();
        SAVE_STATE();
        sp = build_mapping_literal(sp, keys, width);
        LOAD_COST();
        vm_next();
      }
      vm_case(I_M_CAGGREGATE) {
        int keys = pc[0], width = pc[1];
        pc += 2;
        if (keys == 0) CHECK_PUSH();
        SAVE_STATE();
        sp = build_mapping_literal(sp, keys, width);
        LOAD_COST();
        vm_next();
      }

      // --- Branches ---------------------------------------------------------------
      vm_case(I_BRANCH) {
        pc = forward8_target(pc);
        vm_next();
      }
      vm_case(I_BRANCH_WHEN_ZERO) {
        // A false value is a number and is dropped without a release. On the other way, pc steps
        // over the offset byte. forward8_target has to be given pc while it still points at that
        // byte.
        if (is_false(sp)) {
          pc = forward8_target(pc);
        } else {
          pc++;
          free_value(sp);
        }
        sp--;
        vm_next();
      }
      vm_case(I_BRANCH_WHEN_NON_ZERO) {
        if (is_false(sp)) {
          pc++;
        } else {
          pc = forward8_target(pc);
          free_value(sp);
        }
        sp--;
        vm_next();
      }
      vm_case(I_BBRANCH_WHEN_ZERO) {
        if (is_false(sp)) {
          pc = backward8_target(pc);
        } else {
          pc++;
          free_value(sp);
        }
        sp--;
        TAKE_SIGNALLED_COST();
        vm_next();
      }
      vm_case(I_BBRANCH_WHEN_NON_ZERO) {
        if (is_false(sp)) {
          pc++;
        } else {
          pc = backward8_target(pc);
          free_value(sp);
        }
        sp--;
        TAKE_SIGNALLED_COST();
        vm_next();
      }
      vm_case(I_LBRANCH) {
        pc = offset16_target(pc);
        TAKE_SIGNALLED_COST();
        vm_next();
      }
      vm_case(I_LBRANCH_WHEN_ZERO) {
        if (is_false(sp)) {
          pc = offset16_target(pc);
        } else {
          pc += 2;
          free_value(sp);
        }
        sp--;
        TAKE_SIGNALLED_COST();
        vm_next();
      }
      vm_case(I_LBRANCH_WHEN_NON_ZERO) {
        if (is_false(sp)) {
          pc += 2;
        } else {
          pc = offset16_target(pc);
          free_value(sp);
        }
        sp--;
        TAKE_SIGNALLED_COST();
        vm_next();
      }
      vm_case(I_JUMP) {
        // The target is found from the start of the running program's code, unlike the branches,
        // whose targets are worked out from the place of their operand.
        pc = jump_target(running_program->code, pc);
        TAKE_SIGNALLED_COST();
        vm_next();
      }
      vm_case(I_LAND) {
        // A false left side stays on the stack as the result of the whole expression and the right
        // side is skipped. A true one is dropped, and the value of the right side becomes the
        // result.
        if (is_false(sp)) {
          pc = forward8_target(pc);
        } else {
          pc++;
          free_value(sp);
          sp--;
        }
        vm_next();
      }
      vm_case(I_LOR) {
        // The mirror image of I_LAND: a 0 is dropped and the right side runs, while a true value
        // stays as the result and the jump skips the right side. No release is needed, as the
        // dropped value is a number.
        if (is_false(sp)) {
          pc++;
          sp--;
        } else {
          pc = forward8_target(pc);
        }
        vm_next();
      }

      // --- Switch, break and continue ---------------------------------------------
      vm_case(I_SWITCH) {
        const uint8_t* S = pc;
        uint8_t type = S[SWITCH_TYPE_AT];
        int64_t key;
        // The same test as in switch_destination, which receives just the key. A number switch
        // takes its key from the value directly; the other kind turns the string into an address
        // key.
        if ((type >> 4) == 15) {
          if (sp->type != T_NUMBER) {
            SAVE_STATE();
            raise_bad_argument(1, I_SWITCH);
          }
          key = sp->u.number;
        } else {
          bool bad;
          key = string_switch_value(sp, &bad);
          if (bad) {
            SAVE_STATE();
            raise_bad_argument(1, I_SWITCH);
          }
        }
        // Break addresses are kept in the top slots of the frame and grow downwards. With locals
        // in slots 11 to 13, break_top starts at 14, the first switch uses 13 and one nested in it
        // 12. Going below fp would overwrite slots of the caller.
        if (break_top - 1 < fp) {
          SAVE_STATE();
          raise_runtime_error("Bad stack pointer.\n");
        }
        // The end of the switch is where `break` continues.
        break_top--;
        // Typed as a number so that the release of the locals at the return passes over the slot,
        // although it holds a code address.
        break_top->type = T_NUMBER;
        break_top->x = 0;
        break_top->u.pointer = const_cast<uint8_t*>(S + read_switch_offset(S + SWITCH_END_AT));
        free_value(sp);
        sp--;
        SAVE_STATE();
        // The switch value was released two steps earlier. That is no problem for a string key,
        // because the key is a copied address that is compared and not followed.
        pc = switch_destination(S, key);
        vm_next();
      }
      vm_case(I_BREAK) {
        pc = static_cast<const uint8_t*>(break_top->u.pointer);
        break_top++;
        vm_next();
      }
      vm_case(I_BREAK_CONTINUE) {
        // Leaves the innermost switch by dropping its break address and then jumps, so that
        // break_top again belongs to the code around the switch.
        break_top++;
        pc = offset16_target(pc);
        vm_next();
      }
      vm_case(I_BREAKN_CONTINUE) {
        // The first operand byte counts the further switches to leave: 0 drops one break address,
        // 2 drops three. The jump offset follows that byte, hence pc + 1.
        break_top += 1 + pc[0];
        pc = offset16_target(pc + 1);
        vm_next();
      }

      // --- Catch ---------------------------------------------------------------------
      vm_case(I_CATCH) {
        // Taken from the operand byte before pc moves past it. Both ways out of the catch,
        // I_END_CATCH and the error handler at the end, go on from this address.
        const uint8_t* continuation = forward8_target(pc);
        pc++;
        // The guarded expression runs with 2000 less to spend; they are given
        // back when the catch ends either way.
        cost = wrap_add(cost, 2000);
        SAVE_STATE();
        args_base = fp;
        control_frame* f = push_control_frame();
        // Replaces the position stored in the frame, so that leaving the catch continues behind
        // the guarded expression and not in front of it.
        f->code_pos = continuation;
        // Indexed by the frame's place on the control stack, which gives nested catches separate
        // contexts without any allocation.
        error_context* ctx = &catch_contexts[frame_top - control_stack];
        push_error_context(ctx, ERROR_CONTEXT_CATCH);
        ctx->owner = activation;
        vm_next();
      }
      vm_case(I_END_CATCH) {
        // Reached when the expression ended without an error. Its value is thrown away and the
        // catch yields 0.
        free_value(sp);
        sp--;
        control_frame* f = frame_top;
        // The position and argument base are read while the frame is still there. The frame and
        // the error context were pushed as a pair and are popped as a pair, or a later error would
        // land in a catch that is over.
        pc = f->code_pos;
        fp = f->args_base;
        args_base = fp;
        pop_control_frame();
        error_context* ctx = error_context_top;
        pop_error_context(ctx);
        CHECK_PUSH();
        put_number(++sp, 0);
        cost = wrap_sub(cost, 2000);
        vm_next();
      }

      // --- Calls and returns -----------------------------------------------------------
      vm_case(I_CALL_FUNCTION_BY_ADDRESS) {
        // The operand numbers functions as the running program sees them. Adding function_offset
        // turns that into an index of the whole object: with an offset of 10, operand 3 means
        // function 13. A function that the object's program redefines is found this way in its new
        // form.
        int index = read_u16(pc) + function_offset;
        int num_args = pc[2];
        pc += 3;
        // pc is already past the three operand bytes, so the position saved for the return is the
        // next instruction. args_base is refreshed beside it because the frame is to restore this
        // function's own base.
        SAVE_STATE();
        args_base = fp;
        control_frame* f = push_control_frame();
        f->frame_slots = num_args;
        program* prog = current_object->prog;
        if (index < 0 || index >= prog->func_count) fatal_error("Illegal function index %d\n", index);
        uint32_t word = prog->func_words[index];
        // A function word that is inherited or redirected has to be resolved, which may change the
        // program and both offsets. Tracing needs setup_function_frame as well, so these cases
        // take the longer way below.
        if (!is_inherited_word(word) && !is_redirect_word(word) && !trace_flags) {
          // The common case, a function of the object's own program called
          // with every argument and no tracing: its frame is set up here.
          const uint8_t* function_start = prog->code + word_code_offset(word);
          int local_count = header_local_count(function_start);
          // The same bound as a full function entry checks.
          if (header_arg_count(function_start) == num_args && sp + local_count < value_stack + VALUE_STACK_SIZE) {
            running_program = prog;
            running_strings = prog->string_table;
            // The function belongs to the object's own program, so its functions and variables
            // start at the beginning of the object's tables, whatever inherited part the caller
            // was running in.
            function_offset = 0;
            variable_offset = 0;
            running_variables = current_object->variables;
            f->function_start = function_start;
            for (int i = 0; i < local_count; i++) put_number(++sp, 0);
            f->frame_slots = num_args + local_count;
            trace_depth++;
            // With the caller's stack ending at slot 10, 2 arguments and 1 local, sp is now 13,
            // frame_slots is 3 and fp is 11, the first argument. Without arguments or locals fp is
            // sp + 1, where the result will be pushed.
            fp = sp - f->frame_slots + 1;
            args_base = fp;
            break_top = sp + 1;
            stack_top = sp;
            // Skips the two header bytes, the argument count and the count of locals.
            pc = function_start + 2;
            LOAD_COST();
            vm_next();
          }
        }
        resolved_function r = resolve_function(prog, index);
        running_program = const_cast<program*>(r.prog);
        running_strings = running_program->string_table;
        function_offset = r.function_offset;
        variable_offset = r.variable_offset;
        running_variables = current_object->variables + variable_offset;
        const uint8_t* function_start = resolved_start(r);
        f->function_start = function_start;
        sp = setup_function_frame(function_start, sp);
        fp = args_base;
        pc = function_start + 2;
        LOAD_COST();
        vm_next();
      }
      vm_case(I_CALL_EXPLICIT_INHERITED) {
        int inherit = read_u16(pc);
        int index = read_u16(pc + 2);
        int num_args = pc[4];
        pc += 5;
        SAVE_STATE();
        args_base = fp;
        control_frame* f = push_control_frame();
        f->frame_slots = num_args;
        // A reference into the table of the calling program. It is used before running_program
        // changes below, as the inherit number has a meaning just for the caller.
        const inherit_entry& entry = running_program->inherit_table[inherit];
        resolved_function r = resolve_function(entry.inherited_prog, index);
        // The functions of the program reached lie at the offsets the
        // resolution added up, also when it followed a redirect entry.
        function_offset += entry.func_base + r.function_offset;
        // Must come before running_program is replaced: it needs the calling program together with
        // the caller's own variable offset to work out the new one.
        variable_offset = explicit_inherited_variable_offset(running_program, variable_offset, inherit, index);
        running_variables = current_object->variables + variable_offset;
        running_program = const_cast<program*>(r.prog);
        running_strings = running_program->string_table;
        const uint8_t* function_start = resolved_start(r);
        f->function_start = function_start;
        sp = setup_function_frame(function_start, sp);
        fp = args_base;
        pc = function_start + 2;
        LOAD_COST();
        vm_next();
      }
      vm_case(I_SIMUL_EFUN) {
        int index = *pc++;
        SAVE_STATE();
        // A count of -1 means that the number of arguments is not known here. The callee takes it
        // from the descriptor or reads the count byte at code_pos, which SAVE_STATE has set to the
        // byte behind the index.
        sp = call_simul_efun(index, -1, sp);
        // A simul_efun taking any number of arguments carries a count byte.
        pc = code_pos;
        LOAD_COST();
        vm_next();
      }
      vm_case(I_UNDEF) {
        SAVE_STATE();
        const uint8_t* f = frame_top->function_start;
        raise_runtime_error("Undefined function: %s\n", f ? header_function_name(f) : "?");
      }
      vm_case(I_RETURN0) {
        CHECK_PUSH();
        // Pushes the result that I_RETURN expects and joins it, so both instructions leave a frame
        // in the same way.
        put_number(++sp, 0);
        goto vm_return;
      }
      vm_case(I_RETURN) {
      vm_return:
        // The arguments and locals below the result are released; the result
        // takes the first argument's slot.
        if (sp->type == T_LVALUE) {
          SAVE_STATE();
          dereference_value(sp);
        }
        svalue result = *sp;
        // The result was copied out as raw bytes and keeps its reference, so the loop starts below
        // it. In a function without arguments or locals, fp is the result's own slot and nothing
        // is released.
        for (svalue* v = sp - 1; v >= fp; v--) free_value(v);
        sp = fp;
        *sp = result;
        control_frame* f = frame_top;
        // This frame was entered from native code or by begin_call_other. The current object and
        // the caller are restored for such frames only, since a call inside the object leaves both
        // unchanged.
        if (f->extern_call & EXTERN_CALL) {
          eval_cost = cost;
          charge_eval_cost();
          current_object = f->saved_object;
          caller_object = f->saved_caller;
          code_pos = f->code_pos;
          args_base = f->args_base;
          stack_top = sp;
          if (trace_flags) trace_return(sp);
          // Read before the frame is popped. With this bit the frame belongs to a call_other begun
          // in this loop, which has to go on with the caller's code; otherwise control returns to
          // the native caller with the result at stack_top.
          bool resumes = (f->extern_call & EXTERN_CALL_RESUMES) != 0;
          pc = f->code_pos;
          fp = f->args_base;
          pop_control_frame();
          if (!resumes) return;
          goto vm_finish_call_other;
        }
        pc = f->code_pos;
        fp = f->args_base;
        args_base = fp;
        if (trace_flags) {
          SAVE_STATE();
          trace_return(sp);
          LOAD_COST();
        }
        pop_control_frame();
        vm_next();
      }

      // --- Assignment ------------------------------------------------------------------
      vm_case(I_ASSIGN) {
        svalue* target = sp->u.lvalue;
        // target was read before the type was known and may be meaningless, so the type test has
        // to stand first. It is what allows is_plain to look at the target.
        if (sp->type == T_LVALUE && is_plain(target) && is_plain(sp - 1)) {
          *target = sp[-1];
          sp--;
        } else {
          SAVE_STATE();
          sp = op_assign(sp, true);
        }
        vm_next();
      }
      vm_case(I_VOID_ASSIGN) {
        svalue* target = sp->u.lvalue;
        if (sp->type == T_LVALUE && is_plain(target) && is_plain(sp - 1)) {
          *target = sp[-1];
          // The void form leaves no value and drops both the lvalue and the assigned value.
          // I_ASSIGN drops just the lvalue, and the value below it stays as the result.
          sp -= 2;
        } else {
          SAVE_STATE();
          sp = op_assign(sp, false);
        }
        vm_next();
      }
      vm_case(I_VOID_ADD_EQ) {
        svalue* target = sp->u.lvalue;
        if (sp->type == T_LVALUE && target->type == T_NUMBER && sp[-1].type == T_NUMBER) {
          target->u.number = wrap_add(target->u.number, sp[-1].u.number);
          sp -= 2;
        } else {
          SAVE_STATE();
          sp = op_assign_operator(sp, I_VOID_ADD_EQ);
          LOAD_COST();
        }
        vm_next();
      }
      vm_case(I_ADD_EQ) {
        svalue* target = sp->u.lvalue;
        if (sp->type == T_LVALUE && target->type == T_NUMBER && sp[-1].type == T_NUMBER) {
          target->u.number = wrap_add(target->u.number, sp[-1].u.number);
          // Drops the lvalue and overwrites the right operand with the new content of the
          // variable, which is the value of the expression. With 5 in the variable and 3 on the
          // stack, both end as 8.
          sp--;
          *sp = *target;
        } else {
          SAVE_STATE();
          sp = op_assign_operator(sp, I_ADD_EQ);
          LOAD_COST();
        }
        vm_next();
      }
      vm_case(I_SUB_EQ) {
        svalue* target = sp->u.lvalue;
        if (sp->type == T_LVALUE && target->type == T_NUMBER && sp[-1].type == T_NUMBER) {
          target->u.number = wrap_sub(target->u.number, sp[-1].u.number);
          sp--;
          *sp = *target;
        } else {
          SAVE_STATE();
          sp = op_assign_operator(sp, I_SUB_EQ);
          LOAD_COST();
        }
        vm_next();
      }
      vm_case(I_DIV_EQ)
      vm_case(I_MULT_EQ)
      vm_case(I_MOD_EQ)
      vm_case(I_AND_EQ)
      vm_case(I_OR_EQ)
      vm_case(I_XOR_EQ)
      vm_case(I_LSH_EQ)
      vm_case(I_RSH_EQ) {
        SAVE_STATE();
        // The same body serves all these codes, and op tells the operator apart. Number operands
        // go this way too, so the division and shift cases are settled in op_assign_operator.
        sp = op_assign_operator(sp, op);
        LOAD_COST();
        vm_next();
      }
      vm_case(I_INC)
      vm_case(I_DEC)
      vm_case(I_PRE_INC)
      vm_case(I_PRE_DEC)
      vm_case(I_POST_INC)
      vm_case(I_POST_DEC) {
        svalue* target = sp->u.lvalue;
        if (sp->type == T_LVALUE && target->type == T_NUMBER) {
          int32_t old = target->u.number;
          int32_t now = (op == I_INC || op == I_PRE_INC || op == I_POST_INC) ? wrap_add(old, 1) : wrap_sub(old, 1);
          target->u.number = now;
          // The plain forms leave nothing on the stack. The others replace the lvalue by a number:
          // for a variable holding 5, pre-increment gives 6 and post-increment gives 5, while the
          // variable is 6 in both cases.
          if (op == I_INC || op == I_DEC)
            sp--;
          else
            put_number(sp, (op == I_PRE_INC || op == I_PRE_DEC) ? now : old);
        } else {
          SAVE_STATE();
          sp = op_increment(sp, op);
        }
        vm_next();
      }

      // --- Arithmetic ---------------------------------------------------------------------
      vm_case(I_ADD) {
        if (sp->type == T_NUMBER && sp[-1].type == T_NUMBER) {
          // The left operand lies below the right one, and its slot takes the result. Nothing is
          // released, as both are numbers.
          sp[-1].u.number = wrap_add(sp[-1].u.number, sp->u.number);
          sp--;
        } else {
          SAVE_STATE();
          sp = op_add(sp);
        }
        vm_next();
      }
      vm_case(I_SUBTRACT) {
        if (sp->type == T_NUMBER && sp[-1].type == T_NUMBER) {
          sp[-1].u.number = wrap_sub(sp[-1].u.number, sp->u.number);
          sp--;
        } else {
          SAVE_STATE();
          sp = op_subtract(sp);
        }
        vm_next();
      }
      vm_case(I_MULTIPLY) {
        if (sp->type == T_NUMBER && sp[-1].type == T_NUMBER) {
          sp[-1].u.number = wrap_mul(sp[-1].u.number, sp->u.number);
          sp--;
        } else {
          SAVE_STATE();
          sp = op_multiply(sp);
        }
        vm_next();
      }
      vm_case(I_DIVIDE) {
        // The divisor -1 is kept out along with 0, because -2147483648 / -1 does not fit in 32
        // bits and is undefined in C++. The remainder in I_MOD has the same two exceptions for the
        // same reason.
        if (sp->type == T_NUMBER && sp[-1].type == T_NUMBER && sp->u.number != 0 && sp->u.number != -1) {
          sp[-1].u.number /= sp->u.number;
          sp--;
        } else {
          SAVE_STATE();
          sp = op_divide(sp);
        }
        vm_next();
      }
      vm_case(I_MOD) {
        if (sp->type == T_NUMBER && sp[-1].type == T_NUMBER && sp->u.number != 0 && sp->u.number != -1) {
          sp[-1].u.number %= sp->u.number;
          sp--;
        } else {
          SAVE_STATE();
          sp = op_mod(sp);
        }
        vm_next();
      }
      vm_case(I_NEGATE) {
        if (sp->type == T_NUMBER) {
          sp->u.number = wrap_sub(0, sp->u.number);
        } else {
          SAVE_STATE();
          sp = op_negate(sp);
        }
        vm_next();
      }
      vm_case(I_LT) {
        if (sp->type == T_NUMBER && sp[-1].type == T_NUMBER) {
          // If a conditional branch follows, the macro jumps by itself and the vm_next() below is
          // not reached. For 3 < 5 before I_BRANCH_WHEN_ZERO, both numbers are popped and the code
          // after the branch runs at once; for 5 < 3 the branch is taken. Otherwise 1 or 0 is left
          // on the stack.
          COMPARE_AND_BRANCH(sp[-1].u.number < sp->u.number);
        } else {
          SAVE_STATE();
          sp = op_order(sp, op);
        }
        vm_next();
      }
      vm_case(I_GT) {
        if (sp->type == T_NUMBER && sp[-1].type == T_NUMBER) {
          COMPARE_AND_BRANCH(sp[-1].u.number > sp->u.number);
        } else {
          SAVE_STATE();
          sp = op_order(sp, op);
        }
        vm_next();
      }
      vm_case(I_LE) {
        if (sp->type == T_NUMBER && sp[-1].type == T_NUMBER) {
          COMPARE_AND_BRANCH(sp[-1].u.number <= sp->u.number);
        } else {
          SAVE_STATE();
          sp = op_order(sp, op);
        }
        vm_next();
      }
      vm_case(I_GE) {
        if (sp->type == T_NUMBER && sp[-1].type == T_NUMBER) {
          COMPARE_AND_BRANCH(sp[-1].u.number >= sp->u.number);
        } else {
          SAVE_STATE();
          sp = op_order(sp, op);
        }
        vm_next();
      }
      vm_case(I_EQ) {
        if (sp->type == T_NUMBER && sp[-1].type == T_NUMBER) {
          COMPARE_AND_BRANCH(sp[-1].u.number == sp->u.number);
        } else {
          SAVE_STATE();
          sp = op_equality(sp, false);
        }
        vm_next();
      }
      vm_case(I_NE) {
        if (sp->type == T_NUMBER && sp[-1].type == T_NUMBER) {
          COMPARE_AND_BRANCH(sp[-1].u.number != sp->u.number);
        } else {
          SAVE_STATE();
          sp = op_equality(sp, true);
        }
        vm_next();
      }
      vm_case(I_AND) {
        if (sp->type == T_NUMBER && sp[-1].type == T_NUMBER) {
          sp[-1].u.number &= sp->u.number;
          sp--;
        } else {
          SAVE_STATE();
          sp = op_bitwise(sp, op);
        }
        vm_next();
      }
      vm_case(I_OR) {
        if (sp->type == T_NUMBER && sp[-1].type == T_NUMBER) {
          sp[-1].u.number |= sp->u.number;
          sp--;
        } else {
          SAVE_STATE();
          sp = op_bitwise(sp, op);
        }
        vm_next();
      }
      vm_case(I_XOR) {
        if (sp->type == T_NUMBER && sp[-1].type == T_NUMBER) {
          sp[-1].u.number ^= sp->u.number;
          sp--;
        } else {
          SAVE_STATE();
          sp = op_bitwise(sp, op);
        }
        vm_next();
      }
      vm_case(I_LSH)
      vm_case(I_RSH) {
        // Number operands are not handled inline here. C++ leaves shifts of a 32-bit value by a
        // count outside 0 to 31 undefined, so an inline path would first have to test the count.
        SAVE_STATE();
        sp = op_bitwise(sp, op);
        vm_next();
      }
      vm_case(I_COMPL) {
        if (sp->type == T_NUMBER) {
          sp->u.number = ~sp->u.number;
        } else {
          SAVE_STATE();
          sp = op_compl(sp);
        }
        vm_next();
      }
      vm_case(I_NOT) {
        // Numbers are tested for 0. Another type counts as true, floats included, so it is
        // released and replaced by 0.
        if (sp->type == T_NUMBER) {
          sp->u.number = sp->u.number == 0;
        } else {
          free_value(sp);
          put_number(sp, 0);
        }
        vm_next();
      }

      // --- Indexing and ranges ---------------------------------------------------------------
      vm_case(I_INDEX) {
        if (sp->type == T_NUMBER && sp[-1].type == T_ARRAY) {
          array* a = sp[-1].u.vec;
          int32_t i = sp->u.number;
          // The array must have another holder besides the stack. Then dropping the stack's
          // reference is a bare decrement that cannot reach 0, and the element stays alive while
          // it is copied. An array with a single reference, such as a literal indexed at once,
          // goes to op_index.
          if (i >= 0 && uint32_t(i) < a->size && a->ref > 1) {
            const svalue* element = &a->item[i];
            if (is_plain(element)) {
              sp--;
              *sp = *element;
              a->ref--;
              vm_next();
            }
            if (element->type == T_STRING && element->x == STRING_SHARED) {
              // The string gets its new reference before the slot of the array is overwritten.
              // Elements of other types, and strings that are not shared, take the general way.
              increment_shared_string(element->u.string);
              sp--;
              *sp = *element;
              a->ref--;
              vm_next();
            }
          }
        }
        SAVE_STATE();
        sp = op_index(sp);
        vm_next();
      }
      vm_case(I_RINDEX) {
        SAVE_STATE();
        sp = op_rindex(sp);
        vm_next();
      }
      vm_case(I_MAP_INDEX) {
        SAVE_STATE();
        sp = op_map_index(sp);
        vm_next();
      }
      vm_case(I_RANGE)
      vm_case(I_NR_RANGE)
      vm_case(I_RN_RANGE)
      vm_case(I_RR_RANGE) {
        SAVE_STATE();
        sp = op_range(sp, op);
        vm_next();
      }
      vm_case(I_EXTRACT2) {
        SAVE_STATE();
        sp = op_extract2(sp);
        vm_next();
      }
      vm_case(I_EXTRACT1) {
        SAVE_STATE();
        sp = op_extract1(sp);
        vm_next();
      }
      vm_case(I_EXTRACT) {
        SAVE_STATE();
        sp = op_extract3(sp);
        vm_next();
      }

      // --- Lvalues of elements and ranges -------------------------------------------------------
      vm_case(I_PUSH_INDEXED_LVALUE) {
        SAVE_STATE();
        // The first flag says whether the index counts from the end, the second whether the lvalue
        // is a protected one. The four instructions of this group differ in these flags alone, and
        // op_index_lvalue takes the same pair.
        sp = op_push_indexed_lvalue(sp, false, false);
        vm_next();
      }
      vm_case(I_PUSH_RINDEXED_LVALUE) {
        SAVE_STATE();
        sp = op_push_indexed_lvalue(sp, true, false);
        vm_next();
      }
      vm_case(I_PUSH_PROTECTED_INDEXED_LVALUE) {
        SAVE_STATE();
        sp = op_push_indexed_lvalue(sp, false, true);
        vm_next();
      }
      vm_case(I_PUSH_PROTECTED_RINDEXED_LVALUE) {
        SAVE_STATE();
        sp = op_push_indexed_lvalue(sp, true, true);
        vm_next();
      }
      vm_case(I_PUSH_INDEXED_MAP_LVALUE) {
        SAVE_STATE();
        sp = op_push_indexed_map_lvalue(sp, false);
        vm_next();
      }
      vm_case(I_PUSH_PROTECTED_INDEXED_MAP_LVALUE) {
        SAVE_STATE();
        sp = op_push_indexed_map_lvalue(sp, true);
        vm_next();
      }
      vm_case(I_INDEX_LVALUE) {
        // An element of an array held directly by a variable: nothing to
        // count or protect, the element's address is the lvalue.
        if (sp->type == T_LVALUE && sp->u.lvalue->type == T_ARRAY && sp[-1].type == T_NUMBER) {
          array* a = sp->u.lvalue->u.vec;
          int32_t i = sp[-1].u.number;
          if (i >= 0 && uint32_t(i) < a->size) {
            // Here the lvalue is on top and the index below it, so the result takes the slot of
            // the index. A wrong index changes nothing and is left to op_index_lvalue.
            sp--;
            put_lvalue(sp, &a->item[i]);
            vm_next();
          }
        }
        SAVE_STATE();
        sp = op_index_lvalue(sp, false, false);
        vm_next();
      }
      vm_case(I_RINDEX_LVALUE) {
        SAVE_STATE();
        sp = op_index_lvalue(sp, true, false);
        vm_next();
      }
      vm_case(I_PROTECTED_INDEX_LVALUE) {
        SAVE_STATE();
        sp = op_index_lvalue(sp, false, true);
        vm_next();
      }
      vm_case(I_PROTECTED_RINDEX_LVALUE) {
        SAVE_STATE();
        sp = op_index_lvalue(sp, true, true);
        vm_next();
      }
      vm_case(I_RANGE_LVALUE)
      vm_case(I_NR_RANGE_LVALUE)
      vm_case(I_RN_RANGE_LVALUE)
      vm_case(I_RR_RANGE_LVALUE)
      vm_case(I_EXTRACT_LVALUE)
      vm_case(I_PROTECTED_RANGE_LVALUE)
      vm_case(I_PROTECTED_NR_RANGE_LVALUE)
      vm_case(I_PROTECTED_RN_RANGE_LVALUE)
      vm_case(I_PROTECTED_RR_RANGE_LVALUE)
      vm_case(I_PROTECTED_EXTRACT_LVALUE) {
        SAVE_STATE();
        sp = op_range_lvalue(sp, op);
        vm_next();
      }

      // --- Efun-like instructions with an argument count ------------------------------------------
      vm_case(I_SSCANF)
      vm_case(I_PARSE_COMMAND) {
        // These two have a count byte in the code in every case. The default body for efuns reads
        // one only if the descriptor allows a varying number of arguments.
        int num_args = *pc++;
        SAVE_STATE();
        sp = call_efun(op, sp, num_args);
        LOAD_COST();
        vm_next();
      }

      // --- Escape -------------------------------------------------------------------------------
      vm_case(I_ESCAPE) {
        int n = *pc++;
        // The dispatch table ends at the last known escape code, so a larger byte must be stopped
        // here; it would read a label from beyond the table.
        if (n > LAST_ESCAPE_BYTE) {
          SAVE_STATE();
          fatal_error("Unknown stackmachine escape code\n");
        }
        op = ESCAPE_BASE + n;
        // Enters behind the fetch, so the escape byte and the instruction it selects are charged
        // as one instruction.
        goto vm_dispatch_op;
      }

      // --- Efuns and undefined codes ----------------------------------------------------------------
      vm_default {
        if (!is_efun(op)) {
          SAVE_STATE();
          undefined_instruction(op);
        }
        const instruction_descriptor& d = instrs[op];
        int num_args = d.least_args;
        if (d.least_args != d.most_args) num_args = *pc++;
        SAVE_STATE();
        sp = call_efun(op, sp, num_args);
        LOAD_COST();
        vm_next();
      }

      // Placed last, so that the bodies above keep their layout.
      vm_case(I_CALL_OTHER) {
        int num_args = *pc++;
        // The object is args[0] and the name args[1]. Calls with fewer than two arguments or with
        // other types in these places go through call_efun below, which runs the efun body.
        svalue* args = sp - num_args + 1;
        if (num_args >= 2 && args[0].type == T_OBJECT && args[1].type == T_STRING) {
          // An object's function called by name: the arguments need no
          // checks beyond these, and the function runs in this loop; its
          // return finishes the call (see I_RETURN).
          SAVE_STATE();
          // The frame pushed by begin_call_other saves the registers, and this function's argument
          // base is one of those that the return reads back from it.
          args_base = fp;
          if (begin_call_other(sp, num_args)) {
            fp = args_base;
            pc = frame_top->function_start + 2;
            // The same step as at the start of run_bytecode, needed because this call enters the
            // function without starting a new loop. LOAD_COST below then picks up the shifted
            // counter.
            if ((trace_flags & TR_INSTRUCTIONS) && eval_cost < 0) apply_trace_shift();
          }
          // Right for both outcomes: after a successful begin it is the top of the new frame, and
          // otherwise the 0 that the finished call has left as its result.
          sp = stack_top;
          LOAD_COST();
          vm_next();
        }
        SAVE_STATE();
        sp = call_efun(op, sp, num_args);
        LOAD_COST();
        vm_next();
      }
    }

  vm_finish_call_other : {
    // A call_other begun by this loop has returned (see I_RETURN): the
    // result took the place of the first extra argument; the object and the
    // name below it are released and the result takes the object's slot.
    svalue result = *sp;
    // With the object in slot 20 and the name in slot 21, the callee's frame began at slot 22, so
    // its result is there, whether or not further arguments were passed. sp - 2 is therefore the
    // object's slot.
    svalue* args = sp - 2;
    release_value(&args[1]);
    release_value(&args[0]);
    args[0] = result;
    sp = args;
    stack_top = sp;
    LOAD_COST();
    vm_next();
  }

  vm_slow_path:
    // The counter is not negative: either the limit is reached, or it carries
    // the trace shift and may still be below the limit.
    if (uint32_t(cost) - uint32_t(TRACE_SHIFT_WINDOW_LOW) > uint32_t(TRACE_SHIFT_WINDOW_HIGH - TRACE_SHIFT_WINDOW_LOW)) {
      eval_cost = cost;
      if (cost > TRACE_SHIFT_WINDOW_HIGH) remove_trace_shift();
      // The counter starts at minus the limit, so adding the limit gives the cost spent. With a
      // limit of 100000, a counter of 0 prints 100000. The shift was taken out just before so that
      // it does not distort the number.
      std::printf("eval_cost too big %d\n", int32_t(uint32_t(eval_cost) + uint32_t(eval_cost_limit)));
      std::fflush(stdout);
      charge_eval_cost();
      if (error_context_top->kind == ERROR_CONTEXT_ABORT || error_context_top->kind == ERROR_CONTEXT_RECOVERY) {
        // With one of these two contexts on top the budget is refilled before the error is raised,
        // so that code run while handling the error does not hit the limit at its first
        // instruction. charged_eval_cost is set along with it, so that the refill is not taken for
        // cost spent.
        eval_cost = -eval_cost_limit;
        charged_eval_cost = eval_cost;
      }
      code_pos = pc;
      stack_top = sp;
      args_base = fp;
      raise_runtime_error("Too long evaluation. Execution aborted.\n");
    }
    SAVE_STATE();
    if ((trace_flags & TR_INSTRUCTIONS) && trace_test(TR_INSTRUCTIONS)) {
      trace_instruction(op);
    } else {
      // Tracing is off, or the trace test refuses this place. Taking the shift out makes the
      // counter negative again, and the following instructions run at full speed.
      remove_trace_shift();
    }
    LOAD_COST();
    // op still holds the instruction that was interrupted, so it is carried out now without being
    // fetched or charged a second time.
    goto vm_dispatch_op;

  vm_stack_overflow:
    SAVE_STATE();
    raise_runtime_error("stack overflow\n");
  } catch (const runtime_error_unwind&) {
    error_context* ctx = error_context_top;
    // A catch frame set up by another activation of run_bytecode, or a context of another kind, is
    // not ours to resume. The error is passed on until it reaches its owner.
    if (ctx->kind != ERROR_CONTEXT_CATCH || ctx->owner != activation) throw;
    // The frames of the unwound calls: the first one entered from native
    // code had saved the caller registers of this activation.
    for (control_frame* f = ctx->saved_frame_top + 1; f <= frame_top; f++) {
      if (f->extern_call & EXTERN_CALL) {
        current_object = f->saved_object;
        caller_object = f->saved_caller;
        break;
      }
    }
    frame_top = ctx->saved_frame_top;
    // Releases the values the failed calls left on the stack, down to the height it had when the
    // catch began.
    pop_values_to(ctx->saved_stack_top);
    command_giver = ctx->saved_command_giver;
    pop_error_context(ctx);
    control_frame* f = frame_top;
    current_object = f->saved_object;
    pc = f->code_pos;
    fp = f->args_base;
    args_base = fp;
    // The catch frame goes as it does in I_END_CATCH, after its position and argument base have
    // been read. The code then continues behind the guarded expression.
    pop_control_frame();
    sp = stack_top + 1;
    *sp = caught_value;
    caught_value = const_invalid;
    stack_top = sp;
    // Gives back the reserve that I_CATCH took. The global counter is used because the local one
    // is older than the calls that failed, and their cost has to count.
    eval_cost = wrap_sub(eval_cost, 2000);
    cost = eval_cost;
    // The shortage outlasts this catch. The flag makes the restarted loop raise the error again at
    // once, this time for the next context outwards, as this catch has been popped.
    if (out_of_memory) raise_out_of_memory = true;
    goto restart;
  }
}
