// TCP for the user connections: the listeners on the game port (IPv6 dual
// stack, IPv4 where that fails, or one --bind address), the accepted
// sockets with their send queues, and sockets that are closed but still
// hand their last output to a slow client. Nothing here ever blocks:
// readiness comes from the one wait, sends are queued and drained when the
// socket is writable.
#pragma once

#include <cstddef>
#include <cstdint>

// The --bind address (numeric IPv4 or IPv6), or nullptr for every address.
extern const char* bind_address;

// A send queue above this many bytes disconnects its client.
constexpr size_t tcp_send_queue_limit = 1u << 20;
// How long a closed socket may keep handing its queued output to a slow
// client before it is closed for good.
constexpr int tcp_linger_milliseconds = 10000;
// How long accepting pauses when the process or system is out of
// descriptors.
constexpr int tcp_accept_pause_milliseconds = 1000;

// Opens the listeners on port (0 picks a free port) and makes room for
// `capacity` connections. Each listener that fails says so on standard
// error. Returns false when no listener could be opened; *port_in_use is
// then true when that was because the port is taken.
bool open_tcp_network(int32_t port, int capacity, bool* port_in_use);
// Closes every listener, connection and lingering socket.
void close_tcp_network();
bool tcp_network_is_open();
int tcp_capacity();
// The port the listeners are bound to (the one chosen for port 0).
int32_t tcp_listening_port();

// Accepts one waiting connection: its index (0 .. capacity-1), or -1 with
// errno EAGAIN when nobody waits (accept errors of normal running are
// logged and reported the same way) or another errno for an unexpected
// failure. address_text receives the peer as query_ip_number shows it
// (an IPv4-mapped address as plain IPv4), *ipv4_number its IPv4 address
// with the first byte lowest, or 0.
int accept_tcp_connection(char* address_text, size_t size, uint32_t* ipv4_number);

// Input or a hang-up waits on the connection (as seen by the last wait).
bool tcp_is_readable(int index);
// Whether the wait should watch the connection for input.
void set_tcp_read_interest(int index, bool on);
// recv into buffer (maximum > 0): the count, 0 when the peer closed, or -1
// with errno (ECONNRESET, ETIMEDOUT, EWOULDBLOCK, ...).
int tcp_receive(int index, char* buffer, int maximum);
// Queues bytes for the client and starts sending them. With
// double_iac, every byte 255 is sent twice (IAC IAC), as the telnet stream
// needs for data. Returns length, or -1 with errno EPIPE (the peer is gone;
// the connection then reads as ended) or ENOBUFS (the queue went above its
// bound: the client is disconnected, with a line in the debug log).
int tcp_send(int index, const char* data, int length, bool double_iac);
// Bytes queued and not yet taken by the kernel.
size_t tcp_queued_bytes(int index);
// Frees the index at once; queued output still goes out for a while.
void close_tcp_connection(int index);
// The socket of a connection, or -1 (tests size its kernel buffers).
int tcp_socket_descriptor(int index);

// Milliseconds until the network needs a look without any input (end of an
// accept pause, a lingering socket's deadline), or -1.
int tcp_wait_timeout();
// Serves those timers; called before every accept.
void service_tcp_timers();
