// Program blocks: layout and allocation, the sorted name index and its
// lookup by name identity, decoding function words through redirects and
// inherits, reference counting and freeing, and moving a block (pointers
// to offsets and back, or relocation after a copy).
#include "compiler/program.h"

#include <algorithm>
#include <cstdio>

#include "driver/debug_log.h"
#include "driver/settings.h"
#include "interpreter/errors.h"
#include "memory/allocate.h"
#include "values/shared_string.h"

// Both totals rise in note_program_in_memory and fall in free_prog, not in allocate_program, so a
// block must be noted before its last reference goes.
int32_t programs_in_memory = 0;
int64_t program_bytes_in_memory = 0;
uint32_t program_serial_counter = 0;
uint32_t (*reassign_program_serials_hook)() = nullptr;

namespace {

// Table alignment inside the block: the host's pointer alignment, so the
// string, variable and inherit tables can be read directly.
constexpr size_t TABLE_ALIGN = alignof(void*);
// layout_for places the code at sizeof(program) without rounding, and relocate_program subtracts
// the same size to find the old block address.
static_assert(sizeof(program) % TABLE_ALIGN == 0, "code starts aligned behind the record");

// Works because the alignment is a power of two: with 8-byte pointers 13 becomes 20 & ~7 = 16,
// while 16 stays 16.
constexpr size_t align_up(size_t n) { return (n + TABLE_ALIGN - 1) & ~(TABLE_ALIGN - 1); }

// Byte offsets from the start of the block, not pointers; allocate_program adds the block address
// to them.
struct block_layout {
  size_t code, line_table, name_index, func_words, string_table, var_table, inherit_table,
      arg_type_list, arg_type_start, total;
};

// Each table starts where the previous one ended, rounded up, so an empty table takes no room and
// shares its offset with the next. Without save_types both argument type offsets equal the total.
block_layout layout_for(const program_sizes& s) {
  block_layout l;
  size_t at = sizeof(program);
  l.code = at;
  at = align_up(at + s.code_size);
  l.line_table = at;
  at = align_up(at + s.line_table_size);
  l.name_index = at;
  at = align_up(at + s.name_index_count * sizeof(uint16_t));
  l.func_words = at;
  at = align_up(at + s.func_count * sizeof(uint32_t));
  l.string_table = at;
  at = align_up(at + s.string_count * sizeof(char*));
  l.var_table = at;
  at = align_up(at + s.var_count * sizeof(variable_entry));
  l.inherit_table = at;
  at = align_up(at + s.inherit_count * sizeof(inherit_entry));
  l.arg_type_list = at;
  if (s.save_types) at = align_up(at + s.arg_type_count * sizeof(uint16_t));
  l.arg_type_start = at;
  if (s.save_types) at = align_up(at + s.func_count * sizeof(uint16_t));
  l.total = at;
  return l;
}

// Applies f to every table pointer of the record (code first).
template <typename F>
void for_each_table_pointer(program* p, F f) {
  // The address of each field is passed so that f can overwrite it. A table added to the block
  // must be listed here too, or moving the block leaves its pointer stale. The name is absent
  // because it is a separate block.
  f(reinterpret_cast<void**>(&p->code));
  f(reinterpret_cast<void**>(&p->line_table));
  f(reinterpret_cast<void**>(&p->name_index));
  f(reinterpret_cast<void**>(&p->func_words));
  f(reinterpret_cast<void**>(&p->string_table));
  f(reinterpret_cast<void**>(&p->var_table));
  f(reinterpret_cast<void**>(&p->inherit_table));
  f(reinterpret_cast<void**>(&p->arg_type_list));
  f(reinterpret_cast<void**>(&p->arg_type_start));
}

// Names are compared by address, never by text, so a lookup must be given the very pointer the
// program holds.
inline uintptr_t name_identity(const char* name) { return reinterpret_cast<uintptr_t>(name); }

}  // namespace

