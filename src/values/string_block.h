// Private ("malloced") strings: a block owned by one svalue, holding its
// length before the text. The length is the logical length: storing a NUL
// into the text through a character lvalue cuts it there.
#pragma once

#include <cstddef>
#include <cstdint>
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
