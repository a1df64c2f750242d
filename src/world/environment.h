// Environments and inventories: moving an object (with the "exit" and
// "init" calls through which the world reacts to departures and arrivals,
// and the bookkeeping of actions and light), transfer() with its weight and
// permission calls, present() and the inventory efuns.
#pragma once

#include <cstdint>

#include "values/svalue.h"

struct object;

// Moves item into dest: the "exit" call in the old environment, the action
// bookkeeping, the relinking and the "init" calls. Refusals raise errors.
void move_object(object* item, object* dest);

// Adds n to ob's total_light and to that of every environment above it.
void propagate_light(object* ob, int32_t n);

// transfer() result codes.
enum : int32_t {
  TRANSFER_MOVED = 0,
  TRANSFER_TOO_HEAVY = 1,
  TRANSFER_NO_DROP = 2,
  TRANSFER_NO_TAKE_OUT = 3,
  TRANSFER_NO_INSERT = 4,
  TRANSFER_CONTAINER_REFUSES = 5,
  TRANSFER_NO_GET = 6,
};
int32_t transfer(object* item, object* dest);

// present(what, env): env may be nullptr (the current object's place). The
// result is not counted; nullptr when nothing is found.
object* present(const svalue* what, object* env);
// The object of the list from `first` on whose "id" accepts id ("torch 2"
// wants the second), or nullptr.
object* present_in_list(const char* id, object* first);

// Registers move_object, transfer, set_light, environment, first_inventory,
// next_inventory and present.
void register_environment_efuns();
