// save_object and restore_object: an object's non-static variables written
// to a text file ("#0:0", then one "name value" line per variable) and read
// back. Arrays and mappings reached more than once are written once and
// referred to by number, so sharing (and self-containment) survives. The
// file is replaced only after the new one is completely on disk.
#pragma once

#include <cstdint>

struct object;

// Writes ob's variables to file_name + ".o" (by way of file_name + ".tmp").
// Raises "Illegal use of save_object()\n" when the path is refused and
// "Could not open %s for a save.\n" when the temporary file cannot be made;
// a failed write leaves the old file and tells command_giver. Nothing
// happens for a destructed object.
void save_object(object* ob, const char* file_name);

// Reads ob's variables from file_name (".c" dropped) + ".o". 1 when a file
// was read; 0 for a destructed object and for a missing, unreadable or
// empty file. A malformed file raises "Illegal format when restoring %s.\n"
// and leaves every variable as it was. "Illegal use of restore_object()\n"
// when the path is refused.
int32_t restore_object(object* ob, const char* file_name);

// Brings an object's swapped-out program back (the swapping code installs
// it); saving and restoring need the program's variable table.
extern void (*swap_in_program_hook)(object* ob);

// Installs the bodies of the save_object and restore_object efuns, which
// work on current_object.
void register_save_object_efuns();
