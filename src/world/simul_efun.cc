// The simul_efun table, rebuilt from the simul_efun object's program each
// time the master's "get_simul_efun" is asked: entry numbers stay with
// their name and argument count across reloads (compiled code calls by
// number), the first 256 entries get a direct call, and functions that
// went away keep their entry, unresolved, so an old call finds them by
// name or fails cleanly. Also process_string.
#include "world/simul_efun.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/identifiers.h"
#include "compiler/instructions.h"
#include "compiler/program.h"
#include "interpreter/dispatch.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "memory/allocate.h"
#include "users/interactive.h"
#include "values/array.h"
#include "values/shared_string.h"
#include "values/string_block.h"
#include "world/object.h"
#include "world/wizlist.h"

simul_efun_table_entry** simul_efun_table = nullptr;
int32_t simul_efun_count = 0;
char* simul_efun_file_name = nullptr;
program* simul_efun_program = nullptr;
svalue simul_efun_kept_answer = {};

namespace {

int32_t table_capacity = 0;
object* simul_efun_ob = nullptr;
// The further simul_efun files (the kept array's strings from the second
// on), private copies in one nullptr-terminated list.
char** further_files = nullptr;

[[noreturn]] void out_of_memory_error() { raise_runtime_error("Out of memory\n"); }

svalue* ask_master(const char* name, int num_args) {
  object* master = error_hooks.master_object ? error_hooks.master_object() : nullptr;
  if (!master || is_destructed(master) || !error_hooks.apply_master) {
    pop_values(num_args);
    return nullptr;
  }
  return error_hooks.apply_master(name, num_args);
}

void free_further_files() {
  if (!further_files) return;
  for (char** f = further_files; *f; f++) free_block(*f);
  free_block(further_files);
  further_files = nullptr;
}

void keep_further_files(const array* a) {
  uint32_t n = 0;
  while (n + 1 < a->size && a->item[n + 1].type == T_STRING) n++;
  if (n == 0) return;
  auto** list = static_cast<char**>(allocate_permanent(sizeof(char*) * (n + 1)));
  if (!list) out_of_memory_error();
  for (uint32_t i = 0; i < n; i++) {
    const svalue* v = &a->item[i + 1];
    size_t length = string_value_length(v);
    list[i] = static_cast<char*>(allocate_permanent(length + 1));
    if (!list[i]) {
      for (uint32_t j = 0; j < i; j++) free_block(list[j]);
      free_block(list);
      out_of_memory_error();
    }
    std::memcpy(list[i], v->u.string, length);
    list[i][length] = '\0';
  }
  list[n] = nullptr;
  further_files = list;
}

// A new entry at the end, the table grown in steps of 12 beyond need.
int32_t new_entry(char* name, uint8_t arg_count) {
  if (simul_efun_count >= table_capacity) {
    int32_t capacity = simul_efun_count + 12;
    auto** grown = static_cast<simul_efun_table_entry**>(allocate_permanent(sizeof(void*) * size_t(capacity)));
    if (!grown) out_of_memory_error();
    if (simul_efun_table) {
      std::memcpy(grown, simul_efun_table, sizeof(void*) * size_t(simul_efun_count));
      free_block(simul_efun_table);
    }
    simul_efun_table = grown;
    table_capacity = capacity;
  }
  auto* e = static_cast<simul_efun_table_entry*>(allocate_permanent(sizeof(simul_efun_table_entry)));
  if (!e) out_of_memory_error();
  *e = simul_efun_table_entry{};
  increment_shared_string(name);
  e->call.name = name;
  e->call.arg_count = arg_count;
  e->same_name_link = -1;
  // Chained behind the newest entry of the same name.
  for (int32_t i = simul_efun_count - 1; i >= 0; i--) {
    if (simul_efun_table[i]->call.name == name) {
      e->same_name_link = i;
      break;
    }
  }
  simul_efun_table[simul_efun_count] = e;
  return simul_efun_count++;
}

// The entry for name with that argument count: the one it had before (by
// the chain of entries of that name), or a new one.
int32_t entry_for(char* name, uint8_t arg_count) {
  int32_t newest = -1;
  for (int32_t i = simul_efun_count - 1; i >= 0; i--) {
    if (simul_efun_table[i]->call.name == name) {
      newest = i;
      break;
    }
  }
  for (int32_t i = newest; i >= 0; i = simul_efun_table[i]->same_name_link)
    if (simul_efun_table[i]->call.arg_count == arg_count) return i;
  return new_entry(name, arg_count);
}

void unresolve_all_entries() {
  for (int32_t i = 0; i < simul_efun_count; i++) {
    simul_efun_table_entry* e = simul_efun_table[i];
    e->defined = false;
    e->call.function_start = nullptr;
    e->call.prog = nullptr;
    e->call.function_offset = 0;
    e->call.variable_offset = 0;
  }
}

// The functions of the program world code sees, numbered into the table.
void number_functions(program* prog) {
  std::vector<int, block_allocator<int>> visible(prog->name_index, prog->name_index + prog->name_index_count);
  std::sort(visible.begin(), visible.end());
  for (int index : visible) {
    resolved_function r = resolve_function(prog, index);
    const uint8_t* start = resolved_start(r);
    if (r.flags & (MOD_STATIC | MOD_PRIVATE)) continue;
    if (is_undef_stub(start)) continue;
    char* name = function_name(prog, index);
    uint8_t arg_count = (r.flags & MOD_VARARGS) ? SIMUL_EFUN_ANY_ARGS : header_arg_count(start);
    int32_t number = entry_for(name, arg_count);
    simul_efun_table_entry* e = simul_efun_table[number];
    if (!set_simul_efun_identifier(std::string_view(name, shared_string_length(name)), number,
                                   (r.flags & MOD_NOMASK) != 0))
      out_of_memory_error();
    e->flags = r.flags & MOD_MASK;
    e->return_type = header_return_type(start);
    e->defined = true;
    if (number < SIMUL_EFUN_DIRECT_CALLS) {
      e->call.function_start = start;
      e->call.prog = const_cast<program*>(r.prog);
      e->call.function_offset = r.function_offset;
      e->call.variable_offset = r.variable_offset;
    }
  }
}

}  // namespace

