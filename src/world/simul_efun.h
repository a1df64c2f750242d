// The simul_efun object: an ordinary object named by the master's
// "get_simul_efun" whose public functions every program calls like efuns.
// Its functions are numbered in a table that keeps an entry's number for
// as long as the name and argument count stay, so programs compiled
// against an older simul_efun object keep calling the right function.
// Also process_string, the "@@function:object|arg@@" text substitution.
#pragma once

#include <cstdint>

#include "interpreter/calls.h"

struct object;
struct program;

// One simulated efun. `call` is what the interpreter's simul_efun call
// uses: its resolved part (the direct call) is filled for entries 0 to
// 255 while the function exists in the simul_efun object.
struct simul_efun_table_entry {
  simul_efun_entry call;  // name (shared string, one reference), argument count (255: any)
  int32_t same_name_link; // another entry of the same name, or -1
  uint32_t flags;         // the function's MOD_ flags
  uint8_t return_type;
  bool defined;           // the current simul_efun object has the function
};

constexpr int SIMUL_EFUN_DIRECT_CALLS = 256;
constexpr uint8_t SIMUL_EFUN_ANY_ARGS = 255;

// The entries, numbered from 0; each entry is a block of its own that
// never moves or goes away, so a pointer to one survives a reload.
extern simul_efun_table_entry** simul_efun_table;
extern int32_t simul_efun_count;
// The simul_efun file name (shared string, no leading "/"), the program
// held with one reference, and the master's array answer (kept while it
// is one), or none.
extern char* simul_efun_file_name;
extern program* simul_efun_program;
extern svalue simul_efun_kept_answer;

// Asks the master's "get_simul_efun" and rebuilds the table from the
// object it names (which the master must have loaded). Returns the
// object, or none: without a usable answer it prints "No simul_efun\n" on
// standard error; when the named object is not loaded it prints
// "The simul_efun file %s was not loaded.\n" and "The function
// get_simul_efun in master.c must load it.\n" and, at start-up, sets
// *fatal so the driver ends (later, the call that needed the object fails).
object* get_simul_efun(bool at_start_up, bool* fatal);
// Start-up step 18: false when the driver must end (exit code 1).
bool load_simul_efun_at_start_up();
// The simul_efun object, asking the master again when it is gone; none
// when there still is none.
object* simul_efun_object();
// The object is being destructed: it is forgotten.
void forget_simul_efun_object();

// Tests only: every entry goes, so the next object starts numbering at 0
// and no entry keeps its name referenced.
void clear_simul_efun_table_for_tests();

// For a later garbage collector: every counted reference the simul_efun
// state holds (the entries' names and the file name, the kept answer, the
// program) and its permanent blocks.
struct simul_efun_reference_walker {
  void (*shared_string)(char* text, void* context);
  void (*value)(svalue* v, void* context);
  void (*program_reference)(program* prog, void* context);
  void (*block)(void* block, void* context);
  void* context;
};
void walk_simul_efun_references(const simul_efun_reference_walker* walker);

// The "@@" substitution of notify_fail messages and the process_string
// efun: a new private string, or nullptr when the text stays unchanged.
char* process_string(const char* text);

// Installs the process_string efun and the hooks through which the
// compiler, the interpreter, the object layer and the user layer reach
// the simul_efun table and process_string.
void install_simul_efun();
