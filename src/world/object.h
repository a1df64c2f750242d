// The object record: one per loaded or cloned object, with the program's
// global variables in the same allocation. Objects are reference-counted;
// a destructed object stays allocated, flagged O_DESTRUCTED, until its last
// reference goes, and every place that still holds it reads it as 0. Also
// the object lists and the entry points of the object lifecycle (loading,
// cloning, resets, destruction and release).
#pragma once

#include <cstdint>

#include "values/svalue.h"

struct program;
struct interactive;
struct sentence;
struct wiz_entry;

enum : uint16_t {
  O_HEART_BEAT = 0x0001,
  O_IS_WIZARD = 0x0002,
  O_ENABLE_COMMANDS = 0x0004,
  O_CLONE = 0x0008,
  O_DESTRUCTED = 0x0010,
  O_SWAPPED = 0x0020,
  O_ONCE_INTERACTIVE = 0x0040,
  O_APPROVED = 0x0080,
  O_RESET_STATE = 0x0100,
  O_WILL_CLEAN_UP = 0x0200,
  O_CLOSURES_BOUND = 0x0400,
};

struct object {
  uint16_t flags;
  int16_t total_light;
  int32_t next_reset;
  int32_t time_of_ref;
  uint32_t ref;
  int32_t swap_num;
  // Nonzero for records made by allocate_object: the final release then
  // frees the program and keeps the statistics. Records made by hand
  // (tests, the start-up placeholder) leave it 0 and own their program.
  uint32_t managed;
  program* prog;
  char* name;
  object* next_all;
  object* next_in_inventory;
  object* next_heart_beat;
  object* next_in_name_chain;
  object* first_in_inventory;
  object* environment;
  object* shadowing;
  object* shadowed_by;
  struct interactive* interactive;
  sentence* sentences;
  wiz_entry* wizlist_entry;
  wiz_entry* effective_wizlist_entry;
  object* next_in_living_chain;
  char* living_name;
  svalue variables[];
};

inline bool is_destructed(const object* ob) { return ob->flags & O_DESTRUCTED; }

inline void add_object_ref(object* ob) { ob->ref++; }
// One reference less; the record is freed when the last one goes.
void free_object(object* ob);
inline void unref_object(object* ob) { free_object(ob); }

// --- Lists and statistics --------------------------------------------------------

extern object* obj_list;          // live objects, newest first, through next_all
extern object* destructed_list;   // destructed, awaiting release, through next_all
extern int32_t object_count;      // records in existence
extern int64_t object_bytes;      // their bytes: record plus 8 per variable

// The size the statistics charge for one record with n variables.
constexpr int64_t object_record_bytes(int n) { return 92 + 8 * int64_t(n); }

// A new record: all zero except ref 1 and swap_num -1, every variable the
// number 0. Raises "Out of memory\n" when no block is left.
object* allocate_object(int var_count);

// --- Lifecycle (load_object.cc, destruct.cc) ----------------------------------------

constexpr int max_inherit_depth = 60;
constexpr int max_object_name_length = 196;

object* load_blueprint(const char* name, bool skip_reset, int depth);
// A loaded object of that name, loading it (with reset) when needed; none
// when the object destructed itself while being created.
object* find_or_load_object(const char* name);
// The same without loading.
object* find_loaded_object(const char* name);
object* clone_object(const char* name);
void run_reset(object* ob, int32_t arg);
// rename_object's work after the argument checks (raises its errors).
void rename_object(object* ob, const char* new_name);

// value: an object, or a string naming a loaded object.
void destruct_object(const svalue* value);
void destruct_object(object* ob);
void forced_destruct(object* ob);
void release_destructed(object* ob);
// The backend's top of iteration: replace_program requests, then releases.
void run_pending_replacements();
void release_destructed_objects();

// Writes "OBJ_DUMP" (the dumpallobj command).
void dumpallobj();

// Fills the hooks through which the compiler, interpreter, backend and
// array efuns reach the object layer, and registers the object efuns.
void install_object_layer();

// --- What the object layer needs from others -----------------------------------------
// Each hook may be left empty; the default is noted.
struct object_hooks_table {
  // The master object (possibly destructed). Default: error_hooks.master_object.
  object* (*master_object)();
  // Reloads a destructed master. Default: nothing.
  void (*reload_master)();
  // A master apply with num_args arguments on the stack (consumed); the
  // result or nullptr. Default: error_hooks.apply_master, else no answer.
  svalue* (*apply_master)(const char* name, int num_args);
  // The wizlist entry of a creator name, created if new. Default: none.
  wiz_entry* (*wizlist_entry_named)(const char* name);
  // The simul_efun object, and forgetting it once destructed.
  object* (*simul_efun_object)();
  void (*forget_simul_efun)();
  // The user layer: disconnection, ed buffers, output, text to command_giver.
  void (*remove_interactive)(object* ob);
  void (*save_ed_buffer)(object* ob);
  void (*drop_ed_buffer)(object* ob);
  void (*flush_all_output)();
  void (*tell_user)(const char* text);  // default: standard output
  int32_t (*user_trace_level)(object* ob);
  // Actions (sentences): removes the actions `owner` defined in `holder`,
  // and frees an object's whole sentence list.
  void (*remove_sentences)(object* owner, object* holder);
  void (*free_sentences)(object* ob);
  // Light: adds delta to ob and its environments.
  void (*add_light)(object* ob, int32_t delta);
  // Swapping: bring the program back, free the swap file place.
  void (*load_swapped_program)(object* ob);
  void (*free_swap_place)(object* ob);
  // Closures of a replaced program (the closure code adjusts them).
  void (*adjust_replaced_closures)(object* ob, program* new_program, int32_t function_offset,
                                   int32_t variable_offset);
  // debug_info 3 and 4: allocator statistics, the status listing (true
  // when the argument was understood).
  void (*allocator_statistics)();
  bool (*status_listing)(const char* argument);
  // Marks that the mudlib uses wizard flags (set_is_wizard).
  void (*note_wizard_flags_used)();
};
extern object_hooks_table object_hooks;

// Helpers the lifecycle files share.
object* current_master();
svalue* master_apply(const char* name, int num_args);
void tell_current_user(const char* text);
