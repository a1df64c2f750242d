// Both passes over the command line. Every option is one argument that
// begins with "-"; -M and -m take their value from the rest of the
// argument or from the next one, and so do the long options, which are
// matched as prefixes of the text after "--". The second pass skips exactly
// the value arguments the first pass consumed.
#include "driver/command_line.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/settings.h"
#include "driver/version.h"
#include "interpreter/errors.h"
#include "memory/allocate.h"
#include "platform/net.h"

namespace {

constexpr int64_t lowest_port = 1;
constexpr int64_t highest_port = 65535;
constexpr int64_t lowest_eval_cost_limit = 1;
// The cost counter runs from -limit up towards 0. While instructions are
// traced it is shifted up by a fixed amount and must stay inside the
// window the interpreter recognises; this bound keeps a full budget there.
constexpr int64_t highest_eval_cost_limit = 2145380188;
constexpr int64_t lowest_max_users = 1;
constexpr int64_t highest_max_users = 10000;
constexpr size_t longest_master_name = sizeof master_file_name - 1;

// ---- long options ----

struct long_option {
  const char* name;
  // The argument must be exactly "--name"; the option takes no value.
  bool exact;
  // Applies the value (empty for exact options); returns continue_start_up
  // or the exit code.
  int (*apply)(const char* value, const char* program_name);
  // What the value is, as --help shows it ("N"); null for exact options.
  const char* value_name;
  const char* help;
};

int apply_max_malloced(const char* value, const char*) {
  int64_t n = read_number_with_base_prefix(value);
  if (n == 0) fatal_error("0 max_malloced\n");
  max_malloced = n;
  return continue_start_up;
}

int apply_max_small_malloced(const char* value, const char*) {
  max_small_malloced = read_number_with_base_prefix(value);
  return continue_start_up;
}

int apply_version(const char*, const char*) {
  std::printf("Version %5.5s%s\nRelease date: %s\ncompiled %s\n", driver_release, driver_patch_level,
              driver_release_date, driver_build_date);
  std::fflush(stdout);
  return 0;
}

int apply_gcollect_outfd(const char* value, const char*) {
  gcollect_outfd = int(read_number_with_base_prefix(value));
  return continue_start_up;
}

int apply_max_users(const char* value, const char*) {
  int64_t n = read_decimal_prefix(value);
  if (n < lowest_max_users || n > highest_max_users) {
    std::fprintf(stderr, "Bad number of users: %s\n", value);
    return 1;
  }
  max_users = int(n);
  return continue_start_up;
}

// --tokens and --disassemble name a file; the work is done once the mudlib
// is current, so -m may come before or after them.
int apply_tool_file(const char* value, const char* option, const char** setting) {
  if (!*value) {
    std::fprintf(stderr, "--%s needs a file name\n", option);
    return 1;
  }
  *setting = value;
  return continue_start_up;
}

int apply_tokens(const char* value, const char*) { return apply_tool_file(value, "tokens", &tool_tokens_file); }

int apply_disassemble(const char* value, const char*) {
  return apply_tool_file(value, "disassemble", &tool_disassemble_file);
}

// --bind: the listeners take this one numeric address instead of every
// address. Checked here so a mistyped address stops start-up at once.
int apply_bind(const char* value, const char*) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  int status = *value ? getaddrinfo(value, nullptr, &hints, &found) : EAI_NONAME;
  if (found) freeaddrinfo(found);
  if (status != 0) {
    std::fprintf(stderr, "Bad bind address: %s\n", value);
    return 1;
  }
  bind_address = value;
  return continue_start_up;
}

int apply_no_console(const char*, const char*) {
  console_disabled = true;
  return continue_start_up;
}

int apply_help(const char*, const char* program_name) {
  print_usage(program_name);
  std::fflush(stdout);
  return 0;
}

// Tested in this order; the first whose name is a prefix of the text wins.
const long_option long_options[] = {
    {"max_malloced", false, apply_max_malloced, "N", "most memory taken from the system (default 64 MB; not 0)"},
    {"max_small_malloced", false, apply_max_small_malloced, "N", "most memory for small blocks (default 16 MB)"},
    {"version", true, apply_version, nullptr, "print the version and exit"},
    {"gcollect_outfd", false, apply_gcollect_outfd, "N", "descriptor for garbage collection reports (default 2)"},
    {"max-users", false, apply_max_users, "N", "most users connected at once (1 to 10000, default 40)"},
    {"tokens", false, apply_tokens, "FILE", "print the tokens of a Vesk file of the mudlib and exit"},
    {"disassemble", false, apply_disassemble, "FILE", "compile a Vesk file of the mudlib, print its listing, exit"},
    {"bind", false, apply_bind, "ADDRESS", "numeric IPv4 or IPv6 address to listen on (default: all)"},
    {"no-console", true, apply_no_console, nullptr, "do not run console channels on the terminal"},
    {"help", true, apply_help, nullptr, "print this text and exit"},
};

