// Protected lvalue records, clean-up hooks and the range-lvalue register:
// making and releasing them, and storing into character and range targets
// (the splices of strings and arrays).
#include "values/heap_lvalue.h"

#include <cstring>

#include "interpreter/errors.h"
#include "memory/allocate.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/shared_string.h"
#include "values/string_block.h"

// Assignments to a character or a range end up here as a splice on the variable that holds the
// string or array. A target is either the single static register, which counts no reference and is
// overwritten by the next one made, or a heap record with its own protector. Making a target only
// notes where it points. Ranges are checked against the container each time they are read or
// stored, and a store whose target no longer applies is dropped. Records over strings own the text
// until release_heap_lvalue hands it back or frees it, so each record must be released exactly
// once.
range_lvalue_record range_lvalue_register = {};

namespace {

[[noreturn]] void out_of_memory_error() { raise_runtime_error("Out of memory\n"); }

// The whole payload is cleared first, so a caller that then writes one union member leaves no
// stale bytes in the others.
void set_head(svalue* head, int16_t type) {
  head->type = type;
  head->x = 0;
  head->u.pointer = nullptr;
}

// Takes the protector over into the record's slot.
void take_protector(svalue* slot, svalue* protector) {
  if (protector) {
    *slot = *protector;
    // The reference now belongs to the slot. Marking the source T_INVALID keeps a later release by
    // the caller from dropping it a second time.
    set_head(protector, T_INVALID);
  } else {
    set_head(slot, T_INVALID);
  }
}

// Used on failure paths before raising. A null protector is allowed, and the tag is reset so the
// caller's copy no longer claims the released reference.
void drop_protector(svalue* protector) {
  if (protector) {
    release_protector(protector);
    set_head(protector, T_INVALID);
  }
}

template <typename Record>
Record* allocate_record(svalue* protector) {
  // The block is raw memory and no constructor runs, so the callers must fill every field
  // themselves.
  auto* record = static_cast<Record*>(allocate_block(sizeof(Record)));
  if (!record) {
    drop_protector(protector);
    out_of_memory_error();
  }
  return record;
}

// Makes the target's string private, dropping the protector on failure.
void make_private_or_drop(svalue* target, svalue* protector) {
  // The type test comes first because make_string_private reads the payload as text without
  // checking. On each failure the protector is gone by the time the error leaves, so callers need
  // no clean-up of their own.
  if (target->type != T_STRING) {
    drop_protector(protector);
    fatal_error("String lvalue on a value that is not a string.\n");
  }
  try {
    make_string_private(target);
  } catch (const runtime_error_unwind&) {
    drop_protector(protector);
    throw;
  }
}

// A character store: the low 8 bits of the number. The text keeps its
// logical length: a NUL cuts it, a character written over the NUL that
// ended it joins the rest of the block's text again.
void store_char(char* text, size_t index, int32_t number) {
  // Capacity bounds the write, not length, so a character beyond a NUL stored earlier can still be
  // reached. With "abcd" and capacity 4, storing 0 at index 1 sets the length to 1; storing 'x'
  // there afterwards finds index 1 >= length 1, rescans and gets "axcd" with length 4. A number
  // such as 321 stores byte 65.
  malloced_string_header* header = malloced_header(text);
  if (index >= header->capacity) return;
  char byte = static_cast<char>(number & 0xFF);
  text[index] = byte;
  if (byte == '\0') {
    if (index < header->length) set_malloced_string_length(text, index);
  } else if (index >= header->length) {
    set_malloced_string_length(text, strnlen(text, header->capacity));
  }
}

// The character a character target refers to, with its text; nullptr when
// a protected record no longer applies.
char* char_target_text(svalue* target, size_t* index) {
  // In the register, charp was set to the text plus start, so subtracting start gives the
  // beginning of the text. There is no validity test for this form: the text must still be alive
  // when the register is used.
  if (target->type == T_CHAR_LVALUE) {
    auto* reg = reinterpret_cast<range_lvalue_record*>(target);
    *index = static_cast<size_t>(reg->start);
    return target->u.charp - reg->start;
  }
  auto* record = reinterpret_cast<protected_char_lvalue*>(target);
  // The test must come before the text is returned, since a variable that has moved on should not
  // be changed through an old record.
  if (!protected_string_lvalue_is_valid(target)) return nullptr;
  *index = static_cast<size_t>(target->u.charp - record->text);
  return record->text;
}

// Clamps a range to a container of n: false when it no longer fits (the
// container changed since the lvalue was made). An end before the start
// is an empty range at the start.
bool fit_range(int32_t start, int32_t* end, size_t n) {
  // A start equal to n is accepted, which lets a store append. For n = 5, [2, 1) becomes the empty
  // range [2, 2), [5, 5) fits, and [2, 6) is refused.
  if (start < 0 || static_cast<size_t>(start) > n) return false;
  if (*end < start) *end = start;
  return static_cast<size_t>(*end) <= n;
}

// t[0..start) + v + t[end..n) as a new private string.
char* splice_text(const char* t, size_t n, int32_t start, int32_t end, const svalue* v) {
  // The range must have passed fit_range, or the subtraction would wrap. Replacing [1, 3) of
  // "hello" with "XYZ" needs 5 - 2 + 3 = 6 characters and gives "hXYZlo".
  size_t v_length = string_value_length(v);
  size_t length = n - static_cast<size_t>(end - start) + v_length;
  // Range ends and sizes are kept as int32_t, so a longer text could not be described by them.
  if (length >= INT32_MAX) out_of_memory_error();
  char* result = allocate_malloced_string(length);
  if (!result) out_of_memory_error();
  std::memcpy(result, t, static_cast<size_t>(start));
  std::memcpy(result + start, v->u.string, v_length);
  std::memcpy(result + start + v_length, t + end, n - static_cast<size_t>(end));
  return result;
}

// Overwrites the holder without releasing it, so it works on raw storage. An old value has to be
// released by the caller beforehand.
void install_malloced(svalue* holder, char* text, int16_t kind) {
  holder->type = T_STRING;
  holder->x = kind;
  holder->u.pointer = nullptr;
  holder->u.string = text;
}

void store_string_range(svalue* target, const svalue* from) {
  if (from->type != T_STRING) return;
  if (target->type == T_STRING_RANGE_LVALUE) {
    auto* reg = reinterpret_cast<range_lvalue_record*>(target);
    svalue* holder = target->u.lvalue;
    if (holder->type != T_STRING) return;
    size_t n = string_value_length(holder);
    int32_t end = reg->end;
    if (!fit_range(reg->start, &end, n)) return;
    // The new text is complete before the old one is released. This lets `from` share the holder's
    // text, and running out of memory leaves the variable as it was.
    char* result = splice_text(holder->u.string, n, reg->start, end, from);
    release_value(holder);
    install_malloced(holder, result, STRING_MALLOCED);
    return;
  }
  auto* record = reinterpret_cast<protected_string_range_lvalue*>(target);
  if (!protected_string_lvalue_is_valid(target)) return;
  char* text = record->head.u.string;
  size_t n = malloced_string_length(text);
  int32_t end = record->end;
  if (!fit_range(record->start, &end, n)) return;
  char* result = splice_text(text, n, record->start, end, from);
  // The record owns the text while it lives; the variable keeps borrowing.
  free_malloced_string(text);
  // Both pointers must change together, because protected_string_lvalue_is_valid compares them.
  // The variable's kind stays STRING_BORROWED.
  record->target->u.string = result;
  record->head.u.string = result;
  // The range now covers the text just stored, so another store through the same record replaces
  // that text. Storing "XYZ" into [1, 3) makes the range [1, 4).
  record->end = record->start + static_cast<int32_t>(string_value_length(from));
  record->size = static_cast<int32_t>(malloced_string_length(result));
}

// Splices v into a[start, end) held by holder. With `take` set the caller
// hands over its reference to v; returns true when v was used up.
bool splice_array(svalue* holder, int32_t start, int32_t end, array* v, bool take) {
  array* a = holder->u.vec;
  size_t n = a->size;
  size_t m = v->size;
  size_t replaced = static_cast<size_t>(end - start);
  // With equal sizes the array is changed in place, so everyone who shares it sees the new
  // elements. Other sizes build a new array, and only this holder gets it.
  if (m == replaced) {
    // A count of 1 means the caller's reference is the last one, so the elements can be moved
    // without touching their counts. It also rules out v being the target array itself, which the
    // holder counts as well.
    if (take && v->ref == 1) {
      for (size_t i = 0; i < m; i++) {
        release_value(&a->item[start + i]);
        a->item[start + i] = v->item[i];
      }
      // The elements were moved bit by bit and now belong to a, so only the emptied array is
      // freed; releasing v normally would drop their references again.
      free_empty_array(v);
      return true;
    }
    // Copy before release, and hold v meanwhile: v or the new elements may
    // live only in the elements being replaced.
    add_array_ref(v);
    try {
      for (size_t i = 0; i < m; i++) {
        svalue copy;
        copy_value_into(&copy, &v->item[i]);
        release_value(&a->item[start + i]);
        a->item[start + i] = copy;
      }
    } catch (const runtime_error_unwind&) {
      release_array(v);
      throw;
    }
    release_array(v);
    return false;
  }
  // Inserting one element at [2, 2) of a 4-element array gives 4 - 0 + 1 = 5. Prefix, new elements
  // and suffix are all copied, because a may have other holders.
  array* result = new_array_unlimited(n - replaced + m);
  if (!result) out_of_memory_error();
  try {
    size_t k = 0;
    for (size_t i = 0; i < static_cast<size_t>(start); i++) copy_value_into(&result->item[k++], &a->item[i]);
    for (size_t i = 0; i < m; i++) copy_value_into(&result->item[k++], &v->item[i]);
    for (size_t i = static_cast<size_t>(end); i < n; i++) copy_value_into(&result->item[k++], &a->item[i]);
  } catch (const runtime_error_unwind&) {
    release_array(result);
    throw;
  }
  // The old array is released last, since v may be held only by one of its elements. A protected
  // record made on the old array stops applying here, because the holder no longer has that
  // pointer.
  holder->u.vec = result;
  release_array(a);
  return false;
}

// The array range a target stands for, or nullptr when it no longer applies.
svalue* array_range_holder(svalue* target, int32_t* start, int32_t* end) {
  svalue* holder;
  if (target->type == T_ARRAY_RANGE_LVALUE) {
    auto* reg = reinterpret_cast<range_lvalue_record*>(target);
    holder = target->u.lvalue;
    if (holder->type != T_ARRAY) return nullptr;
    *start = reg->start;
    *end = reg->end;
  } else {
    auto* record = reinterpret_cast<protected_array_range_lvalue*>(target);
    holder = record->target;
    // Holding some array is not enough: it must be the very one the record was made on. The
    // register form has no such test and works on whatever array its holder has now.
    if (holder->type != T_ARRAY || holder->u.vec != record->head.u.vec) return nullptr;
    *start = record->start;
    *end = record->end;
  }
  if (!fit_range(*start, end, holder->u.vec->size)) return nullptr;
  return holder;
}

// False means `from` still belongs to the caller, whether it was copied or ignored. Only true
// means the reference was used up.
bool store_array_range(svalue* target, svalue* from, bool take) {
  if (from->type != T_ARRAY) return false;
  int32_t start, end;
  svalue* holder = array_range_holder(target, &start, &end);
  if (!holder) return false;
  return splice_array(holder, start, end, from->u.vec, take);
}

}  // namespace

