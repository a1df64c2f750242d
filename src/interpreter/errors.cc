// Runtime errors, throw and fatal errors. raise_runtime_error formats the
// message, looks at the innermost error context and either hands the
// message to a catch, or logs it with a stack trace and unwinds to a master
// apply or a recovery point. The report to the master's "runtime_error"
// and "heart_beat_error" for an error that reached a recovery point runs
// after the C++ unwinding, from clear_interpreter_state, so that the clean-up
// of the unwound code still sees the value stack it owned.
#include "interpreter/errors.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "compiler/instructions.h"
#include "compiler/line_numbers.h"
#include "compiler/program.h"
#include "driver/debug_log.h"
#include "interpreter/frames.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "memory/allocate.h"
#include "values/shared_string.h"
#include "values/string_block.h"
#include "world/object.h"

namespace {

constexpr size_t kStringArgumentCut = 200;
// Size of the message with its terminator, so the text is at most 2047 bytes; error_buffer adds
// one more byte for the leading '*'.
constexpr size_t kErrorBufferSize = 2048;

// '*' followed by the message of the last error.
char error_buffer[kErrorBufferSize + 1] = "*";

// End of the context chain. error_context_top starts here and pop_error_context does not remove
// it, so handle_error and throw_value can read error_context_top->kind without a null test.
error_context base_error_context = {nullptr, ERROR_CONTEXT_ABORT, nullptr, nullptr, nullptr, nullptr};

// Not cleared once set: a second fatal_error, for example one raised while the stack trace is
// written, aborts at once instead of recursing.
bool in_fatal = false;

// Indexed by errors_in_progress before handle_error raises it: with one error already being
// handled, the new one is logged as "Double fault". Index 0 is not reached, because the line is
// logged for counts above 0.
const char* const fault_names[] = {"", "Double", "Triple", "Quadruple"};

// The report of an error that unwinds to a recovery point, finished by
// clear_interpreter_state once the unwinding is over.
struct pending_error_report {
  // Says that a report is waiting. The message pointer cannot serve for this, since it is nullptr
  // when copy_text got no memory.
  bool active;
  char* message;
  char* file;
  char* object_name;
  int32_t line;
  // Decided when the error is raised, because running_program and errors_in_progress can have
  // changed by the time the report is finished.
  bool record_for_author;
  char* heart_beat_name;  // private copy, or nullptr
};
pending_error_report pending_report = {};

// The copy belongs to the caller. nullptr comes back both for a null text and for a failed
// allocation, so code that uses a report's texts has to test them.
char* copy_text(const char* text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text);
  char* copy = static_cast<char*>(allocate_block(n + 1));
  if (copy) std::memcpy(copy, text, n + 1);
  return copy;
}

void free_text(char*& text) {
  free_block(text);
  text = nullptr;
}

// True for any answer but none and the number 0.
bool is_true_answer(const svalue* v) { return v && !(v->type == T_NUMBER && v->u.number == 0); }

// Either branch takes the num_args values off the stack, so the caller has nothing to clean up.
// The nullptr of a missing hook counts as a false answer in is_true_answer.
svalue* call_master(const char* name, int num_args) {
  if (!error_hooks.apply_master) {
    pop_values(num_args);
    return nullptr;
  }
  return error_hooks.apply_master(name, num_args);
}

