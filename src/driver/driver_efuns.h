// Efun bodies of the driver itself (the backend loop, heart beats and call
// outs, the port), and their registration in the efun table.
#pragma once

#include "values/svalue.h"

// query_mud_port(): the port from the command line (default 7680).
svalue query_mud_port();

// Installs shutdown, garbage_collection, query_load_average,
// set_heart_beat, heart_beat_info, call_out, remove_call_out,
// find_call_out, call_out_info and query_mud_port.
void register_driver_efuns();
