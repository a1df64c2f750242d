// Start-up settings: plain globals set from the command line and read by
// the subsystems. Defaults are the values the driver runs with when no
// option says otherwise.
#pragma once

#include <cstdint>

extern int32_t mud_port;               // numeric argument, default 7680
extern char master_file_name[100];     // -M, default "obj/master" (at most 99 characters)
extern const char* mudlib_directory;   // -m, default "/tavel/mudlib"
extern bool mudlib_directory_given;    // a -m made its directory current
extern int32_t eval_cost_limit;        // -E, default 100000
extern int64_t user_reserve_size;      // -r / -ru, default 800000
extern int64_t master_reserve_size;    // -rm, default 50000
extern int64_t system_reserve_size;    // -rs, default 100000
extern int64_t max_malloced;           // --max_malloced, default 64 MB
extern int64_t max_small_malloced;     // --max_small_malloced, default 16 MB
extern int gcollect_outfd;             // --gcollect_outfd, default 2
extern int debug_level;                // -d (counts)
extern int compile_trace;              // -c (counts)
extern int heart_beats_disabled;       // -t (counts)
extern int preload_disabled;           // -e (counts)
extern int32_t swap_idle_time;         // -s, default 900
extern char mudlib_path[2049];         // absolute path of the mudlib directory
extern int max_users;                  // --max-users, default 40
extern bool console_disabled;          // --no-console: the terminal is not used for console channels

// -D texts, newest first; each becomes a predefined macro.
struct predefined_macro {
  predefined_macro* next;
  char* text;  // "name" or "name=value"
};
extern predefined_macro* predefined_macro_list;

// --tokens / --disassemble: the Vesk file (relative to the mudlib) whose
// tokens or listing the driver prints before exiting; null when not asked.
extern const char* tool_tokens_file;
extern const char* tool_disassemble_file;
