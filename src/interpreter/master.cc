// The master object interface: how the driver holds the master, how each
// master apply runs (a cost reserve for a master that starts short, an
// error context of its own, the report of its errors to "runtime_error"),
// the protected apply for other objects, and the reload of a destructed
// master with the old one brought back when the new one cannot be loaded.
#include "interpreter/master.h"

#include <cstdio>
#include <cstdlib>

#include "compiler/compile_errors.h"
#include "compiler/lexer.h"
#include "compiler/program.h"
#include "driver/debug_log.h"
#include "driver/settings.h"
#include "driver/startup.h"
#include "interpreter/calls.h"
#include "interpreter/errors.h"
#include "interpreter/frames.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "memory/allocate.h"
#include "world/object.h"
#include "world/object_table.h"

object* master_ob = nullptr;
int32_t master_cost_reserve = 512;
bool master_reload_in_progress = false;
object* previous_master = nullptr;

namespace {

constexpr int32_t kFullReserve = 512;
// Fewer than 512 units left: the counter is at -511 or above. While the
// instruction trace shift is on, the same test lies that far below the
// shift.
constexpr int32_t kLowCostThreshold = -(kFullReserve - 1);
constexpr int32_t kShiftedLowCostThreshold = TRACE_COST_SHIFT - (kFullReserve - 1);

int32_t wrap_add(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }

bool little_cost_left() {
  if (eval_cost > TRACE_SHIFT_WINDOW_LOW - 1) return eval_cost >= kShiftedLowCostThreshold;
  return eval_cost >= kLowCostThreshold;
}

// Lends part of the reserve for the length of one master apply; the cost
// spent inside stays charged when it is paid back.
struct cost_loan {
  bool lent = false;
  void take() {
    if (!little_cost_left() || master_cost_reserve <= 1) return;
    eval_cost = wrap_add(eval_cost, -master_cost_reserve);
    charged_eval_cost = wrap_add(charged_eval_cost, -master_cost_reserve);
    master_cost_reserve >>= 1;
    lent = true;
  }
  void pay_back() {
    if (!lent) return;
    lent = false;
    master_cost_reserve <<= 1;
    eval_cost = charged_eval_cost = wrap_add(eval_cost, master_cost_reserve);
  }
};

// After an error inside an apply: the frame of the interrupted call (the
// one just above the saved frame top) gives back the caller's registers,
// and every value pushed since, with the arguments, is popped.
void restore_after_error(const error_context& ctx, int num_args) {
  if (frame_top != ctx.saved_frame_top) {
    frame_top = ctx.saved_frame_top + 1;
    control_frame* f = frame_top;
    caller_object = f->saved_caller;
    current_object = f->saved_object;
    code_pos = f->code_pos;
    args_base = f->args_base;
    pop_control_frame();
  }
  pop_values_to(ctx.saved_stack_top - num_args);
}

// The saved report of the failed apply goes to the master's
// "runtime_error", or, three errors deep, only to the debug log.
void report_error_to_master() {
  saved_error_report report = master_error_report;
  master_error_report = {nullptr, nullptr, nullptr, 0};
  if (errors_in_progress >= 3) {
    if (!out_of_memory) write_debug_log("Master failure: %s", report.message ? report.message : "");
    free_saved_error_report(&report);
    return;
  }
  if (out_of_memory || !report.message) {
    free_saved_error_report(&report);
    return;
  }
  // The stack takes copies; the report's own blocks are freed at once, so
  // an error while pushing cannot strand them.
  int num_args = 1;
  try {
    push_malloced_string(report.message);
    if (report.file) {
      push_malloced_string(report.file);
      push_malloced_string(report.object_name ? report.object_name : "");
      push_number(report.line);
      num_args = 4;
    }
  } catch (...) {
    free_saved_error_report(&report);
    throw;
  }
  free_saved_error_report(&report);
  object* saved_giver = command_giver;
  apply_master_ob("runtime_error", num_args);
  command_giver = saved_giver;
}

// Steps shared by the master apply and the protected apply: the call under
// an error context of kind 2. On an error the caller's state is restored,
// the master is told and the result is none.
svalue* apply_isolated(const char* name, object* ob, int num_args, bool is_master) {
  error_context_scope scope(ERROR_CONTEXT_MASTER_APPLY);
  try {
    return driver_apply(name, ob, num_args);
  } catch (const runtime_error_unwind&) {
    restore_after_error(scope.ctx, num_args);
    if (is_master) {
      std::printf("Error in master_ob->%s()\n", name);
      std::fflush(stdout);
      write_debug_log("Error in master_ob->%s()\n", name);
    }
    try {
      report_error_to_master();
    } catch (...) {
      errors_in_progress--;
      throw;
    }
    errors_in_progress--;
    return nullptr;
  }
}

void send_to_current_user(const char* text) {
  if (command_giver && error_hooks.tell_user) {
    error_hooks.tell_user(command_giver, text);
    return;
  }
  std::fputs("]", stdout);
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// Brings the destructed master kept in previous_master back into the world,
// in place of a new master that could not be loaded.
void bring_back_old_master() {
  if (object* replacement = find_loaded_object(master_file_name)) forced_destruct(replacement);
  object* ob = previous_master;
  previous_master = nullptr;

  // Still waiting for its release: its variables are intact, and the
  // destructed list's reference becomes the object list's. Released
  // already: its variables were cleared, and the reference previous_master
  // held now belongs to the object list.
  bool intact = false;
  for (object** link = &destructed_list; *link; link = &(*link)->next_all) {
    if (*link == ob) {
      *link = ob->next_all;
      intact = true;
      break;
    }
  }
  if (!intact && ob->prog) {
    for (int i = 0; i < ob->prog->var_count; i++) {
      release_value(&ob->variables[i]);
      put_number(&ob->variables[i], 0);
    }
  }
  ob->flags &= ~O_DESTRUCTED;
  name_table_insert(ob);
  ob->next_all = obj_list;
  obj_list = ob;
  ob->environment = nullptr;
  ob->first_in_inventory = nullptr;
  ob->next_in_inventory = nullptr;

  // The driver's own reference: previous_master's when the destructed list
  // held one of its own, else a new one.
  master_ob = ob;
  if (!intact) add_object_ref(ob);
  if (current_object == &master_placeholder) current_object = ob;

  // The reload is over before the master's code runs, so that an error
  // in these calls leaves a consistent live master behind.
  master_reload_in_progress = false;
  push_number(intact ? 1 : 0);
  driver_apply("reactivate_destructed_master", ob, 1);
  push_number(intact ? 1 : 2);
  driver_apply("inaugurate_master", ob, 1);
  std::fputs("Old master reactivated.\n", stderr);
}

// Loads a new master in place of the destructed one. A compile error
// unwinds from here with the reload still marked; the next assertion then
// brings the old master back.
void reload_master() {
  std::fputs("assert_master_ob_loaded: Reloading master.c\n", stderr);
  previous_master = master_ob;
  master_ob = nullptr;
  master_reload_in_progress = true;
  drop_auto_include_string();
  if (!current_object) current_object = &master_placeholder;

  master_ob = find_or_load_object(master_file_name);
  if (current_object == &master_placeholder) current_object = master_ob;

  push_number(3);
  apply_master_ob("inaugurate_master", 1);
  // The inauguration may have destructed the new master.
  assert_master_ob_loaded();

  // The old master came back meanwhile: it already holds the driver's
  // reference, and there is nothing more to release.
  if (!previous_master) return;
  master_reload_in_progress = false;
  add_object_ref(master_ob);
  object* old = previous_master;
  previous_master = nullptr;
  free_object(old);
  std::fputs("Reloading done.\n", stderr);
}

// --- Hooks ------------------------------------------------------------------------

object* raw_master() { return master_ob; }

// The applies the error path and the other layers make. Before start-up
// has loaded a master there is nobody to ask (an error while the master
// itself is compiled, for one): the apply is skipped. Once a master exists
// master_ob is only empty during a reload, and the apply then brings the
// old master back.
svalue* apply_master_if_any(const char* name, int num_args) {
  if (!master_ob && !previous_master) {
    pop_values(num_args);
    return nullptr;
  }
  return apply_master_ob(name, num_args);
}

void assert_from_hook() { assert_master_ob_loaded(); }

// The compiler's receivers of the errors it shows: each goes to the
// master's "log_error", the first of a compilation also to the error
// record of the file's author (which asks the master's "get_wiz_name").
void log_compile_error(const char* file, const char* message, int line) { log_error(file, line, message); }

void record_first_compile_error(const char* file, const char* message, int line) {
  if (error_hooks.record_error_for_author) error_hooks.record_error_for_author(message, file, line);
}

}  // namespace

void assert_master_ob_loaded() {
  if (master_ob && !is_destructed(master_ob)) return;
  if (master_reload_in_progress || !master_ob) {
    if (previous_master) {
      bring_back_old_master();
      return;
    }
    std::fputs("Failed to load master object.\n", stderr);
    send_to_current_user("Failed to load master file !\n");
    std::fflush(stdout);
    std::exit(1);
  }
  reload_master();
}

svalue* apply_master_ob(const char* name, int num_args) {
  assert_master_ob_loaded();
  cost_loan loan;
  loan.take();
  svalue* result;
  try {
    result = apply_isolated(name, master_ob, num_args, true);
  } catch (...) {
    loan.pay_back();
    throw;
  }
  loan.pay_back();
  return result;
}

svalue* protected_apply(const char* name, object* ob, int num_args) {
  if (!ob || is_destructed(ob)) {
    pop_values(num_args);
    return nullptr;
  }
  return apply_isolated(name, ob, num_args, false);
}

object* live_master_or_none() {
  if (!master_ob) return nullptr;
  if (is_destructed(master_ob)) assert_master_ob_loaded();
  return master_ob;
}

bool answer_is_true(const svalue* answer) {
  return answer && !(answer->type == T_NUMBER && answer->u.number == 0);
}

bool answer_is_permission(const svalue* answer) {
  return answer && answer->type == T_NUMBER && answer->u.number != 0;
}

bool answer_is_privilege(const svalue* answer, int32_t* level) {
  if (!answer || answer->type != T_NUMBER || answer->u.number < 0) return false;
  if (level) *level = answer->u.number;
  return true;
}

bool true_answer_or_out_of_memory(const svalue* answer) {
  bool yes = answer_is_true(answer);
  if (!yes && out_of_memory) raise_runtime_error("Out of memory\n");
  return yes;
}

void adopt_start_up_master(object* ob) {
  master_ob = ob;
  add_object_ref(ob);
}

void inaugurate_master(int32_t how) {
  push_number(how);
  apply_master_ob("inaugurate_master", 1);
}

void install_master_interface() {
  error_hooks.apply_master = apply_master_if_any;
  error_hooks.master_object = raw_master;
  object_hooks.master_object = raw_master;
  object_hooks.reload_master = assert_from_hook;
  object_hooks.apply_master = apply_master_if_any;
  call_hooks.master_object = raw_master;
  compile_error_log_hook = log_compile_error;
  first_compile_error_hook = record_first_compile_error;
}

void walk_master_references(void (*fn)(object* ob, void* context), void* context) {
  if (master_ob) fn(master_ob, context);
  if (previous_master) fn(previous_master, context);
}

void forget_master_for_tests() {
  if (master_ob) free_object(master_ob);
  master_ob = nullptr;
  if (previous_master) free_object(previous_master);
  previous_master = nullptr;
  master_reload_in_progress = false;
  master_cost_reserve = kFullReserve;
}
