// The heart beat list and the countdown. The list is singly linked with a
// tail pointer so that cycling (head to tail) is constant time; turning a
// heart beat on or off walks the list and checks its invariants on the way.
#include "driver/heart_beat.h"

#include <climits>
#include <cstdio>

#include "compiler/program.h"
#include "interpreter/calls.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "platform/monotonic_clock.h"
#include "values/array.h"
#include "world/object.h"
#include "world/wizlist.h"

object* heart_beat_list = nullptr;
object* heart_beat_list_tail = nullptr;
int32_t heart_beat_count = 0;
int32_t heart_beat_starts = 0;
double heart_beat_completion = 0.0;
object* heart_beat_object = nullptr;

bool heart_beat_tick_pending = false;
bool heart_beat_due = false;

namespace {

constexpr int64_t kNanosecondsPerMillisecond = 1000000;

// The countdown: the budget left (nanoseconds) and the mark of the last
// clock reading. The budget is kept in nanoseconds so that the checks do
// not lose the fractions of a millisecond between them.
bool countdown_running = false;
int64_t countdown_budget = 0;
int64_t countdown_mark = 0;

void call_heart_beat_by_index(object* ob) { call_function_by_index(ob->prog, ob->prog->heart_beat_func); }

// The object a heart beat's commands come from: a shadow acts for the
// object at the bottom of the chain it shadows.
object* shadowed_bottom(object* ob) {
  while (ob->shadowing) ob = ob->shadowing;
  return ob;
}

void load_trace_flags_of(object* user) {
  trace_flags = 0;
  if (!user->interactive || !trace_hooks.user_trace) return;
  int32_t flags = 0;
  char* prefix = nullptr;
  if (trace_hooks.user_trace(user, &flags, &prefix)) trace_flags = flags;
}

object* take_heart_beat_object() {
  object* ob = heart_beat_object;
  heart_beat_object = nullptr;
  return ob;
}

void set_heart_beat_from_error_path(object* ob, bool on) { set_heart_beat(ob, on ? 1 : 0); }

bool heart_beat_is_running() { return heart_beat_object != nullptr; }

}  // namespace

heart_beat_hooks_table heart_beat_hooks = {call_heart_beat_by_index};

// --- The countdown -----------------------------------------------------------

void restart_heart_beat_countdown() {
  countdown_running = true;
  countdown_budget = int64_t(heart_beat_interval_ms) * kNanosecondsPerMillisecond;
  countdown_mark = monotonic_nanoseconds();
}

void check_heart_beat_countdown() {
  if (!countdown_running) return;
  countdown_budget -= elapsed_nanoseconds(&countdown_mark);
  if (countdown_budget <= 0) heart_beat_tick_pending = true;
}

int heart_beat_wait_timeout() {
  if (!countdown_running) return -1;
  int64_t left = countdown_budget - (monotonic_nanoseconds() - countdown_mark);
  if (left <= 0) return 0;
  int64_t ms = (left + kNanosecondsPerMillisecond - 1) / kNanosecondsPerMillisecond;
  return ms > INT_MAX ? INT_MAX : int(ms);
}

bool heart_beat_countdown_running() { return countdown_running; }

// --- The list ----------------------------------------------------------------

void cycle_heart_beat_list() {
  if (!heart_beat_list) fatal_error("Cycle heart beat list with empty list!");
  if (heart_beat_list == heart_beat_list_tail) return;
  object* head = heart_beat_list;
  heart_beat_list = head->next_heart_beat;
  head->next_heart_beat = nullptr;
  heart_beat_list_tail->next_heart_beat = head;
  heart_beat_list_tail = head;
}

