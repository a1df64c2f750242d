// The wizlist entries and their efuns: finding and creating entries, the
// WIZLIST file read at start-up, the hourly decay, the last error of each
// wizard (named by the master's "get_wiz_name"), the extra value and the
// statistics world code reads through wizlist_info.
#include "world/wizlist.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler/instructions.h"
#include "driver/backend.h"
#include "driver/clock.h"
#include "interpreter/calls.h"
#include "interpreter/dispatch.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "memory/allocate.h"
#include "platform/files.h"
#include "values/array.h"
#include "values/shared_string.h"
#include "values/string_block.h"
#include "world/object.h"
#include "interpreter/efun_results.h"

// Its extra value is the number 0 like that of every new entry.
wiz_entry default_wizlist_entry = [] {
  // Value-initialization leaves the name, the error blocks and the counters null or zero, so code
  // that walks the entries can test those pointers. Only the extra value needs an explicit start.
  wiz_entry e{};
  e.extra = number_value(0);
  return e;
}();
wiz_entry* all_wizlist_entries = nullptr;
int32_t wizlist_entry_count = 0;
int32_t wizlist_extra_size = -1;

namespace {

// driver_time of the last decay; 0 before the first.
int64_t last_decay = 0;
// Lets the first decay run whatever the clock shows; the hour test counts only once a decay has
// set last_decay.
bool decay_done_once = false;

// Does not return, so a caller must first free whatever it holds that no guard or entry owns yet.
[[noreturn]] void out_of_memory_error() { raise_runtime_error("Out of memory\n"); }

// The master's answer to an apply with num_args arguments on the stack, or
// none (no master: the arguments are dropped).
svalue* ask_master(const char* name, int num_args) {
  // The arguments are already on the stack, so the path without a usable master must pop them
  // itself to keep the stack balanced.
  object* master = error_hooks.master_object ? error_hooks.master_object() : nullptr;
  if (!master || is_destructed(master) || !error_hooks.apply_master) {
    pop_values(num_args);
    return nullptr;
  }
  return error_hooks.apply_master(name, num_args);
}

// Fills *extra for a new entry: the number 0 while the configured size is negative, otherwise an
// array of that many elements. A size of 0 therefore gives an empty array, not the number 0.
void new_extra_value(svalue* extra) {
  *extra = number_value(0);
  if (wizlist_extra_size < 0) return;
  array* a = new_array_unlimited(size_t(wizlist_extra_size));
  if (!a) out_of_memory_error();
  // The extra value belongs to no creator's statistics.
  a->owner = nullptr;
  extra->type = T_ARRAY;
  extra->x = 0;
  extra->u.pointer = nullptr;
  extra->u.vec = a;
}

}  // namespace

wiz_entry* find_wizlist_entry(const char* name) {
  if (!name) return nullptr;
  // Entry names are shared strings, so equal text means an equal pointer and the loop needs no
  // strcmp. The lookup creates nothing: a text that is not shared at all cannot be the name of an
  // entry.
  char* shared = lookup_shared_string(name);
  if (!shared) return nullptr;
  for (wiz_entry* e = all_wizlist_entries; e; e = e->next)
    if (e->name == shared) return e;
  return nullptr;
}

wiz_entry* add_wizlist_entry(const char* name) {
  if (wiz_entry* found = find_wizlist_entry(name)) return found;
  // Everything that can fail is obtained before the list is touched, so an error leaves the list
  // and its count as they were. The extra value comes first because its own failure raises at
  // once, when there is nothing else to give back.
  svalue extra;
  new_extra_value(&extra);
  auto* e = static_cast<wiz_entry*>(allocate_permanent(sizeof(wiz_entry)));
  // A failed block also leaves shared null, so the one test below covers both failures.
  char* shared = e ? share_string(name) : nullptr;
  if (!shared) {
    release_value(&extra);
    if (e) free_block(e);
    out_of_memory_error();
  }
  *e = wiz_entry{};
  // The entry keeps this string reference for good; the caller's own reference to the name, if it
  // has one, stays the caller's to release.
  e->name = shared;
  e->name_length = int32_t(shared_string_length(shared));
  e->extra = extra;
  e->next = all_wizlist_entries;
  all_wizlist_entries = e;
  wizlist_entry_count++;
  return e;
}

