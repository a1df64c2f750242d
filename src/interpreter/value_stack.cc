// Storage of the value stack and its pushes and pops. Each push first
// checks the physical end, then writes the slot: values are in place before
// anything that could raise, so an unwinding error releases them.
#include "interpreter/value_stack.h"

#include "interpreter/errors.h"
#include "values/array.h"
#include "values/heap_lvalue.h"
#include "values/mapping.h"
#include "values/shared_string.h"
#include "values/string_block.h"
#include "world/object.h"

// Keeps the stack as one fixed array and a pointer to its top value. Pushes that use stack_top
// claim a slot through next_slot, which raises on a full stack before the pointer moves, then fill
// in type and payload. The pushes differ in who owns the reference: some count a new one, the
// handed ones take over the caller's and give it up themselves if no slot is left. Pops release
// values from the top down.
svalue value_stack_slots[1 + VALUE_STACK_SIZE + VALUE_STACK_RESERVE];
svalue* stack_top = value_stack_slots;

namespace {

// With 1257 slots the last index is 1256: a top at 1255 may still move up, a top at 1256 raises
// and stays where it is.
inline svalue* next_slot() {
  check_value_stack_room(stack_top);
  return ++stack_top;
}

inline void set_pointer_value(svalue* slot, int16_t type, int16_t x) {
  slot->type = type;
  slot->x = x;
  slot->u.pointer = nullptr;
}

// Does not return; callers rely on that, since they go on to use the pointer whose allocation
// failed.
void push_substitute_and_fail() {
  svalue* slot = next_slot();
  set_pointer_value(slot, T_STRING, STRING_SHARED);
  increment_shared_string(substitute_string);
  slot->u.string = substitute_string;
  raise_runtime_error("Out of memory\n");
}

}  // namespace

void check_value_stack_room(const svalue* sp) {
  if (sp >= value_stack_last_slot()) raise_runtime_error("stack overflow\n");
}

void push_number(int32_t n) { put_number(next_slot(), n); }

void push_float(double d) { put_float(next_slot(), d); }

// The reference is added only once a slot is claimed, so an overflow leaves the object's count
// unchanged.
void push_object(object* ob) {
  svalue* slot = next_slot();
  set_pointer_value(slot, T_OBJECT, 0);
  slot->u.ob = ob;
  add_object_ref(ob);
}

// The reference counted here is handed on, so on overflow the callee drops it again.
void push_shared_string(char* text) {
  increment_shared_string(text);
  push_handed_shared_string(text);
}

void push_handed_shared_string(char* text) {
  // On overflow the reference handed over must not be lost.
  if (stack_top >= value_stack_last_slot()) release_shared_string(text);
  svalue* slot = next_slot();
  set_pointer_value(slot, T_STRING, STRING_SHARED);
  slot->u.string = text;
}

void push_new_shared_string(std::string_view text) {
  char* shared = share_string(text);
  if (!shared) push_substitute_and_fail();
  push_handed_shared_string(shared);
}

void push_malloced_string(std::string_view text) {
  // Checked before the copy is made, because an overflow raised afterwards would leak it.
  check_value_stack_room(stack_top);
  char* copy = make_malloced_string(text);
  if (!copy) push_substitute_and_fail();
  svalue* slot = next_slot();
  set_pointer_value(slot, T_STRING, STRING_MALLOCED);
  slot->u.string = copy;
}

void push_borrowed_string(const char* text) {
  svalue* slot = next_slot();
  set_pointer_value(slot, T_STRING, STRING_BORROWED);
  slot->u.string = const_cast<char*>(text);
}

void push_array(array* a) {
  add_array_ref(a);
  push_handed_array(a);
}

void push_handed_array(array* a) {
  if (stack_top >= value_stack_last_slot()) release_array(a);
  svalue* slot = next_slot();
  set_pointer_value(slot, T_ARRAY, 0);
  slot->u.vec = a;
}

void push_handed_mapping(mapping* m) {
  if (stack_top >= value_stack_last_slot()) free_mapping(m);
  svalue* slot = next_slot();
  set_pointer_value(slot, T_MAPPING, 0);
  slot->u.map = m;
}

void push_value(const svalue* v) { push_value_at(&stack_top, v); }

void push_cleanup_hook(cleanup_hook* record) {
  // On a full stack the clean-up runs at once, as next_slot is about to raise and the record would
  // never be popped.
  if (stack_top >= value_stack_last_slot()) record->function(record);
  svalue* slot = next_slot();
  set_pointer_value(slot, T_LVALUE, 0);
  slot->u.lvalue = &record->head;
}

// Moves only the caller's pointer; stack_top changes only when its own address is passed, as
// push_value does.
void push_value_at(svalue** sp, const svalue* v) {
  check_value_stack_room(*sp);
  // On a failed copy the slot holds 0 and still belongs to the stack.
  copy_value_into(++*sp, v);
}

// Does not test for an empty stack; the caller must know that a value is there.
void pop_value() {
  release_value(stack_top);
  stack_top--;
}

void pop_values(int n) {
  while (n-- > 0) pop_value();
}

// The value at new_top itself stays; nothing happens when the top is already there or lower.
void pop_values_to(svalue* new_top) {
  while (stack_top > new_top) pop_value();
}
