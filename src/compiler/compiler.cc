// The compiler's entry point and the state of one compilation: program
// strings, the compiler stack, the line-number events, and the assembly of
// the finished tables into one `program` block. On any error everything
// collected is released and no program is made.
#include "compiler/compiler.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "compiler/bytecode.h"
#include "compiler/compile_errors.h"
#include "compiler/identifiers.h"
#include "compiler/instructions.h"
#include "compiler/lexer.h"
#include "compiler/line_numbers.h"
#include "driver/clock.h"
#include "driver/debug_log.h"
#include "interpreter/errors.h"
#include "values/shared_string.h"

// Turns one source file into a program block. compile_program_file installs the lexer hooks and
// runs the parser, which fills this shared record; assemble_program then copies the record into
// the block, and end_compilation releases what is left. String references change owner by setting
// the old slot to null, so the cleanup releases just what was not handed over. The record serves
// one compilation at a time.
compilation_state compilation;

namespace {

bool compiling = false;
bool stack_overflow_reported = false;

// Hashes the pointer, not the text, which fits because shared strings are compared by address. All
// bytes of the address are XORed into a value from 0 to 255: 0x1234 gives 0x12 ^ 0x34 = 0x26.
uint8_t address_hash(const char* s) {
  uintptr_t a = reinterpret_cast<uintptr_t>(s);
  uint8_t h = 0;
  for (size_t i = 0; i < sizeof a; i++) h ^= static_cast<uint8_t>(a >> (8 * i));
  return h;
}

// Swapping with an empty temporary gives the storage back, whereas clear() would keep the
// capacity.
template <typename T>
void clear_vector(compile_vector<T>& v) {
  compile_vector<T>().swap(v);
}

int32_t last_mark_line = 0;

void on_newline() { record_line_start(); }

void on_include_start(const char* name) {
  // The event takes over this reference. It goes on to the line encoder when the table is built,
  // or is released with the compilation state. When sharing fails, no event is recorded.
  char* shared = share_string(name ? name : "");
  if (!shared) return;
  compilation.line_events.push_back(line_event{LINE_EVENT_INCLUDE_START, code_size(), current_line, 0, 0, shared});
}

void on_include_end() {
  // Uses the line of the latest mark instead of current_line.
  compilation.line_events.push_back(line_event{LINE_EVENT_INCLUDE_END, code_size(), last_mark_line, 0, 0, nullptr});
}

// Only empties the tables and releases no reference, so release_compilation_state must have run
// for the compilation before.
void reset_state() {
  compilation.code.clear();
  compilation.code.reserve(2048);
  compilation.functions.clear();
  compilation.virtual_variables.clear();
  compilation.nonvirtual_variables.clear();
  compilation.inherits.clear();
  compilation.variable_names.clear();
  compilation.arg_types.clear();
  compilation.strings.clear();
  compilation.string_chain.clear();
  // -1 ends a chain, because 0 is a valid string index. The offsets and indexes set to -1 below
  // follow the same rule.
  for (int32_t& h : compilation.string_heads) h = -1;
  std::memset(compilation.string_present, 0, sizeof compilation.string_present);
  compilation.line_events.clear();
  compilation.held_strings.clear();
  compilation.call_arg_types.clear();
  compilation.local_count = 0;
  compilation.arg_count = 0;
  compilation.local_declaration_type = TYPE_MIXED;
  compilation.locals_overflowed = false;
  compilation.checked_return_type = 0;
  compilation.function_start = -1;
  compilation.current_function = -1;
  compilation.defined_functions = false;
  compilation.current_head = declaration_head{0, 0, false, nullptr};
  compilation.current_global = -1;
  compilation.initializer_instruction = 0;
  compilation.has_initializers = false;
  compilation.compiled_variable_initializer = false;
  compilation.virtual_insert_reported = false;
  compilation.init_pending_jump = -1;
  compilation.init_function_start = -1;
  compilation.heart_beat_func = -1;
  compilation.virtual_group_end = 0;
  compilation.inherit_batches = 0;
  compilation.compiler_stack_depth = 0;
  compilation.inherit_function_modifiers = 0;
  compilation.inherit_variable_modifiers = 0;
  compilation.missing_inherit = nullptr;
  compilation.out_of_memory_reported = false;
  stack_overflow_reported = false;
  last_mark_line = 0;
  reset_function_codegen();
}

}  // namespace

// ---- Compiler stack -------------------------------------------------------------

