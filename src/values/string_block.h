// Private ("malloced") strings: a block owned by one svalue, holding its
// length before the text. The length is the logical length: storing a NUL
// into the text through a character lvalue cuts it there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

struct malloced_string_header {
  uint32_t length;
  uint32_t capacity;  // bytes available for text, without the NUL
};

inline malloced_string_header* malloced_header(const char* text) {
  return reinterpret_cast<malloced_string_header*>(const_cast<char*>(text)) - 1;
}
inline size_t malloced_string_length(const char* text) { return malloced_header(text)->length; }

// A new private string of `length` characters (contents undefined, NUL at
// text[length]), or nullptr when memory is short.
char* allocate_malloced_string(size_t length);
// A private copy of `text`, or nullptr.
char* make_malloced_string(std::string_view text);
void free_malloced_string(char* text);
// Sets the logical length (at most the capacity) and the NUL after it.
void set_malloced_string_length(char* text, size_t length);

// Copies n bytes that may overlap (as memmove does); the short runs most
// strings are made of are copied without a library call.
inline void move_text_bytes(char* to, const char* from, size_t n) {
  if (n > 16) {
    std::memmove(to, from, n);
  } else if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n > 0) {
    char a = from[0], b = from[n / 2], c = from[n - 1];
    to[0] = a;
    to[n / 2] = b;
    to[n - 1] = c;
  }
}
