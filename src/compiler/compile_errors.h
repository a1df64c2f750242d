// Compile errors: every message of the lexer, the preprocessor and the
// compiler goes through compile_error, which counts it, records it with the
// current file and line (tests read the records), and writes the first few
// of each compilation to standard error and "debug.log".
#pragma once

#include <cstddef>

struct compile_error_record {
  char file[512];  // the current file name as the lexer knew it (cut if longer)
  int line;
  char message[1024];
};

// Errors of the running compilation (all of them, recorded or not).
extern int compile_error_count;

// How many errors of one compilation are written out, and how many are kept
// in the record table; further errors are only counted.
constexpr int COMPILE_ERRORS_SHOWN = 6;
constexpr size_t COMPILE_ERRORS_RECORDED = 100;

void compile_error(const char* message);

// Further receivers of the errors that are shown: the master's "log_error"
// apply and, for the first error of a compilation, the error record of the
// file's author (get_error_file). Null until the master interface installs
// them.
extern void (*compile_error_log_hook)(const char* file, const char* message, int line);
extern void (*first_compile_error_hook)(const char* file, const char* message, int line);
void compile_error_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// While a file is compiled the hooks are held back: they run Vesk code in
// the master, which must not meet the compiler half-way through a file
// (loading an object would find the compiler busy, a lambda would see the
// file's local names). compile_program_file holds them from its start and
// keeps the shown errors of a finished compilation waiting; the loader
// delivers them once the compiler and the file are free again (the hooks
// may raise errors). A compilation that unwinds drops them, and so does
// the start of the next one. Outside a compilation the hooks run at once.
void hold_compile_error_reports();
void keep_compile_error_reports();
void deliver_compile_error_reports();
void drop_compile_error_reports();

// Called at the start of every compilation: clears the count and the records.
void reset_compile_errors();

// The recorded errors of the running (or last) compilation, oldest first.
size_t recorded_compile_error_count();
const compile_error_record& recorded_compile_error(size_t index);
