// Compile errors: every message of the lexer, the preprocessor and the
// compiler goes through compile_error, which counts it, records it with the
// current file and line (tests read the records), and writes the first few
// of each compilation to standard error and "debug.log".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "memory/allocate.h"

using compile_text = std::basic_string<char, std::char_traits<char>, block_allocator<char>>;

struct compile_error_record {
  compile_text file;  // the current file name as the lexer knew it
  int line;
  compile_text message;
};

// Errors of the running compilation (all of them, recorded or not).
extern int compile_error_count;

// How many errors of one compilation are written out, and how many are kept
// in the record list; further errors are only counted.
constexpr int COMPILE_ERRORS_SHOWN = 6;
constexpr size_t COMPILE_ERRORS_RECORDED = 200;

void compile_error(const char* message);
void compile_error_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Called at the start of every compilation: clears the count and the records.
void reset_compile_errors();

const std::vector<compile_error_record, block_allocator<compile_error_record>>& recorded_compile_errors();
