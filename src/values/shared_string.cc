// The shared string table: hash chains of reference-counted strings, each
// text stored once, so equal shared strings are the same address. Lookups
// move the entry found to the front of its chain and remember the bucket, so
// the insertion or removal that follows does not hash again. The table
// starts with 4096 chains and doubles whenever it holds as many strings as
// chains, so that a world with a hundred thousand strings still finds each
// one in a step or two; it halves again, never below 4096, when fewer than
// one string per eight chains remain (the wide gap keeps a world whose
// string count swings from resizing back and forth). The chain of a
// text is the low bits of a 32-bit table hash: its low 16 bits are
// shared_string_hash, the high 16 bits a multiplicative hash of the same
// prefix and of the length, used only by tables of more than 65536 chains.
#include "values/shared_string.h"

#include <cstdio>
#include <cstring>

#include "interpreter/errors.h"
#include "memory/allocate.h"

char* substitute_string = nullptr;
shared_string_counters shared_string_stats = {};

namespace {

constexpr size_t kInitialBucketCount = 4096;
constexpr size_t kMostBuckets = size_t(1) << 22;
// The table shrinks when fewer than one string per this many chains remain.
constexpr int64_t kShrinkBelowOnePer = 8;
constexpr size_t kHashedPrefix = 20;
// The original allocator keeps block sizes in the low 28 bits of its
// header word; the status figures apply the same mask.
constexpr int64_t kSizeMask = 0x0FFFFFFF;

constexpr const char kSubstituteText[] = "This string is used as a substitute if allocating another one failed.";

// Pearson's hashing table: a permutation of 0..255.
constexpr uint8_t kPearsonTable[256] = {
    1,   87,  49,  12,  176, 178, 102, 166, 121, 193, 6,   84,  249, 230, 44,  163,
    14,  197, 213, 181, 161, 85,  218, 80,  64,  239, 24,  226, 236, 142, 38,  200,
    110, 177, 104, 103, 141, 253, 255, 50,  77,  101, 81,  18,  45,  96,  31,  222,
    25,  107, 190, 70,  86,  237, 240, 34,  72,  242, 20,  214, 244, 227, 149, 235,
    97,  234, 57,  22,  60,  250, 82,  175, 208, 5,   127, 199, 111, 62,  135, 248,
    174, 169, 211, 58,  66,  154, 106, 195, 245, 171, 17,  187, 182, 179, 0,   243,
    132, 56,  148, 75,  128, 133, 158, 100, 130, 126, 91,  13,  153, 246, 216, 219,
    119, 68,  223, 78,  83,  88,  201, 99,  122, 11,  92,  32,  136, 114, 52,  10,
    138, 30,  48,  183, 156, 35,  61,  26,  143, 74,  251, 94,  129, 162, 63,  152,
    170, 7,   115, 167, 241, 206, 3,   150, 55,  59,  151, 220, 90,  53,  23,  131,
    125, 173, 15,  238, 79,  95,  89,  16,  105, 137, 225, 224, 217, 160, 37,  123,
    118, 73,  2,   157, 46,  116, 9,   145, 134, 228, 207, 212, 202, 215, 69,  229,
    27,  188, 67,  124, 168, 252, 42,  4,   29,  108, 21,  247, 19,  205, 39,  203,
    233, 40,  186, 147, 198, 192, 155, 33,  164, 191, 98,  204, 165, 180, 117, 76,
    140, 36,  210, 172, 41,  54,  159, 8,   185, 232, 113, 196, 231, 47,  146, 120,
    51,  65,  28,  144, 254, 221, 93,  189, 194, 139, 112, 43,  71,  109, 184, 209,
};

constexpr bool is_permutation(const uint8_t (&table)[256]) {
  bool seen[256] = {};
  for (uint8_t v : table) {
    if (seen[v]) return false;
    seen[v] = true;
  }
  return true;
}
static_assert(is_permutation(kPearsonTable), "the hashing table must be a permutation");

shared_string_header** buckets = nullptr;
size_t bucket_count = kInitialBucketCount;
// Set while walk_shared_strings runs: its function may free strings, and
// the chains it walks must stay where they are.
bool walking_table = false;
// Bucket of the last lookup; the insertion or removal that follows uses it.
uint32_t last_bucket = 0;

inline char* text_of(shared_string_header* block) { return reinterpret_cast<char*>(block + 1); }

// The allocator size word the status figures are based on: 7 bytes of
// chain link, count and NUL plus a one-word block header, in 4-byte words.
inline int64_t size_word(size_t length) { return static_cast<int64_t>((length + 14) / 4); }

// Texts are NUL-terminated; a view that holds a NUL ends there.
inline std::string_view cut_at_nul(std::string_view text) {
  size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

uint32_t pearson_first(std::string_view text, size_t n) {
  uint32_t h1 = 0;
  size_t count = text.size() < n ? text.size() : n;
  for (size_t i = 0; i < count; i++) h1 = kPearsonTable[h1 ^ static_cast<uint8_t>(text[i])];
  return h1;
}

// shared_string_hash over the hashed prefix in the low 16 bits, a
// multiplicative hash of the prefix and the length in the high 16 bits.
uint32_t table_hash(std::string_view text) {
  size_t count = text.size() < kHashedPrefix ? text.size() : kHashedPrefix;
  if (count == 0) return 0;
  auto c = static_cast<uint8_t>(text[0]);
  uint32_t h1 = kPearsonTable[c];
  uint32_t h2 = (c + 1u) & 0xFF;
  uint32_t h3 = (2166136261u ^ static_cast<uint32_t>(text.size())) * 16777619u;
  h3 = (h3 ^ c) * 16777619u;
  for (size_t i = 1; i < count; i++) {
    c = static_cast<uint8_t>(text[i]);
    h1 = kPearsonTable[h1 ^ c];
    h2 = kPearsonTable[h2 ^ c];
    h3 = (h3 ^ c) * 16777619u;
  }
  h3 ^= h3 >> 15;
  h3 *= 0x2C1B3C6Du;
  h3 ^= h3 >> 12;
  return (h1 << 8 | h2) | (h3 & 0xFFFF0000u);
}

inline uint32_t bucket_of(std::string_view text) {
  return table_hash(text) & static_cast<uint32_t>(bucket_count - 1);
}

// Gives the table new_count chains and redistributes every string; when no
// memory is to be had the table simply keeps its chains as they are.
void resize_table(size_t new_count) {
  if (walking_table) return;
  // Resizing is optional: a refusal is no shortage the caller must report.
  bool was_out_of_memory = out_of_memory;
  auto* fresh = static_cast<shared_string_header**>(allocate_permanent_zeroed(new_count, sizeof(shared_string_header*)));
  if (!fresh) {
    out_of_memory = was_out_of_memory;
    return;
  }
  uint32_t mask = static_cast<uint32_t>(new_count - 1);
  for (size_t i = 0; i < bucket_count; i++) {
    for (shared_string_header* block = buckets[i]; block;) {
      shared_string_header* next = block->next;
      uint32_t b = table_hash(std::string_view(text_of(block), block->length)) & mask;
      block->next = fresh[b];
      fresh[b] = block;
      block = next;
    }
  }
  free_block(buckets);
  buckets = fresh;
  bucket_count = new_count;
}

char* find_in_table(std::string_view text) {
  if (!buckets) fatal_error("The shared string table is used before it was created.\n");
  last_bucket = bucket_of(text);
  shared_string_stats.searches++;
  shared_string_header* previous = nullptr;
  for (shared_string_header* block = buckets[last_bucket]; block; previous = block, block = block->next) {
    shared_string_stats.search_steps++;
    char* candidate = text_of(block);
    if (block->length != text.size()) continue;
    if (!text.empty() && (candidate[0] != text[0] || std::memcmp(candidate, text.data(), text.size()) != 0)) continue;
    if (previous) {
      previous->next = block->next;
      block->next = buckets[last_bucket];
      buckets[last_bucket] = block;
    }
    return candidate;
  }
  return nullptr;
}

}  // namespace

uint32_t shared_string_hash(std::string_view text, size_t n) {
  uint32_t h1 = pearson_first(text, n);
  if (text.empty()) return h1;
  uint32_t h2 = (static_cast<uint8_t>(text[0]) + 1) & 0xFF;
  size_t count = text.size() < n ? text.size() : n;
  for (size_t i = 1; i < count; i++) h2 = kPearsonTable[h2 ^ static_cast<uint8_t>(text[i])];
  return h1 * 256 + h2;
}

uint32_t shared_string_hash(const char* text, size_t n) {
  // Only the first n characters matter, and at least the first one is
  // needed to tell the empty text apart.
  return shared_string_hash(std::string_view(text, strnlen(text, n > 0 ? n : 1)), n);
}

uint32_t shared_string_hash_mod(std::string_view text, size_t n, uint32_t table_size) {
  if (table_size == 0) return 0;
  if (table_size <= 256 || text.empty()) return pearson_first(text, n) % table_size;
  return static_cast<uint16_t>(shared_string_hash(text, n)) % table_size;
}

uint32_t shared_string_hash_byte(std::string_view text, size_t n) { return pearson_first(text, n); }

void init_shared_string_table() {
  if (buckets) return;
  bucket_count = kInitialBucketCount;
  buckets = static_cast<shared_string_header**>(allocate_permanent_zeroed(bucket_count, sizeof(shared_string_header*)));
  if (!buckets) fatal_error("Out of memory\n");
  substitute_string = share_string(kSubstituteText);
  if (!substitute_string) fatal_error("Out of memory\n");
}

char* lookup_shared_string(std::string_view text) { return find_in_table(cut_at_nul(text)); }
char* lookup_shared_string(const char* text) { return find_in_table(std::string_view(text)); }

char* share_string(std::string_view text) {
  text = cut_at_nul(text);
  if (char* found = find_in_table(text)) {
    increment_shared_string(found);
    return found;
  }
  if (text.size() >= UINT32_MAX) return nullptr;
  auto* block = static_cast<shared_string_header*>(allocate_block(sizeof(shared_string_header) + text.size() + 1));
  if (!block) return nullptr;
  char* copy = text_of(block);
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  block->length = static_cast<uint32_t>(text.size());
  block->ref = 1;
  if (shared_string_stats.distinct_strings >= static_cast<int64_t>(bucket_count) && bucket_count < kMostBuckets) {
    resize_table(bucket_count * 2);
    last_bucket = bucket_of(text);
  }
  block->next = buckets[last_bucket];
  buckets[last_bucket] = block;
  shared_string_stats.distinct_strings++;
  shared_string_stats.distinct_bytes += size_word(text.size()) * 4;
  shared_string_stats.allocated_strings++;
  shared_string_stats.allocated_bytes += size_word(text.size());
  return copy;
}

char* share_string(const char* text) { return share_string(std::string_view(text)); }

void increment_shared_string(char* text) {
  shared_string_header* block = shared_header(text);
  // A count of 0 is permanent; the largest count wraps to 0 and freezes.
  if (block->ref != 0) block->ref++;
  shared_string_stats.allocated_strings++;
  shared_string_stats.allocated_bytes += size_word(block->length);
}

void release_shared_string(char* text) {
  shared_string_header* block = shared_header(text);
  shared_string_stats.allocated_strings--;
  shared_string_stats.allocated_bytes -= size_word(block->length);
  if (block->ref == 0) return;
  if (--block->ref > 0) return;
  // Searched for again and unlinked, counted as a lookup would count it;
  // the chain is walked by address, as the block itself is known.
  last_bucket = bucket_of(std::string_view(text, block->length));
  shared_string_stats.searches++;
  shared_string_header** link = &buckets[last_bucket];
  for (;; link = &(*link)->next) {
    if (!*link) fatal_error("Freeing a shared string that is not in the table.\n");
    shared_string_stats.search_steps++;
    if (*link == block) break;
  }
  *link = block->next;
  shared_string_stats.distinct_strings--;
  shared_string_stats.distinct_bytes -= size_word(block->length) * 4;
  free_block(block);
  size_t fitting = bucket_count;
  while (fitting > kInitialBucketCount &&
         shared_string_stats.distinct_strings < static_cast<int64_t>(fitting) / kShrinkBelowOnePer)
    fitting /= 2;
  if (fitting != bucket_count) resize_table(fitting);
}

void unref_shared_string(char* text) {
  shared_string_header* block = shared_header(text);
  shared_string_stats.allocated_strings--;
  shared_string_stats.allocated_bytes -= size_word(block->length);
  // The caller knows another reference remains; never let the count reach
  // 0, which would make the string permanent.
  if (block->ref > 1) block->ref--;
}

size_t shared_string_status(bool verbose, void (*emit)(const char* text, void* context), void* context) {
  char line[256];
  const shared_string_counters& s = shared_string_stats;
  if (verbose) {
    emit("\nShared string hash table:\n", context);
    emit("-------------------------\t Strings    Bytes\n", context);
  }
  int64_t net_bytes = (s.distinct_bytes & kSizeMask) - 6 * s.distinct_strings;
  // Four bytes per chain head, as many chains as the table has now.
  int64_t overhead = 6 * s.distinct_strings + static_cast<int64_t>(bucket_count * 4);
  std::snprintf(line, sizeof line, "Strings malloced\t\t%8lld %8lld + %lld overhead\n",
                static_cast<long long>(s.distinct_strings), static_cast<long long>(net_bytes),
                static_cast<long long>(overhead));
  emit(line, context);
  if (verbose) {
    int64_t asked_bytes = 4 * s.allocated_bytes - 6 * s.allocated_strings;
    std::snprintf(line, sizeof line, "Total asked for\t\t\t%8lld %8lld\n", static_cast<long long>(s.allocated_strings),
                  static_cast<long long>(asked_bytes));
    emit(line, context);
    // Without any reference handed out there is nothing to relate to.
    int64_t percent = asked_bytes != 0 ? (net_bytes + overhead) * 100 / asked_bytes : 0;
    std::snprintf(line, sizeof line, "Space actually required/total string bytes %lld%%\n",
                  static_cast<long long>(percent));
    emit(line, context);
    double average = s.searches != 0 ? static_cast<double>(s.search_steps) / static_cast<double>(s.searches) : 0.0;
    char average_text[64];
    std::snprintf(average_text, sizeof average_text, " %7.3f\n", average);
    std::snprintf(line, sizeof line, "Searches: %lld    Average search length:%s\n",
                  static_cast<long long>(s.searches), average_text);
    emit(line, context);
  }
  return static_cast<size_t>(net_bytes + overhead);
}

void clear_shared_string_counts() {
  if (!buckets) return;
  for (size_t i = 0; i < bucket_count; i++)
    for (shared_string_header* block = buckets[i]; block; block = block->next) block->ref = 0;
}

void report_shared_string_table_blocks(void (*note_block)(void* block, void* context),
                                       void (*recount_string)(char* text, void* context), void* context) {
  if (!buckets) return;
  note_block(buckets, context);
  if (substitute_string) recount_string(substitute_string, context);
}

void walk_shared_strings(void (*fn)(shared_string_header* block, char* text, void* context), void* context) {
  if (!buckets) return;
  struct walk_guard {
    bool was_walking = walking_table;
    walk_guard() { walking_table = true; }
    ~walk_guard() { walking_table = was_walking; }
  } guard;
  for (size_t i = 0; i < bucket_count; i++) {
    shared_string_header* block = buckets[i];
    while (block) {
      // Read the link first: the function may free the block.
      shared_string_header* next = block->next;
      fn(block, text_of(block), context);
      block = next;
    }
  }
}
