// The identifier table. Only the front record of each name sits in a bucket
// chain; the records it shadows hang off it through `outer`. Records made
// during a compilation are ordinary blocks; the lasting ones (reserved
// words, efuns, simul_efuns, predefined macros) are permanent.
#include "compiler/identifiers.h"

#include <cstring>

#include "compiler/instructions.h"
#include "compiler/preprocess.h"
#include "compiler/tokens.h"
#include "memory/allocate.h"
#include "values/shared_string.h"

namespace {

// Turns a name into the record of its current meaning and brings earlier meanings back when a
// function or a compilation ends. Lookups hash the name, pick one bucket and compare names along
// `next`; declaring a name then reuses the record found or adds one to that name's `outer` chain.
// Declared globals and locals are also threaded through `next_all` on one of two lists, which the
// reset functions empty. init_identifier_table must run first, and a pointer to a record that is
// not lasting must not be kept past the reset.
identifier* buckets[IDENTIFIER_BUCKETS];
// Heads of the two reset lists. Both use the same `next_all` link, so a record can be on only one
// of them at a time; on_reset_list says whether it is on either.
identifier* global_reset_list = nullptr;
identifier* local_list = nullptr;

struct keyword_entry {
  const char* name;
  int token;
};

// Two spellings may share a token: "int" and "status" both give L_INT, so later stages cannot tell
// them apart.
constexpr keyword_entry keyword_table[] = {
    {"break", L_BREAK},       {"case", L_CASE},
    {"catch", L_CATCH},       {"closure", L_CLOSURE_DECL},
    {"continue", L_CONTINUE}, {"default", L_DEFAULT},
    {"do", L_DO},             {"else", L_ELSE},
    {"float", L_FLOAT_DECL},  {"for", L_FOR},
    {"if", L_IF},             {"inherit", L_INHERIT},
    {"int", L_INT},           {"mapping", L_MAPPING},
    {"mixed", L_MIXED},       {"nomask", L_NOMASK},
    {"object", L_OBJECT},     {"parse_command", L_PARSE_COMMAND},
    {"private", L_PRIVATE},   {"protected", L_PROTECTED},
    {"public", L_PUBLIC},     {"return", L_RETURN},
    {"sscanf", L_SSCANF},     {"static", L_STATIC},
    {"status", L_INT},        {"string", L_STRING_DECL},
    {"switch", L_SWITCH},     {"symbol", L_SYMBOL_DECL},
    {"varargs", L_VARARGS},   {"virtual", L_VIRTUAL},
    {"void", L_VOID},         {"while", L_WHILE},
};
static_assert(sizeof keyword_table / sizeof keyword_table[0] == 32, "32 reserved words");

// The mask works only while IDENTIFIER_BUCKETS is a power of two. The hash is a single byte, so
// more than 256 buckets would leave the extra ones empty.
uint16_t bucket_of(std::string_view name) {
  return uint16_t(shared_string_hash_byte(name, IDENTIFIER_HASH_LENGTH) & (IDENTIFIER_BUCKETS - 1));
}

// The lengths are compared first so that memcmp never reads beyond the shorter name.
bool has_name(const identifier* id, std::string_view name) {
  return shared_string_length(id->name) == name.size() && std::memcmp(id->name, name.data(), name.size()) == 0;
}

// A fresh unclassified record for the name, not yet linked anywhere.
identifier* make_record(std::string_view name, bool lasting) {
  void* block = lasting ? allocate_permanent(sizeof(identifier)) : allocate_block(sizeof(identifier));
  if (!block) return nullptr;
  char* shared = share_string(name);
  if (!shared) {
    free_block(block);
    return nullptr;
  }
  auto* id = static_cast<identifier*>(block);
  // Zeroing leaves macro, next, outer and next_all null and on_reset_list false, which free_record
  // and the link functions rely on.
  std::memset(id, 0, sizeof *id);
  id->name = shared;
  id->kind = ID_UNCLASSIFIED;
  id->hash = bucket_of(name);
  // Zero is a valid index, so "absent" has to be written explicitly after the memset.
  id->global = {IDENTIFIER_ABSENT, IDENTIFIER_ABSENT, IDENTIFIER_ABSENT, IDENTIFIER_ABSENT};
  id->local_index = -1;
  id->lasting = lasting;
  return id;
}

// Puts id in front of the name's current front record (which it shadows).
void link_in_front(identifier* id) {
  // The record must have its name and hash set and must not be linked already; linking a front
  // record again would make it its own outer.
  identifier** link = &buckets[id->hash];
  std::string_view name(id->name, shared_string_length(id->name));
  while (*link && !has_name(*link, name)) link = &(*link)->next;
  identifier* front = *link;
  // The old front leaves the bucket list, which keeps one entry per name there. With A, B, C in
  // the bucket, a new record B2 for B's name gives B2, A, C, and B is reached through B2's outer.
  if (front) {
    *link = front->next;
    front->next = nullptr;
  }
  id->outer = front;
  id->next = buckets[id->hash];
  buckets[id->hash] = id;
}

// Walks pointers to links rather than records, so removing the head needs no special case.
void unlink_from_list(identifier** list, identifier* id) {
  for (identifier** link = list; *link; link = &(*link)->next_all) {
    if (*link == id) {
      *link = id->next_all;
      id->next_all = nullptr;
      return;
    }
  }
}

// Takes id out of the table, leaving the record itself alone.
void unlink_record(identifier* id) {
  identifier** link = &buckets[id->hash];
  std::string_view name(id->name, shared_string_length(id->name));
  while (*link && !has_name(*link, name)) link = &(*link)->next;
  if (!*link) return;
  if (*link == id) {
    // The front record: its outer takes its place in the bucket.
    if (id->outer) {
      // The revealed record had no bucket link while it was shadowed, so it must inherit `next`;
      // otherwise the rest of the bucket would be lost.
      id->outer->next = id->next;
      *link = id->outer;
    } else {
      *link = id->next;
    }
  } else {
    // A shadowed record is not in the bucket list itself; it is cut out of the outer chain, and
    // the front record stays where it is.
    identifier* p = *link;
    while (p->outer && p->outer != id) p = p->outer;
    if (p->outer == id) p->outer = id->outer;
  }
  // Clearing both links lets attach_identifier put the record back later without stale pointers.
  id->next = nullptr;
  id->outer = nullptr;
}

// The record must already be out of its bucket and its reset list, because unlinking reads the
// name and hash released here.
void free_record(identifier* id) {
  if (id->macro) free_macro_definition(id->macro);
  release_shared_string(id->name);
  free_block(id);
}

}  // namespace

