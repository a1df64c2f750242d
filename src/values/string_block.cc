// Private ("malloced") strings: one block per string, owned by exactly one
// svalue, with the logical length and the capacity in a small header before
// the text. The text is always NUL-terminated at its logical length.
#include "values/string_block.h"

#include <cstdint>
#include <cstring>

#include "memory/allocate.h"

char* allocate_malloced_string(size_t length) {
  if (length >= UINT32_MAX) return nullptr;
  auto* header = static_cast<malloced_string_header*>(allocate_block(sizeof(malloced_string_header) + length + 1));
  if (!header) return nullptr;
  header->length = static_cast<uint32_t>(length);
  header->capacity = static_cast<uint32_t>(length);
  char* text = reinterpret_cast<char*>(header + 1);
  text[length] = '\0';
  return text;
}

char* make_malloced_string(std::string_view text) {
  char* copy = allocate_malloced_string(text.size());
  if (!copy) return nullptr;
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  return copy;
}

void free_malloced_string(char* text) {
  if (!text) return;
  free_block(malloced_header(text));
}

void set_malloced_string_length(char* text, size_t length) {
  malloced_string_header* header = malloced_header(text);
  if (length > header->capacity) length = header->capacity;
  header->length = static_cast<uint32_t>(length);
  text[length] = '\0';
}
