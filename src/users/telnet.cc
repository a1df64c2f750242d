// The telnet decoder and its reply tables. The decoder works on one
// stored command at a time, so every command starts in the data state.
// Option requests are answered at once: the driver refuses every option
// except ECHO, whose handlers follow the echo suppression that input_to
// asked for.
#include "users/telnet.h"

#include "driver/debug_log.h"
#include "driver/settings.h"
#include "users/interactive.h"

const char* const telnet_option_names[TELNET_OPTION_COUNT] = {
    "BINARY",      "ECHO",         "RCP",           "SUPPRESS GO AHEAD",
    "NAME",        "STATUS",       "TIMING MARK",   "RCTE",
    "NAOL",        "NAOP",         "NAOCRD",        "NAOHTS",
    "NAOHTD",      "NAOFFD",       "NAOVTS",        "NAOVTD",
    "NAOLFD",      "EXTEND ASCII", "LOGOUT",        "BYTE MACRO",
    "DATA ENTRY TERMINAL", "SUPDUP", "SUPDUP OUTPUT", "SEND LOCATION",
    "TERMINAL TYPE", "END OF RECORD", "TACACS UID", "OUTPUT MARKING",
    "TTYLOC",      "3270 REGIME",  "X.3 PAD",       "NAWS",
    "TSPEED",      "LFLOW",        "LINEMODE",
};

telnet_handler telnet_do_handlers[TELNET_OPTION_COUNT];
telnet_handler telnet_dont_handlers[TELNET_OPTION_COUNT];
telnet_handler telnet_will_handlers[TELNET_OPTION_COUNT];

namespace {

void refuse_do(interactive*, uint8_t option) { send_telnet_command(TELNET_WONT, option); }
void ignore_dont(interactive*, uint8_t) {}
void refuse_will(interactive*, uint8_t option) { send_telnet_command(TELNET_DONT, option); }

// The terminal agrees to let the driver echo (that is, not to echo the
// password): confirmed if the driver asked, else the driver declines.
void do_echo(interactive* ip, uint8_t) {
  if (ip->echo_state != ECHO_ON)
    ip->echo_state = ECHO_CONFIRMED;
  else
    send_telnet_command(TELNET_WONT, TELOPT_ECHO);
}

// The terminal wants to echo itself: noted as refused when the driver had
// just asked; after a confirmation (or an earlier refusal) the driver asks
// again, since input is still meant to be hidden.
void dont_echo(interactive* ip, uint8_t) {
  if (ip->echo_state == ECHO_ON) return;
  if (ip->echo_state == ECHO_REQUESTED)
    ip->echo_state = ECHO_REFUSED;
  else
    send_telnet_command(TELNET_WILL, TELOPT_ECHO);
}

enum decoder_state { IN_DATA, IN_IAC, IN_WILL, IN_WONT, IN_DO, IN_DONT };

// An option byte after WILL, WONT, DO or DONT.
void handle_option(interactive* ip, decoder_state state, uint8_t option) {
  bool known = option < TELNET_OPTION_COUNT;
  const char* name = known ? telnet_option_names[option] : "";
  switch (state) {
    case IN_WILL:
      if (!known) {
        write_debug_log("Unknown telnet option Will %d\n", option);
        send_telnet_command(TELNET_DONT, option);
        return;
      }
      if (debug_level) write_debug_log("Will %s\n", name);
      telnet_will_handlers[option](ip, option);
      return;
    case IN_WONT:
      if (!known)
        write_debug_log("Unknown telnet option Wont %d\n", option);
      else if (debug_level)
        write_debug_log("Wont %s\n", name);
      return;
    case IN_DO:
      if (!known) {
        write_debug_log("Unknown telnet option Do %d\n", option);
        send_telnet_command(TELNET_WONT, option);
        return;
      }
      if (debug_level) write_debug_log("Do %s\n", name);
      telnet_do_handlers[option](ip, option);
      return;
    case IN_DONT:
      if (!known) {
        write_debug_log("Unknown telnet option Dont %d\n", option);
        return;
      }
      if (debug_level) write_debug_log("Dont %s\n", name);
      telnet_dont_handlers[option](ip, option);
      return;
    default:
      return;
  }
}

struct telnet_table_setup {
  telnet_table_setup() { init_telnet_tables(); }
};
telnet_table_setup telnet_table_setup_instance;

}  // namespace

void init_telnet_tables() {
  for (int i = 0; i < TELNET_OPTION_COUNT; i++) {
    telnet_do_handlers[i] = refuse_do;
    telnet_dont_handlers[i] = ignore_dont;
    telnet_will_handlers[i] = refuse_will;
  }
  telnet_do_handlers[TELOPT_ECHO] = do_echo;
  telnet_dont_handlers[TELOPT_ECHO] = dont_echo;
}

const char* telnet_decode(interactive* ip, const char* from, const char* end, char* to, int size) {
  if (size <= 0) return from;
  decoder_state state = IN_DATA;
  int n = 0;
  const char* p = from;
  for (; p < end && *p; p++) {
    uint8_t c = uint8_t(*p);
    switch (state) {
      case IN_DATA:
        if (c == 127 || c == 8) {
          if (n > 0) n--;
        } else if (c == TELNET_IAC) {
          state = IN_IAC;
        } else if (c >= 128) {
          if (debug_level) write_debug_log("Tel_neg: 0x%x\n", c);
        } else {
          // The caller's buffer is full: the rest of the command stays
          // behind and becomes the next command.
          if (n >= size - 1) {
            to[n] = '\0';
            return p;
          }
          to[n++] = char(c);
        }
        break;
      case IN_IAC:
        switch (c) {
          case TELNET_WILL: state = IN_WILL; break;
          case TELNET_WONT: state = IN_WONT; break;
          case TELNET_DO: state = IN_DO; break;
          case TELNET_DONT: state = IN_DONT; break;
          default: state = IN_DATA; break;
        }
        break;
      default:
        handle_option(ip, state, c);
        state = IN_DATA;
        break;
    }
  }
  to[n] = '\0';
  return p;
}