// Scans the fixed table, not the buckets, so the answer stays the same when a macro shadows the
// reserved word.
int keyword_token_of(std::string_view name) {
  for (const keyword_entry& k : keyword_table)
    if (name == k.name) return k.token;
  return 0;
}

identifier* find_identifier(std::string_view name) {
  uint16_t h = bucket_of(name);
  identifier** link = &buckets[h];
  while (*link && !has_name(*link, name)) link = &(*link)->next;
  identifier* id = *link;
  if (!id) return nullptr;
  // Moving the record to the front makes repeated lookups short. Its shadowed records move with
  // it, since they hang off it. Because this reorders the bucket, a plain lookup also changes the
  // table.
  if (link != &buckets[h]) {
    *link = id->next;
    id->next = buckets[h];
    buckets[h] = id;
  }
  return id;
}

void detach_identifier(identifier* id) { unlink_record(id); }

void attach_identifier(identifier* id) { link_in_front(id); }

identifier* find_shadowed(identifier* id, int kind) {
  for (; id; id = id->outer)
    if (id->kind == kind) return id;
  return nullptr;
}

// The numeric order of the kinds is the shadowing order. Asking for ID_LOCAL (3) when the front is
// ID_GLOBAL (2) makes a new record, while a front ID_MACRO (5) is returned unchanged, so the
// caller must check the kind it gets.
identifier* intern_identifier(std::string_view name, int kind) {
  identifier* front = find_identifier(name);
  if (front && (front->kind >= kind || front->kind == ID_UNCLASSIFIED)) return front;
  identifier* id = make_record(name, false);
  if (!id) return nullptr;
  link_in_front(id);
  return id;
}