// Returns nullptr when everything fits, otherwise the message of the first limit exceeded; a count
// equal to its limit passes. The string sum is widened to 64 bits before the addition so that it
// cannot wrap.
const char* check_program_limits(const program_counts& c) {
  if (static_cast<uint64_t>(c.strings) + c.include_names > MAX_PROGRAM_STRINGS) return "Too many strings";
  if (c.functions > MAX_PROGRAM_FUNCTIONS) return "Too many functions";
  if (c.variables > MAX_PROGRAM_VARIABLES) return "Too many variables";
  if (c.code_size > MAX_PROGRAM_CODE || c.inherits > MAX_PROGRAM_INHERITS || c.saved_arg_types > MAX_PROGRAM_ARG_TYPES)
    return "Program too large";
  return nullptr;
}

size_t program_block_bytes(const program_sizes& sizes) { return layout_for(sizes).total; }

// The record and its tables share one block, which a single free_block releases. The block comes
// back with ref 0, so the caller takes the first reference. The table counts are stored in 16 bits
// and must already fit. Returns nullptr when the block cannot be allocated or its size does not
// fit the 32-bit block_size.
program* allocate_program(const program_sizes& s) {
  block_layout l = layout_for(s);
  if (l.total > UINT32_MAX) return nullptr;
  auto* base = static_cast<uint8_t*>(allocate_block(l.total));
  if (!base) return nullptr;
  // Zeroed string and variable names let free_prog skip entries that were never filled in.
  std::memset(base, 0, l.total);
  auto* p = reinterpret_cast<program*>(base);
  p->ref = 0;
  p->code = base + l.code;
  p->name = nullptr;
  p->line_table = base + l.line_table;
  p->name_index = reinterpret_cast<uint16_t*>(base + l.name_index);
  p->func_words = reinterpret_cast<uint32_t*>(base + l.func_words);
  p->string_table = reinterpret_cast<char**>(base + l.string_table);
  p->var_table = reinterpret_cast<variable_entry*>(base + l.var_table);
  // A null table pointer stays null through locate_out, locate_in and relocate_program, which
  // convert only non-null fields.
  p->inherit_table = s.inherit_count ? reinterpret_cast<inherit_entry*>(base + l.inherit_table) : nullptr;
  p->block_size = static_cast<uint32_t>(l.total);
  p->prog_flags = 0;
  p->heart_beat_func = -1;
  if (s.save_types) {
    p->arg_type_list = reinterpret_cast<uint16_t*>(base + l.arg_type_list);
    p->arg_type_start = reinterpret_cast<uint16_t*>(base + l.arg_type_start);
    // Zero would be a valid position in arg_type_list, so functions without recorded types need
    // this marker from the start.
    for (uint32_t i = 0; i < s.func_count; i++) p->arg_type_start[i] = UNKNOWN_ARG_TYPES;
  } else {
    p->arg_type_list = nullptr;
    p->arg_type_start = nullptr;
  }
  p->code_size = s.code_size;
  p->line_table_size = s.line_table_size;
  p->name_index_count = static_cast<uint16_t>(s.name_index_count);
  p->func_count = static_cast<uint16_t>(s.func_count);
  p->string_count = static_cast<uint16_t>(s.string_count);
  p->var_count = static_cast<uint16_t>(s.var_count);
  p->inherit_count = static_cast<uint16_t>(s.inherit_count);
  return p;
}

