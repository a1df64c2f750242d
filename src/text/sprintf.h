// sprintf and printf: the format language of Vesk code. Besides the usual
// conversions it pads with arbitrary pad strings, centres, prints any value
// in literal form ("%O"), sets long texts as word-wrapped columns or as
// tables beside other text, and applies one format to every element of an
// array. Every call formats into a result buffer of its own.
#pragma once

#include <cstddef>

#include "values/svalue.h"

// The result buffer of one call, terminator included: a result has at most
// BUFF_SIZE - 1 characters.
constexpr size_t BUFF_SIZE = 10000;

// sprintf(format, args...) into raw *result: args[0] is the format and
// args[1 .. num_args) the values it formats. The result is a new private
// string: the formatted text, or "ERROR: (s)printf(): " + the message + "\n"
// when the format cannot be applied to the arguments (that text also goes
// to standard error after the running program's file and line). Surplus
// arguments are ignored. A format that is not a string raises
// "Bad argument 1 to sprintf()\n". The arguments stay with the caller,
// which releases them; they are never written to.
void efun_sprintf(const svalue* args, int num_args, svalue* result);

// printf(format, args...): the same text, sent to command_giver with
// add_message("%s", text). A format that is not a string raises
// "Bad argument 1 to printf()\n".
void efun_printf(const svalue* args, int num_args);

// What printf needs from the user layer.
struct sprintf_hooks_table {
  // add_message("%s", text) to command_giver. Default (empty): the text goes
  // through error_hooks.tell_user to command_giver when both exist, else
  // "]" and the text go to standard output, as add_message does without a
  // user.
  void (*add_message)(const char* text);
};
extern sprintf_hooks_table sprintf_hooks;