void push_compiler_stack(int entries) {
  compilation.compiler_stack_depth += entries;
  // Reported once per compilation. The depth goes on counting past the limit, so that the later
  // pops still balance.
  if (compilation.compiler_stack_depth > COMPILER_STACK_SIZE && !stack_overflow_reported) {
    compile_error("Compiler stack overflow");
    stack_overflow_reported = true;
  }
}

void pop_compiler_stack(int entries) {
  compilation.compiler_stack_depth -= entries;
  // A negative depth means pushes and pops do not match, which is an error of the compiler and not
  // of the compiled source, hence the fatal stop.
  if (compilation.compiler_stack_depth < 0) fatal_error("Compiler stack underflow.\n");
}

// ---- Strings ----------------------------------------------------------------------

int32_t store_program_string(char* shared, bool* added) {
  *added = false;
  // A null string yields index 0 with nothing added, so a caller has to look at `added` before
  // taking anything back.
  if (!shared) return 0;
  uint8_t h = address_hash(shared);
  // string_present is a set of 256 bits, one per hash value: h = 77 is bit 13 of word 2. A clear
  // bit skips the chain walk altogether.
  if (compilation.string_present[h >> 5] & (1u << (h & 31))) {
    for (int32_t i = compilation.string_heads[h]; i >= 0; i = compilation.string_chain[i])
      if (compilation.strings[i] == shared) return i;
  }
  int32_t index = static_cast<int32_t>(compilation.strings.size());
  // The table holds its own reference; the caller's stays with the caller.
  increment_shared_string(shared);
  compilation.strings.push_back(shared);
  // A new string goes to the front of its chain and links to the former head, or to -1 when the
  // chain was empty. take_back_last_string relies on this order.
  compilation.string_chain.push_back(
      (compilation.string_present[h >> 5] & (1u << (h & 31))) ? compilation.string_heads[h] : -1);
  compilation.string_heads[h] = index;
  compilation.string_present[h >> 5] |= 1u << (h & 31);
  *added = true;
  return index;
}

// Undoes the latest store_program_string. Only the newest index is accepted, since that string is
// the head of its chain and its link is the former head; other indexes are ignored. Call it only
// for a string that was really added: an older string can also be the last one, and earlier code
// may refer to it.
void take_back_last_string(int32_t index) {
  if (index < 0 || index + 1 != static_cast<int32_t>(compilation.strings.size())) return;
  char* s = compilation.strings[index];
  uint8_t h = address_hash(s);
  compilation.string_heads[h] = compilation.string_chain[index];
  // An emptied chain also clears its presence bit, so the next lookup stops at once.
  if (compilation.string_heads[h] < 0) compilation.string_present[h >> 5] &= ~(1u << (h & 31));
  compilation.strings.pop_back();
  compilation.string_chain.pop_back();
  release_shared_string(s);
}

char* hold_token_string(char* shared) {
  // The list takes over the caller's reference and keeps it until the compilation ends, so callers
  // must not release the string themselves.
  if (shared) compilation.held_strings.push_back(shared);
  return shared;
}

// ---- Line numbers -------------------------------------------------------------------

void record_line_start() {
  compilation.line_events.push_back(line_event{LINE_EVENT_MARK, code_size(), current_line, 0, 0, nullptr});
  last_mark_line = current_line;
}

void record_relocation(int32_t offset, int32_t length, int32_t line) {
  // Two lines are kept: `line` is where the moved code came from, and current_line is the line at
  // the place where it now stands.
  compilation.line_events.push_back(line_event{LINE_EVENT_RELOCATION, offset, line, length, current_line, nullptr});
}

// The events stay in the order of their code offsets: every event is
// recorded at the current end of the code, and every change below keeps
// the order. Changes happen near the end of the code, so the events they
// touch are a short tail of the list, found by binary search.
size_t first_line_event_at(int32_t at) {
  auto& events = compilation.line_events;
  return static_cast<size_t>(std::partition_point(events.begin(), events.end(),
                                                  [at](const line_event& e) { return e.offset < at; }) -
                             events.begin());
}

// Events exactly at `at` move too. With offsets 10, 20 and 30, at = 20 and delta = 2, the result
// is 10, 22 and 32. A negative delta must not carry an event below the one before it, or the
// binary search fails.
void shift_line_events(int32_t at, int32_t delta) {
  auto& events = compilation.line_events;
  for (size_t i = first_line_event_at(at); i < events.size(); i++) events[i].offset += delta;
}

