// The commands the driver answers itself before any action is tried
// ("malloc", "status", and the memory and object dumps for wizards), the
// user's modify_command hook and the direction abbreviations.
#pragma once

#include <cstddef>

// The room a command text has in the buffers of command dispatch; a
// modify_command result is cut to one less.
constexpr size_t command_text_size = 1000;

// Tries the driver's own commands on command_giver's text: 1 when one of
// them handled it (or modify_command said so). Otherwise the text may have
// been replaced (modify_command's result, at most command_text_size - 1
// characters, or a direction spelled out); text must have room for that.
int handle_driver_commands(char* text);

// The status listing for "", "tables" or "swap" (sent to command_giver);
// false for any other argument.
bool status_listing(const char* argument);

// The allocator's figures ("malloc").
void print_allocator_statistics();