struct long_option_match {
  const long_option* option;  // null when no option matches
  const char* value;
  bool value_is_next_argument;
};

// Matches argv[i] (which begins with "--") against the long options and
// finds its value: the rest of the argument, else the next argument, else "".
long_option_match match_long_argument(int argc, char** argv, int i) {
  const char* text = argv[i] + 2;
  for (const long_option& option : long_options) {
    const char* rest = match_long_option(text, option.name);
    if (!rest) continue;
    if (option.exact) {
      if (*rest) continue;
      return {&option, rest, false};
    }
    if (*rest) return {&option, rest, false};
    if (i + 1 < argc) return {&option, argv[i + 1], true};
    return {&option, rest, false};
  }
  return {nullptr, "", false};
}

// ---- first pass ----

// The value of -M or -m: the rest of the argument, else the next argument
// (which is then consumed), else empty.
const char* option_value(int argc, char** argv, int* i) {
  const char* value = argv[*i] + 2;
  if (*value) return value;
  if (*i + 1 < argc) return argv[++*i];
  return value;
}

bool add_predefined_macro(const char* text) {
  size_t length = std::strlen(text);
  auto* entry = static_cast<predefined_macro*>(allocate_permanent(sizeof(predefined_macro)));
  char* copy = static_cast<char*>(allocate_permanent(length + 1));
  if (!entry || !copy) {
    free_block(entry);
    free_block(copy);
    return false;
  }
  std::memcpy(copy, text, length + 1);
  entry->text = copy;
  entry->next = predefined_macro_list;
  predefined_macro_list = entry;
  return true;
}

int set_reserve_size(const char* argument) {
  const char* number = argument + 2;
  int64_t* size = &user_reserve_size;
  switch (*number) {
    case 'm':
      size = &master_reserve_size;
      number++;
      break;
    case 's':
      size = &system_reserve_size;
      number++;
      break;
    case 'u':
      number++;
      break;
    default:  // any other letter belongs to the number
      break;
  }
  *size = read_number_with_base_prefix(number);
  return continue_start_up;
}

int first_pass_argument(int argc, char** argv, int* i) {
  const char* argument = argv[*i];
  int64_t port = read_decimal_prefix(argument);
  if (port != 0) {
    if (port < lowest_port || port > highest_port) {
      std::fprintf(stderr, "Bad port number: %s\n", argument);
      return 1;
    }
    mud_port = int32_t(port);
  }
  if (argument[0] != '-') return continue_start_up;
  switch (argument[1]) {
    case 'D':
      if (argument[2] && !add_predefined_macro(argument + 2)) {
        std::fprintf(stderr, "Out of memory\n");
        return 1;
      }
      return continue_start_up;
    case 'o':
      std::fprintf(stderr, "-o is an obsolete flag. Use COMPAT_MODE in\nconfig.\n");
      return 0;
    case 'M': {
      const char* value = option_value(argc, argv, i);
      if (std::strlen(value) > longest_master_name) {
        std::fprintf(stderr, "Too long master name '%s'\n", value);
        return 1;
      }
      std::strcpy(master_file_name, value);
      return continue_start_up;
    }
    case 'm': {
      const char* value = option_value(argc, argv, i);
      if (chdir(value) != 0) {
        std::fprintf(stderr, "Bad mudlib directory: %s\n", value);
        return 1;
      }
      mudlib_directory = value;
      mudlib_directory_given = true;
      return continue_start_up;
    }
    case 'r':
      return set_reserve_size(argument);
    case 'E': {
      int64_t limit = read_decimal_prefix(argument + 2);
      if (limit < lowest_eval_cost_limit || limit > highest_eval_cost_limit) {
        std::fprintf(stderr, "Bad evaluation cost limit: %s\n", argument + 2);
        return 1;
      }
      eval_cost_limit = int32_t(limit);
      return continue_start_up;
    }
    case '-': {
      long_option_match match = match_long_argument(argc, argv, *i);
      if (!match.option) {
        std::fprintf(stderr, "Unknown flag: %s\n", argument);
        return 1;
      }
      if (match.value_is_next_argument) ++*i;
      return match.option->apply(match.value, argv[0]);
    }
    default:
      return continue_start_up;
  }
}

// ---- second pass ----

int unknown_flag(const char* argument) {
  std::fprintf(stderr, "Unknown flag: %s\n", argument);
  return 1;
}