// Collapses the events behind `from`, up to and including `to`, onto `from`. For 40 to 46, events
// at 40, 43, 46 and 47 end at 40, 40, 40 and 47. Returns the line of the first mark moved, or -1
// without one.
int32_t drop_line_events_in(int32_t from, int32_t to) {
  auto& events = compilation.line_events;
  int32_t first_line = -1;
  for (size_t i = first_line_event_at(from + 1); i < events.size() && events[i].offset <= to; i++) {
    if (events[i].kind == LINE_EVENT_MARK && first_line < 0) first_line = events[i].line;
    events[i].offset = from;
  }
  return first_line;
}

// Moves the half-open range back: an event at `from` is lowered, one at `to` is not. The range
// must not pass the events before it, as the list has to stay sorted.
void move_line_events_back(int32_t from, int32_t to, int32_t delta) {
  auto& events = compilation.line_events;
  for (size_t i = first_line_event_at(from); i < events.size() && events[i].offset < to; i++)
    events[i].offset -= delta;
}

namespace {

void build_line_table(line_number_encoder* enc) {
  line_numbers_begin(enc);
  for (line_event& e : compilation.line_events) {
    uint32_t offset = static_cast<uint32_t>(std::max<int32_t>(e.offset, 0));
    switch (e.kind) {
      case LINE_EVENT_MARK:
        line_numbers_record(enc, offset, e.line);
        break;
      case LINE_EVENT_INCLUDE_START:
        line_numbers_record(enc, offset, e.line);
        line_numbers_include_start(enc, offset, e.line, e.name);
        // The encoder has the name now; null keeps release_compilation_state from releasing it
        // again.
        e.name = nullptr;
        break;
      case LINE_EVENT_INCLUDE_END:
        line_numbers_include_end(enc, offset, e.line);
        break;
      case LINE_EVENT_RELOCATION:
        // First brings the table up to the start of the moved block with the surrounding line,
        // then covers the block's length with the line it came from.
        line_numbers_record(enc, offset, e.at_line);
        line_numbers_relocate(enc, offset + static_cast<uint32_t>(e.length), e.line);
        break;
      default:
        break;
    }
  }
  // The closing record carries the table to the end of the code, so no code may be emitted after
  // this.
  line_numbers_record(enc, static_cast<uint32_t>(code_size()), current_line);
}

}  // namespace

// ---- Assembly -----------------------------------------------------------------------

