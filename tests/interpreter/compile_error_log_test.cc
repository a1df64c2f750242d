// Compile errors reach the master: every shown error of a compilation goes
// to its "log_error" with the file and the formatted line, the first one
// is recorded for the file's author (get_error_file), and a master whose
// log_error fails, loads objects or whose applies unwind out of the
// compiler leaves the compiler ready for the next file.
#include <gtest/gtest.h>

#include <string>

#include "../support/mudlib_fixture.h"
#include "compiler/compile_errors.h"
#include "compiler/identifiers.h"
#include "driver/startup.h"
#include "interpreter/master.h"
#include "world/wizlist.h"

namespace {

using vesk_test::borrowed;
using vesk_test::show;

// mode 1: log_error divides by zero after noting the call; mode 2: it
// hands the text to a logger object, loading it if needed.
const char* kMaster = R"(
mixed *logged, *errors;
int mode;
void reset(int arg) { logged = ({}); errors = ({}); }
void set_mode(int m) { mode = m; }
mixed creator_file(string name) { return "tester"; }
mixed get_wiz_name(string file) {
  if (file[0] == '/') file = file[1..strlen(file) - 1];
  if (file[0..3] == "obj/") return "cel_joe";
  return 0;
}
void log_error(string file, string message) {
  int zero;
  logged += ({ ({ file, message }) });
  if (mode == 1) zero = 1 / zero;
  if (mode == 2) call_other("log/keeper", "note", message);
}
void runtime_error(string message, string file, string ob, int line) { errors += ({ message }); }
mixed take(string what) {
  mixed r;
  if (what == "logged") { r = logged; logged = ({}); }
  else { r = errors; errors = ({}); }
  return r;
}
mixed error_of(string who, int forget) { return get_error_file(who, forget); }
)";

// Eight functions, each using a variable nobody declared: eight errors on
// lines 1 to 8 of which six are shown.
std::string eight_errors() {
  std::string text;
  for (int i = 1; i <= 8; i++) text += "int f" + std::to_string(i) + "() { return missing" + std::to_string(i) + "; }\n";
  return text;
}

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

class CompileErrorLog : public mudlib_test::ScratchMudlibTest {
 protected:
  decltype(compile_error_log_hook) saved_log_hook = nullptr;
  decltype(first_compile_error_hook) saved_first_hook = nullptr;
  decltype(lexer_hooks) saved_lexer_hooks{};

  void SetUp() override {
    start_scratch_mudlib("compile_log_test");
    if (HasFatalFailure()) return;
    saved_log_hook = compile_error_log_hook;
    saved_first_hook = first_compile_error_hook;
    saved_lexer_hooks = lexer_hooks;
    install_wizlist();
    install_master_interface();
    write("obj/master.c", kMaster);
    reset_eval_cost();
    current_object = &master_placeholder;
    object* ob = nullptr;
    ASSERT_TRUE(run_with_recovery([&] { ob = load_blueprint("obj/master", false, max_inherit_depth); }))
        << runtime_error_message;
    current_object = nullptr;
    ASSERT_NE(ob, nullptr);
    adopt_start_up_master(ob);
  }

  void TearDown() override {
    forget_master_for_tests();
    compile_error_log_hook = saved_log_hook;
    first_compile_error_hook = saved_first_hook;
    lexer_hooks = saved_lexer_hooks;
    ScratchMudlibTest::TearDown();
  }

  // A master function with one argument, its result as text.
  std::string ask(const char* fn, svalue arg) {
    reset_eval_cost();
    push_value(&arg);
    svalue* r = apply_master_ob(fn, 1);
    return r ? show(r) : "none";
  }
  std::string logged() { return ask("take", borrowed("logged")); }
  std::string errors() { return ask("take", borrowed("errors")); }
  std::string error_of(const char* who, int forget) {
    reset_eval_cost();
    push_new_shared_string(who);
    push_number(forget);
    svalue* r = apply_master_ob("error_of", 2);
    return r ? show(r) : "none";
  }
  // What the master logs for an error: ({ file, "file line N:message\n" }).
  static std::string entry(const std::string& file, int line, const std::string& message) {
    return "({ \"" + file + "\", \"" + file + " line " + std::to_string(line) + ":" + message + "\\n\" })";
  }
};

TEST_F(CompileErrorLog, TheMasterLogsTheShownErrorsWithFileAndLine) {
  write("obj/broken.c", eight_errors());
  EXPECT_EQ(load("obj/broken"), "error: Error in loading object");
  ASSERT_EQ(recorded_compile_error_count(), 8u);
  std::string want = "({";
  for (int i = 0; i < COMPILE_ERRORS_SHOWN; i++) {
    const compile_error_record& r = recorded_compile_error(size_t(i));
    EXPECT_EQ(r.line, i + 1);
    want += std::string(i ? ", " : " ") + entry("obj/broken.c", r.line, r.message);
  }
  want += " })";
  EXPECT_EQ(logged(), want);
  EXPECT_EQ(errors(), "({ \"Error in loading object\\n\" })");

  // A file and message longer than 400 characters together: the message
  // gives way.
  std::string long_name(420, 'q');
  write("obj/long.c", "int f() { return " + long_name + "; }\n");
  EXPECT_EQ(load("obj/long"), "error: Error in loading object");
  EXPECT_EQ(logged(), "({ ({ \"obj/long.c\", \"obj/long.c line 1:...[too long error message]...\\n\" }) })");

  // A good file logs nothing.
  write("obj/good.c", "int f() { return 1; }\n");
  EXPECT_EQ(load("obj/good"), "obj/good");
  EXPECT_EQ(logged(), "({ })");
}

