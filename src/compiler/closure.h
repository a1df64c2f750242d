// Closures: values of type T_CLOSURE. Negative kinds are bound to an object
// (the payload is the object); kinds 0 and above point at a counted lambda
// record. The closure machinery fills this in; the value code only needs to
// count and release them.
#pragma once

#include <cstdint>

#include "values/svalue.h"

struct lambda {
  uint32_t ref;
};

void free_closure(svalue* v);                 // drops one reference
void add_closure_ref(const svalue* v);        // counts one more