// Follows a redirect first, then descends through inherits until a word holds a code offset,
// adding up the bases on the way. For example, index 12 through an inherit with func_base 10 and
// var_base 4 becomes index 2 there, with offsets 10 and 4; a further level with bases 1 and 3
// gives index 1 and offsets 11 and 7. The index is not range-checked.
resolved_function resolve_function(const program* prog, int index) {
  resolved_function r{};
  uint32_t word = prog->func_words[index];
  if (is_redirect_word(word)) {
    index += word_redirect_distance(word);
    word = prog->func_words[index];
  }
  // Read before the descent, so these are the flags the function has in the outer program, not in
  // the one that defines it.
  r.flags = word_flags(word);
  int32_t function_offset = 0, variable_offset = 0;
  while (is_inherited_word(word)) {
    const inherit_entry& inherit = prog->inherit_table[word_inherit_index(word)];
    index -= inherit.func_base;
    function_offset += inherit.func_base;
    variable_offset += inherit.var_base;
    prog = inherit.inherited_prog;
    word = prog->func_words[index];
    // An inherited program's own redirect entries are kept in the copies,
    // so one is only met here in a hand-made table; follow it the same way.
    if (is_redirect_word(word)) {
      index += word_redirect_distance(word);
      word = prog->func_words[index];
    }
  }
  r.prog = prog;
  r.index = index;
  r.start = word_code_offset(word);
  r.function_offset = function_offset;
  r.variable_offset = variable_offset;
  return r;
}

// The name is read from the header of the resolved code, so an inherited function gets its name
// from the program that defines it.
char* function_name(const program* prog, int index) {
  return header_function_name(resolved_start(resolve_function(prog, index)));
}

// Binary search over the half-open range low to high; it relies on the order made by
// sort_name_index. The result is a function index, not a position in name_index, or -1 when the
// name is absent.
int lookup_function_name(const program* prog, const char* name) {
  uintptr_t wanted = name_identity(name);
  int low = 0, high = prog->name_index_count;
  while (low < high) {
    int mid = (low + high) / 2;
    int index = prog->name_index[mid];
    uintptr_t candidate = name_identity(function_name(prog, index));
    if (candidate == wanted) return index;
    if (candidate < wanted)
      low = mid + 1;
    else
      high = mid;
  }
  return -1;
}

// The function words, inherit table and code headers must be in place first, since each comparison
// resolves both functions to reach their names.
void sort_name_index(program* prog) {
  // Names are unique within a program, so any sort gives one order.
  std::sort(prog->name_index, prog->name_index + prog->name_index_count, [prog](uint16_t a, uint16_t b) {
    return name_identity(function_name(prog, a)) < name_identity(function_name(prog, b));
  });
}

// Returns nullptr both when the program saved no types and when this function's types are unknown.
const uint16_t* function_arg_types(const program* prog, int index) {
  if (!prog->arg_type_start) return nullptr;
  uint16_t at = prog->arg_type_start[index];
  if (at == UNKNOWN_ARG_TYPES) return nullptr;
  return prog->arg_type_list + at;
}

// Counts only the unbroken run at the start of the table: an entry lacking either flag ends it,
// even if later entries carry both.
uint32_t virtual_group_variables(const program* p) {
  uint32_t groups = 0;
  while (groups < p->var_count &&
         (p->var_table[groups].flags & (FN_FROM_INHERIT | MOD_VIRTUAL)) == (FN_FROM_INHERIT | MOD_VIRTUAL))
    groups++;
  return groups;
}

// Tests the first variable behind the inherited program's own leading run. With var_base 10 and a
// run of 2 the slot is 12; if the run covers all its variables there is nothing to test and the
// answer is false.
bool inherit_holds_virtually(const program* prog, const inherit_entry& e) {
  uint32_t groups = virtual_group_variables(e.inherited_prog);
  if (groups >= e.inherited_prog->var_count) return false;
  uint32_t slot = e.var_base + groups;
  return slot < prog->var_count && (prog->var_table[slot].flags & MOD_VIRTUAL);
}

// When the 32-bit counter wraps to 0, the hook, if set, supplies the serial; otherwise counting
// restarts at 1.
uint32_t next_program_serial() {
  if (++program_serial_counter == 0) {
    if (reassign_program_serials_hook) return reassign_program_serials_hook();
    program_serial_counter = 1;
  }
  return program_serial_counter;
}

// free_prog subtracts block_size again, so the field must not change while the program is counted.
void note_program_in_memory(const program* prog) {
  programs_in_memory++;
  program_bytes_in_memory += prog->block_size;
}

