// Serial lines as POSIX terminal devices: opened without becoming the
// controlling terminal and without blocking, set raw, 8 data bits, no
// parity, one stop bit, at one of the speeds of the rate table. Reads and
// writes never block; the caller queues what a slow line cannot take yet.
#pragma once

#include <cstddef>

// The speed a configured rate runs at: 300, 1200, 2400, 9600, 19200 or
// 38400, and 2400 for anything else.
int serial_line_speed(int baud);

// Opens and initialises the device: a descriptor, or -1 with errno.
// carrier_detect clears CLOCAL and sets HUPCL, so the modem lines count.
int open_serial_port(const char* path, int baud, bool carrier_detect);
// Initialises an open port again (speed, frame, raw) and drops what it
// holds in either direction. False when the device is gone.
bool initialise_serial_port(int fd, int baud, bool carrier_detect);
void close_serial_port(int fd);
// Drops what the device has received and not yet been read.
void discard_serial_input(int fd);

// 1 when the carrier is present, 0 when it is absent, -1 when the device
// has no modem lines (a pseudo-terminal, for instance).
int serial_carrier(int fd);

// Bytes read (> 0), 0 when none are waiting, -1 when the device is gone.
int serial_receive(int fd, char* buffer, int maximum);
// Bytes taken (>= 0, maybe fewer than offered), -1 when the device is gone.
int serial_send(int fd, const char* data, size_t length);