void remove_identifier(identifier* id) {
  unlink_record(id);
  // The kind chooses the list, so it must still be the kind under which the record was listed.
  // Freeing without this step would leave a dangling link for the next reset.
  if (id->on_reset_list) {
    unlink_from_list(id->kind == ID_LOCAL ? &local_list : &global_reset_list, id);
  }
  free_record(id);
}

identifier* declare_global_identifier(std::string_view name) {
  identifier* front = find_identifier(name);
  // Searches the whole chain, so a global hidden under a local or macro is found again instead of
  // being declared twice.
  identifier* id = find_shadowed(front, ID_GLOBAL);
  if (!id && front && front->kind == ID_UNCLASSIFIED) {
    id = front;
  } else if (!id) {
    id = make_record(name, false);
    if (!id) return nullptr;
    if (!front) {
      link_in_front(id);
    } else {
      // Below the locals, keywords and macros of the name that shadow it.
      identifier* above = front;
      while (above->outer && above->outer->kind > ID_GLOBAL) above = above->outer;
      // The new record is not a front record, so its `next` stays null and only the outer links
      // change. For macro, local, efun the walk cannot reach this point, as the efun is already a
      // global; for macro, local alone the new one goes last.
      id->outer = above->outer;
      above->outer = id;
    }
  }
  if (id->kind == ID_UNCLASSIFIED) {
    id->kind = ID_GLOBAL;
    id->global = {IDENTIFIER_ABSENT, IDENTIFIER_ABSENT, IDENTIFIER_ABSENT, IDENTIFIER_ABSENT};
  }
  // The flag keeps a global that is declared repeatedly from being threaded twice, which would
  // corrupt the list. Lasting efun records are listed too, so their function and variable indices
  // get reset.
  if (!id->on_reset_list) {
    id->on_reset_list = true;
    id->next_all = global_reset_list;
    global_reset_list = id;
  }
  return id;
}

identifier* declare_local_identifier(std::string_view name, int32_t index) {
  identifier* id = intern_identifier(name, ID_LOCAL);
  if (!id) return nullptr;
  // The existing local keeps its old index and `index` is ignored, which is how a caller can
  // notice the redeclaration.
  if (id->kind == ID_LOCAL) return id;
  if (id->kind != ID_UNCLASSIFIED) {
    // A macro or keyword of the name is in front: the local goes in front of it.
    identifier* fresh = make_record(name, false);
    if (!fresh) return nullptr;
    link_in_front(fresh);
    id = fresh;
  }
  id->kind = ID_LOCAL;
  id->local_index = index;
  id->on_reset_list = true;
  id->next_all = local_list;
  local_list = id;
  return id;
}

void drop_local_names() {
  while (local_list) {
    identifier* id = local_list;
    // The record is popped before it is freed, because its `next_all` is needed to continue.
    local_list = id->next_all;
    id->next_all = nullptr;
    id->on_reset_list = false;
    unlink_record(id);
    free_record(id);
  }
}

void reset_compilation_identifiers() {
  drop_local_names();
  while (global_reset_list) {
    identifier* id = global_reset_list;
    global_reset_list = id->next_all;
    id->next_all = nullptr;
    id->on_reset_list = false;
    // Lasting records stay linked and keep their efun and simul_efun indices; only what the
    // compilation added is undone.
    if (id->lasting) {
      id->global.function_index = IDENTIFIER_EFUN_ONLY;
      id->global.variable_index = IDENTIFIER_EFUN_ONLY;
    } else {
      unlink_record(id);
      free_record(id);
    }
  }
  // Unclassified records may sit anywhere in a chain; collect them first.
  for (int h = 0; h < IDENTIFIER_BUCKETS; h++) {
    identifier* front = buckets[h];
    while (front) {
      // The next front and each outer are saved before anything is freed. Removing a front record
      // puts its outer in the bucket, but the saved pointers still lead to the remaining records.
      identifier* next_front = front->next;
      identifier* id = front;
      while (id) {
        identifier* outer = id->outer;
        if (id->kind == ID_UNCLASSIFIED && !id->lasting) {
          unlink_record(id);
          free_record(id);
        }
        id = outer;
      }
      front = next_front;
    }
  }
}