// These tags head records that release_heap_lvalue knows how to dispose of. The register's tags
// are left out because its storage is static and must not be freed.
bool is_heap_lvalue_tag(int16_t type) {
  switch (type) {
    case T_PROTECTED_CHAR_LVALUE:
    case T_PROTECTED_STRING_RANGE_LVALUE:
    case T_PROTECTED_ARRAY_RANGE_LVALUE:
    case T_PROTECTED_LVALUE:
    case T_CLEANUP_HOOK:
      return true;
    default:
      return false;
  }
}

void make_string_private(svalue* target) {
  // A borrowed text does not pass this test, so the variable gets its own copy. The record that
  // owns the old text then no longer applies and frees it when released.
  if (target->x == STRING_MALLOCED) return;
  // Copied before the release below, which may free the text being read.
  char* copy = make_malloced_string(std::string_view(target->u.string, string_value_length(target)));
  if (!copy) out_of_memory_error();
  release_value(target);
  install_malloced(target, copy, STRING_MALLOCED);
}

svalue* make_protected_char_lvalue(svalue* target, int32_t index, svalue* protector) {
  // This has to come first: the bounds check and the stored pointers must refer to the private
  // text, not to the string it replaces.
  make_private_or_drop(target, protector);
  if (index < 0 || static_cast<size_t>(index) >= malloced_string_length(target->u.string)) {
    drop_protector(protector);
    raise_runtime_error("Index out of bounds\n");
  }
  auto* record = allocate_record<protected_char_lvalue>(protector);
  set_head(&record->head, T_PROTECTED_CHAR_LVALUE);
  record->head.u.charp = target->u.string + index;
  take_protector(&record->protector, protector);
  record->target = target;
  record->text = target->u.string;
  // Ownership passes to the record only after everything that can fail. If the allocation raises,
  // the variable still owns its text as STRING_MALLOCED.
  target->x = STRING_BORROWED;
  return &record->head;
}