object* get_simul_efun(bool at_start_up, bool* fatal) {
  if (fatal) *fatal = false;
  // 1. Nothing resolves until the new object's program is numbered.
  unresolve_all_entries();
  clear_simul_efun_identifiers();
  simul_efun_ob = nullptr;
  // 2. What the previous object left.
  if (simul_efun_program) {
    free_prog(simul_efun_program, true);
    simul_efun_program = nullptr;
  }
  release_value(&simul_efun_kept_answer);
  simul_efun_kept_answer = number_value(0);
  free_further_files();

  // 3. The master names the file.
  svalue* answer = ask_master("get_simul_efun", 0);
  const svalue* named = answer;
  if (answer && answer->type == T_ARRAY) {
    copy_value_into(&simul_efun_kept_answer, answer);
    array* a = simul_efun_kept_answer.u.vec;
    named = a->size > 0 ? &a->item[0] : nullptr;
    keep_further_files(a);
  }
  if (!named || named->type != T_STRING) {
    std::fprintf(stderr, "No simul_efun\n");
    return nullptr;
  }
  // 4. The object must be loaded already.
  std::string_view file(named->u.string, string_value_length(named));
  while (!file.empty() && file.front() == '/') file.remove_prefix(1);
  char* shared = share_string(file);
  if (!shared) out_of_memory_error();
  if (simul_efun_file_name) release_shared_string(simul_efun_file_name);
  simul_efun_file_name = shared;
  object* ob = find_loaded_object(simul_efun_file_name);
  if (!ob || is_destructed(ob)) {
    std::fprintf(stderr, "The simul_efun file %s was not loaded.\n", simul_efun_file_name);
    std::fprintf(stderr, "The function get_simul_efun in master.c must load it.\n");
    if (at_start_up && fatal) *fatal = true;
    return nullptr;
  }
  // 5. and 6. Its program, held, and its functions numbered.
  if (ob->flags & O_SWAPPED) {
    if (!object_hooks.load_swapped_program) return nullptr;
    object_hooks.load_swapped_program(ob);
  }
  simul_efun_program = ob->prog;
  reference_prog(simul_efun_program, "get_simul_efun");
  number_functions(simul_efun_program);
  // 7.
  simul_efun_ob = ob;
  return ob;
}

