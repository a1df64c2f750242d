// The one wait. The table of watched descriptors is a plain array of
// pollfd records handed to poll as is, with the handlers in a parallel
// array; both are permanent blocks (a long-lived driver table) that grow by
// doubling. Handlers run after poll returns, from a snapshot of the ready
// descriptors, so a handler may watch or unwatch descriptors freely.
#include "platform/wait.h"

#include <cerrno>
#include <cstring>

#include "memory/allocate.h"

namespace {

struct watch_entry {
  ready_handler handler;
  void* context;
};

struct ready_entry {
  int fd;
  short revents;
  ready_handler handler;
  void* context;
};

pollfd* poll_table = nullptr;
watch_entry* watch_table = nullptr;
ready_entry* ready_snapshot = nullptr;
int watched = 0;
int capacity = 0;

int find_watch(int fd) {
  for (int i = 0; i < watched; i++)
    if (poll_table[i].fd == fd) return i;
  return -1;
}

// Makes room for one more descriptor; false when memory is short (the
// tables are then unchanged).
bool grow_tables() {
  if (watched < capacity) return true;
  int new_capacity = capacity ? capacity * 2 : 16;
  auto* polls = static_cast<pollfd*>(allocate_permanent(sizeof(pollfd) * size_t(new_capacity)));
  auto* watches = static_cast<watch_entry*>(allocate_permanent(sizeof(watch_entry) * size_t(new_capacity)));
  auto* ready = static_cast<ready_entry*>(allocate_permanent(sizeof(ready_entry) * size_t(new_capacity)));
  if (!polls || !watches || !ready) {
    free_block(polls);
    free_block(watches);
    free_block(ready);
    return false;
  }
  if (watched) {
    std::memcpy(polls, poll_table, sizeof(pollfd) * size_t(watched));
    std::memcpy(watches, watch_table, sizeof(watch_entry) * size_t(watched));
  }
  // The snapshot too: a handler may grow the tables while the handlers of
  // one wait are being called.
  if (capacity) std::memcpy(ready, ready_snapshot, sizeof(ready_entry) * size_t(capacity));
  free_block(poll_table);
  free_block(watch_table);
  free_block(ready_snapshot);
  poll_table = polls;
  watch_table = watches;
  ready_snapshot = ready;
  capacity = new_capacity;
  return true;
}

}  // namespace

bool watch_descriptor(int fd, short events, ready_handler handler, void* context) {
  if (fd < 0) return false;
  int i = find_watch(fd);
  if (i < 0) {
    if (!grow_tables()) return false;
    i = watched++;
    poll_table[i].fd = fd;
  }
  poll_table[i].events = events;
  poll_table[i].revents = 0;
  watch_table[i] = {handler, context};
  return true;
}

bool set_watched_events(int fd, short events) {
  int i = find_watch(fd);
  if (i < 0) return false;
  poll_table[i].events = events;
  return true;
}

void unwatch_descriptor(int fd) {
  int i = find_watch(fd);
  if (i < 0) return;
  int after = watched - i - 1;
  std::memmove(&poll_table[i], &poll_table[i + 1], sizeof(pollfd) * size_t(after));
  std::memmove(&watch_table[i], &watch_table[i + 1], sizeof(watch_entry) * size_t(after));
  watched--;
}

bool is_watched(int fd) { return find_watch(fd) >= 0; }

int watched_descriptor_count() { return watched; }

short ready_events(int fd) {
  int i = find_watch(fd);
  return i < 0 ? short(0) : poll_table[i].revents;
}

int wait_for_events(int timeout_ms) {
  for (int i = 0; i < watched; i++) poll_table[i].revents = 0;
  int n = poll(poll_table, nfds_t(watched), timeout_ms < 0 ? -1 : timeout_ms);
  if (n < 0) return errno == EINTR ? 0 : -1;
  if (n == 0) return 0;

  // A snapshot, because handlers may change the table. It has the table's
  // capacity, and growing the table carries it over.
  int ready_count = 0;
  int total = 0;
  for (int i = 0; i < watched; i++) {
    if (!poll_table[i].revents) continue;
    total++;
    if (watch_table[i].handler)
      ready_snapshot[ready_count++] = {poll_table[i].fd, poll_table[i].revents, watch_table[i].handler,
                                       watch_table[i].context};
  }
  // Each entry is copied out before its call: the call may move the array.
  for (int k = 0; k < ready_count; k++) {
    ready_entry r = ready_snapshot[k];
    // Skip a descriptor that an earlier handler unwatched or re-registered.
    int i = find_watch(r.fd);
    if (i < 0 || watch_table[i].handler != r.handler || watch_table[i].context != r.context) continue;
    r.handler(r.fd, r.revents, r.context);
  }
  return total;
}