svalue* make_protected_string_range_lvalue(svalue* target, int32_t start, int32_t end, svalue* protector) {
  make_private_or_drop(target, protector);
  auto* record = allocate_record<protected_string_range_lvalue>(protector);
  set_head(&record->head, T_PROTECTED_STRING_RANGE_LVALUE);
  record->head.u.string = target->u.string;
  take_protector(&record->protector, protector);
  record->target = target;
  // The range is stored unchecked; fit_range judges it against the current text at each use.
  record->start = start;
  record->end = end;
  record->size = static_cast<int32_t>(malloced_string_length(target->u.string));
  target->x = STRING_BORROWED;
  return &record->head;
}

svalue* make_protected_array_range_lvalue(svalue* target, int32_t start, int32_t end, svalue* protector) {
  if (target->type != T_ARRAY) {
    drop_protector(protector);
    fatal_error("Array range lvalue on a value that is not an array.\n");
  }
  auto* record = allocate_record<protected_array_range_lvalue>(protector);
  set_head(&record->head, T_PROTECTED_ARRAY_RANGE_LVALUE);
  record->head.u.vec = target->u.vec;
  // Besides keeping the elements readable, this reference prevents the array's address from being
  // reused, so comparing pointers later is a reliable test of identity.
  add_array_ref(target->u.vec);
  take_protector(&record->protector, protector);
  record->target = target;
  record->start = start;
  record->end = end;
  record->size = static_cast<int32_t>(target->u.vec->size);
  return &record->head;
}

