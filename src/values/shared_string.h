// The shared string table: every string that lives longer than one operation
// is stored here once, with a reference count, so equal strings are the
// same address and compare by pointer. A shared string is identified by the
// address of its text; its header (chain link, count, length) sits just
// before the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct shared_string_header {
  shared_string_header* next;  // next string of the same hash chain
  uint32_t ref;                // 0 means permanent ("frozen")
  uint32_t length;             // length of the text, without the NUL
};

inline shared_string_header* shared_header(const char* text) {
  return reinterpret_cast<shared_string_header*>(const_cast<char*>(text)) - 1;
}
inline size_t shared_string_length(const char* text) { return shared_header(text)->length; }

// Created once at start-up, before anything that makes strings.
void init_shared_string_table();

char* share_string(const char* text);
char* share_string(std::string_view text);  // text may lack a NUL
char* lookup_shared_string(const char* text);
char* lookup_shared_string(std::string_view text);
void increment_shared_string(char* text);  // one more reference
void release_shared_string(char* text);
void unref_shared_string(char* text);  // one less, never frees

// The substitute string, kept for the life of the driver.
extern char* substitute_string;

// Pearson hash over at most n characters (0..65535), the table-size
// variant and the single-byte variant.
uint32_t shared_string_hash(const char* text, size_t n);
uint32_t shared_string_hash(std::string_view text, size_t n);
uint32_t shared_string_hash_mod(std::string_view text, size_t n, uint32_t table_size);
uint32_t shared_string_hash_byte(std::string_view text, size_t n);

// Counters of the table.
struct shared_string_counters {
  int64_t distinct_strings;
  int64_t distinct_bytes;
  int64_t allocated_strings;
  int64_t allocated_bytes;  // in 4-byte words, as the status text expects
  int64_t searches;
  int64_t search_steps;
};
extern shared_string_counters shared_string_stats;

// Emits the status text piece by piece (the caller sends it to the user);
// returns the number of bytes the table accounts for.
size_t shared_string_status(bool verbose, void (*emit)(const char* text, void* context), void* context);

// Hooks for the garbage collector.
void clear_shared_string_counts();
// Notes the bucket array as a referenced block and counts the substitute
// string once (it is referenced by the table itself).
void report_shared_string_table_blocks(void (*note_block)(void* block, void* context),
                                       void (*recount_string)(char* text, void* context), void* context);
void walk_shared_strings(void (*fn)(shared_string_header* block, char* text, void* context), void* context);
