// The command line, read in two passes. The first pass runs before
// anything is loaded and takes what must be known early (master file,
// mudlib directory, memory limits, cost limit, macros, port); the second
// runs once the master exists and takes the run-time switches and -f.
#pragma once

#include <cstdint>

// What a pass returns when start-up goes on; any other value is the exit
// code the process must end with (the pass has already said why).
inline constexpr int continue_start_up = -1;

int run_first_pass(int argc, char** argv);

// Hands the text of one -f option to the master's "flag" apply; returns
// true when the master asked for a shutdown during that call.
using master_flag_function = bool (*)(const char* text);
int run_second_pass(int argc, char** argv, master_flag_function pass_flag_to_master);

// The usage text that --help prints.
void print_usage(const char* program_name);

// Reads leading decimal digits like atoi (optional white space and sign;
// reading stops at the first other character; 0 when there are none), but
// saturates at the 64-bit limits instead of overflowing.
int64_t read_decimal_prefix(const char* text);
// Reads a number with a base prefix like strtoll with base 0: "0x" for
// hexadecimal, a leading "0" for octal, else decimal; 0 when there is none.
int64_t read_number_with_base_prefix(const char* text);
// If `name` is a prefix of `text`, the rest of `text` after it; else null.
const char* match_long_option(const char* text, const char* name);

// Releases the list of -D texts (for tests that run the first pass again).
void clear_predefined_macro_list();
