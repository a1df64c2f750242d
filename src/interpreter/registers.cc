// Storage of the interpreter registers shared with the rest of the driver.
#include "interpreter/registers.h"

object* current_object = nullptr;
object* caller_object = nullptr;
object* command_giver = nullptr;
