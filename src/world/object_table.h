// The object name table (1024 chains, the found object moved to the front
// of its chain) and the table of living names (128 chains), with the
// counters their status listings show.
#pragma once

#include <cstddef>
#include <cstdint>

struct object;

constexpr int object_table_size = 1024;
constexpr int living_table_size = 128;
constexpr size_t name_hash_prefix = 100;

struct object_table_counters {
  int64_t searches;
  int64_t probes;
  int64_t found;
  int32_t in_table;
  int64_t external_lookups;
  int64_t external_found;
};
extern object_table_counters object_table_stats;

struct living_table_counters {
  int32_t names;
  int64_t searches;
  int64_t probes;
};
extern living_table_counters living_table_stats;

// Empties both tables and their counters (start-up and tests).
void init_object_name_table();

// The object of exactly that name, or none (counted as an external lookup).
object* name_table_lookup(const char* name);
// The same for the object layer's own searches.
object* name_table_find(const char* name);
void name_table_insert(object* ob);
// Removes ob; a different object under its name is a fatal error.
void name_table_remove(object* ob);
// Whether the table maps ob's name to ob.
bool name_table_holds(const object* ob);

void set_living_name(object* ob, const char* name);
object* find_living_by_name(const char* name, bool players_only);
void remove_living_name(object* ob);

// The status texts; each returns the bytes it contributes to the total.
size_t object_table_status(bool verbose, void (*emit)(const char* text, void* context), void* context);
void living_table_status(bool verbose, void (*emit)(const char* text, void* context), void* context);
