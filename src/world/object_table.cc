// The object name table and the living-name table: hashed chains threaded
// through the object records themselves, so neither table allocates. A
// found object moves to the front of its chain; removal relies on that.
#include "world/object_table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "interpreter/errors.h"
#include "values/shared_string.h"
#include "world/object.h"

// Both tables keep only chain heads here; the links live in the objects, so an object can sit in
// one name chain and one living chain at a time. Inserting puts an object at the head, and a
// successful search moves it back there, so even a lookup rewrites links. The counters are updated
// along the way and are read by the status functions at the end.
object_table_counters object_table_stats;
living_table_counters living_table_stats;

namespace {

object* name_chains[object_table_size];
object* living_chains[living_table_size];

// Masking with 1023 equals a modulo only because the table size is a power of two. At most the
// first 100 characters are hashed, so longer names that differ later share a chain and strcmp
// separates them. A name must not change while its object is chained, or the index would point at
// another chain.
uint32_t name_chain_index(const char* name) {
  std::string_view text(name);
  return shared_string_hash(text, std::min(text.size(), name_hash_prefix)) & (object_table_size - 1);
}

uint32_t living_chain_index(const char* name) {
  std::string_view text(name);
  return shared_string_hash(text, std::min(text.size(), name_hash_prefix)) % living_table_size;
}

}  // namespace

// Clears the heads only: objects chained before keep their links and living_name, and removing one
// afterwards would end in fatal_error.
void init_object_name_table() {
  std::memset(name_chains, 0, sizeof name_chains);
  std::memset(living_chains, 0, sizeof living_chains);
  object_table_stats = {};
  living_table_stats = {};
}

object* name_table_find(const char* name) {
  object_table_stats.searches++;
  object** chain = &name_chains[name_chain_index(name)];
  object* previous = nullptr;
  for (object* ob = *chain; ob; previous = ob, ob = ob->next_in_name_chain) {
    object_table_stats.probes++;
    if (std::strcmp(ob->name, name) != 0) continue;
    object_table_stats.found++;
    // With a chain A, B, C, finding C links B to C's successor and gives C, A, B. A match already
    // at the head needs no relinking.
    if (previous) {
      previous->next_in_name_chain = ob->next_in_name_chain;
      ob->next_in_name_chain = *chain;
      *chain = ob;
    }
    return ob;
  }
  return nullptr;
}

// Goes through name_table_find, so an external lookup also raises the general search counters and
// reorders the chain.
object* name_table_lookup(const char* name) {
  object_table_stats.external_lookups++;
  object* ob = name_table_find(name);
  if (ob) object_table_stats.external_found++;
  return ob;
}

// Does not look for a duplicate: a second object of the same name would hide the first from
// searches.
void name_table_insert(object* ob) {
  object** chain = &name_chains[name_chain_index(ob->name)];
  ob->next_in_name_chain = *chain;
  *chain = ob;
  object_table_stats.in_table++;
}

void name_table_remove(object* ob) {
  object* found = name_table_find(ob->name);
  if (found != ob) fatal_error("Remove object \"%s\": found a different object!", ob->name);
  // The search has just put ob at the head of its chain, so replacing the head is enough to unlink
  // it.
  name_chains[name_chain_index(ob->name)] = ob->next_in_name_chain;
  ob->next_in_name_chain = nullptr;
  object_table_stats.in_table--;
}

// Walks the chain without reordering it or touching the counters. The first equal name decides, as
// it would in a search.
bool name_table_holds(const object* ob) {
  if (!ob->name) return false;
  for (object* o = name_chains[name_chain_index(ob->name)]; o; o = o->next_in_name_chain)
    if (std::strcmp(o->name, ob->name) == 0) return o == ob;
  return false;
}

// --- Living names ----------------------------------------------------------------

