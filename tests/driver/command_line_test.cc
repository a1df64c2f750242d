// The command-line passes: number reading, long-option matching, what each
// option sets in the first and second pass, and the messages and exit
// codes of the options that stop start-up.
#include "driver/command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/settings.h"
#include "platform/net.h"

namespace {

// An argv for the passes; argv[0] is the program name.
struct arguments {
  std::vector<std::string> texts;
  std::vector<char*> pointers;
  // The pointers are taken only after the program name is inserted, because the insertion moves
  // the strings. For the same reason texts must not change afterwards, and the object must not be
  // copied, since the copy's pointers would refer to the original's strings.
  explicit arguments(std::vector<std::string> words) : texts(std::move(words)) {
    texts.insert(texts.begin(), "driver");
    for (std::string& text : texts) pointers.push_back(text.data());
    // The terminating null that C gives argv; argc() leaves it out of the count.
    pointers.push_back(nullptr);
  }
  int argc() const { return int(texts.size()); }
  char** argv() { return pointers.data(); }
};

// Every test starts from the defaults and leaves them (and the current
// directory) as it found them.
class CommandLineTest : public ::testing::Test {
 protected:
  // Also called directly inside case loops, to undo what the previous case set. It saves the
  // working directory again each time, so it must not be called while a test is in another one.
  void SetUp() override {
    ASSERT_NE(getcwd(saved_cwd_, sizeof saved_cwd_), nullptr);
    mud_port = 7680;
    std::strcpy(master_file_name, "obj/master");
    mudlib_directory = "/tavel/mudlib";
    mudlib_directory_given = false;
    eval_cost_limit = 100000;
    user_reserve_size = 800000;
    master_reserve_size = 50000;
    system_reserve_size = 100000;
    max_malloced = 67108864;
    max_small_malloced = 16777216;
    gcollect_outfd = 2;
    debug_level = compile_trace = heart_beats_disabled = preload_disabled = 0;
    swap_idle_time = 900;
    max_users = 40;
    tool_tokens_file = tool_disassemble_file = nullptr;
    bind_address = nullptr;
    clear_predefined_macro_list();
  }
  void TearDown() override {
    clear_predefined_macro_list();
    // These point into the arguments, which die with the test.
    tool_tokens_file = tool_disassemble_file = nullptr;
    bind_address = nullptr;
    mudlib_directory = "/tavel/mudlib";
    ASSERT_EQ(chdir(saved_cwd_), 0);
  }

  // Runs the first pass; returns its outcome and keeps its standard error.
  // The arguments stay alive until the next pass: settings may point into them.
  int first_pass(std::vector<std::string> words) {
    // The new words are built before the old ones are freed. Settings that point into the old ones
    // are invalid from here on, so a test has to check them before its next pass.
    args_ = std::make_unique<arguments>(std::move(words));
    ::testing::internal::CaptureStderr();
    int outcome = run_first_pass(args_->argc(), args_->argv());
    errors_ = ::testing::internal::GetCapturedStderr();
    return outcome;
  }
  // flag receives the text of each -f option. The tests that leave it null pass no -f.
  int second_pass(std::vector<std::string> words, master_flag_function flag = nullptr) {
    args_ = std::make_unique<arguments>(std::move(words));
    ::testing::internal::CaptureStderr();
    int outcome = run_second_pass(args_->argc(), args_->argv(), flag);
    errors_ = ::testing::internal::GetCapturedStderr();
    return outcome;
  }

