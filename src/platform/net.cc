// TCP listeners, accepted sockets and their send queues. Every socket is
// non-blocking and close-on-exec and is served from the one wait: a
// listener or client socket that the wait reports ready only sets a flag
// (the user layer reads when it polls), except that a writable socket has
// its send queue drained at once. A closed socket whose client has not yet
// taken all its output lingers for a while before it is really closed.
#include "platform/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/debug_log.h"
#include "memory/allocate.h"
#include "platform/monotonic_clock.h"
#include "platform/wait.h"

const char* bind_address = nullptr;

namespace {

// Bytes handed to tcp_send and not yet taken by the kernel: data[head, tail).
struct send_queue {
  char* data;
  size_t head;
  size_t tail;
  size_t capacity;
};

struct tcp_connection {
  int fd;
  bool in_use;
  bool readable;       // the last wait saw input, a hang-up or an error
  bool dead;           // a send failed or the queue overflowed: reads as ended
  bool read_interest;  // the wait watches it for input
  send_queue queue;
};

struct listener {
  int fd;
  bool ready;
};

// A closed socket still handing its output to the client. Once the output
// is out, the write side is shut and input is read and dropped until the
// client closes too: closing with unread input would reset the connection
// and could destroy output the client has not read yet.
struct lingering_socket {
  int fd;
  bool write_shut;
  int64_t deadline_ms;
  send_queue queue;
};

constexpr int kMaxListeners = 2;
constexpr int kMaxLingering = 64;
// Connections the kernel completes before the driver takes them: room for
// a crowd arriving at once (after a restart, say), so that none of them has
// its first packet dropped and retried seconds later.
constexpr int kListenBacklog = 1024;
// Above this, an emptied queue gives its buffer back.
constexpr size_t kKeptQueueCapacity = 64 * 1024;

listener listeners[kMaxListeners];
int listener_count = 0;
int32_t listening_port = 0;

tcp_connection* connections = nullptr;
int connection_capacity = 0;

lingering_socket lingering[kMaxLingering];
int lingering_count = 0;

// Accepting pauses while the process or the system has no descriptor left.
int64_t accept_paused_until_ms = 0;

int64_t now_ms() { return monotonic_nanoseconds() / 1000000; }

size_t queued(const send_queue& q) { return q.tail - q.head; }

void release_queue(send_queue* q) {
  if (q->data) free_block(q->data);
  *q = send_queue{};
}

// Room for `more` bytes at the tail; false when memory is short.
bool reserve_queue(send_queue* q, size_t more) {
  if (q->head > 0 && q->tail + more > q->capacity) {
    std::memmove(q->data, q->data + q->head, queued(*q));
    q->tail -= q->head;
    q->head = 0;
  }
  if (q->tail + more <= q->capacity) return true;
  size_t wanted = q->capacity ? q->capacity : 4096;
  while (wanted < q->tail + more) wanted *= 2;
  void* grown = q->data ? reallocate_block(q->data, wanted) : allocate_block(wanted);
  if (!grown) return false;
  q->data = static_cast<char*>(grown);
  q->capacity = wanted;
  return true;
}

void append_to_queue(send_queue* q, const char* data, int length, bool double_iac) {
  char* to = q->data + q->tail;
  if (!double_iac) {
    std::memcpy(to, data, size_t(length));
    q->tail += size_t(length);
    return;
  }
  for (int i = 0; i < length; i++) {
    *to++ = data[i];
    if (uint8_t(data[i]) == 255) *to++ = char(255);
  }
  q->tail = size_t(to - q->data);
}

// Hands queued bytes to the kernel until it takes no more. Returns 0, or
// the errno of a failure that means the peer is gone.
int drain_queue(int fd, send_queue* q) {
  while (q->head < q->tail) {
    ssize_t n = send(fd, q->data + q->head, q->tail - q->head, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      q->head += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return n < 0 ? errno : EPIPE;
  }
  if (q->head == q->tail) {
    q->head = q->tail = 0;
    if (q->capacity > kKeptQueueCapacity) release_queue(q);
  }
  return 0;
}

void update_events(tcp_connection* c) {
  short events = 0;
  if (c->read_interest || c->dead) events |= POLLIN;
  if (!c->dead && queued(c->queue)) events |= POLLOUT;
  set_watched_events(c->fd, events);
}

void mark_dead(tcp_connection* c) {
  c->dead = true;
  c->readable = true;  // the next poll reports it, and the read says "ended"
  release_queue(&c->queue);
  update_events(c);
}

void on_client_ready(int fd, short revents, void* context) {
  tcp_connection* c = static_cast<tcp_connection*>(context);
  if (!c->in_use || c->fd != fd) return;
  if (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) c->readable = true;
  if (revents & POLLNVAL) c->dead = true;
  if ((revents & POLLOUT) && !c->dead) {
    if (drain_queue(fd, &c->queue)) {
      mark_dead(c);
      return;
    }
    update_events(c);
  }
}

void on_listener_ready(int, short, void* context) { static_cast<listener*>(context)->ready = true; }

// --- Lingering sockets ----------------------------------------------------------------

void on_lingering_ready(int fd, short revents, void* context);

// The handler context of a lingering socket is its slot.
void watch_lingering(int i) {
  lingering_socket* l = &lingering[i];
  short events = short(l->write_shut ? POLLIN : POLLIN | POLLOUT);
  watch_descriptor(l->fd, events, on_lingering_ready, reinterpret_cast<void*>(intptr_t(i)));
}

void close_lingering(int i) {
  unwatch_descriptor(lingering[i].fd);
  close(lingering[i].fd);
  release_queue(&lingering[i].queue);
  lingering[i] = lingering[--lingering_count];
  if (i < lingering_count) watch_lingering(i);  // moved into slot i
}

void shut_write_side(lingering_socket* l) {
  shutdown(l->fd, SHUT_WR);
  l->write_shut = true;
  set_watched_events(l->fd, POLLIN);
}

void on_lingering_ready(int fd, short revents, void* context) {
  int i = int(reinterpret_cast<intptr_t>(context));
  if (i >= lingering_count || lingering[i].fd != fd) return;
  lingering_socket* l = &lingering[i];
  if (!l->write_shut && (revents & POLLOUT)) {
    if (drain_queue(fd, &l->queue)) {
      close_lingering(i);
      return;
    }
    if (!queued(l->queue)) shut_write_side(l);
  }
  if (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
    char discard[512];
    for (;;) {
      ssize_t n = recv(fd, discard, sizeof discard, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      close_lingering(i);  // the client closed too, or the connection failed
      return;
    }
  }
}

// Starts the linger of a closed connection's socket, or closes it at once
// when the kernel took everything (or no room is left to linger).
void linger_or_close(int fd, send_queue* q) {
  unwatch_descriptor(fd);
  if (queued(*q) && drain_queue(fd, q)) {
    release_queue(q);
    close(fd);
    return;
  }
  if (!queued(*q) || lingering_count == kMaxLingering) {
    if (queued(*q)) write_debug_log("Closing socket %d with %zu bytes of output unsent.\n", fd, queued(*q));
    release_queue(q);
    // With input unread, close alone would reset the connection; the
    // shut write side sends the output already taken and then the end.
    shutdown(fd, SHUT_WR);
    close(fd);
    return;
  }
  int i = lingering_count++;
  lingering[i] = lingering_socket{fd, false, now_ms() + tcp_linger_milliseconds, *q};
  *q = send_queue{};
  watch_lingering(i);
  if (!is_watched(fd)) {
    close(fd);
    release_queue(&lingering[i].queue);
    lingering_count--;
  }
}

// --- Listeners ----------------------------------------------------------------------

void format_endpoint(const sockaddr* address, char* text, size_t size) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (address->sa_family == AF_INET6) {
    const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    std::snprintf(text, size, "[%s]:%d", host, ntohs(a->sin6_port));
  } else {
    const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    std::snprintf(text, size, "%s:%d", host, ntohs(a->sin_port));
  }
}

int32_t bound_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Opens one listener; on failure says why on standard error and returns
// the errno. *dual_stack_off is set when an IPv6 listener could not be
// made to take IPv4 too (so an IPv4 listener is still needed).
int open_listener(const sockaddr* address, socklen_t length, bool want_dual_stack, bool* dual_stack_off) {
  char where[INET6_ADDRSTRLEN + 16];
  format_endpoint(address, where, sizeof where);
  const char* step = "socket";
  int fd = socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (address->sa_family == AF_INET6) {
      int v6only = want_dual_stack ? 0 : 1;
      if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0 && dual_stack_off)
        *dual_stack_off = want_dual_stack;
    }
    step = "bind";
    if (bind(fd, address, length) == 0) {
      step = "listen";
      if (listen(fd, kListenBacklog) == 0) {
        listener* l = &listeners[listener_count];
        *l = listener{fd, false};
        if (watch_descriptor(fd, POLLIN, on_listener_ready, l)) {
          listener_count++;
          if (!listening_port) listening_port = bound_port(fd);
          return 0;
        }
        errno = ENOMEM;
        step = "watch";
      }
    }
  }
  int error = errno;
  std::fprintf(stderr, "Cannot listen on %s: %s failed: %s\n", where, step, std::strerror(error));
  if (fd >= 0) close(fd);
  return error;
}

