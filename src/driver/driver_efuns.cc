// Efun bodies of the driver itself.
#include "driver/driver_efuns.h"

#include "driver/settings.h"

svalue query_mud_port() { return number_value(mud_port); }
