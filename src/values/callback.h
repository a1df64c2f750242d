// Calling back into Vesk code from the value efuns (sort_array,
// filter_array, map_array, walk_mapping, ...). A callback is a closure or a
// function name called in an object; the interpreter installs the function
// that makes the call, and tests install their own C++ functions.
#pragma once

#include "values/svalue.h"

struct object;

struct callback {
  svalue function;  // T_CLOSURE, or T_STRING (shared) naming a function in `ob`
  object* ob;       // object that a named function is called in
  svalue* extra;    // extra arguments appended after the callback's own
  int num_extra;
};

// Calls cb with args[0..num_args) followed by its extra arguments. The
// arguments are copied (the caller keeps its own); the result is stored
// into raw storage *result and belongs to the caller. Returns false when
// nothing was called (the function does not exist); *result is then 0.
// Runtime errors raised by the called code unwind through the caller.
using callback_function = bool (*)(callback* cb, const svalue* args, int num_args, svalue* result);
extern callback_function call_callback;