void add_wizlist_score(const char* name, int32_t n) {
  wiz_entry* e = find_wizlist_entry(name);
  if (!e) fatal_error("Add_score: could not find wizard %s\n", name);
  // Adding as unsigned makes an overflow wrap instead of being undefined for signed numbers.
  e->score = int32_t(uint32_t(e->score) + uint32_t(n));
}

void read_wizlist_file() {
  int fd = open_mudlib_file("WIZLIST", MUDLIB_READ);
  // A missing file is no error: the list just starts without entries.
  if (fd < 0) return;
  FILE* in = fdopen(fd, "r");
  if (!in) {
    // Once fdopen succeeds the stream owns the descriptor and fclose closes it; only on this path
    // must it be closed directly.
    close(fd);
    return;
  }
  char line[WIZLIST_LINE_MAX + 1];
  while (std::fgets(line, sizeof line, in)) {
    // The first blank splits the line: "joe 120" becomes the name "joe" and the score 120. A line
    // that begins with a blank has an empty name and is skipped below.
    char* blank = std::strchr(line, ' ');
    if (!blank) {
      std::fprintf(stderr, "Bad WIZLIST file.\n");
      break;
    }
    *blank = '\0';
    long score = std::strtol(blank + 1, nullptr, 10);
    if (score <= 0 || line[0] == '\0') continue;
    add_wizlist_entry(line);
    // The entry must exist before its score is added, since an unknown name is fatal there. A name
    // that occurs twice gets the sum of its scores, and a value too large for the field is cut to
    // INT32_MAX first.
    add_wizlist_score(line, int32_t(score > INT32_MAX ? INT32_MAX : score));
  }
  std::fclose(in);
}

void decay_wizlist() {
  // With the last decay at 1000, a call at 4599 does nothing and one at 4600 runs.
  if (decay_done_once && driver_time - last_decay < 3600) return;
  decay_done_once = true;
  last_decay = driver_time;
  for (wiz_entry* e = all_wizlist_entries; e; e = e->next) {
    // The product is formed in 64 bits so that a large score cannot overflow. Division drops the
    // fraction: 50 becomes 49, and 1 becomes 0.
    e->score = int32_t(int64_t(e->score) * 99 / 100);
    e->cost = int32_t(double(e->cost) * 0.9);
    e->heart_beats = int32_t(int64_t(e->heart_beats) * 9 / 10);
  }
}

void reset_wizlist_decay_clock() { decay_done_once = false; }

// Returns a string reference that the caller must release. Any answer but a string, including no
// answer, counts as no wizard.
char* get_wiz_name(const char* file) {
  if (!file) return nullptr;
  push_malloced_string(file);
  svalue* answer = ask_master("get_wiz_name", 1);
  if (!answer || answer->type != T_STRING) return nullptr;
  size_t length = string_value_length(answer);
  if (length > size_t(WIZ_NAME_MAX)) length = size_t(WIZ_NAME_MAX);
  char* name = share_string(std::string_view(answer->u.string, length));
  if (!name) out_of_memory_error();
  return name;
}