namespace {

// The last __INIT jump becomes `const1`, `return`; the two operand bytes
// left over are removed.
void finish_init_function() {
  int32_t jump = compilation.init_pending_jump;
  // Also leaves when no jump is pending, as init_pending_jump is then -1.
  if (jump < 1 || jump + JUMP_OPERAND_BYTES > code_size()) return;
  compilation.code[jump - 1] = I_CONST1;
  compilation.code[jump] = I_RETURN;
  // With jump = 101, const1 stands at 100 and return at 101; bytes 102 and 103 go, and a function
  // at 110 moves to 108. The line events follow in the same way: those at 102 and 103 fall to 101,
  // later ones drop by 2.
  compilation.code.erase(compilation.code.begin() + jump + 1, compilation.code.begin() + jump + 3);
  for (function_entry& f : compilation.functions)
    if (!(f.flags & FN_FROM_INHERIT) && static_cast<int32_t>(f.offset) > jump) f.offset -= 2;
  drop_line_events_in(jump, jump + 2);
  shift_line_events(jump + 3, -2);
  compilation.init_pending_jump = -1;
  char* name = share_string("__INIT");
  if (!name) return;
  hold_token_string(name);
  int32_t start = compilation.init_function_start;
  write_function_header(&compilation.code[start - FUNCTION_PREFIX_BYTES], name, TYPE_MIXED, 0, 0);
  identifier* id = declare_global_identifier(std::string_view("__INIT"));
  if (!id) return;
  // An entry this file already has for the name is reused and keeps its name reference. An
  // inherited entry is left as it is; a new one is appended and the identifier is pointed at it.
  if (id->global.function_index >= 0) {
    function_entry& f = compilation.functions[id->global.function_index];
    if (!(f.flags & FN_FROM_INHERIT)) {
      f.flags = 0;
      f.offset = static_cast<uint32_t>(start);
      f.type = TYPE_MIXED;
      f.arg_count = 0;
      f.local_count = 0;
      return;
    }
  }
  function_entry f{};
  // The reference from share_string went to the held strings, so the entry needs one of its own.
  increment_shared_string(name);
  f.name = name;
  f.offset = static_cast<uint32_t>(start);
  f.type = TYPE_MIXED;
  f.arg_types = -1;
  f.origin_index = -1;
  f.inherit_batch = -1;
  compilation.functions.push_back(f);
  id->global.function_index = static_cast<int32_t>(compilation.functions.size()) - 1;
}

// Gives each function that was declared here but has no body a header and an `undef` instruction,
// so that its function word has real code to point at.
void add_undef_stubs() {
  for (function_entry& f : compilation.functions) {
    if ((f.flags & FN_FROM_INHERIT) || !(f.flags & FN_NO_BODY)) continue;
    for (int i = 0; i < FUNCTION_HEADER_BYTES; i++) emit_byte(0);
    // A function's offset points two bytes before the end of its header. The address into the code
    // is taken only after the bytes are emitted, because emitting can move the vector's storage.
    int32_t start = code_size() - 2;
    write_function_header(&compilation.code[start - FUNCTION_PREFIX_BYTES], f.name, static_cast<uint8_t>(f.type),
                          f.arg_count, f.local_count);
    emit_instruction(I_UNDEF);
    f.offset = static_cast<uint32_t>(start);
  }
}

// Makes each redirect point straight at its final entry. A redirect's offset is a distance between
// function indexes: if entry 2 has offset 3 and entry 5 is a redirect with offset 2, entry 2 ends
// with offset 5, for entry 7. The step limit ends a cycle, and a target outside the table becomes
// the entry itself.
void shorten_redirects() {
  int32_t n = static_cast<int32_t>(compilation.functions.size());
  for (int32_t i = 0; i < n; i++) {
    function_entry& f = compilation.functions[i];
    if (!(f.flags & FN_REDIRECT)) continue;
    int32_t target = i + static_cast<int32_t>(f.offset);
    for (int32_t steps = 0; steps < n && target >= 0 && target < n &&
                            (compilation.functions[target].flags & FN_REDIRECT);
         steps++)
      target += static_cast<int32_t>(compilation.functions[target].offset);
    if (target < 0 || target >= n) target = i;
    f.offset = static_cast<uint32_t>(target - i);
  }
}

uint32_t function_word(const function_entry& f) {
  // Redirects are tested first because their offset is an index distance, while the other two
  // forms store theirs as it is.
  if (f.flags & FN_REDIRECT) return make_redirect_function_word(static_cast<int32_t>(f.offset), f.flags);
  if (f.flags & FN_FROM_INHERIT) return make_inherited_function_word(f.offset, f.flags);
  return make_own_function_word(f.offset, f.flags);
}

// Used both to size the name index and to fill it, so the two counts agree.
bool in_name_index(const function_entry& f) { return !(f.flags & (MOD_PRIVATE | FN_INVISIBLE | FN_NO_BODY)); }

}  // namespace

