// The efuns of the user layer as C++ bodies, and their entries in the efun
// table. Arguments stay with the caller; every svalue result is a new value
// the caller owns (an object result holds its own reference). Errors are
// the runtime errors the efuns document.
#pragma once

#include <cstdint>

#include "values/svalue.h"

struct array;
struct object;

// input_to(function, flag, args...): the extra arguments are taken over
// (they hold 0 afterwards) when the redirection is stored.
int32_t efun_input_to(const svalue* function, const svalue* flag, svalue* args, int num_args);
int32_t efun_interactive(object* ob);
int32_t efun_query_idle(object* ob);
// optional may be nullptr (command_giver is meant).
svalue efun_query_ip_number(const svalue* optional);
svalue efun_query_ip_name(const svalue* optional);
svalue efun_query_host_name();
svalue efun_query_snoop(object* ob);
// you may be nullptr (stop snooping).
int32_t efun_snoop(object* me, object* you);
int32_t efun_exec(object* new_ob, object* old_ob);
void efun_remove_interactive(object* ob);
array* efun_users();
svalue efun_set_prompt(const svalue* prompt, object* user);
svalue efun_set_modify_command(const svalue* modifier);
svalue efun_query_input_pending(const svalue* ob_or_name);
int32_t efun_query_once_interactive(object* ob);
svalue efun_this_interactive();

// Installs the bodies above in the efun table.
void register_user_efuns();
