// Tracing: the trace test, the trace lines for instructions, calls,
// returns, call_others and driver applies, and the efuns trace() and
// traceprefix(). Lines go to the traced user (command_giver); world-given
// names are cut at 200 characters and every line fits its buffer.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "compiler/instructions.h"
#include "compiler/program.h"
#include "interpreter/calls.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "memory/allocate.h"
#include "values/shared_string.h"
#include "world/object.h"

// While send_line hands a line over this stands at 0, so a trace line caused by the delivery
// itself is dropped instead of recursing.
int32_t trace_recursion_guard = -1;
trace_hooks_table trace_hooks = {};

namespace {

constexpr size_t kTraceLineSize = 10000;
constexpr int kPieceCut = 200;

// A trace line being built; appends never pass the end of the buffer.
struct trace_text {
  char buf[kTraceLineSize];
  size_t used = 0;

  // Keeps used at most one below the buffer size, so the terminating zero always has room; text
  // that does not fit is cut without an error. The buffer starts uninitialised and becomes a valid
  // C string with the first append.
  void append(const char* text, size_t n) {
    if (used + 1 >= sizeof buf) return;
    size_t room = sizeof buf - 1 - used;
    if (n > room) n = room;
    std::memcpy(buf + used, text, n);
    used += n;
    buf[used] = '\0';
  }
  void append(const char* text) { append(text, std::strlen(text)); }
  void append_cut(const char* text) { append(text, strnlen(text, kPieceCut)); }
  void appendf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char piece[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, so a result of 512 or more is
    // reduced to the 511 characters that piece really holds.
    if (n > 0) append(piece, size_t(n) < sizeof piece ? size_t(n) : sizeof piece - 1);
  }
  // A value as the write efun prints it.
  void append_value(const svalue* v) {
    if (!v) {
      append("<NULL>");
      return;
    }
    switch (v->type) {
      case T_STRING:
        append_cut(v->u.string);
        return;
      case T_OBJECT:
        append("OBJ(");
        append_cut(object_name_for_message(v->u.ob));
        append(")");
        return;
      case T_NUMBER:
        appendf("%d", v->u.number);
        return;
      case T_FLOAT:
        appendf("%g", float_value(v));
        return;
      case T_ARRAY:
        append("<ARRAY>");
        return;
      default:
        append("<UNKNOWN>");
        return;
    }
  }
};

// The flags and prefix come from the command giver's own record, not from the global trace_flags.
// Without a command giver or a hook nothing is written to them, so callers may read them only
// after a true result.
bool user_trace_state(int32_t* flags, char** prefix) {
  if (!command_giver || !trace_hooks.user_trace) return false;
  return trace_hooks.user_trace(command_giver, flags, prefix);
}

// The common start "*** %d %*s %s %s %s" of every trace line.
void begin_line(trace_text* t, const char* what, const char* text) {
  int32_t depth = trace_depth < 0 ? 0 : trace_depth;
  // The indentation is one blank per level, bounded so a deep evaluation
  // cannot fill the line with blanks.
  int32_t width = depth > 500 ? 500 : depth;
  // The empty string padded to width yields the blanks. At depth 600 the number stays 600 but the
  // padding stops at 500, which makes 509 characters in all, still within the 511 that appendf can
  // pass on.
  t->appendf("*** %d %*s ", depth, int(width), "");
  t->append(what);
  t->append(" ");
  if (trace_flags & TR_OBJECT_NAMES) t->append_cut(object_name_for_message(current_object));
  t->append(" ");
  t->append_cut(text);
}

void send_line(trace_text* t) {
  if (trace_hooks.heart_beat_running && trace_hooks.heart_beat_running() && !(trace_flags & TR_HEART_BEATS)) return;
  if (trace_recursion_guard >= 0) return;
  trace_recursion_guard++;
  if (trace_hooks.send_to_user && command_giver) trace_hooks.send_to_user(command_giver, t->buf);
  trace_recursion_guard--;
}

void simple_line(const char* what, const char* text, const char* tail) {
  trace_text t;
  begin_line(&t, what, text);
  t.append(tail);
  send_line(&t);
}

// The master's permission for the trace efuns (a true answer allows).
bool trace_permitted() {
  int32_t flags;
  char* prefix;
  if (!user_trace_state(&flags, &prefix)) return false;
  // The cost so far is charged while current_object is still the object that called the efun,
  // before the master is asked.
  charge_eval_cost();
  push_borrowed_string("trace");
  svalue* answer = error_hooks.apply_master ? error_hooks.apply_master("query_player_level", 1) : nullptr;
  // Without the hook nothing consumes the string pushed above, so it is popped here to keep the
  // stack level.
  if (!error_hooks.apply_master) pop_value();
  if (!answer && out_of_memory) raise_runtime_error("Out of memory\n");
  // No answer and the number 0 refuse; a value of another type, such as a string, allows.
  return answer && !(answer->type == T_NUMBER && answer->u.number == 0);
}

// The result's reference moves into the argument's slot, so the caller must not release it again.
svalue* replace_argument(svalue* sp, svalue* result) {
  release_value(sp);
  *sp = *result;
  stack_top = sp;
  return sp;
}

}  // namespace