int32_t set_heart_beat(object* ob, int32_t on) {
  if (is_destructed(ob)) return 0;
  bool want = on != 0;

  object* previous = nullptr;
  object* found = nullptr;
  for (object* o = heart_beat_list; o; o = o->next_heart_beat) {
    if (!(o->flags & O_HEART_BEAT)) fatal_error("Found disabled object in the active heart beat list!\n");
    if (o == ob) {
      found = o;
      break;
    }
    previous = o;
  }
  bool has = ob->flags & O_HEART_BEAT;
  if (!found && has) fatal_error("Couldn't find enabled object in heart beat list!");
  if (has == want) return 0;

  if (want) {
    ob->flags |= O_HEART_BEAT;
    if (ob->next_heart_beat) fatal_error("Dangling pointer to next_heart_beat in object!");
    ob->next_heart_beat = heart_beat_list;
    heart_beat_list = ob;
    if (!heart_beat_list_tail) heart_beat_list_tail = ob;
    heart_beat_count++;
    // From the head to the tail: a new heart beat is served last.
    cycle_heart_beat_list();
  } else {
    ob->flags &= ~O_HEART_BEAT;
    if (previous)
      previous->next_heart_beat = ob->next_heart_beat;
    else
      heart_beat_list = ob->next_heart_beat;
    if (heart_beat_list_tail == ob) heart_beat_list_tail = previous;
    ob->next_heart_beat = nullptr;
    heart_beat_count--;
  }
  return 1;
}

void run_heart_beats() {
  if (!heart_beat_list) return;
  heart_beat_starts++;
  check_heart_beat_countdown();
  int32_t served = 0;
  while (heart_beat_list && !heart_beat_tick_pending && served < heart_beat_count) {
    served++;
    // Cycle before calling: if this heart beat raises an error, the
    // objects after it are served first in the next tick.
    cycle_heart_beat_list();
    object* ob = heart_beat_list_tail;
    if ((ob->flags & O_SWAPPED) && call_hooks.load_swapped_program) call_hooks.load_swapped_program(ob);
    if (!ob->prog || ob->prog->heart_beat_func < 0) continue;

    current_object = ob;
    heart_beat_object = ob;
    object* giver = shadowed_bottom(ob);
    if (giver->flags & O_ENABLE_COMMANDS) {
      command_giver = giver;
      load_trace_flags_of(giver);
    } else {
      command_giver = nullptr;
      trace_flags = 0;
    }
    if (ob->wizlist_entry) ob->wizlist_entry->heart_beats++;
    reset_eval_cost();
    heart_beat_hooks.call_heart_beat(ob);
    check_heart_beat_countdown();
  }
  heart_beat_object = nullptr;
  heart_beat_completion = heart_beat_count ? 100.0 * served / heart_beat_count : 100.0;
}

// --- Efun bodies ---------------------------------------------------------------

int32_t efun_set_heart_beat(int32_t on) { return current_object ? set_heart_beat(current_object, on) : 0; }

array* efun_heart_beat_info() {
  array* result = new_array_unlimited(size_t(heart_beat_count));
  if (!result) raise_runtime_error("Out of memory\n");
  uint32_t i = 0;
  for (object* o = heart_beat_list; o && i < result->size; o = o->next_heart_beat, i++) {
    add_object_ref(o);
    result->item[i].type = T_OBJECT;
    result->item[i].x = 0;
    result->item[i].u.ob = o;
  }
  return result;
}

void heart_beat_status(void (*emit)(const char* text, void* context), void* context) {
  char line[160];
  emit("\nHeart beat information:\n", context);
  emit("-----------------------\n", context);
  std::snprintf(line, sizeof line, "Number of objects with heart beat: %d, starts: %d\n", heart_beat_count,
                heart_beat_starts);
  emit(line, context);
  char percent[64];
  std::snprintf(percent, sizeof percent, "%.2f", heart_beat_completion);
  std::snprintf(line, sizeof line, "Percentage of HB calls completed last time: %s\n", percent);
  emit(line, context);
}

// --- Hooks -----------------------------------------------------------------------

void install_heart_beat_hooks() {
  error_hooks.take_heart_beat_object = take_heart_beat_object;
  error_hooks.set_heart_beat = set_heart_beat_from_error_path;
  trace_hooks.heart_beat_running = heart_beat_is_running;
}