svalue* make_protected_lvalue(svalue* element, svalue* protector) {
  auto* record = allocate_record<protected_lvalue>(protector);
  set_head(&record->head, T_PROTECTED_LVALUE);
  // The element pointer is not counted. It stays usable only as long as the protector keeps the
  // container in place.
  record->head.u.lvalue = element;
  take_protector(&record->protector, protector);
  return &record->head;
}

void make_mapping_protector(svalue* protector, mapping* m) {
  add_mapping_ref(m);
  set_head(protector, T_MAPPING);
  // The tag records whether a pin was taken. release_protector goes by the tag and not by m->hash,
  // so pin and unpin stay paired even if the hash part comes or goes in between.
  if (m->hash) {
    pin_mapping(m);
    protector->type = T_PINNED_MAPPING;
  }
  protector->u.map = m;
}

void init_cleanup_hook(cleanup_hook* record, void (*function)(cleanup_hook* record)) {
  set_head(&record->head, T_CLEANUP_HOOK);
  record->head.u.pointer = record;
  record->function = function;
}

svalue* set_char_lvalue_register(svalue* target, int32_t index) {
  if (target->type != T_STRING) fatal_error("String lvalue on a value that is not a string.\n");
  // Both this and the bounds check can raise, and both come before the register is touched, so a
  // failed call leaves the previous target in it.
  make_string_private(target);
  size_t length = malloced_string_length(target->u.string);
  if (index < 0 || static_cast<size_t>(index) >= length) raise_runtime_error("Index out of bounds\n");
  set_head(&range_lvalue_register.head, T_CHAR_LVALUE);
  range_lvalue_register.head.u.charp = target->u.string + index;
  range_lvalue_register.start = index;
  range_lvalue_register.end = index + 1;
  range_lvalue_register.size = static_cast<int32_t>(length);
  return &range_lvalue_register.head;
}