void record_wizlist_error(const char* message, const char* file, int32_t line) {
  if (!file) return;
  char* wizard = get_wiz_name(file);
  if (!wizard) return;
  wiz_entry* e;
  try {
    // Creating the entry can raise, and the reference from get_wiz_name has to be given back on
    // that path too.
    e = add_wizlist_entry(wizard);
  } catch (...) {
    release_shared_string(wizard);
    throw;
  }
  release_shared_string(wizard);
  // "/" + the program file: a clone's "#n" becomes ".c", a name without
  // ".c" gets it.
  const char* name = file[0] == '/' ? file + 1 : file;
  // For "/room/hall#12" the name is "room/hall" with length 9, has_c is false and the result is
  // "/room/hall.c". For "room/hall.c" the suffix is found and only the "/" is added.
  size_t length = std::strcspn(name, "#");
  bool has_c = length >= 2 && std::strncmp(name + length - 2, ".c", 2) == 0 && name[length] == '\0';
  // Four bytes more than the name: the "/", up to two for ".c", and the terminator.
  char* error_file = static_cast<char*>(allocate_block(length + 4));
  if (!error_file) out_of_memory_error();
  error_file[0] = '/';
  std::memcpy(error_file + 1, name, length);
  std::strcpy(error_file + 1 + length, has_c ? "" : ".c");
  char* error_message = message ? static_cast<char*>(allocate_block(std::strlen(message) + 1)) : nullptr;
  if (message && !error_message) {
    free_block(error_file);
    out_of_memory_error();
  }
  if (error_message) std::strcpy(error_message, message);
  // The old blocks go only after both new ones exist, so running out of memory keeps the previous
  // error whole.
  if (e->error_file) free_block(e->error_file);
  if (e->error_message) free_block(e->error_message);
  e->error_file = error_file;
  e->error_message = error_message;
  // Clearing the bit marks the new error as unread, even if the previous one had been read.
  e->error_line = line & ~WIZLIST_ERROR_READ;
}

void walk_wizlist_entries(void (*fn)(wiz_entry* entry, void* context), void* context) {
  for (wiz_entry* e = all_wizlist_entries; e; e = e->next) fn(e, context);
  // The default entry is not linked into the list, so it needs a call of its own.
  fn(&default_wizlist_entry, context);
}

// ---- The efuns -------------------------------------------------------------------------