int second_pass_argument(int argc, char** argv, int* i, master_flag_function pass_flag_to_master) {
  const char* argument = argv[*i];
  if (read_decimal_prefix(argument) != 0) return continue_start_up;  // the port
  if (argument[0] != '-') {
    std::fprintf(stderr, "Bad argument %s\n", argument);
    return 1;
  }
  char letter = argument[1];
  if (letter < '-' || letter > 't') return unknown_flag(argument);
  switch (letter) {
    case 'f':
      if (pass_flag_to_master && pass_flag_to_master(argument + 2)) {
        std::fprintf(stderr, "Shutdown by master object.\n");
        return 0;
      }
      return continue_start_up;
    case 'D':
      if (!argument[2]) {
        std::fprintf(stderr, "'-D' is not supported\n");
        return 1;
      }
      return continue_start_up;
    case 'e':
      preload_disabled++;
      return continue_start_up;
    case 'd':
      debug_level++;
      return continue_start_up;
    case 'c':
      compile_trace++;
      return continue_start_up;
    case 't':
      heart_beats_disabled++;
      return continue_start_up;
    case 's': {
      int64_t seconds = read_decimal_prefix(argument + 2);
      // A negative time means never swap.
      if (seconds < 0 || seconds > INT32_MAX) seconds = INT32_MAX;
      swap_idle_time = int32_t(seconds);
      return continue_start_up;
    }
    case 'M':
    case 'm':
      if (!argument[2] && *i + 1 < argc) ++*i;
      return continue_start_up;
    case '-': {
      long_option_match match = match_long_argument(argc, argv, *i);
      if (match.value_is_next_argument) ++*i;
      return continue_start_up;
    }
    case 'E':
    case 'N':
    case 'o':
    case 'r':
      return continue_start_up;
    default:
      return unknown_flag(argument);
  }
}

}  // namespace

int64_t read_decimal_prefix(const char* text) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Accumulate as a negative number so INT64_MIN is reachable.
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    int digit = *p - '0';
    if (value < (INT64_MIN + digit) / 10) {
      value = INT64_MIN;
      while (p[1] >= '0' && p[1] <= '9') p++;
      continue;
    }
    value = value * 10 - digit;
  }
  if (negative) return value;
  return value == INT64_MIN ? INT64_MAX : -value;
}

int64_t read_number_with_base_prefix(const char* text) {
  int saved_errno = errno;
  long long value = std::strtoll(text, nullptr, 0);
  errno = saved_errno;
  return int64_t(value);
}

const char* match_long_option(const char* text, const char* name) {
  size_t length = std::strlen(name);
  if (std::strncmp(text, name, length) != 0) return nullptr;
  return text + length;
}

void clear_predefined_macro_list() {
  while (predefined_macro_list) {
    predefined_macro* entry = predefined_macro_list;
    predefined_macro_list = entry->next;
    free_block(entry->text);
    free_block(entry);
  }
}

int run_first_pass(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    int outcome = first_pass_argument(argc, argv, &i);
    if (outcome != continue_start_up) return outcome;
  }
  return continue_start_up;
}

int run_second_pass(int argc, char** argv, master_flag_function pass_flag_to_master) {
  for (int i = 1; i < argc; i++) {
    int outcome = second_pass_argument(argc, argv, &i, pass_flag_to_master);
    if (outcome != continue_start_up) return outcome;
  }
  return continue_start_up;
}

void print_usage(const char* program_name) {
  std::printf(
      "Usage: %s [options] [port]\n"
      "\n"
      "Runs the game driver on the mudlib directory; players connect to the port\n"
      "(default 7680, 1 to 65535).\n"
      "\n"
      "Options read before the master object is loaded:\n"
      "  -m DIR, -mDIR     mudlib directory (default /tavel/mudlib)\n"
      "  -M FILE, -MFILE   master object file in the mudlib (default obj/master)\n"
      "  -DNAME[=VALUE]    predefine a macro for every compiled file\n"
      "  -EN               evaluation cost limit (1 to 2145380188, default 100000)\n"
      "  -rN, -ruN         user memory reserve in bytes (default 800000; 0: none)\n"
      "  -rmN              master memory reserve in bytes (default 50000)\n"
      "  -rsN              system memory reserve in bytes (default 100000)\n"
      "                    (reserve and memory sizes take 0x for hex, 0 for octal)\n"
      "  -o                obsolete; prints a note and exits\n"
      "\n"
      "Options read after the master object is loaded:\n"
      "  -fTEXT            pass TEXT to the master's flag function\n"
      "  -d                more debug output (repeat for more)\n"
      "  -c                trace compilations (repeat for more)\n"
      "  -t                disable heart beats\n"
      "  -e                do not preload the objects of room/init_file\n"
      "  -sN               swap programs idle for N seconds (default 900;\n"
      "                    negative: never swap)\n"
      "  -N                accepted, no effect\n"
      "\n"
      "Long options (a value follows the name directly or as the next argument):\n",
      program_name ? program_name : "driver");
  for (const long_option& option : long_options) {
    char name[40];
    std::snprintf(name, sizeof name, "--%s%s%s", option.name, option.value_name ? " " : "",
                  option.value_name ? option.value_name : "");
    std::printf("  %-22s %s\n", name, option.help);
  }
}
