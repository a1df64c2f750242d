// Efun bodies of the driver itself, as C++ functions on svalues.
#pragma once

#include "values/svalue.h"

// query_mud_port(): the port from the command line (default 7680).
svalue query_mud_port();
