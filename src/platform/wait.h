// The driver's one wait: a single poll over every descriptor that can
// bring work (the signal self-pipe, and later the listeners, client
// sockets, the console terminal and serial devices), bounded by the time
// left to the next heart beat tick. Nothing else in the driver blocks.
#pragma once

#include <poll.h>

// Called after a wait for a descriptor that became ready, with the poll
// result bits (POLLIN, POLLOUT, POLLHUP, POLLERR, POLLNVAL).
using ready_handler = void (*)(int fd, short revents, void* context);

// Adds fd to the wait, or changes the events and handler of a watched fd.
// events are poll bits (POLLIN, POLLOUT); 0 keeps the descriptor
// registered without waiting for it. The handler may be null (then the
// owner asks ready_events after the wait). False when fd is negative or
// memory is short.
bool watch_descriptor(int fd, short events, ready_handler handler, void* context);
// Changes only the events (for example POLLOUT while a send queue is not
// empty). False when fd is not watched.
bool set_watched_events(int fd, short events);
// Removes fd from the wait (before the owner closes it).
void unwatch_descriptor(int fd);
bool is_watched(int fd);
int watched_descriptor_count();

// The poll bits fd reported in the last wait (0 when it was not ready or is
// not watched).
short ready_events(int fd);

// Blocks until a watched descriptor is ready, a signal arrives or
// timeout_ms milliseconds pass; a negative timeout waits without limit.
// Calls the handlers of the ready descriptors. Returns the number of ready
// descriptors, 0 after a timeout or an interrupting signal, -1 when poll
// failed for another reason (errno is kept).
int wait_for_events(int timeout_ms);