// Steps of the error report that follow the reset of the stacks: the error
// recorded for the author, the note about a destructed heart beat object,
// and the reports to the master.
void finish_error_report(pending_error_report* r) {
  // From here to the end errors_in_progress is still raised, so push_control_frame grants the
  // reserve frames to the master, and a new error in its code counts as a further fault.
  if (r->record_for_author && error_hooks.record_error_for_author && r->file)
    error_hooks.record_error_for_author(error_buffer, r->file, r->line);

  if (r->heart_beat_name && error_hooks.object_exists && !error_hooks.object_exists(r->heart_beat_name)) {
    if (command_giver && errors_in_progress <= 1 && error_hooks.tell_user) {
      char text[512];
      std::snprintf(text, sizeof text, "error when executing program in destroyed object %.200s\n",
                    r->heart_beat_name);
      error_hooks.tell_user(command_giver, text);
    }
    write_debug_log("error when executing program in destroyed object %.200s\n", r->heart_beat_name);
  }

  // At the third nested error the master is not called again, since its own handler may be what
  // fails; the message goes to the debug log instead.
  if (errors_in_progress >= 3) {
    write_debug_log("Master failure: %s", r->message ? r->message : "");
  } else if (!out_of_memory && r->message) {
    // The master gets room to run even after the cost limit was the error.
    eval_cost = int32_t(uint32_t(eval_cost) - 512u);
    charged_eval_cost = eval_cost;
    // Without a file the master gets the message alone. With one, runtime_error takes 4 arguments,
    // and heart_beat_error, which has the object in front, takes 5. The count passed must match
    // the pushes, because the apply consumes that many values.
    bool with_place = r->file != nullptr;
    // Master code can change command_giver, so it is put back after each of the two applies.
    object* saved_giver = command_giver;
    push_borrowed_string(r->message);
    if (with_place) {
      push_borrowed_string(r->file);
      push_borrowed_string(r->object_name ? r->object_name : "");
      push_number(r->line);
    }
    call_master("runtime_error", with_place ? 4 : 1);
    command_giver = saved_giver;

    object* heart_beat = error_hooks.take_heart_beat_object ? error_hooks.take_heart_beat_object() : nullptr;
    if (heart_beat) {
      // The heart beat goes off before the master is asked, so it stays off when heart_beat_error
      // is missing or answers 0; a true answer turns it on again below.
      if (error_hooks.set_heart_beat) error_hooks.set_heart_beat(heart_beat, false);
      write_debug_log("Heart beat in %.200s turned off.\n", object_name_for_message(heart_beat));
      push_object(heart_beat);
      push_borrowed_string(r->message);
      if (with_place) {
        push_borrowed_string(r->file);
        push_borrowed_string(r->object_name ? r->object_name : "");
        push_number(r->line);
      }
      svalue* answer = call_master("heart_beat_error", with_place ? 5 : 2);
      command_giver = saved_giver;
      if (is_true_answer(answer) && error_hooks.set_heart_beat) error_hooks.set_heart_beat(heart_beat, true);
    }
    eval_cost = int32_t(uint32_t(eval_cost) + 512u);
  }

  free_text(r->message);
  free_text(r->file);
  free_text(r->object_name);
  free_text(r->heart_beat_name);
  r->active = false;
  // Balances the increment in handle_error, so this function must run once per report.
  errors_in_progress--;
}

// The common path of every runtime error; the message is in error_buffer.
[[noreturn]] void handle_error(const char* previous_message) {
  if (current_object) charge_eval_cost();
  if (error_hooks.pop_command_records) error_hooks.pop_command_records(error_context_top);

  int kind = error_context_top->kind;
  if (errors_in_progress > 0 && kind != ERROR_CONTEXT_CATCH) {
    int n = errors_in_progress < 3 ? errors_in_progress : 3;
    write_debug_log("%s fault, last error was: %s", fault_names[n], previous_message);
  }

  // A caught error is neither logged nor counted in errors_in_progress. The catch receives
  // error_buffer with its '*', so the message "Foo\n" arrives as "*Foo\n".
  if (kind == ERROR_CONTEXT_CATCH) {
    release_value(&caught_value);
    char* text = make_malloced_string(std::string_view(error_buffer));
    if (text) {
      caught_value.type = T_STRING;
      caught_value.x = STRING_MALLOCED;
      caught_value.u.pointer = nullptr;
      caught_value.u.string = text;
    } else {
      // Without memory for a copy the catch still gets a string. The extra reference is needed
      // because caught_value will be released like any other value.
      increment_shared_string(substitute_string);
      caught_value.type = T_STRING;
      caught_value.x = STRING_SHARED;
      caught_value.u.pointer = nullptr;
      caught_value.u.string = substitute_string;
    }
    throw runtime_error_unwind{kind};
  }

  errors_in_progress++;
  // Three errors may be nested; the fourth brings the count to 4 and ends the process.
  if (errors_in_progress > 3) fatal_error("Too many simultaneous errors.\n");

  write_debug_log("%s", runtime_error_message);
  pending_error_report report = {};
  // A private copy, because the next error overwrites the shared buffer, and that can happen
  // before this report is finished.
  report.message = copy_text(runtime_error_message);

  if (current_object) {
    char file[256];
    report.line = current_line_info(file, sizeof file);
    const char* name = object_name_for_message(current_object);
    write_debug_log("program: %.200s, object: %.200s line %d\n", file, name, report.line);
    report.file = copy_text(file);
    report.object_name = copy_text(name);
    report.record_for_author = running_program && errors_in_progress <= 2;
  }

  // The trace has to be written before the throw, while the control frames still exist. The
  // returned name points into an object that may be freed before the report is finished, hence the
  // copy.
  report.heart_beat_name = copy_text(write_stack_trace());
  std::fflush(stdout);

  if (kind == ERROR_CONTEXT_MASTER_APPLY) {
    std::printf("error in apply_master_ob: %s", runtime_error_message);
    if (current_object)
      std::printf("program: %.200s, object: %.200s line %d\n", report.file ? report.file : "",
                  report.object_name ? report.object_name : "", report.line);
    std::fflush(stdout);
    // The previous report is freed first, then the three texts change owner to
    // master_error_report. finish_error_report does not run on this path, so errors_in_progress is
    // still raised when the exception leaves.
    free_saved_error_report(&master_error_report);
    free_text(report.heart_beat_name);
    if (out_of_memory) {
      free_text(report.message);
      free_text(report.file);
      free_text(report.object_name);
    } else {
      master_error_report.message = report.message;
      master_error_report.file = report.file;
      master_error_report.object_name = report.object_name;
      master_error_report.line = report.line;
    }
    throw runtime_error_unwind{kind};
  }

  if (kind == ERROR_CONTEXT_RECOVERY) {
    // The reset and the reports follow once the unwinding reached the
    // recovery point (clear_interpreter_state).
    if (pending_report.active) finish_error_report(&pending_report);
    // There is room for one waiting report, so an older one has been finished just before it is
    // overwritten here. The texts now belong to pending_report.
    pending_report = report;
    pending_report.active = true;
    throw runtime_error_unwind{kind};
  }

  // No recovery point: the stacks are left to whoever catches this (the
  // process ends when nobody does), the rest of the report is made now.
  finish_error_report(&report);
  throw runtime_error_unwind{kind};
}

