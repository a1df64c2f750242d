// The driver's start-up: from the banner through the two passes over the
// command line, the global tables, the mudlib directory and the debug log,
// the master object and its applies, to the backend loop.
#pragma once

#include "world/object.h"

// Runs start-up and then the backend loop. Returns the exit code when the
// driver stops during start-up (1 for a failure, 0 after -o, --version,
// --help or a shutdown by the master during -f; after --tokens or
// --disassemble, 0 when the file was read or compiled without error).
int run_driver(int argc, char** argv);

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that
// no file or socket opened later lands on standard input, output or error.
void ensure_standard_descriptors_open();

// Stands as current_object while the driver itself loads or reloads the
// master, so that such loads can be told apart. Never in the object table.
extern object master_placeholder;