// Returns null only with at least one error counted. The order matters: the init function can add
// an entry and shortens the code, stubs lengthen it, and the line table needs the final code size.
program* assemble_program(const char* file_name) {
  // Non-virtual inherits get their final variable offsets.
  int32_t virtual_total = static_cast<int32_t>(compilation.virtual_variables.size());
  // Virtual variables come first in the finished table. With 3 of them, a non-virtual inherit at
  // base 2 moves to base 5; virtual blocks keep their base.
  for (inherit_build& inh : compilation.inherits)
    if (!inh.virtual_block) inh.var_base += virtual_total;

  if (compilation.has_initializers) finish_init_function();

  line_number_encoder enc;
  program_counts counts{};
  counts.strings = static_cast<uint32_t>(compilation.strings.size());
  counts.functions = static_cast<uint32_t>(compilation.functions.size());
  counts.variables = static_cast<uint32_t>(virtual_total + compilation.nonvirtual_variables.size());
  counts.inherits = static_cast<uint32_t>(compilation.inherits.size());
  counts.code_size = static_cast<uint32_t>(code_size());
  counts.saved_arg_types = pragma_save_types ? static_cast<uint32_t>(compilation.arg_types.size()) : 0;
  if (compile_error_count == 0) {
    if (const char* message = check_program_limits(counts)) compile_error(message);
  }
  if (compile_error_count != 0) return nullptr;

  shorten_redirects();
  add_undef_stubs();
  build_line_table(&enc);
  counts.include_names = static_cast<uint32_t>(enc.include_names.size());
  counts.code_size = static_cast<uint32_t>(code_size());
  // Checked again because the stubs have lengthened the code and the number of include names is
  // known only now.
  if (const char* message = check_program_limits(counts)) {
    compile_error(message);
    line_numbers_release(&enc);
    return nullptr;
  }

  program_sizes sizes{};
  sizes.code_size = counts.code_size;
  sizes.line_table_size = static_cast<uint32_t>(enc.bytes.size());
  uint32_t visible = 0;
  for (const function_entry& f : compilation.functions)
    if (in_name_index(f)) visible++;
  sizes.name_index_count = visible;
  sizes.func_count = counts.functions;
  sizes.string_count = counts.strings + counts.include_names;
  sizes.var_count = counts.variables;
  sizes.inherit_count = counts.inherits;
  sizes.save_types = pragma_save_types;
  sizes.arg_type_count = static_cast<uint32_t>(compilation.arg_types.size());
  program* prog = allocate_program(sizes);
  size_t name_length = std::strlen(file_name);
  char* name_copy = static_cast<char*>(allocate_block(name_length + 1));
  // Both allocations are tried before the test, so whichever succeeded is freed here.
  if (!prog || !name_copy) {
    if (prog) free_block(prog);
    if (name_copy) free_block(name_copy);
    line_numbers_release(&enc);
    compile_error("Out of memory");
    return nullptr;
  }
  std::memcpy(name_copy, file_name, name_length + 1);
  prog->name = name_copy;

  if (sizes.code_size) std::memcpy(prog->code, compilation.code.data(), sizes.code_size);
  if (sizes.line_table_size) std::memcpy(prog->line_table, enc.bytes.data(), sizes.line_table_size);
  uint32_t k = 0;
  for (uint32_t i = 0; i < counts.functions; i++) {
    const function_entry& f = compilation.functions[i];
    prog->func_words[i] = function_word(f);
    if (in_name_index(f)) prog->name_index[k++] = static_cast<uint16_t>(i);
    // Every body of this program names its function: one reference each.
    if (!(f.flags & FN_FROM_INHERIT)) increment_shared_string(header_function_name(prog->code + f.offset));
  }
  for (uint32_t i = 0; i < counts.strings; i++) {
    // The table's reference moves into the program; the null left behind makes the later cleanup
    // skip it.
    prog->string_table[i] = compilation.strings[i];
    compilation.strings[i] = nullptr;
  }
  // The include names follow, the first include file last.
  for (uint32_t i = 0; i < counts.include_names; i++)
    prog->string_table[counts.strings + i] = enc.include_names[counts.include_names - 1 - i];
  // These references now belong to the string table, so the encoder must forget them before it is
  // released below.
  enc.include_names.clear();
  for (uint32_t i = 0; i < counts.variables; i++) {
    const variable_build& v = i < static_cast<uint32_t>(virtual_total)
                                  ? compilation.virtual_variables[i]
                                  : compilation.nonvirtual_variables[i - virtual_total];
    // The build record still releases its own reference at the end, so the program takes another.
    increment_shared_string(v.name);
    prog->var_table[i] = variable_entry{v.name, v.flags};
  }
  for (uint32_t i = 0; i < counts.inherits; i++) {
    const inherit_build& inh = compilation.inherits[i];
    prog->inherit_table[i] =
        inherit_entry{inh.prog, static_cast<uint16_t>(inh.func_base), static_cast<uint16_t>(inh.var_base)};
    reference_prog(inh.prog, "inheritance");
  }
  if (sizes.save_types) {
    for (uint32_t i = 0; i < sizes.arg_type_count; i++) prog->arg_type_list[i] = compilation.arg_types[i];
    for (uint32_t i = 0; i < counts.functions; i++) {
      int32_t at = compilation.functions[i].arg_types;
      // A function without recorded argument types gets a marker, since 0 is a valid start in the
      // list.
      prog->arg_type_start[i] = at >= 0 ? static_cast<uint16_t>(at) : UNKNOWN_ARG_TYPES;
    }
  }
  prog->heart_beat_func = compilation.heart_beat_func;
  prog->prog_serial = next_program_serial();
  prog->compiled_at = static_cast<int32_t>(driver_time);
  sort_name_index(prog);
  line_numbers_release(&enc);
  return prog;
}

// ---- Release ---------------------------------------------------------------------