namespace {

using namespace efun_results;

// The entry an extra-wizinfo efun works on: an object's creator (the
// default entry for an object without one), a creator name, or 0 for the
// default entry. An unknown name is a bad first argument; a name given to
// set_extra_wizinfo creates its entry.
wiz_entry* extra_wizinfo_entry(const svalue* who, int code, bool create) {
  switch (who->type) {
    case T_OBJECT:
      return who->u.ob->wizlist_entry ? who->u.ob->wizlist_entry : &default_wizlist_entry;
    case T_STRING: {
      // Without create an unknown name gives null and raises; with it the entry is made on the
      // spot.
      wiz_entry* e = create ? add_wizlist_entry(who->u.string) : find_wizlist_entry(who->u.string);
      if (!e) raise_bad_argument(1, code);
      return e;
    }
    case T_NUMBER:
      if (who->u.number == 0) return &default_wizlist_entry;
      break;
    default:
      break;
  }
  raise_bad_argument(1, code);
}

svalue* f_wizlist_info(svalue* sp, int num_args) {
  svalue zero = number_value(0);
  // A refusal yields an empty array here, whereas the two extra-wizinfo efuns raise a bad
  // argument.
  if (privilege_violation("wizlist_info", &zero) <= 0) return replace_arguments(sp, num_args, array_value(new_array(0)));
  array_guard all(new_array_unlimited(size_t(wizlist_entry_count)));
  if (!all.a) out_of_memory_error();
  uint32_t i = 0;
  for (wiz_entry* e = all_wizlist_entries; e && i < all->size; e = e->next, i++) {
    array* row = new_array_unlimited(7);
    if (!row) out_of_memory_error();
    // The row is attached before it is filled, so the guard on the outer array also covers it if a
    // later copy fails.
    all->item[i] = array_value(row);
    // The row holds its own reference to the name, which is released with the row.
    increment_shared_string(e->name);
    row->item[0] = string_value(e->name, STRING_SHARED);
    row->item[1] = number_value(e->score);
    row->item[2] = number_value(e->cost);
    row->item[3] = number_value(e->heart_beats);
    // This element is the constant 0 for every entry.
    row->item[4] = number_value(0);
    row->item[5] = number_value(e->size_array);
    if (e->extra.type == T_ARRAY) {
      // A copy, so world code cannot change the entry's array through it.
      array* source = e->extra.u.vec;
      array* copy = slice_array(source, 0, int32_t(source->size) - 1);
      if (!copy) out_of_memory_error();
      row->item[6] = array_value(copy);
    } else {
      copy_value_into(&row->item[6], &e->extra);
    }
  }
  return replace_arguments(sp, num_args, array_value(all.take()));
}

svalue* f_get_extra_wizinfo(svalue* sp, int num_args) {
  svalue* who = first_arg(sp, num_args);
  if (privilege_violation("get_extra_wizinfo", who) <= 0) raise_bad_argument(1, I_GET_EXTRA_WIZINFO);
  wiz_entry* e = extra_wizinfo_entry(who, I_GET_EXTRA_WIZINFO, false);
  svalue result;
  copy_value_into(&result, &e->extra);
  return replace_arguments(sp, num_args, result);
}

svalue* f_set_extra_wizinfo(svalue* sp, int num_args) {
  svalue* who = first_arg(sp, num_args);
  if (privilege_violation("set_extra_wizinfo", who) <= 0) raise_bad_argument(1, I_SET_EXTRA_WIZINFO);
  wiz_entry* e = extra_wizinfo_entry(who, I_SET_EXTRA_WIZINFO, true);
  // The old value is released last, when the entry already holds the new one. The stack slot is
  // set to 0 so that dropping the arguments does not release the value that moved.
  svalue old = e->extra;
  // The value moves from the stack into the entry.
  e->extra = *sp;
  *sp = number_value(0);
  release_value(&old);
  return drop_arguments(sp, num_args);
}

svalue* f_set_extra_wizinfo_size(svalue* sp, int num_args) {
  svalue* size = first_arg(sp, num_args);
  // A refusal is silent and leaves the size unchanged. Existing entries keep their extra value;
  // after a size of 3, new ones start with an array of three elements.
  if (privilege_violation("set_extra_wizinfo_size", size) > 0) wizlist_extra_size = size->u.number;
  return drop_arguments(sp, num_args);
}

svalue* f_get_error_file(svalue* sp, int num_args) {
  svalue* args = first_arg(sp, num_args);
  wiz_entry* e = find_wizlist_entry(args[0].u.string);
  if (!e || !e->error_file) return replace_arguments(sp, num_args, number_value(0));
  array_guard result(new_array_unlimited(4));
  if (!result.a) out_of_memory_error();
  char* file = make_malloced_string(e->error_file);
  char* message = make_malloced_string(e->error_message ? e->error_message : "");
  // Neither string belongs to the result array yet, so whichever was made must be freed here.
  if (!file || !message) {
    if (file) free_block(file);
    if (message) free_block(message);
    out_of_memory_error();
  }
  result->item[0] = string_value(file, STRING_MALLOCED);
  result->item[1] = number_value(e->error_line & ~WIZLIST_ERROR_READ);
  result->item[2] = string_value(message, STRING_MALLOCED);
  // The flag is reported before the next line may set it: the first call with a non-zero second
  // argument returns 0 here, and a repeat returns 1 until a new error is recorded.
  result->item[3] = number_value((e->error_line & WIZLIST_ERROR_READ) ? 1 : 0);
  if (args[1].u.number != 0) e->error_line |= WIZLIST_ERROR_READ;
  return replace_arguments(sp, num_args, array_value(result.take()));
}

wiz_entry* entry_named(const char* name) { return add_wizlist_entry(name); }

}  // namespace

void install_wizlist() {
  register_efun(I_WIZLIST_INFO, f_wizlist_info);
  // They take 0 (the default entry) besides objects and names.
  register_self_checking_efun(I_GET_EXTRA_WIZINFO, f_get_extra_wizinfo);
  register_self_checking_efun(I_SET_EXTRA_WIZINFO, f_set_extra_wizinfo);
  register_efun(I_SET_EXTRA_WIZINFO_SIZE, f_set_extra_wizinfo_size);
  register_efun(I_GET_ERROR_FILE, f_get_error_file);
  // Through this hook a creator's entry is made the first time its name is asked for.
  object_hooks.wizlist_entry_named = entry_named;
  error_hooks.record_error_for_author = record_wizlist_error;
  backend_hooks.decay_wizlist = decay_wizlist;
}