svalue* set_string_range_lvalue_register(svalue* target, int32_t start, int32_t end) {
  set_head(&range_lvalue_register.head, T_STRING_RANGE_LVALUE);
  // Only the holder is noted, and its string is not made private: a store builds a new text anyway
  // and looks up the current one then. The holder must stay at this address until the register is
  // used.
  range_lvalue_register.head.u.lvalue = target;
  range_lvalue_register.start = start;
  range_lvalue_register.end = end;
  range_lvalue_register.size = static_cast<int32_t>(string_value_length(target));
  return &range_lvalue_register.head;
}

svalue* set_array_range_lvalue_register(svalue* target, int32_t start, int32_t end) {
  set_head(&range_lvalue_register.head, T_ARRAY_RANGE_LVALUE);
  range_lvalue_register.head.u.lvalue = target;
  range_lvalue_register.start = start;
  range_lvalue_register.end = end;
  // The array is read without a type test, so the caller must already know that target holds a
  // T_ARRAY.
  range_lvalue_register.size = static_cast<int32_t>(target->u.vec->size);
  return &range_lvalue_register.head;
}

bool protected_string_lvalue_is_valid(const svalue* head) {
  const svalue* target;
  const char* text;
  if (head->type == T_PROTECTED_CHAR_LVALUE) {
    auto* record = reinterpret_cast<const protected_char_lvalue*>(head);
    target = record->target;
    text = record->text;
  } else {
    auto* record = reinterpret_cast<const protected_string_range_lvalue*>(head);
    target = record->target;
    text = record->head.u.string;
  }
  // Comparing addresses suffices because the record owns the text: it cannot be freed and its
  // address reused while the record lives.
  return target->type == T_STRING && target->u.string == text;
}

void release_protector(svalue* protector) {
  if (protector->type == T_PINNED_MAPPING) {
    mapping* m = protector->u.map;
    // The pin is removed while the mapping is certain to exist, as free_mapping may drop the last
    // reference.
    unpin_mapping(m);
    free_mapping(m);
    return;
  }
  release_value(protector);
}

void release_heap_lvalue(svalue* head) {
  switch (head->type) {
    case T_PROTECTED_CHAR_LVALUE:
    case T_PROTECTED_STRING_RANGE_LVALUE: {
      // Hand the text back to the variable, or free it when the variable
      // has moved on to another value.
      svalue* target;
      char* text;
      svalue* protector;
      if (head->type == T_PROTECTED_CHAR_LVALUE) {
        auto* record = reinterpret_cast<protected_char_lvalue*>(head);
        target = record->target;
        text = record->text;
        protector = &record->protector;
      } else {
        auto* record = reinterpret_cast<protected_string_range_lvalue*>(head);
        target = record->target;
        text = record->head.u.string;
        protector = &record->protector;
      }
      if (target->type == T_STRING && target->u.string == text)
        target->x = STRING_MALLOCED;
      else
        free_malloced_string(text);
      // Released only after target was read and updated, because target may lie inside the
      // container that this protector keeps alive.
      release_protector(protector);
      free_block(head);
      return;
    }
    case T_PROTECTED_ARRAY_RANGE_LVALUE: {
      auto* record = reinterpret_cast<protected_array_range_lvalue*>(head);
      release_array(record->head.u.vec);
      release_protector(&record->protector);
      free_block(record);
      return;
    }
    case T_PROTECTED_LVALUE: {
      auto* record = reinterpret_cast<protected_lvalue*>(head);
      release_protector(&record->protector);
      free_block(record);
      return;
    }
    case T_CLEANUP_HOOK: {
      auto* record = reinterpret_cast<cleanup_hook*>(head);
      // The hook's function frees the record, so nothing may touch it after this call.
      record->function(record);
      return;
    }
    default:
      return;
  }
}

void store_into_special_target(svalue* target, const svalue* from) {
  switch (target->type) {
    case T_CHAR_LVALUE:
    case T_PROTECTED_CHAR_LVALUE: {
      // A value of the wrong type is ignored without an error, here as in the range stores.
      if (from->type != T_NUMBER) return;
      size_t index;
      if (char* text = char_target_text(target, &index)) store_char(text, index, from->u.number);
      return;
    }
    case T_STRING_RANGE_LVALUE:
    case T_PROTECTED_STRING_RANGE_LVALUE:
      store_string_range(target, from);
      return;
    case T_ARRAY_RANGE_LVALUE:
    case T_PROTECTED_ARRAY_RANGE_LVALUE:
      // The cast only fits the shared signature. With take false the elements are copied, and the
      // count of the array in `from` ends as it began.
      store_array_range(target, const_cast<svalue*>(from), false);
      return;
    default:
      return;
  }
}

