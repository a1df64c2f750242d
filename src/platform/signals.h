// The driver's signal handling. SIGTERM and SIGINT ask for a shutdown,
// SIGHUP for a master reload, SIGWINCH for a console resize, SIGCONT for
// the console to take its terminal back after a stop; SIGPIPE is ignored.
// A handler only sets its flag and writes one byte to a self-pipe that the
// one wait watches, so a signal wakes the wait; the backend loop reads the
// flags at the top of its next iteration.
#pragma once

#include <csignal>

extern volatile sig_atomic_t shutdown_signalled;
extern volatile sig_atomic_t master_reload_signalled;
extern volatile sig_atomic_t console_resize_signalled;
extern volatile sig_atomic_t console_continue_signalled;
// Set with master_reload_signalled: the running evaluation should get an
// eighth of eval_cost_limit added to its cost, so that a long evaluation
// ends sooner. The interpreter's slow path applies it
// (apply_signalled_eval_cost_boost), never the handler itself.
extern volatile sig_atomic_t eval_cost_boost_signalled;

// Creates the self-pipe (close-on-exec, non-blocking), adds its read end to
// the one wait and installs the handlers (SA_RESTART). Safe to call again.
// False when the pipe or a handler could not be set up.
bool install_signal_handlers();

// Sets console_continue_signalled and wakes the wait; async-signal-safe
// (the terminal's stop handler calls it once the process runs again).
void note_console_continued();

// The read end of the self-pipe, or -1 before install_signal_handlers.
int signal_wakeup_descriptor();

// If eval_cost_boost_signalled is set: clears it and adds eval_cost_limit / 8
// to the evaluation cost (without passing the limit).
void apply_signalled_eval_cost_boost();
