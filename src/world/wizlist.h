// The wizlist: one ledger entry per creator, charged with the commands,
// evaluation cost, heart beats, arrays and mappings of that creator's
// objects; it also keeps the last runtime error in the creator's files, an
// extra value for the mudlib and the call-out budget. Entries live for the
// life of the process, newest first.
#pragma once

#include <cstdint>

#include "values/svalue.h"

struct wiz_entry {
  char* name;  // shared string
  int32_t name_length;
  wiz_entry* next;
  int32_t score;
  int32_t cost;
  int32_t heart_beats;
  int32_t size_array;     // elements of the arrays this creator owns
  int32_t mapping_total;  // bytes of the mappings this creator owns
  svalue extra;
  int32_t reserved1, reserved2;
  char* error_file;     // private block: "/", the file, ".c"; or none
  char* error_message;  // private block, or none
  int32_t error_line;   // bit 30: the error has been read
  int32_t last_call_out;
  int32_t call_out_cost;
  int32_t reserved3;
};

constexpr int32_t WIZLIST_ERROR_READ = 0x40000000;
constexpr int32_t WIZLIST_LINE_MAX = 999;  // longest WIZLIST line read
constexpr int32_t WIZ_NAME_MAX = 49;       // characters of a get_wiz_name answer kept

// The entry for objects without a creator.
extern wiz_entry default_wizlist_entry;
// The entries, newest first, and their number.
extern wiz_entry* all_wizlist_entries;
extern int32_t wizlist_entry_count;
// Elements of the extra value of entries created from now on; -1: the
// extra value starts as the number 0.
extern int32_t wizlist_extra_size;

// The entry of that name, created (at the head) when there is none.
// Raises "Out of memory\n" when no block is left.
wiz_entry* add_wizlist_entry(const char* name);
// The entry of that name, or none.
wiz_entry* find_wizlist_entry(const char* name);
// Adds n to the score of an existing entry; an unknown name is the fatal
// error "Add_score: could not find wizard %s\n".
void add_wizlist_score(const char* name, int32_t n);
// Reads "WIZLIST" in the mudlib directory (start-up): "name score" lines,
// a positive score creating the entry. A line without a blank prints
// "Bad WIZLIST file.\n" on standard error and ends the reading.
void read_wizlist_file();
// At most once an hour of driver time: score * 99 / 100, cost * 0.9 and
// heart beats * 9 / 10 for every entry.
void decay_wizlist();
// Makes the next decay_wizlist run at once (tests).
void reset_wizlist_decay_clock();
// The wizard the master's "get_wiz_name" names for a file (a new shared
// string, at most 49 characters), or none.
char* get_wiz_name(const char* file);
// Records a runtime or compile error in file for its wizard (nothing when
// the master names none), replacing the entry's previous error.
void record_wizlist_error(const char* message, const char* file, int32_t line);

// Installs the wizlist efuns (wizlist_info, get_extra_wizinfo,
// set_extra_wizinfo, set_extra_wizinfo_size, get_error_file) and the hooks
// through which the object loader, the error path and the backend reach
// the wizlist.
void install_wizlist();

// For a later garbage collector: calls fn for every entry, the default
// entry last.
void walk_wizlist_entries(void (*fn)(wiz_entry* entry, void* context), void* context);
