// Counting, recording and writing out compile errors. The records live in a
// fixed table, so nothing here is allocated.
#include "compiler/compile_errors.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "compiler/lexer.h"
#include "driver/debug_log.h"

// Each error raises the count, goes into the record table while there is room, and is printed
// while the count is at most COMPILE_ERRORS_SHOWN. The hooks get the printed errors at once or,
// while reports are held, later from the records. A compilation goes through reset, hold and its
// errors, then either keep and deliver, or drop.
int compile_error_count = 0;

namespace {

compile_error_record error_records[COMPILE_ERRORS_RECORDED];
size_t error_record_count = 0;
bool reports_held = false;
bool reports_waiting = false;

void report_to_hooks(const char* file, const char* message, int line, bool first) {
  if (compile_error_log_hook) compile_error_log_hook(file, message, line);
  if (first && first_compile_error_hook) first_compile_error_hook(file, message, line);
}

}  // namespace

void (*compile_error_log_hook)(const char* file, const char* message, int line) = nullptr;
void (*first_compile_error_hook)(const char* file, const char* message, int line) = nullptr;

void compile_error(const char* message) {
  compile_error_count++;
  const char* file = current_file ? current_file : "";
  if (error_record_count < COMPILE_ERRORS_RECORDED) {
    compile_error_record& r = error_records[error_record_count++];
    std::snprintf(r.file, sizeof r.file, "%s", file);
    r.line = current_line;
    // Longer messages are kept cut to the record's size.
    std::snprintf(r.message, sizeof r.message, "%.*s", int(sizeof r.message - 1), message);
  }
  // The count was raised above, so with a limit of 6 the sixth error is still printed and the
  // seventh is not. Held errors need no queue of their own, since the record table already has
  // them.
  if (compile_error_count <= COMPILE_ERRORS_SHOWN) {
    std::fprintf(stderr, "%s: %s line %d\n", file, message, current_line);
    std::fflush(stderr);
    write_debug_log("%s: %s line %d\n", file, message, current_line);
    if (!reports_held) report_to_hooks(file, message, current_line, compile_error_count == 1);
  }
}

void hold_compile_error_reports() {
  reports_held = true;
  reports_waiting = false;
}

void keep_compile_error_reports() {
  reports_held = false;
  reports_waiting = true;
}

void drop_compile_error_reports() {
  reports_held = false;
  reports_waiting = false;
}

void deliver_compile_error_reports() {
  if (!reports_waiting) return;
  // Cleared before any hook runs, so a nested delivery cannot send the same errors twice.
  reports_waiting = false;
  if (!compile_error_log_hook && !first_compile_error_hook) return;
  // The hooks may compile another file, which starts the records afresh:
  // the errors to report are copied out first.
  size_t shown = error_record_count < size_t(COMPILE_ERRORS_SHOWN) ? error_record_count : size_t(COMPILE_ERRORS_SHOWN);
  if (shown == 0) return;
  std::vector<compile_error_record> reports(error_records, error_records + shown);
  for (size_t i = 0; i < reports.size(); i++) report_to_hooks(reports[i].file, reports[i].message, reports[i].line, i == 0);
}

// The text is cut to 2047 characters here; the record then keeps at most 1023 of them.
void compile_error_format(const char* format, ...) {
  char message[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  compile_error(message);
}

// Only the counters go back to zero; old records stay in the table until overwritten.
void reset_compile_errors() {
  compile_error_count = 0;
  error_record_count = 0;
}

size_t recorded_compile_error_count() { return error_record_count; }

const compile_error_record& recorded_compile_error(size_t index) { return error_records[index]; }
