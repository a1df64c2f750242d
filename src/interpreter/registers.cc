// Storage of the interpreter registers and the evaluation cost counter
// operations shared with the rest of the driver.
#include "interpreter/registers.h"

#include "driver/settings.h"
#include "world/object.h"
#include "world/wizlist.h"

// Cost counts upward from minus the limit toward 0, so the remaining budget is the negated
// counter. Instruction tracing moves the counter up by TRACE_COST_SHIFT, and the helpers recognise
// that state by its value alone. A second counter marks how much has already been billed to a
// wizlist entry.
object* current_object = nullptr;
object* caller_object = nullptr;
object* command_giver = nullptr;

program* running_program = nullptr;
char** running_strings = nullptr;
int32_t function_offset = 0;
int32_t variable_offset = 0;
svalue* running_variables = nullptr;

const uint8_t* code_pos = nullptr;
svalue* args_base = nullptr;
svalue* break_top = nullptr;

int32_t eval_cost = 0;
int32_t charged_eval_cost = 0;

svalue caught_value = {T_INVALID, 0, {0}};

int32_t trace_flags = 0;
int32_t trace_depth = 0;

namespace {

// Adds with 32-bit wrap-around, without undefined behaviour.
int32_t wrapping_add(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }

bool cost_is_shifted() { return eval_cost >= TRACE_SHIFT_WINDOW_LOW; }

}  // namespace

void apply_trace_shift() {
  if ((trace_flags & TR_INSTRUCTIONS) && eval_cost < 0) {
    eval_cost = wrapping_add(eval_cost, TRACE_COST_SHIFT);
    // Both counters move together, so their difference, the unbilled cost, is unchanged.
    charged_eval_cost = wrapping_add(charged_eval_cost, TRACE_COST_SHIFT);
  }
}

void remove_trace_shift() {
  if (cost_is_shifted()) {
    eval_cost = wrapping_add(eval_cost, -TRACE_COST_SHIFT);
    charged_eval_cost = wrapping_add(charged_eval_cost, -TRACE_COST_SHIFT);
  }
}

void add_eval_cost(int32_t n) {
  int64_t sum = int64_t(eval_cost) + n;
  if (eval_cost < TRACE_SHIFT_WINDOW_LOW) {
    // An unshifted counter stops at 0, meaning exhausted: at -5, adding 8 gives 3 and stores 0.
    if (sum > 0) sum = 0;
  } else if (sum > TRACE_COST_SHIFT) {
    sum = TRACE_COST_SHIFT;
  }
  if (sum < INT32_MIN) sum = INT32_MIN;
  eval_cost = int32_t(sum);
}

void reset_eval_cost() {
  // Cost not yet charged is dropped here, so charge_eval_cost must run first if it is to be
  // billed.
  eval_cost = -eval_cost_limit;
  charged_eval_cost = eval_cost;
}

int32_t remaining_eval_cost() {
  // A shifted counter is reported as if it were not shifted.
  int32_t cost = cost_is_shifted() ? wrapping_add(eval_cost, -TRACE_COST_SHIFT) : eval_cost;
  return wrapping_add(0, -cost);
}

void charge_eval_cost() {
  if (current_object && current_object->wizlist_entry) {
    wiz_entry* entry = current_object->wizlist_entry;
    entry->cost = wrapping_add(entry->cost, wrapping_add(eval_cost, -charged_eval_cost));
  }
  // Advances even when no entry was billed, so a later object does not pay for this stretch.
  charged_eval_cost = eval_cost;
}