// A missing prefix lets every object pass, even one without a name. With a prefix the object needs
// a name that begins with it: "std/r" passes "std/room" but not "std/armour".
bool trace_test(int32_t flag) {
  int32_t flags;
  char* prefix;
  if (!user_trace_state(&flags, &prefix)) return false;
  if (!(flags & flag)) return false;
  if (!prefix) return true;
  if (!current_object || !current_object->name) return false;
  return std::strncmp(current_object->name, prefix, std::strlen(prefix)) == 0;
}

void trace_instruction(int op) {
  char buf[32];
  simple_line("Exec ", instruction_name_for_trace(op, buf, sizeof buf), "\n");
}

// Tests no call flag itself, so the decision to trace lies with the caller; args must point to at
// least as many values as the function header declares.
void trace_call(const uint8_t* function_start, const svalue* args) {
  trace_text t;
  begin_line(&t, "Call direct ", header_function_name(function_start));
  t.append(" ");
  if (trace_flags & TR_ARGUMENTS) {
    int n = header_arg_count(function_start);
    t.appendf(" with %d arguments: ", n);
    for (int i = 0; i < n; i++) {
      t.append_value(&args[i]);
      t.append(" ");
    }
  }
  t.append("\n");
  send_line(&t);
}

void trace_return(const svalue* result) {
  // The depth falls on every return, traced or not, and before the line is built, so the line
  // shows the reduced depth.
  trace_depth--;
  if ((trace_flags & TR_RETURNS) && trace_test(TR_RETURNS)) {
    trace_text t;
    begin_line(&t, "Return", "");
    if (trace_flags & TR_ARGUMENTS) {
      t.append(" with value: ");
      t.append_value(result);
    }
    t.append("\n");
    send_line(&t);
  }
  apply_trace_shift();
}

void trace_call_other(const char* name) { simple_line("Call other ", name, "\n"); }

void trace_apply(const char*) { simple_line("Apply", "", "\n"); }

// --- Efuns ------------------------------------------------------------------------

svalue* f_trace(svalue* sp, int) {
  if (sp->type != T_NUMBER) raise_bad_argument(1, I_TRACE);
  int32_t level = sp->u.number;
  int32_t result = -1;
  if (trace_permitted()) {
    int32_t flags = 0;
    char* prefix;
    // Read again after the master has answered, and before the new level is stored, so the efun
    // returns the flags that its call replaces. A refusal returns -1.
    user_trace_state(&flags, &prefix);
    if (trace_hooks.set_user_trace_flags) trace_hooks.set_user_trace_flags(command_giver, level);
    trace_flags |= level;
    result = flags;
  }
  apply_trace_shift();
  svalue v = number_value(result);
  return replace_argument(sp, &v);
}

// A string sets a new prefix, a number removes it. The result is the old prefix, or 0 when there
// was none or the request was refused.
svalue* f_traceprefix(svalue* sp, int) {
  if (sp->type != T_STRING && sp->type != T_NUMBER) raise_bad_argument(1, I_TRACEPREFIX);
  svalue v = number_value(0);
  if (trace_permitted() && trace_hooks.exchange_user_trace_prefix) {
    char* fresh = nullptr;
    if (sp->type == T_STRING) {
      // This reference is handed to the hook. Sharing comes before the exchange, so running out of
      // memory leaves the old prefix in place.
      fresh = share_string(sp->u.string);
      if (!fresh) raise_runtime_error("Out of memory\n");
    }
    char* old = trace_hooks.exchange_user_trace_prefix(command_giver, fresh);
    if (old) {
      // The old prefix arrives with its reference, which the result takes over.
      v = string_value(old, STRING_SHARED);
    }
  }
  return replace_argument(sp, &v);
}
