// Signal handlers and the self-pipe that turns a signal into a wake-up of
// the one wait. The handlers are async-signal-safe: they store to
// sig_atomic_t flags and call write(2), nothing else.
#include "platform/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "driver/settings.h"
#include "interpreter/registers.h"
#include "platform/wait.h"

volatile sig_atomic_t shutdown_signalled = 0;
volatile sig_atomic_t master_reload_signalled = 0;
volatile sig_atomic_t console_resize_signalled = 0;
volatile sig_atomic_t console_continue_signalled = 0;
volatile sig_atomic_t eval_cost_boost_signalled = 0;

namespace {

int wakeup_pipe[2] = {-1, -1};

void wake_the_wait() {
  int saved = errno;
  if (wakeup_pipe[1] >= 0) {
    char byte = 1;
    // A full pipe already holds a wake-up; the byte may be dropped.
    ssize_t ignored = write(wakeup_pipe[1], &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

void on_shutdown_signal(int) {
  shutdown_signalled = 1;
  wake_the_wait();
}

void on_master_reload_signal(int) {
  master_reload_signalled = 1;
  eval_cost_boost_signalled = 1;
  wake_the_wait();
}

void on_resize_signal(int) {
  console_resize_signalled = 1;
  wake_the_wait();
}

void on_continue_signal(int) { note_console_continued(); }

// Empties the pipe; the flags say what happened.
void drain_wakeups(int fd, short, void*) {
  char buffer[64];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

bool install(int signal_number, void (*handler)(int)) {
  struct sigaction action{};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(signal_number, &action, nullptr) == 0;
}

}  // namespace

bool install_signal_handlers() {
  if (wakeup_pipe[0] < 0 && pipe2(wakeup_pipe, O_CLOEXEC | O_NONBLOCK) == -1) {
    wakeup_pipe[0] = wakeup_pipe[1] = -1;
    return false;
  }
  if (!watch_descriptor(wakeup_pipe[0], POLLIN, drain_wakeups, nullptr)) return false;
  bool ok = install(SIGTERM, on_shutdown_signal);
  ok = install(SIGINT, on_shutdown_signal) && ok;
  ok = install(SIGHUP, on_master_reload_signal) && ok;
  ok = install(SIGWINCH, on_resize_signal) && ok;
  ok = install(SIGCONT, on_continue_signal) && ok;
  ok = install(SIGPIPE, SIG_IGN) && ok;
  return ok;
}

void note_console_continued() {
  console_continue_signalled = 1;
  wake_the_wait();
}

int signal_wakeup_descriptor() { return wakeup_pipe[0]; }

void apply_signalled_eval_cost_boost() {
  if (!eval_cost_boost_signalled) return;
  eval_cost_boost_signalled = 0;
  add_eval_cost(eval_cost_limit / 8);
}
