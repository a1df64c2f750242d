// Object records: reference counting and the final release.
#include "world/object.h"

#include "memory/allocate.h"

void free_object(object* ob) {
  if (--ob->ref > 0) return;
  free_block(ob->name);
  free_block(ob);
}
