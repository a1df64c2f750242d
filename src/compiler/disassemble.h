// A readable listing of a compiled program: its functions with their
// flags, variables, inherits and strings, and the bytecode with each
// instruction's name, operands and source line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct program;

// The whole listing.
void disassemble_program(const program* prog, FILE* out);
std::string disassemble_program_text(const program* prog);

// The code of one function of the program itself (not inherited): one
// line per instruction, "name operands", with branch targets written as
// offsets from the function's start ("-> +12") and switch tables spelled
// out. Empty when the index is not a function with a body here.
std::string disassemble_function_text(const program* prog, int index);

// The code of a lambda record (code[0] is its arg_count byte, `size` bytes
// in all), one line per instruction as disassemble_function_text writes
// them; lambda constants are listed by index. With offsets, each line
// begins with the instruction's offset from code[0] ("12: local 0").
std::string disassemble_lambda_text(const uint8_t* code, uint32_t size, bool with_offsets = false);