bool load_simul_efun_at_start_up() {
  bool fatal = false;
  bool ok = run_with_recovery([&] { get_simul_efun(true, &fatal); });
  if (!ok) std::fprintf(stderr, "No simul_efun\n");
  return !fatal;
}

object* simul_efun_object() {
  if (simul_efun_ob && !is_destructed(simul_efun_ob)) return simul_efun_ob;
  return get_simul_efun(false, nullptr);
}

void forget_simul_efun_object() { simul_efun_ob = nullptr; }

void clear_simul_efun_table_for_tests() {
  for (int32_t i = 0; i < simul_efun_count; i++) {
    release_shared_string(simul_efun_table[i]->call.name);
    free_block(simul_efun_table[i]);
  }
  if (simul_efun_table) free_block(simul_efun_table);
  simul_efun_table = nullptr;
  simul_efun_count = 0;
  table_capacity = 0;
  if (simul_efun_file_name) release_shared_string(simul_efun_file_name);
  simul_efun_file_name = nullptr;
}

void walk_simul_efun_references(const simul_efun_reference_walker* w) {
  if (simul_efun_table) w->block(simul_efun_table, w->context);
  for (int32_t i = 0; i < simul_efun_count; i++) {
    w->block(simul_efun_table[i], w->context);
    w->shared_string(simul_efun_table[i]->call.name, w->context);
  }
  if (simul_efun_file_name) w->shared_string(simul_efun_file_name, w->context);
  w->value(&simul_efun_kept_answer, w->context);
  if (simul_efun_program) w->program_reference(simul_efun_program, w->context);
  if (further_files) {
    w->block(further_files, w->context);
    for (char** f = further_files; *f; f++) w->block(*f, w->context);
  }
}

// ---- process_string ----------------------------------------------------------------------

namespace {

using text_buffer = std::basic_string<char, std::char_traits<char>, block_allocator<char>>;

// Puts current_object and command_giver's effective user back however
// process_string ends.
struct process_string_state {
  object* saved_object = current_object;
  object* user = nullptr;
  wiz_entry* saved_user_entry = nullptr;
  ~process_string_state() {
    if (user) {
      user->effective_wizlist_entry = saved_user_entry;
      free_object(user);
    }
    current_object = saved_object;
  }
};

// One "@@" piece as a call: "function[:object][|argument...]", the call
// ending at the first blank. True when it gave a string, which goes into
// *out followed by the rest from the blank on.
bool call_piece(std::string_view piece, text_buffer* out, bool* had_blank) {
  size_t blank = piece.find(' ');
  *had_blank = blank != std::string_view::npos;
  std::string_view call = piece.substr(0, blank);
  std::string_view rest = *had_blank ? piece.substr(blank) : std::string_view();
  size_t bar = call.find('|');
  std::string_view target = call.substr(0, bar);
  std::string_view arguments = bar == std::string_view::npos ? std::string_view() : call.substr(bar + 1);
  size_t colon = target.find(':');
  std::string_view function = target.substr(0, colon);
  if (function.empty() || function.front() < 'A' || function.front() > 'z') return false;
  // Only names some program already uses can be functions.
  char* name = lookup_shared_string(function);
  if (!name) return false;
  object* ob = current_object;
  if (colon != std::string_view::npos) {
    text_buffer object_name(target.substr(colon + 1));
    ob = find_loaded_object(object_name.c_str());
  }
  if (!ob || is_destructed(ob)) return false;
  int num_args = 0;
  if (bar != std::string_view::npos) {
    for (;;) {
      size_t next = arguments.find('|');
      push_malloced_string(arguments.substr(0, next));
      num_args++;
      if (next == std::string_view::npos) break;
      arguments.remove_prefix(next + 1);
    }
  }
  // The name stays held while the call runs (the program could go).
  increment_shared_string(name);
  svalue* result = nullptr;
  try {
    result = driver_apply(name, ob, num_args);
  } catch (...) {
    release_shared_string(name);
    throw;
  }
  release_shared_string(name);
  if (!result || result->type != T_STRING) return false;
  out->append(result->u.string, string_value_length(result));
  out->append(rest);
  return true;
}

}  // namespace