// The listeners for every address: IPv6 taking IPv4 too, or IPv4 alone
// where that is not possible.
void open_default_listeners(int32_t port, bool* port_in_use) {
  bool dual_stack_off = false;
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_any;
  any6.sin6_port = htons(uint16_t(port));
  int error6 = open_listener(reinterpret_cast<sockaddr*>(&any6), sizeof any6, true, &dual_stack_off);
  if (error6 == 0 && !dual_stack_off) return;
  sockaddr_in any4{};
  any4.sin_family = AF_INET;
  any4.sin_addr.s_addr = htonl(INADDR_ANY);
  // A second listener for a free port takes the port the first one got.
  any4.sin_port = htons(uint16_t(listening_port ? listening_port : port));
  int error4 = open_listener(reinterpret_cast<sockaddr*>(&any4), sizeof any4, false, nullptr);
  if (listener_count == 0) *port_in_use = error6 == EADDRINUSE || error4 == EADDRINUSE;
}

void open_bound_listener(int32_t port, bool* port_in_use) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  char port_text[16];
  std::snprintf(port_text, sizeof port_text, "%d", int(port));
  addrinfo* found = nullptr;
  int status = getaddrinfo(bind_address, port_text, &hints, &found);
  if (status != 0 || !found) {
    std::fprintf(stderr, "Cannot listen on %s: not a numeric IPv4 or IPv6 address (%s)\n", bind_address,
                 gai_strerror(status));
    if (found) freeaddrinfo(found);
    return;
  }
  // Binding the IPv6 wildcard means every address, IPv4 included.
  bool wildcard = found->ai_family == AF_INET6 &&
                  IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr);
  int error = open_listener(found->ai_addr, found->ai_addrlen, wildcard, nullptr);
  *port_in_use = error == EADDRINUSE;
  freeaddrinfo(found);
}