void set_living_name(object* ob, const char* name) {
  if (is_destructed(ob)) return;
  // An object has a single living link, so it must leave its old chain before it joins another.
  if (ob->living_name) remove_living_name(ob);
  object** chain = &living_chains[living_chain_index(name)];
  ob->living_name = share_string(name);
  ob->next_in_living_chain = *chain;
  *chain = ob;
  living_table_stats.names++;
}

object* find_living_by_name(const char* name, bool players_only) {
  living_table_stats.searches++;
  object** chain = &living_chains[living_chain_index(name)];
  uint16_t wanted = players_only ? O_ONCE_INTERACTIVE : O_ENABLE_COMMANDS;
  object* previous = nullptr;
  for (object* ob = *chain; ob; previous = ob, ob = ob->next_in_living_chain) {
    living_table_stats.probes++;
    // Several objects may share a living name; one lacking the wanted flag is passed over, though
    // it still counts as a probe.
    if (!(ob->flags & wanted) || std::strcmp(ob->living_name, name) != 0) continue;
    if (previous) {
      previous->next_in_living_chain = ob->next_in_living_chain;
      ob->next_in_living_chain = *chain;
      *chain = ob;
    }
    return ob;
  }
  return nullptr;
}

void remove_living_name(object* ob) {
  living_table_stats.names--;
  if (!ob->living_name) fatal_error("remove_living_name: no living name set.\n");
  // Compares by identity, since names may repeat, and follows the address of each link so that the
  // head needs no special case. The old name selects the chain, so it is released only after
  // unlinking.
  object** link = &living_chains[living_chain_index(ob->living_name)];
  while (*link && *link != ob) link = &(*link)->next_in_living_chain;
  if (!*link) fatal_error("remove_living_name: Object named %s no in hash list.\n", ob->living_name);
  *link = ob->next_in_living_chain;
  release_shared_string(ob->living_name);
  ob->living_name = nullptr;
  ob->next_in_living_chain = nullptr;
}

// --- Status ---------------------------------------------------------------------------

size_t object_table_status(bool verbose, void (*emit)(const char* text, void* context), void* context) {
  char line[200];
  char figure[40];
  if (verbose) {
    emit("\nObject name hash table status:\n", context);
    emit("------------------------------\n", context);
    // Empty chains count too: 512 objects give 0.50.
    std::snprintf(figure, sizeof figure, "%.2f", double(object_table_stats.in_table) / object_table_size);
    std::snprintf(line, sizeof line, "Average hash chain length\t           %s\n", figure);
    emit(line, context);
    // Probes per search, so 6 probes in 4 searches show 1.50; before the first search the guard
    // avoids dividing by zero.
    double average = object_table_stats.searches
                         ? double(object_table_stats.probes) / double(object_table_stats.searches)
                         : 0.0;
    std::snprintf(figure, sizeof figure, "%.2f", average);
    std::snprintf(line, sizeof line, "Searches/average search length       %d (%s)\n",
                  int32_t(object_table_stats.searches), figure);
    emit(line, context);
    std::snprintf(line, sizeof line, "External lookups succeeded (succeed) %d (%d)\n",
                  int32_t(object_table_stats.external_lookups), int32_t(object_table_stats.external_found));
    emit(line, context);
  }
  std::snprintf(line, sizeof line, "hash table overhead\t\t\t %8d\n", object_table_size * 4);
  emit(line, context);
  // The table's 4096 plus 92 for each object in it: ten objects give 5016.
  return size_t(object_table_size * 4) + 92 * size_t(object_table_stats.in_table);
}

void living_table_status(bool verbose, void (*emit)(const char* text, void* context), void* context) {
  if (!verbose) return;
  char figure[40];
  char line[200];
  double average = living_table_stats.searches
                       ? double(living_table_stats.probes) / double(living_table_stats.searches)
                       : 0.0;
  std::snprintf(figure, sizeof figure, "%5.2f", average);
  std::snprintf(line, sizeof line,
                "Hash table of living objects:\n-----------------------------\n%d living named objects, "
                "average search length:%s\n",
                living_table_stats.names, figure);
  emit(line, context);
}
