// Include files are found through the master's "define_include_dirs".
inherit "std/check";
#include <boot.h>

mixed *run() { return ({ "a <file> include is found in sys/", expect(BOOT_INCLUDED, 1) }); }
