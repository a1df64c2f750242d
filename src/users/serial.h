// The serial device group: up to sixteen lines to terminals or modems,
// configured by the "serial" file of the mudlib (or the file $SERIAL
// names). A caller is noticed by carrier detect or, on a device without
// modem lines or a line without carrier detect, by the first character it
// sends, which becomes the start of its first input line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "users/connection.h"

constexpr size_t serial_send_queue_limit = 256 * 1024;

// One line of the configuration file.
enum serial_config_kind { SERIAL_CONFIG_SKIP, SERIAL_CONFIG_LINE, SERIAL_CONFIG_INVALID, SERIAL_CONFIG_OUT_OF_RANGE };
struct serial_config_entry {
  int line;  // 1..16
  int baud;
  bool carrier_detect;
  char device[256];  // the fourth field, or /dev/ttyS<line - 1>
};
serial_config_kind parse_serial_config_line(const char* text, serial_config_entry* entry);

// Puts the serial operations into the serial group of the connection layer.
void install_serial_group();

// For tests: whether a line is configured, connected, waiting for its
// carrier to drop, and how many bytes wait to be sent.
struct serial_line_view {
  bool configured;
  bool connected;
  bool needs_reset;
  bool device_open;
  int speed;
  size_t queued;
};
serial_line_view view_serial_line(int line);
