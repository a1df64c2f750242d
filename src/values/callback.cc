// Storage of the callback entry point. Until the interpreter installs the
// function that really calls Vesk code, every callback finds no function,
// which the callback efuns treat as a result of 0.
#include "values/callback.h"

namespace {
bool call_nothing(callback*, const svalue*, int, svalue* result) {
  put_number(result, 0);
  return false;
}
}  // namespace

callback_function call_callback = call_nothing;
