// The interpreter's value stack: 1000 svalue slots plus a reserve above
// them for the temporaries of the deepest expression, and the pushes and
// pops every part of the driver uses to hand values to Vesk code. Every
// push checks the physical end, so no push can write past the array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "values/svalue.h"

struct array;
struct mapping;
struct object;
struct cleanup_hook;

constexpr int VALUE_STACK_SIZE = 1000;
// Room above the checked slots: the stack is checked at function entry, and
// an expression inside a function may push further than that.
constexpr int VALUE_STACK_RESERVE = 256;

// Slot 0 is never written: it is the "empty" position one below the first
// value, so stack_top always points into the array.
extern svalue value_stack_slots[1 + VALUE_STACK_SIZE + VALUE_STACK_RESERVE];
inline svalue* const value_stack = value_stack_slots + 1;  // the first value
// The topmost value pushed; value_stack_empty() when the stack is empty.
extern svalue* stack_top;

inline svalue* value_stack_empty() { return value_stack_slots; }
inline svalue* value_stack_last_slot() { return value_stack_slots + VALUE_STACK_SIZE + VALUE_STACK_RESERVE; }

// Raises "stack overflow\n" when no slot is left above `sp`.
void check_value_stack_room(const svalue* sp);

// Pushes onto stack_top. Each raises "stack overflow\n" when the stack is
// physically full; "Out of memory\n" where noted.
void push_number(int32_t n);
void push_float(double d);
void push_object(object* ob);               // counted
void push_shared_string(char* text);         // counted
void push_handed_shared_string(char* text);  // takes over the caller's reference
// Makes text a shared string; when that fails the substitute string is
// pushed (counted) and "Out of memory\n" raised.
void push_new_shared_string(std::string_view text);
// A private copy of text; on failure the substitute string, then
// "Out of memory\n".
void push_malloced_string(std::string_view text);
void push_borrowed_string(const char* text);  // text must outlive the value
void push_array(array* a);                    // counted
void push_handed_array(array* a);             // takes over the caller's reference
void push_handed_mapping(mapping* m);         // takes over the caller's reference
void push_value(const svalue* v);             // a counted copy (copy_value_into)
// A clean-up record (see heap_lvalue.h), released by popping or unwinding.
void push_cleanup_hook(cleanup_hook* record);
// A counted copy pushed through a stack pointer the caller holds, for
// callbacks that fill the stack of another routine.
void push_value_at(svalue** sp, const svalue* v);

// Pops: release the top value, n values, or everything above new_top.
void pop_value();
void pop_values(int n);
void pop_values_to(svalue* new_top);