void release_compilation_state() {
  // References are released before the vectors are emptied, since the vectors hold the only
  // pointers to them.
  for (function_entry& f : compilation.functions)
    if (f.name) release_shared_string(f.name);
  for (variable_build& v : compilation.virtual_variables) release_shared_string(v.name);
  for (variable_build& v : compilation.nonvirtual_variables) release_shared_string(v.name);
  for (char* s : compilation.strings)
    if (s) release_shared_string(s);
  for (line_event& e : compilation.line_events)
    if (e.name) release_shared_string(e.name);
  for (char* s : compilation.held_strings) release_shared_string(s);
  free_moved_code_blocks();
  clear_vector(compilation.code);
  clear_vector(compilation.functions);
  clear_vector(compilation.virtual_variables);
  clear_vector(compilation.nonvirtual_variables);
  clear_vector(compilation.inherits);
  clear_vector(compilation.variable_names);
  clear_vector(compilation.arg_types);
  clear_vector(compilation.strings);
  clear_vector(compilation.string_chain);
  clear_vector(compilation.line_events);
  clear_vector(compilation.held_strings);
  clear_vector(compilation.call_arg_types);
  reset_function_codegen();
}

// ---- Entry point ------------------------------------------------------------------

namespace {

// The end of every compilation, normal or unwinding: the lexer lets go of
// the file, the compiler's names and tables are released, a program that
// must not be handed out is freed, and the next compilation may start.
void end_compilation(const lexer_hook_table& saved_hooks, program*& prog, bool keep_program) {
  finish_source_file();
  drop_local_names();
  reset_compilation_identifiers();
  // Just the three hooks replaced for the compilation are put back; changes to other entries of
  // the table survive.
  lexer_hooks.newline = saved_hooks.newline;
  lexer_hooks.include_start = saved_hooks.include_start;
  lexer_hooks.include_end = saved_hooks.include_end;
  if (prog && !keep_program) {
    reference_prog(prog, "discard");
    free_prog(prog, true);
    // `prog` is the caller's own variable, so the caller cannot return the freed program.
    prog = nullptr;
  }
  release_compilation_state();
  // Cleared last, so a compilation started by the cleanup itself would still be caught.
  compiling = false;
}

}  // namespace

// The outcome has a program, a count of errors, or the name of an inherited file that is missing.
// In the last case nothing is assembled, and the caller receives the reference to the name.
compile_outcome compile_program_file(int fd, const char* file_name) {
  compile_outcome outcome{nullptr, 0, nullptr};
  // The tables and flags are global, so a nested call would overwrite the running compilation.
  if (compiling) fatal_error("compile_program_file called during a compilation\n");
  compiling = true;
  reset_compile_errors();
  hold_compile_error_reports();
  reset_state();
  lexer_hook_table saved_hooks = lexer_hooks;
  lexer_hooks.newline = on_newline;
  lexer_hooks.include_start = on_include_start;
  lexer_hooks.include_end = on_include_end;
  program* prog = nullptr;
  // Anything that unwinds out of the compilation (an error raised by a
  // master apply the compiler makes) still ends it, so the next one can run.
  try {
    try {
      begin_source_file(fd, file_name);
      bool parsed = run_parser();
      if (compilation.missing_inherit) {
        outcome.missing_inherit = compilation.missing_inherit;
        // The reference has moved to the outcome; null keeps the unwinding path from releasing it
        // twice.
        compilation.missing_inherit = nullptr;
      } else if (parsed && compile_error_count == 0) {
        prog = assemble_program(file_name);
        // A program over the limits (or out of memory) is not built.
        if (prog) note_program_in_memory(prog);
      }
    } catch (const std::bad_alloc&) {
      // Running out of memory becomes an ordinary compile error: the count is no longer zero, and
      // the normal ending below follows.
      compile_error("Out of memory");
      prog = nullptr;
    }
  } catch (...) {
    // The state is cleaned up and the waiting reports are dropped before the exception goes on to
    // the caller, who gets no outcome.
    end_compilation(saved_hooks, prog, false);
    drop_compile_error_reports();
    if (outcome.missing_inherit) release_shared_string(outcome.missing_inherit);
    if (compilation.missing_inherit) release_shared_string(compilation.missing_inherit);
    compilation.missing_inherit = nullptr;
    throw;
  }
  // A program is kept only if the whole compilation counted no error.
  end_compilation(saved_hooks, prog, compile_error_count == 0);
  keep_compile_error_reports();
  outcome.result = prog;
  outcome.errors = compile_error_count;
  return outcome;
}