TEST_F(CompileErrorLog, TheFirstErrorIsRecordedForTheFilesAuthor) {
  write("obj/broken.c", eight_errors());
  EXPECT_EQ(load("obj/broken"), "error: Error in loading object");
  std::string first = recorded_compile_error(0).message;
  std::string recorded = "({ \"/obj/broken.c\", 1, \"" + first + "\", ";
  EXPECT_EQ(error_of("cel_joe", 1), recorded + "0 })");
  EXPECT_EQ(error_of("cel_joe", 0), recorded + "1 })");

  // A file nobody claims records nothing.
  write("room/broken.c", "int f() { return nothing_here; }\n");
  EXPECT_EQ(load("room/broken"), "error: Error in loading object");
  EXPECT_EQ(error_of("cel_joe", 0), recorded + "1 })");

  // The next failed compilation of the author's files replaces the record
  // with its own first error, not a later one.
  write("obj/second.c", "int ok;\nint f() { return first_bad; }\nint g() { return second_bad; }\n");
  EXPECT_EQ(load("obj/second"), "error: Error in loading object");
  ASSERT_EQ(recorded_compile_error_count(), 2u);
  EXPECT_EQ(error_of("cel_joe", 1),
            "({ \"/obj/second.c\", 2, \"" + std::string(recorded_compile_error(0).message) + "\", 0 })");
}

TEST_F(CompileErrorLog, AFailingLogErrorLeavesTheCompilerReady) {
  ask("set_mode", number_value(1));
  write("obj/broken.c", eight_errors());
  EXPECT_EQ(load("obj/broken"), "error: Error in loading object");
  // Each of the six calls was made; each failure went to runtime_error.
  EXPECT_EQ(occurrences(logged(), "obj/broken.c line "), COMPILE_ERRORS_SHOWN);
  std::string errs = errors();
  EXPECT_EQ(occurrences(errs, "Division by zero"), COMPILE_ERRORS_SHOWN) << errs;
  EXPECT_EQ(occurrences(errs, "Error in loading object"), 1) << errs;

  write("obj/good.c", "int f() { return 1; }\n");
  EXPECT_EQ(load("obj/good"), "obj/good");
  write("obj/other.c", "int f() { return gone; }\n");
  EXPECT_EQ(load("obj/other"), "error: Error in loading object");
  EXPECT_NE(logged().find("obj/other.c line 1:"), std::string::npos);
}

TEST_F(CompileErrorLog, LogErrorMayLoadObjects) {
  // The master hears of the errors once the compiler is free, so the
  // logger it loads from log_error is compiled normally.
  ask("set_mode", number_value(2));
  write("log/keeper.c",
        "string *notes = ({});\nvoid note(string s) { notes += ({ s }); }\nint count() { return sizeof(notes); }\n");
  write("obj/broken.c", eight_errors());
  EXPECT_EQ(load("obj/broken"), "error: Error in loading object");
  EXPECT_EQ(errors(), "({ \"Error in loading object\\n\" })");
  object* keeper = find_loaded_object("log/keeper");
  ASSERT_NE(keeper, nullptr);
  EXPECT_EQ(vesk_test::call(keeper, "count"), std::to_string(COMPILE_ERRORS_SHOWN));
}

// A master apply that the compiler makes (the privilege question about a
// nomask simul_efun) and that unwinds instead of answering.
int unwinding_answer(const char*) { raise_runtime_error("Compiler is busy.\n"); }

TEST_F(CompileErrorLog, AnErrorUnwindingOutOfACompilationEndsIt) {
  set_simul_efun_identifier("strlen", 0, true);
  lexer_hooks.nomask_simul_efun_answer = unwinding_answer;
  write("obj/asks.c", "int f() { return nope; }\nmixed g() { return #'efun::strlen; }\n");
  EXPECT_EQ(load("obj/asks"), "error: Compiler is busy.");
  clear_simul_efun_identifiers();
  // The errors held for the master before the unwinding are dropped.
  EXPECT_EQ(logged(), "({ })");

  write("obj/good.c", "int f() { return strlen(\"abc\"); }\n");
  object* good = nullptr;
  EXPECT_EQ(load("obj/good", &good), "obj/good");
  EXPECT_EQ(vesk_test::call(good, "f"), "3");
  write("obj/broken.c", "int f() { return gone; }\n");
  EXPECT_EQ(load("obj/broken"), "error: Error in loading object");
  EXPECT_EQ(recorded_compile_error_count(), 1u);
  EXPECT_EQ(logged(), "({ " + entry("obj/broken.c", 1, recorded_compile_error(0).message) + " })");
}

}  // namespace
