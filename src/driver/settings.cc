// Storage and defaults of the start-up settings.
#include "driver/settings.h"

// Constant initialisers set these values before main runs, so start-up steps read a default
// wherever no option replaced it.
int32_t mud_port = 7680;
char master_file_name[100] = "obj/master";
const char* mudlib_directory = "/tavel/mudlib";
bool mudlib_directory_given = false;
int32_t eval_cost_limit = 100000;
// A reserve size of 0 or less skips that reserve without failing start-up.
int64_t user_reserve_size = 800000;
int64_t master_reserve_size = 50000;
int64_t system_reserve_size = 100000;
int64_t max_malloced = 67108864;
int64_t max_small_malloced = 16777216;
int gcollect_outfd = 2;
int debug_level = 0;
int compile_trace = 0;
int heart_beats_disabled = 0;
int preload_disabled = 0;
int32_t swap_idle_time = 900;
// Stays empty until getcwd fills it, once the mudlib directory is current.
char mudlib_path[2049] = "";
int max_users = 40;
bool console_disabled = false;
predefined_macro* predefined_macro_list = nullptr;
const char* tool_tokens_file = nullptr;
const char* tool_disassemble_file = nullptr;
