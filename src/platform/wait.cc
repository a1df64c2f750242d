// The one wait. The table of watched descriptors is a plain array of
// pollfd records handed to poll as is, with the handlers in a parallel
// array. Handlers run after poll returns, from a snapshot of the ready
// descriptors, so a handler may watch or unwatch descriptors freely.
#include "platform/wait.h"

#include <cerrno>
#include <vector>

#include "memory/allocate.h"

namespace {

struct watch_entry {
  ready_handler handler;
  void* context;
};

std::vector<pollfd, block_allocator<pollfd>> poll_table;
std::vector<watch_entry, block_allocator<watch_entry>> watch_table;

struct ready_entry {
  int fd;
  short revents;
  ready_handler handler;
  void* context;
};
std::vector<ready_entry, block_allocator<ready_entry>> ready_snapshot;

int find_watch(int fd) {
  for (size_t i = 0; i < poll_table.size(); i++)
    if (poll_table[i].fd == fd) return int(i);
  return -1;
}

}  // namespace

bool watch_descriptor(int fd, short events, ready_handler handler, void* context) {
  if (fd < 0) return false;
  int i = find_watch(fd);
  if (i >= 0) {
    poll_table[i].events = events;
    poll_table[i].revents = 0;
    watch_table[i] = {handler, context};
    return true;
  }
  try {
    poll_table.push_back(pollfd{fd, events, 0});
  } catch (const std::bad_alloc&) {
    return false;
  }
  try {
    watch_table.push_back({handler, context});
  } catch (const std::bad_alloc&) {
    poll_table.pop_back();
    return false;
  }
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
  poll_table.erase(poll_table.begin() + i);
  watch_table.erase(watch_table.begin() + i);
}

bool is_watched(int fd) { return find_watch(fd) >= 0; }

int watched_descriptor_count() { return int(poll_table.size()); }

short ready_events(int fd) {
  int i = find_watch(fd);
  return i < 0 ? short(0) : poll_table[i].revents;
}

int wait_for_events(int timeout_ms) {
  for (pollfd& p : poll_table) p.revents = 0;
  int n = poll(poll_table.data(), nfds_t(poll_table.size()), timeout_ms < 0 ? -1 : timeout_ms);
  if (n < 0) return errno == EINTR ? 0 : -1;
  if (n == 0) return 0;

  // A snapshot, because handlers may change the table. Its storage is kept
  // from one wait to the next.
  ready_snapshot.clear();
  int total = 0;
  for (size_t i = 0; i < poll_table.size(); i++) {
    if (!poll_table[i].revents) continue;
    total++;
    if (!watch_table[i].handler) continue;
    try {
      ready_snapshot.push_back(
          {poll_table[i].fd, poll_table[i].revents, watch_table[i].handler, watch_table[i].context});
    } catch (const std::bad_alloc&) {
      break;  // the rest stay ready and are served by the next wait
    }
  }
  for (const ready_entry& r : ready_snapshot) {
    // Skip a descriptor that an earlier handler unwatched or re-registered.
    int i = find_watch(r.fd);
    if (i < 0 || watch_table[i].handler != r.handler || watch_table[i].context != r.context) continue;
    r.handler(r.fd, r.revents, r.context);
  }
  return total;
}