// Copies a message into the buffer after its '*', cut to the buffer.
void set_error_message(const char* message) {
  // At most 2047 bytes are copied, so the terminator lands at index 2048 at the latest, the last
  // byte of error_buffer.
  size_t n = strnlen(message, kErrorBufferSize - 1);
  std::memcpy(error_buffer + 1, message, n);
  error_buffer[1 + n] = '\0';
}

}  // namespace

char* const runtime_error_message = error_buffer + 1;
error_context* error_context_top = &base_error_context;
int errors_in_progress = 0;
saved_error_report master_error_report = {nullptr, nullptr, nullptr, 0};
error_hooks_table error_hooks = {};

void format_error_message(char* buf, size_t size, const char* format, va_list args) {
  // Walk the format ourselves so each "%s" argument can be cut; every other
  // conversion is handed to vsnprintf one at a time.
  size_t used = 0;
  // Keeps used at size - 1 or below and silently drops what does not fit, which leaves room for
  // the final terminator. With size 10 and used 7, a text of 5 bytes is cut to 2. size must be at
  // least 1.
  auto append = [&](const char* text, size_t n) {
    if (used + 1 >= size) return;
    size_t room = size - 1 - used;
    if (n > room) n = room;
    std::memcpy(buf + used, text, n);
    used += n;
  };
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      const char* start = p;
      while (*p && *p != '%') p++;
      append(start, size_t(p - start));
      continue;
    }
    // One conversion: flags, width, precision, length, conversion letter.
    const char* start = p++;
    while (*p && std::strchr("-+ #0", *p)) p++;
    while (*p >= '0' && *p <= '9') p++;
    if (*p == '.') {
      p++;
      while (*p >= '0' && *p <= '9') p++;
    }
    while (*p && std::strchr("hlLqjzt", *p)) p++;
    // A format that ends inside a conversion gives '\0' here without stepping past the terminator;
    // the default case then copies the fragment and the loop ends.
    char conv = *p ? *p++ : '\0';
    char directive[32];
    size_t directive_len = size_t(p - start);
    if (directive_len >= sizeof directive) directive_len = sizeof directive - 1;
    std::memcpy(directive, start, directive_len);
    directive[directive_len] = '\0';
    char piece[512];
    int n = 0;
    switch (conv) {
      case '%':
        append("%", 1);
        continue;
      case 's': {
        const char* s = va_arg(args, const char*);
        if (!s) s = "(null)";
        // strnlen reads no more than 200 bytes of the argument, and the copy gives snprintf a
        // terminated string. Width and precision apply after the cut: "%.50s" with 300 characters
        // is cut to 200 first and prints 50.
        size_t len = strnlen(s, kStringArgumentCut);
        char cut[kStringArgumentCut + 1];
        std::memcpy(cut, s, len);
        cut[len] = '\0';
        n = std::snprintf(piece, sizeof piece, directive, cut);
        break;
      }
      case 'c':
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        // "ll" has to be tested before the single 'l', which would match it too. Arguments shorter
        // than int arrive promoted to int, so 'c' and the 'h' lengths use the last branch.
        if (std::strstr(directive, "ll") || std::strchr(directive, 'j'))
          n = std::snprintf(piece, sizeof piece, directive, va_arg(args, long long));
        else if (std::strchr(directive, 'l') || std::strchr(directive, 'z'))
          n = std::snprintf(piece, sizeof piece, directive, va_arg(args, long));
        else
          n = std::snprintf(piece, sizeof piece, directive, va_arg(args, int));
        break;
      case 'e':
      case 'f':
      case 'g':
      case 'E':
      case 'G':
        n = std::snprintf(piece, sizeof piece, directive, va_arg(args, double));
        break;
      case 'p':
        n = std::snprintf(piece, sizeof piece, directive, va_arg(args, void*));
        break;
      default:
        // An unknown conversion is copied as plain text and takes no argument from args.
        append(start, size_t(p - start));
        continue;
    }
    // snprintf returns the length it wanted, not what it wrote. For "%600d" n is 600 but piece
    // holds 511 characters, so the length is limited to those.
    if (n > 0) append(piece, size_t(n) < sizeof piece ? size_t(n) : sizeof piece - 1);
  }
  buf[used] = '\0';
}

