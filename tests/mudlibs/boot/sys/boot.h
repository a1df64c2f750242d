// Found through the master's include directories.
#define BOOT_INCLUDED 1
