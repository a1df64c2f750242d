// The interpreter's registers that the rest of the driver reads: the object
// whose code runs, the object that called it, and the user whose command runs.
#pragma once

struct object;

extern object* current_object;
extern object* caller_object;
extern object* command_giver;