void raise_runtime_error_v(const char* format, va_list args) {
  char previous[kErrorBufferSize];
  // The old message must be saved before formatting overwrites it; handle_error logs it when this
  // error occurs during the handling of another.
  std::memcpy(previous, runtime_error_message, strnlen(runtime_error_message, kErrorBufferSize - 1) + 1);
  format_error_message(error_buffer + 1, kErrorBufferSize, format, args);
  handle_error(previous);
}

void raise_runtime_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  raise_runtime_error_v(format, args);
}

void raise_error_message(const char* message) {
  char previous[kErrorBufferSize];
  std::memcpy(previous, runtime_error_message, strnlen(runtime_error_message, kErrorBufferSize - 1) + 1);
  // The text is copied without going through the formatter, so a '%' in it stays as it is and the
  // 200 character cut does not apply.
  set_error_message(message);
  handle_error(previous);
}

void raise_bad_argument(int argument, int instruction) {
  const char* name = instruction_name(instruction);
  raise_runtime_error("Bad argument %d to %s()\n", argument, name ? name : "?");
}

void fatal_error(const char* format, ...) {
  if (in_fatal) std::abort();
  in_fatal = true;
  // A local buffer, so runtime_error_message keeps the last runtime error.
  char message[kErrorBufferSize];
  va_list args;
  va_start(args, format);
  format_error_message(message, sizeof message, format, args);
  va_end(args);
  // Standard output is flushed first so that its earlier text comes before the message on stderr
  // when both go to the same place.
  std::fflush(stdout);
  std::fputs(message, stderr);
  std::fflush(stderr);
  if (current_object) std::fprintf(stderr, "Current object was %.200s\n", object_name_for_message(current_object));
  write_debug_log("%s", message);
  if (current_object) write_debug_log("Current object was %.200s\n", object_name_for_message(current_object));
  write_debug_log("Dump of variables:\n");
  write_stack_trace();
  std::fflush(stdout);
  sleep(1);
  std::abort();
}

// --- Error contexts ----------------------------------------------------------

void push_error_context(error_context* ctx, int kind) {
  // The context is linked in place, not copied, so it must stay alive until pop_error_context
  // unlinks it.
  ctx->link = error_context_top;
  ctx->kind = kind;
  ctx->saved_frame_top = frame_top;
  ctx->saved_command_giver = command_giver;
  ctx->saved_stack_top = stack_top;
  ctx->owner = nullptr;
  error_context_top = ctx;
}

