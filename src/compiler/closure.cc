// Counting and releasing closure values.
#include "compiler/closure.h"

#include "memory/allocate.h"
#include "world/object.h"

void add_closure_ref(const svalue* v) {
  if (v->x < 0)
    add_object_ref(v->u.ob);
  else
    v->u.lambda->ref++;
}

void free_closure(svalue* v) {
  if (v->x < 0) {
    free_object(v->u.ob);
  } else if (--v->u.lambda->ref == 0) {
    free_block(v->u.lambda);
  }
}