  std::unique_ptr<arguments> args_;
  std::string errors_;
  char saved_cwd_[4096];
};

TEST(CommandLineNumbers, DecimalPrefixReadsLikeAtoiButSaturates) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // Reading skips leading blanks, takes one sign and stops at the first character that is not a
  // digit. A sign with no digit after it gives 0, as does "--5". Past either end of the 64-bit
  // range the result sticks at that end, so 9223372036854775808, one too many, reads as
  // 9223372036854775807.
  const Case cases[] = {
      {"7680", 7680},
      {"12abc", 12},
      {"  42", 42},
      {"+7", 7},
      {"-5", -5},
      {"0", 0},
      {"", 0},
      {"abc", 0},
      {"-", 0},
      {"-E100", 0},
      {"--5", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"99999999999999999999999", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-99999999999999999999999", INT64_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(read_decimal_prefix(c.text), c.want) << c.text;
}

TEST(CommandLineNumbers, BasePrefixSelectsHexOctalOrDecimal) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // A leading 0 selects octal, so "010" is 8, and "08" is 0 because reading stops at the 8, which
  // is no octal digit. The sign comes before the prefix: "-0x10" is -16.
  const Case cases[] = {
      {"5000", 5000}, {"0x10", 16}, {"0X1f", 31}, {"010", 8},    {"08", 0},
      {"-0x10", -16}, {"", 0},      {"foo", 0},   {"12ab", 12},  {"0", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(read_number_with_base_prefix(c.text), c.want) << c.text;
}

TEST(CommandLineNumbers, LongOptionsMatchAsPrefixes) {
  // The result points just past the option name. An empty rest means that the value, if the option
  // takes one, is the next word; a null result means no match. Anything left over is returned as
  // it stands, and the caller decides whether it is acceptable.
  EXPECT_STREQ(match_long_option("max_malloced", "max_malloced"), "");
  EXPECT_STREQ(match_long_option("max_malloced123", "max_malloced"), "123");
  EXPECT_STREQ(match_long_option("max_mallocedfoo", "max_malloced"), "foo");
  EXPECT_EQ(match_long_option("max_small_malloced", "max_malloced"), nullptr);
  EXPECT_EQ(match_long_option("max", "max_malloced"), nullptr);
  EXPECT_EQ(match_long_option("", "version"), nullptr);
}

TEST_F(CommandLineTest, FirstPassSetsWhatItReads) {
  // The words mix glued and separate values. "-r0x100" gives 256 and "-rm010" gives 8, through the
  // base prefixes. "25" is used up by --max-users, so the port is 4000.
  EXPECT_EQ(first_pass({"-Mfoo/master", "-E5000", "-r0x100", "-rm010", "-rs0", "--max_malloced", "0x1000000",
                        "--max_small_malloced=", "--gcollect_outfd5", "--max-users", "25", "4000"}),
            continue_start_up);
  EXPECT_STREQ(master_file_name, "foo/master");
  EXPECT_EQ(eval_cost_limit, 5000);
  EXPECT_EQ(user_reserve_size, 256);
  EXPECT_EQ(master_reserve_size, 8);
  EXPECT_EQ(system_reserve_size, 0);
  EXPECT_EQ(max_malloced, 0x1000000);
  EXPECT_EQ(max_small_malloced, 0);  // "=" is not a number
  EXPECT_EQ(gcollect_outfd, 5);
  EXPECT_EQ(max_users, 25);
  EXPECT_EQ(mud_port, 4000);
  EXPECT_EQ(errors_, "");
}

TEST_F(CommandLineTest, ReserveLettersChooseTheReserve) {
  struct Case {
    const char* argument;
    int64_t user, master, system;
  };
  // Only m, s and u right after -r are letters with a meaning. In "-rx5000" the text read as a
  // number is "x5000", which gives 0 for the user reserve, and a bare "-r" gives 0 as well.
  const Case cases[] = {
      {"-r5000", 5000, 50000, 100000},  {"-ru5000", 5000, 50000, 100000}, {"-rm5000", 800000, 5000, 100000},
      {"-rs5000", 800000, 50000, 5000}, {"-rx5000", 0, 50000, 100000},    {"-r", 0, 50000, 100000},
  };
  for (const Case& c : cases) {
    // Without the reset a reserve changed by one case would still be changed when the next case
    // expects its default.
    SetUp();
    EXPECT_EQ(first_pass({c.argument}), continue_start_up);
    EXPECT_EQ(user_reserve_size, c.user) << c.argument;
    EXPECT_EQ(master_reserve_size, c.master) << c.argument;
    EXPECT_EQ(system_reserve_size, c.system) << c.argument;
  }
}

TEST_F(CommandLineTest, MacrosAreKeptNewestFirstAndBareDIsLeftAlone) {
  // Each macro is put at the front, so the last one given comes first. The bare -D adds no entry
  // and raises no error here; it is the second pass that reports it.
  EXPECT_EQ(first_pass({"-DFOO", "-D", "-DBAR=2"}), continue_start_up);
  ASSERT_NE(predefined_macro_list, nullptr);
  EXPECT_STREQ(predefined_macro_list->text, "BAR=2");
  ASSERT_NE(predefined_macro_list->next, nullptr);
  EXPECT_STREQ(predefined_macro_list->next->text, "FOO");
  EXPECT_EQ(predefined_macro_list->next->next, nullptr);
}

TEST_F(CommandLineTest, MasterAndMudlibTakeTheirValueGluedOrSeparate) {
  char temporary[] = "/tmp/command_line_test_XXXXXX";
  ASSERT_NE(mkdtemp(temporary), nullptr);
  // The separate value is consumed: "12" is a directory name, not the port.
  std::string parent = std::string(temporary) + "/..";
  ASSERT_EQ(chdir(temporary), 0);
  ASSERT_EQ(system("mkdir 12"), 0);
  // The options take effect from left to right. The first -m enters "12", -M takes "7" as its file
  // name, and the glued ".." leads back up. Neither number reaches the port, which keeps its
  // default.
  EXPECT_EQ(first_pass({"-m", "12", "-M", "7", "-m.."}), continue_start_up);
  EXPECT_EQ(mud_port, 7680);
  EXPECT_STREQ(master_file_name, "7");
  EXPECT_TRUE(mudlib_directory_given);
  // Holds the value as it was typed last, not the resulting path.
  EXPECT_STREQ(mudlib_directory, "..");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_STREQ(cwd, temporary);  // "-m 12" then "-m.." went down and back up
  // rmdir removes only empty directories, so the inner one goes first. The process then leaves the
  // outer one before that is removed too.
  ASSERT_EQ(rmdir((std::string(temporary) + "/12").c_str()), 0);
  ASSERT_EQ(chdir(saved_cwd_), 0);
  ASSERT_EQ(rmdir(temporary), 0);
}

TEST_F(CommandLineTest, ValuesAtTheEndOfTheLineAreEmpty) {
  EXPECT_EQ(first_pass({"-M"}), continue_start_up);
  EXPECT_STREQ(master_file_name, "");
  EXPECT_EQ(first_pass({"--gcollect_outfd"}), continue_start_up);
  // The missing value reads as 0 and replaces the default of 2; this option has no range check
  // that would stop it.
  EXPECT_EQ(gcollect_outfd, 0);
  // An empty directory name cannot be entered, so unlike -M this stops start-up.
  EXPECT_EQ(first_pass({"-m"}), 1);
  EXPECT_EQ(errors_, "Bad mudlib directory: \n");
}

TEST_F(CommandLineTest, FirstPassStops) {
  struct Case {
    std::vector<std::string> words;
    int outcome;
    std::string errors;
  };
  const std::string long_name(100, 'a');
  // The messages quote the text given, not the number read, so "-E" ends after the colon. A minus
  // followed by a digit is taken as a port. "--versions" fails although it begins with a known
  // option, because one without a value has to match in full. 2145380189 and 10001 are each one
  // above the highest value accepted, and 99999999999 must not wrap around into the valid range.
  const Case cases[] = {
      {{"-o"}, 0, "-o is an obsolete flag. Use COMPAT_MODE in\nconfig.\n"},
      {{"-M" + long_name}, 1, "Too long master name '" + long_name + "'\n"},
      {{"-M", long_name}, 1, "Too long master name '" + long_name + "'\n"},
      {{"-m/nonexistent/directory"}, 1, "Bad mudlib directory: /nonexistent/directory\n"},
      {{"--frobnicate"}, 1, "Unknown flag: --frobnicate\n"},
      {{"--versions"}, 1, "Unknown flag: --versions\n"},
      {{"--"}, 1, "Unknown flag: --\n"},
      {{"70000"}, 1, "Bad port number: 70000\n"},
      {{"99999999999"}, 1, "Bad port number: 99999999999\n"},
      {{"-5"}, 1, "Bad port number: -5\n"},
      {{"-E0"}, 1, "Bad evaluation cost limit: 0\n"},
      {{"-E"}, 1, "Bad evaluation cost limit: \n"},
      {{"-E2145380189"}, 1, "Bad evaluation cost limit: 2145380189\n"},
      {{"-E-1"}, 1, "Bad evaluation cost limit: -1\n"},
      {{"--max-users", "0"}, 1, "Bad number of users: 0\n"},
      {{"--max-users10001"}, 1, "Bad number of users: 10001\n"},
      {{"--max-users"}, 1, "Bad number of users: \n"},
      // The first stop wins; nothing after it is read.
      {{"-o", "--frobnicate"}, 0, "-o is an obsolete flag. Use COMPAT_MODE in\nconfig.\n"},
  };
  for (const Case& c : cases) {
    SetUp();
    EXPECT_EQ(first_pass(c.words), c.outcome) << c.words[0];
    EXPECT_EQ(errors_, c.errors) << c.words[0];
  }
}

TEST_F(CommandLineTest, FirstPassAcceptsTheLimitsOfEachRange) {
  EXPECT_EQ(first_pass({"1", "-E1", "--max-users1"}), continue_start_up);
  EXPECT_EQ(mud_port, 1);
  EXPECT_EQ(eval_cost_limit, 1);
  EXPECT_EQ(max_users, 1);
  // The glued text is "=10000", which reads as 0 and is below the lowest count allowed. The two
  // words before it have already been applied by then, so their settings keep the new values
  // although the pass stops.
  EXPECT_EQ(first_pass({"65535", "-E2145380188", "--max-users=10000"}), 1);  // "=" is no number
  EXPECT_EQ(mud_port, 65535);
  EXPECT_EQ(eval_cost_limit, 2145380188);
  // A port is read as a decimal prefix, so "12abc" gives 12.
  EXPECT_EQ(first_pass({"12abc", "--max-users", "10000"}), continue_start_up);
  EXPECT_EQ(mud_port, 12);
  EXPECT_EQ(max_users, 10000);
}

TEST_F(CommandLineTest, FirstPassIgnoresSecondPassOptions) {
  // "word" and "0" both read as 0, which is not taken as a port. They pass without a message here,
  // and the second pass reports them as bad arguments.
  EXPECT_EQ(first_pass({"-x", "-f", "-d", "-s-1", "-D", "word", "0"}), continue_start_up);
  EXPECT_EQ(errors_, "");
  EXPECT_EQ(debug_level, 0);
  EXPECT_EQ(swap_idle_time, 900);
}

TEST_F(CommandLineTest, VersionAndHelpPrintOnStandardOutput) {
  ::testing::internal::CaptureStdout();
  // Outcome 0 also stops start-up, but as a success, unlike the 1 of the error cases.
  EXPECT_EQ(first_pass({"--version"}), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Version 03.02@304\nRelease date: Thu Sep 8 23:20:02 MET DST 1994\ncompiled Sep 25 1994\n");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(first_pass({"--help"}), 0);
  std::string usage = ::testing::internal::GetCapturedStdout();
  for (const char* option : {"-m DIR", "-M FILE", "-D", "-E", "-r", "-rm", "-rs", "-o", "-f", "-d", "-c", "-t",
                             "-e", "-s", "-N", "--max_malloced", "--max_small_malloced", "--version",
                             "--gcollect_outfd", "--max-users", "--tokens FILE", "--disassemble FILE",
                             "--bind ADDRESS", "--help"})
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  EXPECT_EQ(errors_, "");
}

TEST_F(CommandLineTest, ToolFilesAndBindAddress) {
  // A null in one of the last three fields means that the setting has to stay unset.
  struct case_ {
    std::vector<std::string> words;
    int outcome;
    const char* errors;
    const char* tokens;
    const char* disassemble;
    const char* bind;
  };
  // Only numeric addresses are accepted, IPv4 or IPv6. "localhost" would need a name lookup and is
  // refused, and so is 300, which does not fit into one part of an IPv4 address.
  const case_ cases[] = {
      {{"--tokens", "obj/a.c"}, continue_start_up, "", "obj/a.c", nullptr, nullptr},
      {{"--tokensobj/a.c"}, continue_start_up, "", "obj/a.c", nullptr, nullptr},
      {{"--disassemble", "/obj/b"}, continue_start_up, "", nullptr, "/obj/b", nullptr},
      {{"--tokens", "a.c", "--disassemble", "b.c"}, continue_start_up, "", "a.c", "b.c", nullptr},
      {{"--tokens"}, 1, "--tokens needs a file name\n", nullptr, nullptr, nullptr},
      {{"--disassemble"}, 1, "--disassemble needs a file name\n", nullptr, nullptr, nullptr},
      {{"--bind", "127.0.0.1"}, continue_start_up, "", nullptr, nullptr, "127.0.0.1"},
      {{"--bind", "::1"}, continue_start_up, "", nullptr, nullptr, "::1"},
      {{"--bind0.0.0.0"}, continue_start_up, "", nullptr, nullptr, "0.0.0.0"},
      {{"--bind", "localhost"}, 1, "Bad bind address: localhost\n", nullptr, nullptr, nullptr},
      {{"--bind", "300.1.2.3"}, 1, "Bad bind address: 300.1.2.3\n", nullptr, nullptr, nullptr},
      {{"--bind"}, 1, "Bad bind address: \n", nullptr, nullptr, nullptr},
  };
  // Lets null and text be compared by content. A std::string cannot be built from null, and
  // comparing the bare pointers would compare addresses.
  auto text = [](const char* p) { return std::string(p ? p : "(null)"); };
  for (const case_& c : cases) {
    std::string where = c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : "");
    // Cleared by hand before each pass, because a value left from the last case points into words
    // that are about to be freed.
    tool_tokens_file = tool_disassemble_file = nullptr;
    bind_address = nullptr;
    EXPECT_EQ(first_pass(c.words), c.outcome) << where;
    EXPECT_EQ(errors_, c.errors) << where;
    EXPECT_EQ(text(tool_tokens_file), text(c.tokens)) << where;
    EXPECT_EQ(text(tool_disassemble_file), text(c.disassemble)) << where;
    EXPECT_EQ(text(bind_address), text(c.bind)) << where;
  }
  // The second pass skips their values rather than taking them for ports
  // or bad arguments.
  EXPECT_EQ(second_pass({"--tokens", "a.c", "--bind", "::1", "--disassemble", "b.c"}), continue_start_up);
  EXPECT_EQ(errors_, "");
}

TEST_F(CommandLineTest, ZeroMaxMallocedIsFatal) {
  // The statement under EXPECT_DEATH runs in a child process, so its chdir does not move this one.
  // The directory is made out here so that its name is still known for the clean-up.
  char temporary[] = "/tmp/command_line_test_XXXXXX";
  ASSERT_NE(mkdtemp(temporary), nullptr);
  // The fatal error also writes the debug log: keep it out of the tree.
  EXPECT_DEATH(
      {
        if (chdir(temporary) != 0) std::abort();
        arguments args({"--max_mallocedfoo"});
        run_first_pass(args.argc(), args.argv());
      },
      "0 max_malloced");
  // The child leaves its log behind, so the directory is not empty and a plain rmdir would fail.
  std::string cleanup = std::string("rm -rf ") + temporary;
  ASSERT_EQ(system(cleanup.c_str()), 0);
}

// The -f texts the second pass hands on, and whether the master shuts down.
std::vector<std::string> flags_seen;
bool shut_down_on_stop = false;
// Returning true asks the second pass to stop start-up. The text is copied, since the words it
// points into are freed by the next pass.
bool record_flag(const char* text) {
  flags_seen.push_back(text);
  return shut_down_on_stop && std::strcmp(text, "stop") == 0;
}

TEST_F(CommandLineTest, SecondPassCountsAndSets) {
  // Repeated options count up: two words starting with -d give 2 and two -t give 2, whatever
  // follows the letter. First-pass options are passed over without a message, even -o, which stops
  // the first pass. A number other than 0 counts as the port and is skipped too.
  EXPECT_EQ(second_pass({"-d", "-dx", "-c", "-t", "-t", "-e", "-s100", "-N", "-E5", "-o", "-r5", "-Dfoo", "7680"}),
            continue_start_up);
  EXPECT_EQ(debug_level, 2);
  EXPECT_EQ(compile_trace, 1);
  EXPECT_EQ(heart_beats_disabled, 2);
  EXPECT_EQ(preload_disabled, 1);
  EXPECT_EQ(swap_idle_time, 100);
  EXPECT_EQ(errors_, "");
}

TEST_F(CommandLineTest, NegativeOrHugeSwapTimeMeansNever) {
  // 99999999999 does not fit into 32 bits. It becomes the same INT32_MAX as the negative values
  // and is not cut down to some shorter time.
  for (const char* argument : {"-s-1", "-s-100", "-s99999999999"}) {
    SetUp();
    EXPECT_EQ(second_pass({argument}), continue_start_up);
    EXPECT_EQ(swap_idle_time, INT32_MAX) << argument;
  }
}

TEST_F(CommandLineTest, SecondPassSkipsTheValuesTheFirstPassConsumed) {
  flags_seen.clear();
  shut_down_on_stop = false;
  // "word" is skipped as the value of --max_malloced although it is no number. -f takes only glued
  // text: the bare one passes on an empty string and leaves "-mlib" to be read as an option of its
  // own.
  EXPECT_EQ(second_pass({"-m", "lib", "-M", "obj/m", "--gcollect_outfd", "2", "-fx", "--max-users", "30",
                         "--max_malloced", "word", "-f", "-mlib", "12abc"},
                        record_flag),
            continue_start_up);
  EXPECT_EQ(flags_seen, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(errors_, "");
  // A glued value consumes nothing: the word after it is a stray argument.
  EXPECT_EQ(second_pass({"-mlib", "word"}), 1);
  EXPECT_EQ(errors_, "Bad argument word\n");
  EXPECT_EQ(second_pass({"--max_malloced5", "word"}), 1);
  EXPECT_EQ(errors_, "Bad argument word\n");
}

TEST_F(CommandLineTest, SecondPassStops) {
  struct Case {
    std::vector<std::string> words;
    int outcome;
    const char* errors;
  };
  // "0" and "word" are refused because they do not read as a usable port. In the last case the
  // master stops start-up with outcome 0 before "-x" is looked at, so no unknown flag is reported.
  const Case cases[] = {
      {{"-x"}, 1, "Unknown flag: -x\n"},
      {{"-u"}, 1, "Unknown flag: -u\n"},  // past "t"
      {{"-A"}, 1, "Unknown flag: -A\n"},  // a letter in the range with no meaning
      {{"-"}, 1, "Unknown flag: -\n"},
      {{"-!"}, 1, "Unknown flag: -!\n"},  // before "-"
      {{"0"}, 1, "Bad argument 0\n"},
      {{"word"}, 1, "Bad argument word\n"},
      {{"-D"}, 1, "'-D' is not supported\n"},
      {{"-fstop", "-x"}, 0, "Shutdown by master object.\n"},
  };
  for (const Case& c : cases) {
    SetUp();
    flags_seen.clear();
    // Stays set after this test, so other tests that use record_flag set it themselves.
    shut_down_on_stop = true;
    EXPECT_EQ(second_pass(c.words, record_flag), c.outcome) << c.words[0];
    EXPECT_EQ(errors_, c.errors) << c.words[0];
  }
}

}  // namespace
