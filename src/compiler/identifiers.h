// The identifier table: the one place where the lexer, the preprocessor and
// the compiler resolve a name. 256 buckets by a one-byte Pearson hash of at
// most 12 characters; a record of a name may shadow an older record of the
// same name (`outer`): a local shadows a global, a macro a keyword.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct macro_definition;

enum identifier_kind : uint16_t {
  ID_UNCLASSIFIED = 0,
  ID_GLOBAL = 2,
  ID_LOCAL = 3,
  ID_KEYWORD = 4,
  ID_MACRO = 5,
};

// Index value for "absent", and for "only an efun, not yet used as a
// function or variable" (function and variable index of efun records).
constexpr int32_t IDENTIFIER_ABSENT = -1;
constexpr int32_t IDENTIFIER_EFUN_ONLY = -2;

struct global_identifier_indices {
  int32_t function_index;
  int32_t variable_index;
  int32_t efun_index;       // instruction code of the efun
  int32_t simul_efun_index;
};

struct identifier {
  char* name;          // shared string; the record holds one reference
  uint16_t kind;       // identifier_kind
  uint16_t hash;       // bucket index
  identifier* next;    // next record in the bucket (front records only)
  identifier* outer;   // the record of the same name this one shadows
  // Payload by kind.
  global_identifier_indices global;  // ID_GLOBAL
  int32_t local_index;               // ID_LOCAL
  int32_t keyword_token;             // ID_KEYWORD: the token code
  macro_definition* macro;           // ID_MACRO: owned by the record
  identifier* next_all;  // link in the list of globals or locals to reset
  bool lasting;          // survives the end of a compilation (keywords, efuns, simul_efuns, predefined macros)
  bool on_reset_list;
  bool simul_efun_nomask;
};

constexpr int IDENTIFIER_BUCKETS = 256;
constexpr size_t IDENTIFIER_HASH_LENGTH = 12;

// Fills the table with the reserved words and every efun (instruction table
// entries with a default other than -1). Needs the shared string table.
void init_identifier_table();

// The front record of a name, moved to the front of its bucket; or nullptr.
identifier* find_identifier(std::string_view name);

// The front record if its kind is at least `kind` or it is still
// unclassified (the caller classifies it); otherwise a new unclassified
// record in front, shadowing the old one. A name not present gets a new
// unclassified record. nullptr when memory is short.
identifier* intern_identifier(std::string_view name, int kind);

// Unlinks and frees a record; the record it shadowed becomes visible again.
// The last record of a name releases the name.
void remove_identifier(identifier* id);

// Takes a record out of the table without freeing it (a lasting macro set
// aside by #undef), and puts such a record back in front of its name.
void detach_identifier(identifier* id);
void attach_identifier(identifier* id);

// The nearest record of the kind in the chain starting at id (id itself
// included), or nullptr.
identifier* find_shadowed(identifier* id, int kind);

// Compiler helpers. A global name: the ID_GLOBAL record of the name (the
// nearest one, below any local or macro that shadows it; a new one has
// every index IDENTIFIER_ABSENT), put on the reset list so that its indices
// are reset at the end of the compilation.
identifier* declare_global_identifier(std::string_view name);
// A local: a new ID_LOCAL record shadowing whatever the name meant (an
// existing local of the name is returned as it is; the caller reports the
// redeclaration).
identifier* declare_local_identifier(std::string_view name, int32_t index);
// Drops every ID_LOCAL record (end of a function).
void drop_local_names();
// End of a compilation: locals dropped; globals on the reset list removed,
// or for lasting records reset to their efun/simul_efun meaning; every
// unclassified record removed.
void reset_compilation_identifiers();

// simul_efuns: name -> index (with its nomask flag); clearing removes every
// simul_efun meaning again (before a new simul_efun object is installed).
identifier* set_simul_efun_identifier(std::string_view name, int32_t index, bool nomask);
void clear_simul_efun_identifiers();

// Calls fn for every record, front and shadowed (the preprocessor's
// set-aside macros are walked separately).
void for_each_identifier(void (*fn)(identifier* id, void* context), void* context);

// Garbage collector hook: every record block, its name and its macro body.
void walk_identifier_table(void (*note_block)(const void* block, void* context),
                           void (*recount_string)(char* text, void* context), void* context);

// Keyword token of a reserved word, or 0.
int keyword_token_of(std::string_view name);
