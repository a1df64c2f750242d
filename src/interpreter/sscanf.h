// sscanf: splits a string by a format of "%d" and "%s" conversions and
// literal text, in one forward pass without backtracking, and stores the
// pieces through the caller's lvalues.
#pragma once

#include <cstdint>

#include "values/svalue.h"

// sscanf(input, format, lvalue...): args[0] is the input, args[1] the
// format and args[2 .. num_args) the targets (lvalues), in order. Each
// conversion that succeeds stores into the next target; the result is the
// number of stores made. The arguments stay with the caller, which releases
// them; stores made before an error stay made.
int32_t efun_sscanf(svalue* args, int num_args);