void format_peer(const sockaddr_storage& address, char* text, size_t size, uint32_t* ipv4_number) {
  *ipv4_number = 0;
  const uint8_t* v4 = nullptr;
  if (address.ss_family == AF_INET) {
    v4 = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&address)->sin_addr);
  } else if (address.ss_family == AF_INET6) {
    const in6_addr* a6 = &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(a6)) {
      if (!inet_ntop(AF_INET6, a6, text, socklen_t(size))) std::snprintf(text, size, "::");
      return;
    }
    v4 = a6->s6_addr + 12;
  } else {
    std::snprintf(text, size, "0.0.0.0");
    return;
  }
  std::snprintf(text, size, "%d.%d.%d.%d", v4[0], v4[1], v4[2], v4[3]);
  *ipv4_number = uint32_t(v4[0]) | uint32_t(v4[1]) << 8 | uint32_t(v4[2]) << 16 | uint32_t(v4[3]) << 24;
}

tcp_connection* connection_at(int index) {
  if (index < 0 || index >= connection_capacity || !connections[index].in_use) return nullptr;
  return &connections[index];
}

// Accept errors that the network causes in normal running: the connection
// went away before it was taken, or a resource was short for a moment.
bool is_passing_accept_error(int error) {
  switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

void set_listeners_watched(bool on) {
  for (int i = 0; i < listener_count; i++) set_watched_events(listeners[i].fd, on ? POLLIN : 0);
}

}  // namespace

