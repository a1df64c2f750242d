// The object record: one per loaded or cloned object, with the program's
// global variables in the same allocation. Objects are reference-counted;
// a destructed object stays allocated, flagged O_DESTRUCTED, until its last
// reference goes, and every place that still holds it reads it as 0.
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
