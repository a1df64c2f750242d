// Heart beats: the list of objects whose heart_beat function runs on every
// tick while users are connected, served in a cycling order so that a tick
// cut short by the countdown serves the others first next time; and the
// 2-second heart beat countdown on the monotonic clock.
#pragma once

#include <cstdint>

struct array;
struct object;

// The list through object::next_heart_beat. Every object on it has
// O_HEART_BEAT and every object with O_HEART_BEAT is on it.
extern object* heart_beat_list;       // head: served next
extern object* heart_beat_list_tail;  // served last
extern int32_t heart_beat_count;      // objects on the list
extern int32_t heart_beat_starts;     // ticks that started serving the list
extern double heart_beat_completion;  // percentage served in the last such tick
// The object whose heart beat runs, else none (the error path reads it).
extern object* heart_beat_object;

// --- The countdown ---------------------------------------------------------

constexpr int32_t heart_beat_interval_ms = 2000;

extern bool heart_beat_tick_pending;  // the countdown ran out
extern bool heart_beat_due;           // the input wait returned because of it

// A fresh budget of heart_beat_interval_ms from now.
void restart_heart_beat_countdown();
// Subtracts the time elapsed since the last check from the budget and sets
// heart_beat_tick_pending when it is used up. Does nothing while the
// countdown was never started (heart beats disabled).
void check_heart_beat_countdown();
// Milliseconds left until the tick, rounded up (0 when it is due); -1 while
// the countdown is not running, meaning "wait without a timeout".
int heart_beat_wait_timeout();
bool heart_beat_countdown_running();

// --- The list --------------------------------------------------------------

// Turns the heart beat of ob on (any nonzero on) or off. Returns 1 if the
// state changed, else 0 (also for a destructed object). A newly enabled
// object is served last in the current order. Broken list invariants are
// fatal errors.
int32_t set_heart_beat(object* ob, int32_t on);
// Moves the head to the tail (nothing with one element; fatal when empty).
void cycle_heart_beat_list();

// Serves the list once (the heart beat step of a tick; the caller checks
// that users are connected): cycles before every call, stops when the
// countdown runs out or every object has been served, and records
// heart_beat_starts and heart_beat_completion. A runtime error in a heart
// beat unwinds out of it, leaving heart_beat_object set for the error path.
void run_heart_beats();

// --- Efun bodies -------------------------------------------------------------

// set_heart_beat(on) for current_object.
int32_t efun_set_heart_beat(int32_t on);
// heart_beat_info(): the objects on the list, head first (a new reference).
array* efun_heart_beat_info();

// The "Heart beat information" block of the full status listing.
void heart_beat_status(void (*emit)(const char* text, void* context), void* context);

// --- Hooks ---------------------------------------------------------------------

struct heart_beat_hooks_table {
  // Runs ob's heart_beat function; current_object is ob. Default: the
  // interpreter's call by index of the program's heart_beat_func.
  void (*call_heart_beat)(object* ob);
};
extern heart_beat_hooks_table heart_beat_hooks;

// Fills the interpreter's hooks that belong to heart beats (the heart beat
// object the error path takes over, turning a heart beat off and on again,
// and whether a heart beat runs for tracing).
void install_heart_beat_hooks();