void reference_prog(program* prog, const char* reason) {
  prog->ref++;
  if (debug_level)
    std::printf("reference_prog: %s ref %d (%s)\n", prog->name ? prog->name : "", prog->ref, reason);
}

// Nothing is freed until the last reference goes. With free_texts false only the block itself is
// freed: its strings, its name and its references to inherited programs are left alone.
void free_prog(program* prog, bool free_texts) {
  prog->ref--;
  if (prog->ref > 0) return;
  if (prog->ref < 0) fatal_error("Negative ref count for prog ref.\n");
  if (debug_level) std::printf("free_prog: %s\n", prog->name ? prog->name : "");
  programs_in_memory--;
  program_bytes_in_memory -= prog->block_size;
  if (free_texts) {
    for (int i = 0; i < prog->func_count; i++) {
      uint32_t word = prog->func_words[i];
      // An inherited function's name belongs to the defining program, so releasing it here would
      // drop a reference this program does not hold.
      if (is_inherited_word(word)) continue;
      char* name = header_function_name(prog->code + word_code_offset(word));
      if (name) release_shared_string(name);
    }
    for (int i = 0; i < prog->string_count; i++)
      if (prog->string_table[i]) release_shared_string(prog->string_table[i]);
    for (int i = 0; i < prog->var_count; i++)
      if (prog->var_table[i].name) release_shared_string(prog->var_table[i].name);
    // Gives up one reference per inherit entry; an inherited program is freed in turn only if that
    // was its last.
    for (int i = 0; i < prog->inherit_count; i++) free_prog(prog->inherit_table[i].inherited_prog, true);
    if (prog->name) free_block(prog->name);
  }
  free_block(prog);
}

// Until locate_in runs, the table fields hold offsets and must not be followed. No real table has
// offset 0, because the code starts behind the record, so null remains distinguishable. Pointers
// stored inside the tables are not converted.
void locate_out(program* prog) {
  uintptr_t base = reinterpret_cast<uintptr_t>(prog);
  if (debug_level > 1) {
    // Show the pointers as they are before the conversion.
    write_debug_log("locate_out: %lX %lX %lX %lX %lX %lX %lX %lX\n",
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(prog->code)),
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(prog->line_table)),
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(prog->name_index)),
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(prog->func_words)),
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(prog->string_table)),
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(prog->var_table)),
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(prog->inherit_table)),
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(prog->arg_type_start)));
  }
  for_each_table_pointer(prog, [base](void** field) {
    if (*field) *field = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(*field) - base);
  });
}

// Adds the block's present address, which may differ from the one locate_out subtracted. Running
// it on fields that already hold pointers would corrupt them.
void locate_in(program* prog) {
  uintptr_t base = reinterpret_cast<uintptr_t>(prog);
  for_each_table_pointer(prog, [base](void** field) {
    if (*field) *field = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(*field) + base);
  });
  if (debug_level > 1) {
    write_debug_log("locate_in: %lX %lX %lX %lX %lX %lX %lX\n",
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(prog->code)),
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(prog->line_table)),
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(prog->name_index)),
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(prog->func_words)),
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(prog->string_table)),
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(prog->var_table)),
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(prog->inherit_table)));
  }
}

// For a block copied while its fields still held full pointers: with the old block at 0x1000 and
// the new at 0x5000, a table at 0x1200 moves to 0x5200. The code pointer must still be the old one
// on entry.
void relocate_program(program* prog) {
  // The code lies directly behind the record, so the old block address is
  // the old code pointer minus the record size.
  uintptr_t old_base = reinterpret_cast<uintptr_t>(prog->code) - sizeof(program);
  // Both bases are fixed before the loop, because the first field it rewrites is the code pointer
  // that old_base came from.
  uintptr_t new_base = reinterpret_cast<uintptr_t>(prog);
  for_each_table_pointer(prog, [old_base, new_base](void** field) {
    if (*field) *field = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(*field) - old_base + new_base);
  });
}
