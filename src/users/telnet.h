// The telnet decoder: turns one stored command into the line handed to the
// backend, applying delete and backspace, dropping bytes 128-254, and
// answering the terminal's option requests through three reply tables
// (DO, DONT and WILL, one handler per option 0-34).
#pragma once

#include <cstdint>

struct interactive;

enum : uint8_t {
  TELNET_IAC = 255,
  TELNET_DONT = 254,
  TELNET_DO = 253,
  TELNET_WONT = 252,
  TELNET_WILL = 251,
  TELOPT_ECHO = 1,
};

constexpr int TELNET_OPTION_COUNT = 35;
extern const char* const telnet_option_names[TELNET_OPTION_COUNT];

// A reply handler; it answers to command_giver, whose record is ip.
using telnet_handler = void (*)(interactive* ip, uint8_t option);
extern telnet_handler telnet_do_handlers[TELNET_OPTION_COUNT];
extern telnet_handler telnet_dont_handlers[TELNET_OPTION_COUNT];
extern telnet_handler telnet_will_handlers[TELNET_OPTION_COUNT];

// Fills the reply tables (start-up; safe to call again).
void init_telnet_tables();

// Decodes the command at `from` (ending in NUL or at `end`) into `to`,
// which holds `size` characters: at most size - 1 characters are stored,
// then a NUL. Returns the position in `from` where decoding stopped: at
// the NUL that ended the command, or at the first byte that did not fit
// (the rest then stays for the next command). command_giver must be the
// user of ip: replies go to it.
const char* telnet_decode(interactive* ip, const char* from, const char* end, char* to, int size);