bool open_tcp_network(int32_t port, int capacity, bool* port_in_use) {
  *port_in_use = false;
  if (tcp_network_is_open()) close_tcp_network();
  listener_count = 0;
  listening_port = 0;
  accept_paused_until_ms = 0;
  if (bind_address)
    open_bound_listener(port, port_in_use);
  else
    open_default_listeners(port, port_in_use);
  if (listener_count == 0) return false;
  connections = static_cast<tcp_connection*>(allocate_permanent_zeroed(size_t(capacity), sizeof(tcp_connection)));
  if (!connections) {
    std::fprintf(stderr, "Out of memory for %d connections\n", capacity);
    close_tcp_network();
    return false;
  }
  connection_capacity = capacity;
  return true;
}

bool tcp_network_is_open() { return listener_count > 0 || connections; }

int tcp_capacity() { return connection_capacity; }

int32_t tcp_listening_port() { return listening_port; }

void close_tcp_network() {
  for (int i = 0; i < connection_capacity; i++)
    if (connections[i].in_use) close_tcp_connection(i);
  // Hand every lingering socket's last output over, for at most about two
  // seconds: the process is about to end, so this wait may block.
  int64_t deadline = now_ms() + 2000;
  while (lingering_count > 0 && now_ms() < deadline) {
    pollfd fds[kMaxLingering];
    int n = lingering_count;
    for (int i = 0; i < n; i++)
      fds[i] = pollfd{lingering[i].fd, short(lingering[i].write_shut ? POLLIN : POLLOUT | POLLIN), 0};
    if (poll(fds, nfds_t(n), int(deadline - now_ms())) < 0 && errno != EINTR) break;
    // From the end, so that closing one (which moves the last into its
    // slot) never skips another.
    for (int i = n - 1; i >= 0; i--)
      if (fds[i].revents) on_lingering_ready(fds[i].fd, fds[i].revents, reinterpret_cast<void*>(intptr_t(i)));
  }
  while (lingering_count > 0) close_lingering(lingering_count - 1);
  for (int i = 0; i < listener_count; i++) {
    unwatch_descriptor(listeners[i].fd);
    close(listeners[i].fd);
  }
  listener_count = 0;
  listening_port = 0;
  if (connections) free_block(connections);
  connections = nullptr;
  connection_capacity = 0;
  accept_paused_until_ms = 0;
}

int accept_tcp_connection(char* address_text, size_t size, uint32_t* ipv4_number) {
  service_tcp_timers();
  if (accept_paused_until_ms) {
    errno = EAGAIN;
    return -1;
  }
  for (int i = 0; i < listener_count; i++) {
    listener* l = &listeners[i];
    if (!l->ready) continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = accept4(l->fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        l->ready = false;
        continue;
      }
      if (error == EINTR) continue;
      if (error == EMFILE || error == ENFILE) {
        write_debug_log("accept: %s; accepting pauses for a second.\n", std::strerror(error));
        accept_paused_until_ms = now_ms() + tcp_accept_pause_milliseconds;
        set_listeners_watched(false);
        errno = EAGAIN;
        return -1;
      }
      if (is_passing_accept_error(error)) {
        write_debug_log("accept: %s (ignored).\n", std::strerror(error));
        continue;
      }
      errno = error;
      return -1;
    }
    int index = -1;
    for (int k = 0; k < connection_capacity && index < 0; k++)
      if (!connections[k].in_use) index = k;
    if (index < 0 || !watch_descriptor(fd, POLLIN, on_client_ready, &connections[index])) {
      write_debug_log("accept: no room for another connection; closed it.\n");
      close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    // Telnet's urgent byte (a client's "synch") stays in the stream, where
    // the decoder drops it, instead of arriving out of band.
    setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
    connections[index] = tcp_connection{fd, true, false, false, true, send_queue{}};
    format_peer(peer, address_text, size, ipv4_number);
    return index;
  }
  errno = EAGAIN;
  return -1;
}

