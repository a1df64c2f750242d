// The message of a runtime error raised inside a catch: for tests of code
// that raises errors, without a recovery point of the interpreter around it.
#pragma once

#include <string>

#include "interpreter/errors.h"
#include "interpreter/registers.h"

namespace test_support {

// Runs fn as if inside a catch and returns the message of the error it
// raised, or "(no error)", giving back the caught value.
template <typename F>
std::string raised_message(F fn) {
  std::string message = "(no error)";
  {
    error_context_scope scope(ERROR_CONTEXT_CATCH);
    try {
      fn();
    } catch (const runtime_error_unwind&) {
      message = runtime_error_message;
    }
  }
  release_value(&caught_value);
  caught_value = const_invalid;
  return message;
}

}  // namespace test_support
