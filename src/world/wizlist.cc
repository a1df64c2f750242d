// The wizlist entries.
#include "world/wizlist.h"

wiz_entry default_wizlist_entry;
