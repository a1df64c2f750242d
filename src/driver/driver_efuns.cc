// Efun bodies of the driver itself: the requests served by the backend
// loop (shutdown, garbage collection), the load averages, heart beats, call
// outs and the port. The argument types are checked by the efun table.
#include "driver/driver_efuns.h"

#include "compiler/instructions.h"
#include "driver/backend.h"
#include "driver/call_out.h"
#include "driver/heart_beat.h"
#include "driver/settings.h"
#include "interpreter/dispatch.h"
#include "interpreter/value_stack.h"
#include "values/array.h"
#include "interpreter/efun_results.h"

svalue query_mud_port() { return number_value(mud_port); }

namespace {

using namespace efun_results;

svalue* f_shutdown(svalue* sp, int num_args) {
  efun_shutdown();
  return drop_arguments(sp, num_args);
}

svalue* f_garbage_collection(svalue* sp, int num_args) {
  efun_garbage_collection();
  return drop_arguments(sp, num_args);
}

svalue* f_query_load_average(svalue* sp, int num_args) {
  svalue text = efun_query_load_average();
  drop_arguments(sp, num_args);
  *++stack_top = text;
  return stack_top;
}

svalue* f_set_heart_beat(svalue* sp, int num_args) {
  int32_t on = first_arg(sp, num_args)->u.number;
  return number_result(sp, num_args, efun_set_heart_beat(on));
}

svalue* f_heart_beat_info(svalue* sp, int num_args) { return array_result(sp, num_args, efun_heart_beat_info()); }

// call_out(function, delay, args...): the record takes copies of the
// arguments; the stack keeps its own until they are dropped.
svalue* f_call_out(svalue* sp, int num_args) {
  svalue* args = first_arg(sp, num_args);
  efun_call_out(&args[0], args[1].u.number, args + 2, num_args - 2);
  return drop_arguments(stack_top > sp ? stack_top : sp, num_args);
}

svalue* f_remove_call_out(svalue* sp, int num_args) {
  const char* name = first_arg(sp, num_args)->u.string;
  return number_result(sp, num_args, efun_remove_call_out(name));
}

svalue* f_find_call_out(svalue* sp, int num_args) {
  const char* name = first_arg(sp, num_args)->u.string;
  return number_result(sp, num_args, efun_find_call_out(name));
}

svalue* f_call_out_info(svalue* sp, int num_args) { return array_result(sp, num_args, efun_call_out_info()); }

svalue* f_query_mud_port(svalue* sp, int num_args) { return number_result(sp, num_args, mud_port); }

}  // namespace

void register_driver_efuns() {
  static const struct {
    int code;
    efun_function body;
  } entries[] = {
      {I_SHUTDOWN, f_shutdown},
      {I_GARBAGE_COLLECTION, f_garbage_collection},
      {I_QUERY_LOAD_AVERAGE, f_query_load_average},
      {I_SET_HEART_BEAT, f_set_heart_beat},
      {I_HEART_BEAT_INFO, f_heart_beat_info},
      {I_CALL_OUT, f_call_out},
      {I_REMOVE_CALL_OUT, f_remove_call_out},
      {I_FIND_CALL_OUT, f_find_call_out},
      {I_CALL_OUT_INFO, f_call_out_info},
      {I_QUERY_MUD_PORT, f_query_mud_port},
  };
  for (const auto& e : entries) register_efun(e.code, e.body);
}
