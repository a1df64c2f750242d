// The efuns of the object lifecycle: clone_object, destruct, file_name,
// find_object, find_living, find_player, living, set_living_name,
// query_once_interactive, set_is_wizard, creator, rename_object,
// program_time and debug_info. install_object_layer registers them.
#pragma once

#include "values/svalue.h"

svalue* f_clone_object(svalue* sp, int num_args);
svalue* f_destruct(svalue* sp, int num_args);
svalue* f_file_name(svalue* sp, int num_args);
svalue* f_find_object(svalue* sp, int num_args);
svalue* f_find_living(svalue* sp, int num_args);
svalue* f_find_player(svalue* sp, int num_args);
svalue* f_living(svalue* sp, int num_args);
svalue* f_set_living_name(svalue* sp, int num_args);
svalue* f_query_once_interactive(svalue* sp, int num_args);
svalue* f_set_is_wizard(svalue* sp, int num_args);
svalue* f_creator(svalue* sp, int num_args);
svalue* f_rename_object(svalue* sp, int num_args);
svalue* f_program_time(svalue* sp, int num_args);
svalue* f_functionlist(svalue* sp, int num_args);
svalue* f_debug_info(svalue* sp, int num_args);

void register_object_efuns();