void pop_error_context(error_context* ctx) {
  // Contexts are strictly nested; one that is not innermost has already
  // been dropped together with everything inside it.
  if (error_context_top == ctx) {
    error_context_top = ctx->link;
    return;
  }
  // Popping an outer context also drops the ones inside it: with A inside B, popping B makes B's
  // link the top. A later pop of A finds it nowhere in the chain and changes nothing.
  for (error_context* c = error_context_top; c && c != &base_error_context; c = c->link) {
    if (c == ctx) {
      error_context_top = ctx->link;
      return;
    }
  }
}

void free_saved_error_report(saved_error_report* report) {
  free_block(report->message);
  free_block(report->file);
  free_block(report->object_name);
  *report = {nullptr, nullptr, nullptr, 0};
}

// Ownership of *value moves to caught_value and its slot becomes the number 0, so the unwinding of
// the value stack does not release the same value a second time.
void throw_value(svalue* value) {
  charge_eval_cost();
  release_value(&caught_value);
  caught_value = const_invalid;
  // A reference thrown would outlive what it points at: the catch gets the
  // value it refers to.
  if (value->type == T_LVALUE) {
    svalue copy;
    // The value is read before the reference is released, because the reference may be what keeps
    // the variable alive.
    read_variable_into(&copy, value);
    release_value(value);
    put_number(value, 0);
    caught_value = copy;
  } else {
    svalue moved = *value;
    put_number(value, 0);
    move_value_into(&caught_value, &moved);
  }
  if (error_context_top->kind == ERROR_CONTEXT_CATCH) {
    if (error_hooks.pop_command_records) error_hooks.pop_command_records(error_context_top);
    throw runtime_error_unwind{ERROR_CONTEXT_CATCH};
  }
  // No catch will collect the value, so it is released here, and the error takes the normal path
  // through handle_error with its log and reports.
  release_value(&caught_value);
  caught_value = const_invalid;
  raise_runtime_error("Throw with no catch.\n");
}

void clear_interpreter_state() {
  if (pending_report.active) {
    // The report is moved to a local and pending_report cleared first, so that an error under a
    // nested recovery point during the reports can store its own without touching this one.
    pending_error_report report = pending_report;
    pending_report = {};
    // The stacks are emptied before the report, so the master applies start on an empty value
    // stack with all control frames free. command_giver is cleared after it, because the report
    // still uses it.
    reset_interpreter(false);
    finish_error_report(&report);
  }
  current_object = nullptr;
  command_giver = nullptr;
  caller_object = nullptr;
  running_program = nullptr;
  running_strings = nullptr;
  if (error_hooks.clear_subsystem_state) error_hooks.clear_subsystem_state();
  reset_interpreter(false);
}

void log_error(const char* file, int32_t line, const char* message) {
  constexpr size_t kLimit = 400;
  // The message is replaced first, and the file name if the sum is still above 400. File 30 and
  // message 500 become 30 + 30, so the name stays; file 390 and message 20 become 390 + 30, so it
  // goes too. The line then fits in text.
  if (std::strlen(file) + std::strlen(message) > kLimit) message = "...[too long error message]...";
  if (std::strlen(file) + std::strlen(message) > kLimit) file = "...[too long filename]...";
  char text[512];
  std::snprintf(text, sizeof text, "%s line %d:%s\n", file, line, message);
  object* master = error_hooks.master_object ? error_hooks.master_object() : nullptr;
  // Tested before the pushes, so nothing is left on the value stack when there is no master.
  if (!master || is_destructed(master)) return;
  push_borrowed_string(file);
  push_borrowed_string(text);
  call_master("log_error", 2);
}

const char* object_name_for_message(const object* ob) {
  if (!ob || !ob->name) return "??";
  return ob->name;
}

// --- Stack trace and line of the running code ------------------------------

namespace {

bool code_in_program(const program* prog, const uint8_t* at) {
  return prog && at && at >= prog->code && at < prog->code + prog->code_size;
}

// The function start of the innermost frame that runs a function (catch
// frames have none).
const uint8_t* innermost_function_start(control_frame* from) {
  // Frames are searched from the inside out, so code within a catch is attributed to the function
  // around it. The loop ends on the spare slot below control_stack.
  for (control_frame* f = from; f >= control_stack; f--)
    if (f->function_start) return f->function_start;
  return nullptr;
}

}  // namespace