char* process_string(const char* text) {
  if (!text || !std::strchr(text, '@')) return nullptr;
  process_string_state state;
  if (!current_object) {
    current_object = command_giver;
    if (!current_object) return nullptr;
    svalue* uid = ask_master("get_bb_uid", 0);
    if (!uid || uid->type != T_STRING) return nullptr;
    if (command_giver->effective_wizlist_entry) {
      wiz_entry* entry = add_wizlist_entry(uid->u.string);
      state.user = command_giver;
      add_object_ref(state.user);
      state.saved_user_entry = state.user->effective_wizlist_entry;
      state.user->effective_wizlist_entry = entry;
    }
  }
  std::string_view all(text);
  text_buffer out;
  bool replaced_any = false;
  bool after_plain_call = false;
  // The text before the first "@@" stays as it is; when the text begins
  // with "@@" that piece is empty.
  size_t at = all.find("@@");
  out.append(all.substr(0, at));
  while (at != std::string_view::npos) {
    size_t begin = at + 2;
    at = all.find("@@", begin);
    std::string_view piece = all.substr(begin, at == std::string_view::npos ? std::string_view::npos : at - begin);
    bool had_blank = false;
    if (call_piece(piece, &out, &had_blank)) {
      replaced_any = true;
      after_plain_call = !had_blank;
      continue;
    }
    // The piece right after a call that took the whole piece is the text
    // that followed its closing "@@".
    if (!after_plain_call) out.append("@@");
    out.append(piece);
    after_plain_call = false;
  }
  if (!replaced_any) return nullptr;
  char* result = make_malloced_string(std::string_view(out.data(), out.size()));
  if (!result) out_of_memory_error();
  return result;
}

// ---- Installation ------------------------------------------------------------------------

namespace {

svalue* f_process_string(svalue* sp, int num_args) {
  svalue* arg = sp - num_args + 1;
  char* result = process_string(arg->u.string);
  if (!result) return sp;  // the argument is the result
  release_value(arg);
  arg->type = T_STRING;
  arg->x = STRING_MALLOCED;
  arg->u.pointer = nullptr;
  arg->u.string = result;
  return sp;
}

simul_efun_entry* entry_of(int index) {
  if (index < 0 || index >= simul_efun_count) return nullptr;
  return &simul_efun_table[index]->call;
}

const char* const* further_simul_efun_files() { return further_files; }

bool signature_of(int32_t index, simul_efun_signature* out) {
  if (index < 0 || index >= simul_efun_count) return false;
  const simul_efun_table_entry* e = simul_efun_table[index];
  out->min_args = 0;
  out->max_args = e->call.arg_count == SIMUL_EFUN_ANY_ARGS ? -1 : e->call.arg_count;
  out->nomask = (e->flags & MOD_NOMASK) != 0;
  return true;
}

const char* file_name_of_simul_efun() { return simul_efun_file_name ? simul_efun_file_name : ""; }

}  // namespace

void install_simul_efun() {
  register_efun(I_PROCESS_STRING, f_process_string);
  call_hooks.simul_efun_object = simul_efun_object;
  call_hooks.simul_efun = entry_of;
  call_hooks.simul_efun_files = further_simul_efun_files;
  object_hooks.simul_efun_object = [] { return simul_efun_ob; };
  object_hooks.forget_simul_efun = forget_simul_efun_object;
  simul_efun_signature_of = signature_of;
  simul_efun_object_name = file_name_of_simul_efun;
  if (!user_hooks.process_string) user_hooks.process_string = process_string;
}
