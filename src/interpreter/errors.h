// Runtime and fatal errors. A runtime error stops the running Vesk code and
// unwinds (as a C++ exception) to the innermost catch, master apply or
// recovery point; RAII and clean-up hooks on the value stack release what
// the unwound code held. Before the exception is thrown the error is
// logged, reported to the master and the stacks are reset, as the kind of
// the innermost error context asks. Fatal errors end the process.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "values/svalue.h"

struct object;
struct control_frame;

// Thrown by raise_runtime_error and the throw efun. The handler that owns
// the innermost error context catches it; every other handler rethrows.
struct runtime_error_unwind {
  int error_kind;  // kind of the context the error was raised for
};

// The message of the last error, without the leading '*' (NUL-terminated).
extern char* const runtime_error_message;

[[noreturn]] void raise_runtime_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void raise_runtime_error_v(const char* format, va_list args);
[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Raises an error whose message is exactly `message` (raise_error()).
[[noreturn]] void raise_error_message(const char* message);

// "Bad argument %d to %s()\n" with the instruction's name.
[[noreturn]] void raise_bad_argument(int argument, int instruction);

// Formats an error message: like vsnprintf into buf (always terminated),
// with every "%s" argument cut at 200 characters.
void format_error_message(char* buf, size_t size, const char* format, va_list args);

// --- Error contexts ------------------------------------------------------

enum error_context_kind : int {
  ERROR_CONTEXT_ABORT = 0,         // base record, no recovery point armed: abort
  ERROR_CONTEXT_RECOVERY = 1,      // a top-level recovery point
  ERROR_CONTEXT_MASTER_APPLY = 2,  // a master apply or protected apply
  ERROR_CONTEXT_CATCH = 3,         // a catch in Vesk code
};

struct error_context {
  error_context* link;  // the next outer context
  int kind;
  control_frame* saved_frame_top;
  object* saved_command_giver;
  svalue* saved_stack_top;
  const void* owner;  // the run_bytecode activation that owns a catch
};

// The innermost context; the chain ends in a static base record of kind 0.
extern error_context* error_context_top;

// Links ctx in front of the chain, recording frame_top, command_giver and
// stack_top; unlinks it again.
void push_error_context(error_context* ctx, int kind);
void pop_error_context(error_context* ctx);

// A scoped error context: pushed on construction, popped on destruction
// (also when an error unwinds through it).
struct error_context_scope {
  error_context ctx;
  explicit error_context_scope(int kind) { push_error_context(&ctx, kind); }
  ~error_context_scope() { pop_error_context(&ctx); }
  error_context_scope(const error_context_scope&) = delete;
  error_context_scope& operator=(const error_context_scope&) = delete;
};

// Number of errors being handled; above 0 the control stack may use its
// reserve frames.
extern int errors_in_progress;

// The error report saved for a master apply whose code failed: message,
// program file, object name (private copies, or nullptr) and line. The
// master code (apply_master_ob) takes them over and frees them.
struct saved_error_report {
  char* message;
  char* file;
  char* object_name;
  int32_t line;
};
extern saved_error_report master_error_report;
void free_saved_error_report(saved_error_report* report);

// The throw efun: moves *value into caught_value and unwinds to the
// innermost catch; without a catch raises "Throw with no catch.\n".
[[noreturn]] void throw_value(svalue* value);

// current_object, command_giver, the current user, caller_object,
// running_program and the compiler's current file become none, and the
// stacks are released (recovery points call it after an error).
void clear_interpreter_state();

// Runs body under a top-level recovery point. Returns true when it ended
// normally; after a runtime error the interpreter state is cleared and the
// result is false. Used by start-up, the backend loop, call outs and the
// object scan.
template <typename F>
bool run_with_recovery(F&& body) {
  error_context_scope scope(ERROR_CONTEXT_RECOVERY);
  try {
    body();
    return true;
  } catch (const runtime_error_unwind&) {
    clear_interpreter_state();
    return false;
  }
}

// Writes the stack trace to standard output and the debug log. Returns
// the name of the object whose heart beat occurs in the trace (a pointer
// into that object's record, valid until the object is freed), or none.
const char* write_stack_trace();

// The line and file of the running code (file "" and line 0 without a
// running program). file_buffer receives the file name.
int32_t current_line_info(char* file_buffer, size_t size);

// The compile error hook: formats "%s line %d:%s\n" and calls the master's
// "log_error" when a master exists.
void log_error(const char* file, int32_t line, const char* message);

// --- Hooks filled by other subsystems -------------------------------------
// Each may be left empty; the error path then skips that step.
struct error_hooks_table {
  // The master apply (apply_master_ob): the arguments are on the value
  // stack and are consumed; the result (or nullptr) stays valid until the
  // next apply.
  svalue* (*apply_master)(const char* name, int num_args);
  // Whether a live master object exists (log_error and privilege checks).
  object* (*master_object)();
  // Pops the command records pushed under the given error context.
  void (*pop_command_records)(error_context* ctx);
  // Records the error for the author of the file (wizlist).
  void (*record_error_for_author)(const char* message, const char* file, int32_t line);
  // The object whose heart beat runs, or none; clears it.
  object* (*take_heart_beat_object)();
  // Turns the heart beat of an object on or off.
  void (*set_heart_beat)(object* ob, bool on);
  // Whether an object of that name exists (without loading it).
  bool (*object_exists)(const char* name);
  // Sends text to a user (add_message to command_giver).
  void (*tell_user)(object* user, const char* text);
  // Makes the compiler forget its current file and the user layer its
  // current user (clear_interpreter_state).
  void (*clear_subsystem_state)();
};
extern error_hooks_table error_hooks;

// The name of an object for messages ("??" when there is none).
const char* object_name_for_message(const object* ob);