// Walks from the outermost frame to the innermost. A frame stores its caller's registers, so what
// frame f itself was running is found in f[1], or in the current registers for the top frame.
const char* write_stack_trace() {
  if (!running_program) return nullptr;
  if (control_stack_empty()) {
    std::printf("No trace.\n");
    write_debug_log("No trace.\n");
    return nullptr;
  }
  const char* heart_beat_name = nullptr;
  object* ob = current_object;
  int32_t line = 0;
  const char* file = "";
  for (control_frame* f = control_stack; f <= frame_top; f++) {
    // Finds the object this call ran in: the next external frame saved it as its caller's object,
    // and without such a frame it is current_object. Internal calls keep the object of the frame
    // before them.
    if (f->extern_call & EXTERN_CALL) {
      ob = current_object;
      for (control_frame* g = f + 1; g <= frame_top; g++) {
        if (g->extern_call & EXTERN_CALL) {
          ob = g->saved_object;
          break;
        }
      }
    }
    const program* prog = f == frame_top ? running_program : f[1].saved_program;
    const uint8_t* pc = f == frame_top ? code_pos : f[1].code_pos;
    const char* name;
    // file and line are not set for a catch, so its line shows those left by the last function
    // frame printed through the common path below.
    if (!f->function_start) {
      name = "CATCH";
    } else if (!code_in_program(prog, f->function_start)) {
      long offset = pc ? long(pc - f->function_start - 2) : 0;
      const char* prog_name = ob && ob->prog && ob->prog->name ? ob->prog->name : "";
      std::printf("<lambda 0x%6lx> in '%20.200s' ('%20.200s')offset %ld\n",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(f->function_start)), prog_name,
                  object_name_for_message(ob), offset);
      write_debug_log("<lambda 0x%6lx> in '%20.200s' ('%20.200s')offset %ld\n",
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(f->function_start)), prog_name,
                      object_name_for_message(ob), offset);
      // Skips the heart beat test and the common output, and leaves file and line as they were.
      continue;
    } else {
      name = header_function_name(f->function_start);
      if (!name) name = "??";
      file = prog->name ? prog->name : "";
      line = pc ? line_for_offset(prog, uint32_t(pc - prog->code)).line : 0;
    }
    // The innermost frame is not considered, and a later match replaces an earlier one, so the
    // result is the innermost matching call below the top.
    if (f != frame_top && std::strcmp(name, "heart_beat") == 0) {
      object* owner = (f->extern_call & EXTERN_CALL) ? f->saved_object : ob;
      heart_beat_name = owner ? owner->name : nullptr;
    }
    std::printf("'%15.200s' in '%20.200s' ('%20.200s')line %d\n", name, file, object_name_for_message(ob), line);
    write_debug_log("'%15.200s' in '%20.200s' ('%20.200s')line %d\n", name, file, object_name_for_message(ob),
                    line);
  }
  return heart_beat_name;
}

int32_t current_line_info(char* file_buffer, size_t size) {
  if (!size) return 0;
  file_buffer[0] = '\0';
  if (!running_program) return 0;
  const uint8_t* start = control_stack_empty() ? nullptr : innermost_function_start(frame_top);
  // Code that starts outside the program is a lambda. It has no source line, so the file text is
  // built from its address and the result is a byte offset from its start.
  if (start && !code_in_program(running_program, start)) {
    std::snprintf(file_buffer, size, "<lambda 0x%6lx>",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(start)));
    return code_pos ? int32_t(code_pos - start) : 0;
  }
  if (!code_pos || !code_in_program(running_program, code_pos - 1)) {
    std::snprintf(file_buffer, size, "%s", running_program->name ? running_program->name : "");
    return 0;
  }
  line_position at = line_for_offset(running_program, uint32_t(code_pos - running_program->code));
  const char* name = running_program->name ? running_program->name : "";
  // The 3 stands for the space and the two parentheses. Names of 40 and 33 characters make 76 and
  // are both shown; with 34 the include name is left out, though the line still refers to the
  // include file.
  if (at.include_name && std::strlen(name) + std::strlen(at.include_name) + 3 <= 76)
    std::snprintf(file_buffer, size, "%s (%s)", name, at.include_name);
  else
    std::snprintf(file_buffer, size, "%s", name);
  return at.line;
}
