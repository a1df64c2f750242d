// Command input from users: the backend's entry point for the next typed
// line (next_command_line), input_to redirection and prompts. A line the
// backend gets here goes on to ed, a pending input_to or command dispatch
// (backend_hooks.run_command_line); command_giver is its user throughout.
#pragma once

#include <cstdint>

#include "values/svalue.h"

struct interactive;

// Waits for the next command line of some user: 1 with the line in buffer
// (at most size - 1 characters and a NUL) and command_giver set to its
// user; 0 when the heart beat is due (heart_beat_due set), a connection
// ended, the wait failed or a signal asks for the backend's attention.
// A line longer than the buffer is handed out in pieces, one per call.
// The only place the driver blocks: when no user has a complete command,
// one wait over every connection, bounded by the time to the next tick.
int next_command_line(char* buffer, int size);

// Whether a complete command waits in the record's input (the partial line
// at the end is moved to the start of the buffer on the way).
bool has_complete_command(interactive* ip);

// A line for the user's pending input_to: 1 when it took the line (the
// function has been called), 0 when none was pending or its object is gone.
int deliver_to_input_to(interactive* ip, char* line);

// Prints command_giver's prompt (not while an input_to is pending).
void show_prompt();

// input_to(function, flag, extra arguments) for command_giver, asked by
// current_object: 1 when the redirection was stored (the arguments are
// then taken over and hold 0), else 0. Flag bit 1 hides the next line
// (IAC WILL ECHO is sent).
int32_t start_input_to(const char* function, int32_t flag, svalue* args, int num_args);

// The round-robin position (slot index) and commands given in a row.
extern int round_robin_position;
extern int commands_in_a_row;