bool tcp_is_readable(int index) {
  tcp_connection* c = connection_at(index);
  return c && (c->readable || c->dead);
}

void set_tcp_read_interest(int index, bool on) {
  tcp_connection* c = connection_at(index);
  if (!c || c->read_interest == on) return;
  c->read_interest = on;
  update_events(c);
}

int tcp_receive(int index, char* buffer, int maximum) {
  tcp_connection* c = connection_at(index);
  if (!c) {
    errno = EBADF;
    return -1;
  }
  if (c->dead) return 0;
  if (maximum <= 0) {
    errno = EINVAL;
    return -1;
  }
  for (;;) {
    ssize_t n = recv(c->fd, buffer, size_t(maximum), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    c->readable = false;  // a level-triggered wait reports what is left
    if (n < 0 && errno == EAGAIN) errno = EWOULDBLOCK;
    return int(n);
  }
}

int tcp_send(int index, const char* data, int length, bool double_iac) {
  tcp_connection* c = connection_at(index);
  if (!c) {
    errno = EBADF;
    return -1;
  }
  if (c->dead) {
    errno = EPIPE;
    return -1;
  }
  if (length <= 0) return 0;
  size_t needed = size_t(length);
  if (double_iac)
    for (int i = 0; i < length; i++) needed += uint8_t(data[i]) == 255;
  // What the kernel takes now does not count against the bound.
  if (drain_queue(c->fd, &c->queue)) {
    mark_dead(c);
    errno = EPIPE;
    return -1;
  }
  if (queued(c->queue) + needed > tcp_send_queue_limit || !reserve_queue(&c->queue, needed)) {
    write_debug_log("Socket %d: more than %zu bytes of output waiting; disconnecting the client.\n", c->fd,
                    tcp_send_queue_limit);
    mark_dead(c);
    errno = ENOBUFS;
    return -1;
  }
  append_to_queue(&c->queue, data, length, double_iac);
  if (drain_queue(c->fd, &c->queue)) {
    mark_dead(c);
    errno = EPIPE;
    return -1;
  }
  update_events(c);
  return length;
}

size_t tcp_queued_bytes(int index) {
  tcp_connection* c = connection_at(index);
  return c ? queued(c->queue) : 0;
}

void close_tcp_connection(int index) {
  tcp_connection* c = connection_at(index);
  if (!c) return;
  int fd = c->fd;
  send_queue q = c->queue;
  bool dead = c->dead;
  *c = tcp_connection{-1, false, false, false, false, send_queue{}};
  if (dead) {
    release_queue(&q);
    unwatch_descriptor(fd);
    close(fd);
    return;
  }
  linger_or_close(fd, &q);
}

int tcp_socket_descriptor(int index) {
  tcp_connection* c = connection_at(index);
  return c ? c->fd : -1;
}

int tcp_wait_timeout() {
  int64_t now = now_ms();
  int64_t best = -1;
  if (accept_paused_until_ms) best = accept_paused_until_ms > now ? accept_paused_until_ms - now : 0;
  for (int i = 0; i < lingering_count; i++) {
    int64_t left = lingering[i].deadline_ms > now ? lingering[i].deadline_ms - now : 0;
    if (best < 0 || left < best) best = left;
  }
  return int(best);
}

void service_tcp_timers() {
  int64_t now = now_ms();
  if (accept_paused_until_ms && now >= accept_paused_until_ms) {
    accept_paused_until_ms = 0;
    set_listeners_watched(true);
    for (int i = 0; i < listener_count; i++) listeners[i].ready = true;
  }
  for (int i = lingering_count - 1; i >= 0; i--)
    if (now >= lingering[i].deadline_ms) close_lingering(i);
}