// The caller's reference to `from` is gone on every way out: moved into the target, released after
// a copy or an ignored store, or released before an error is passed on.
void move_into_special_target(svalue* target, svalue* from) {
  switch (target->type) {
    case T_ARRAY_RANGE_LVALUE:
    case T_PROTECTED_ARRAY_RANGE_LVALUE: {
      bool used_up;
      try {
        used_up = store_array_range(target, from, true);
      } catch (const runtime_error_unwind&) {
        release_value(from);
        throw;
      }
      if (!used_up) release_value(from);
      return;
    }
    default:
      try {
        store_into_special_target(target, from);
      } catch (const runtime_error_unwind&) {
        release_value(from);
        throw;
      }
      release_value(from);
      return;
  }
}

void read_special_target(svalue* to, svalue* target) {
  switch (target->type) {
    case T_CHAR_LVALUE:
    case T_PROTECTED_CHAR_LVALUE:
      // Characters read as signed, so byte 200 gives -56. A protected character is read from the
      // record's own text, even if the variable has since changed.
      put_number(to, static_cast<int8_t>(*target->u.charp));
      return;
    case T_STRING_RANGE_LVALUE:
    case T_PROTECTED_STRING_RANGE_LVALUE: {
      const char* text;
      int32_t start, end;
      size_t n;
      if (target->type == T_STRING_RANGE_LVALUE) {
        auto* reg = reinterpret_cast<range_lvalue_record*>(target);
        svalue* holder = target->u.lvalue;
        if (holder->type != T_STRING) break;
        text = holder->u.string;
        n = string_value_length(holder);
        start = reg->start;
        end = reg->end;
      } else {
        // The record's text stays readable while the record lives.
        auto* record = reinterpret_cast<protected_string_range_lvalue*>(target);
        text = record->head.u.string;
        n = malloced_string_length(text);
        start = record->start;
        end = record->end;
      }
      // A range that no longer fits leaves the switch and reads as 0. Otherwise [1, 3) of "hello"
      // gives "el".
      if (!fit_range(start, &end, n)) break;
      char* copy = make_malloced_string(std::string_view(text + start, static_cast<size_t>(end - start)));
      if (!copy) {
        // The destination is raw storage, so it gets a valid value before the error unwinds past a
        // caller that may release it.
        put_number(to, 0);
        out_of_memory_error();
      }
      install_malloced(to, copy, STRING_MALLOCED);
      return;
    }
    case T_ARRAY_RANGE_LVALUE:
    case T_PROTECTED_ARRAY_RANGE_LVALUE: {
      array* a;
      int32_t start, end;
      if (target->type == T_ARRAY_RANGE_LVALUE) {
        svalue* holder = array_range_holder(target, &start, &end);
        if (!holder) break;
        a = holder->u.vec;
      } else {
        // The record keeps its array alive, whatever the variable holds now.
        auto* record = reinterpret_cast<protected_array_range_lvalue*>(target);
        a = record->head.u.vec;
        start = record->start;
        end = record->end;
        if (!fit_range(start, &end, a->size)) break;
      }
      array* result = new_array_unlimited(static_cast<size_t>(end - start));
      if (!result) {
        put_number(to, 0);
        out_of_memory_error();
      }
      try {
        for (int32_t i = start; i < end; i++) copy_value_into(&result->item[i - start], &a->item[i]);
      } catch (const runtime_error_unwind&) {
        // Frees the partly filled copy; the source array keeps its own references.
        release_array(result);
        put_number(to, 0);
        throw;
      }
      to->type = T_ARRAY;
      to->x = 0;
      to->u.pointer = nullptr;
      to->u.vec = result;
      return;
    }
    default:
      break;
  }
  // Reached when the holder has changed type, the range no longer fits or the tag is not a special
  // target.
  put_number(to, 0);
}
