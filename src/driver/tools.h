// The driver's tool modes: --tokens lists the tokens of a Vesk file and
// --disassemble compiles one and prints its listing. Both run once the
// mudlib is current and the lexer's tables exist, instead of loading the
// master; the driver then exits with the code they return.
#pragma once

// Whether the command line asked for a tool (tool_tokens_file or
// tool_disassemble_file of settings.h is set).
bool tool_was_requested();

// Runs the requested tools in turn (tokens first): 0 when every file was
// read (and compiled) without error, 1 otherwise. Messages about files that
// cannot be opened or compiled go to standard error, the output to
// standard output.
int run_requested_tools();