identifier* set_simul_efun_identifier(std::string_view name, int32_t index, bool nomask) {
  identifier* id = find_identifier(name);
  identifier* global = find_shadowed(id, ID_GLOBAL);
  // A global belonging to the current compilation will be freed at the reset, so it cannot carry
  // the simul_efun index; a separate lasting record is made.
  if (!global || !global->lasting) {
    global = make_record(name, true);
    if (!global) return nullptr;
    global->kind = ID_GLOBAL;
    global->global = {IDENTIFIER_EFUN_ONLY, IDENTIFIER_EFUN_ONLY, IDENTIFIER_ABSENT, IDENTIFIER_ABSENT};
    // Below any macro, keyword or compilation record of the name: a
    // simul_efun is the outermost meaning.
    identifier* front = find_identifier(name);
    if (!front) {
      link_in_front(global);
    } else {
      identifier* last = front;
      while (last->outer) last = last->outer;
      last->outer = global;
    }
  }
  global->global.simul_efun_index = index;
  global->simul_efun_nomask = nomask;
  return global;
}

void clear_simul_efun_identifiers() {
  for (int h = 0; h < IDENTIFIER_BUCKETS; h++) {
    identifier* front = buckets[h];
    while (front) {
      identifier* next_front = front->next;
      for (identifier* id = front; id;) {
        identifier* outer = id->outer;
        if (id->kind == ID_GLOBAL && id->lasting && id->global.simul_efun_index >= 0) {
          id->global.simul_efun_index = IDENTIFIER_ABSENT;
          id->simul_efun_nomask = false;
          // An efun of the same name keeps its record and loses only the simul_efun index. A
          // record on the reset list is kept as well, since freeing it would break that list.
          if (id->global.efun_index < 0 && !id->on_reset_list) {
            unlink_record(id);
            free_record(id);
          }
        }
        id = outer;
      }
      front = next_front;
    }
  }
}

void for_each_identifier(void (*fn)(identifier* id, void* context), void* context) {
  for (int h = 0; h < IDENTIFIER_BUCKETS; h++) {
    for (identifier* front = buckets[h]; front;) {
      // Both links are read before the call, so fn may remove the record it is given.
      identifier* next_front = front->next;
      for (identifier* id = front; id;) {
        identifier* outer = id->outer;
        fn(id, context);
        id = outer;
      }
      front = next_front;
    }
  }
}

void walk_identifier_table(void (*note_block)(const void* block, void* context),
                           void (*recount_string)(char* text, void* context), void* context) {
  for (int h = 0; h < IDENTIFIER_BUCKETS; h++) {
    for (identifier* front = buckets[h]; front; front = front->next) {
      for (identifier* id = front; id; id = id->outer) {
        note_block(id, context);
        // Called once per record, shadowed ones included, because each record holds its own
        // reference to the name.
        recount_string(id->name, context);
        if (id->macro) {
          note_block(id->macro, context);
          if (id->macro->text) note_block(id->macro->text, context);
        }
      }
    }
  }
}

void init_identifier_table() {
  for (const keyword_entry& k : keyword_table) {
    // A word already in the table is skipped, so a second run adds no duplicate keywords.
    if (find_identifier(k.name)) continue;
    identifier* id = make_record(k.name, true);
    if (!id) continue;
    id->kind = ID_KEYWORD;
    id->keyword_token = k.token;
    link_in_front(id);
  }
  // Every efun, by its instruction code (the two alias efuns included).
  for (int code = 0; code < INSTRUCTION_COUNT; code++) {
    const instruction_descriptor& d = instrs[code];
    if (!d.name || d.default_instr == -1 || !is_efun(code)) continue;
    std::string_view name(d.name);
    identifier* id = find_identifier(name);
    // A lasting global of this name gets the efun code added and keeps its other indices.
    if (id && id->kind == ID_GLOBAL && id->lasting) {
      id->global.efun_index = code;
      continue;
    }
    id = make_record(name, true);
    if (!id) continue;
    id->kind = ID_GLOBAL;
    id->global = {IDENTIFIER_EFUN_ONLY, IDENTIFIER_EFUN_ONLY, code, IDENTIFIER_ABSENT};
    link_in_front(id);
  }
}
