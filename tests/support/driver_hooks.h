// A snapshot of every hook table and hook pointer of the driver, taken
// before a test installs its own and put back after it, so that no test
// leaves another layer's hooks behind for the tests that follow.
#pragma once

#include "compiler/compile_errors.h"
#include "compiler/compiler.h"
#include "compiler/lexer.h"
#include "driver/backend.h"
#include "driver/call_out.h"
#include "interpreter/calls.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "platform/files.h"
#include "text/value_printer.h"
#include "users/interactive.h"
#include "values/array_efuns.h"
#include "world/file_efuns.h"
#include "world/object.h"

namespace test_support {

// Every hook table and hook pointer that the object, world, file, closure
// and user layers install. Some are set once when the binary starts (the
// closure machinery's), so a test that clears a table must put it back.
struct driver_hooks_snapshot {
  bool taken = false;
  program* (*inherited)(const char*) = nullptr;
  call_hooks_table call{};
  error_hooks_table error{};
  backend_hooks_table backend{};
  object_hooks_table object_layer{};
  user_hooks_table user{};
  trace_hooks_table trace{};
  call_out_hooks_table call_out{};
  value_printer_hooks_table value_printer{};
  lexer_hook_table lexer{};
  object* (*array_find)(const char*) = nullptr;
  object* (*array_load)(const char*) = nullptr;
  decltype(simul_efun_signature_of) simul_efun_signature = nullptr;
  decltype(simul_efun_object_name) simul_efun_name = nullptr;
  decltype(master_path_hook) master_path = nullptr;
  decltype(file_efun_output) file_output = nullptr;
  decltype(file_efun_rename_step) rename_step = nullptr;
  decltype(compile_error_log_hook) compile_error_log = nullptr;
  decltype(first_compile_error_hook) first_compile_error = nullptr;

  void take() {
    inherited = find_inherited_program;
    call = call_hooks;
    error = error_hooks;
    backend = backend_hooks;
    object_layer = object_hooks;
    user = user_hooks;
    trace = trace_hooks;
    call_out = call_out_hooks;
    value_printer = value_printer_hooks;
    lexer = lexer_hooks;
    array_find = array_find_loaded_object;
    array_load = array_find_or_load_object;
    simul_efun_signature = simul_efun_signature_of;
    simul_efun_name = simul_efun_object_name;
    master_path = master_path_hook;
    file_output = file_efun_output;
    rename_step = file_efun_rename_step;
    compile_error_log = compile_error_log_hook;
    first_compile_error = first_compile_error_hook;
    taken = true;
  }

  // Nothing is put back from a snapshot never taken (a set-up that failed
  // before it).
  void put_back() {
    if (!taken) return;
    find_inherited_program = inherited;
    call_hooks = call;
    error_hooks = error;
    backend_hooks = backend;
    object_hooks = object_layer;
    user_hooks = user;
    trace_hooks = trace;
    call_out_hooks = call_out;
    value_printer_hooks = value_printer;
    lexer_hooks = lexer;
    compile_error_log_hook = compile_error_log;
    first_compile_error_hook = first_compile_error;
    array_find_loaded_object = array_find;
    array_find_or_load_object = array_load;
    simul_efun_signature_of = simul_efun_signature;
    simul_efun_object_name = simul_efun_name;
    master_path_hook = master_path;
    file_efun_output = file_output;
    file_efun_rename_step = rename_step;
    taken = false;
  }
};

}  // namespace test_support
