// Files beneath the mudlib descriptor: paths of every shape that would
// leave the mudlib (absolute, "..", doubled slashes, links pointing out),
// FIFOs and directories refused softly in every open mode and by both
// resolution methods; removal, renames and listings kept inside; the safe
// replacement with each step failing; the path rules and the path check.
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../support/caught_error.h"
#include "../support/test_files.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"

namespace {

namespace fs = std::filesystem;

using test_support::read_text;
using test_support::write_text;

// A scratch tree: root/mudlib is the mudlib, root/outside a directory the
// mudlib must never reach, with links and a FIFO inside the mudlib.
class MudlibFiles : public test_support::ScratchTreeTest {
 protected:
  // The mudlib is opened last, once the whole tree stands. A fatal failure inside
  // make_scratch_tree returns from that helper alone, so HasFatalFailure has to be asked here
  // before anything is written below a directory that may not exist.
  void SetUp() override {
    make_scratch_tree("mudlib_files");
    if (HasFatalFailure()) return;
    write_text(mudlib / "room" / "x.c", "inside");
    // A relative link is resolved from the directory that holds it: from mudlib, one ".." reaches
    // root and then outside/secret. The deep_out link below sits one level lower and so needs two.
    fs::create_symlink("../outside/secret", mudlib / "relative_link_out");
    fs::create_symlink("room/x.c", mudlib / "alias");
    fs::create_symlink(outside / "created", mudlib / "dangling_out");
    // Links that stay inside: a chain, a directory link, one climbing with
    // ".." but not out, one to a file not made yet; and ones that do not.
    fs::create_symlink("alias", mudlib / "chain");
    fs::create_symlink("room", mudlib / "room_link");
    fs::create_directory(mudlib / "sub");
    fs::create_symlink("../room/x.c", mudlib / "sub" / "up");
    fs::create_symlink("../../outside/secret", mudlib / "sub" / "deep_out");
    fs::create_symlink("../room/made", mudlib / "sub" / "to_be_made");
    fs::create_symlink("loop", mudlib / "loop");
    fs::create_symlink(mudlib / "room" / "x.c", mudlib / "absolute_inside");
    ASSERT_EQ(mkfifo((mudlib / "fifo").c_str(), 0600), 0);
    ASSERT_TRUE(open_mudlib_directory(mudlib.c_str()));
    // Kept because with_each_method overwrites this global and leaves it set to the walk when it
    // returns.
    saved_walk = openat2_unavailable;
  }
  // Runs even after a failed ASSERT has left a test early, so the globals are reset here and not
  // at the end of each test. A fault hook left behind would make replacements in later tests fail.
  void TearDown() override {
    openat2_unavailable = saved_walk;
    replacement_fault_hook = nullptr;
    close_mudlib_directory();
    remove_scratch_tree();
  }

  // Runs body once with openat2 and once with the component walk.
  template <typename F>
  void with_each_method(F body) {
    // The body runs twice on the same tree, so whatever the first pass creates or removes is still
    // so in the second. A body must therefore reset its own files, as the fs::remove calls in the
    // write test do. An ASSERT inside a body ends that pass but not the loop.
    for (bool walk : {false, true}) {
      SCOPED_TRACE(walk ? "component walk" : "openat2");
      openat2_unavailable = walk;
      body(walk);
    }
  }

  bool saved_walk = false;
};

// Refusals are tried in each of these, because a path could be turned away for reading and still
// create or empty a file when opened for writing.
constexpr mudlib_open_mode kModes[] = {MUDLIB_READ, MUDLIB_WRITE, MUDLIB_APPEND, MUDLIB_UPDATE};

TEST_F(MudlibFiles, PathsLeadingOutOrToSpecialFilesAreRefusedInEveryMode) {
  const char* const refused[] = {
      "../outside/secret",        // up and out
      "room/../../outside/secret",
      "room/../x.c",              // ".." even where it would stay inside
      "/etc/passwd",              // absolute
      "//etc/passwd",             // doubled slashes in front
      ".//..//outside/secret",    // doubled slashes around ".."
      "link_out/secret",          // a directory link pointing out
      "link_file",                // a file link pointing out (absolute)
      "relative_link_out",        // a file link pointing out (relative)
      "sub/deep_out",             // a link climbing out from below
      "room_link/../../outside/secret",
      "absolute_inside",          // an absolute link, even to a file inside
      "loop",                     // a link to itself
      "dangling_out",             // a link to a file outside that does not exist yet
      "fifo",                     // a FIFO: must neither block nor open
      "room",                     // a directory is not a file
      ".",                        // nor is the mudlib itself
      "",                         // no path at all
      "room/x.c/",                // a file named as a directory
  };
  with_each_method([&](bool) {
    for (const char* path : refused) {
      for (mudlib_open_mode mode : kModes) {
        SCOPED_TRACE(std::string(path) + " mode " + std::to_string(int(mode)));
        // The FIFO has no process at its other end, so a plain blocking open for reading or
        // writing would hang the test here instead of failing it.
        int fd = open_mudlib_file(path, mode);
        EXPECT_LT(fd, 0);
        // Reached only when the expectation above has already failed; closing keeps one wrong path
        // from using up descriptors over the remaining rounds.
        if (fd >= 0) close(fd);
      }
    }
    // A path with a NUL byte inside is refused as a whole, not cut.
    EXPECT_LT(open_mudlib_file(std::string_view("room/x.c\0junk", 13), MUDLIB_READ), 0);
    expect_outside_untouched();
    // MUDLIB_WRITE empties the file it opens, so if "absolute_inside" or "room/x.c/" had got
    // through, this text would be gone even though the descriptor was closed at once.
    EXPECT_EQ(read_text(mudlib / "room" / "x.c"), "inside");
  });
}

TEST_F(MudlibFiles, PathsInsideOpenInTheirShapes) {
  // Each method has its own expected column, so a path on which the two differ can be listed; in
  // the rows below they agree.
  struct Case {
    const char* path;
    bool opens_with_openat2;
    bool opens_with_walk;
  };
  const Case cases[] = {
      {"room/x.c", true, true},
      {"room//x.c", true, true},
      {"./room/x.c", true, true},
      {"room/./x.c", true, true},
      // Links that stay inside are followed by both methods.
      {"alias", true, true},
      {"chain", true, true},
      {"room_link/x.c", true, true},
      {"room_link//x.c", true, true},
      {"sub/up", true, true},
      {"sub/../room/x.c", false, false},  // ".." written in a path is refused
  };
  with_each_method([&](bool walk) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      struct stat st;
      int fd = open_mudlib_file(c.path, MUDLIB_READ, &st);
      EXPECT_EQ(fd >= 0, walk ? c.opens_with_walk : c.opens_with_openat2);
      if (fd >= 0) {
        // Zero-filled and larger than the six bytes of "inside", so the text is terminated for
        // EXPECT_STREQ. The read asks for 16 and must get 6, which also shows that the file holds
        // nothing more.
        char buf[16] = {};
        EXPECT_EQ(read(fd, buf, sizeof buf), 6);
        EXPECT_STREQ(buf, "inside");
        EXPECT_EQ(st.st_size, 6);
        // O_NONBLOCK given at open stays on the descriptor until fcntl clears it, so this catches
        // a flag used for opening and then left on.
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "a regular file is left blocking";
        close(fd);
      }
    }
  });
}

TEST_F(MudlibFiles, WriteModesCreateEmptyAppendAndUpdate) {
  with_each_method([&](bool) {
    // The second pass must start without the file the first one left. fs::remove returns false and
    // does not throw when there is nothing to remove, so the first pass is fine too.
    fs::remove(mudlib / "room" / "new");
    int fd = open_mudlib_file("room/new", MUDLIB_WRITE);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_fully(fd, "abc", 3));
    ASSERT_TRUE(close_checked(fd));
    EXPECT_TRUE(append_to_mudlib_file("room/new", "def", 3));
    EXPECT_EQ(read_text(mudlib / "room" / "new"), "abcdef");

    fd = open_mudlib_file("room/new", MUDLIB_UPDATE);
    ASSERT_GE(fd, 0);
    // One byte at offset 1 turns "abcdef" into "aXcdef". That proves two things about update mode:
    // the old text is kept, and the descriptor is not in append mode, since on Linux pwrite on an
    // O_APPEND descriptor adds at the end whatever the offset.
    ASSERT_EQ(pwrite(fd, "X", 1, 1), 1);
    close(fd);
    EXPECT_EQ(read_text(mudlib / "room" / "new"), "aXcdef");

    fd = open_mudlib_file("room/new", MUDLIB_WRITE);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(read_text(mudlib / "room" / "new"), "") << "write mode empties the file";

    // A link inside to a file not made yet makes that file.
    fs::remove(mudlib / "room" / "made");
    // The link is read from sub, so "../room/made" names room/made in the mudlib, and the new file
    // must appear there while the link stays a link.
    fd = open_mudlib_file("sub/to_be_made", MUDLIB_APPEND);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(fs::is_regular_file(mudlib / "room" / "made"));
    EXPECT_LT(open_mudlib_file("room/missing", MUDLIB_UPDATE), 0) << "update never creates";
    EXPECT_FALSE(fs::exists(mudlib / "room" / "missing"));
    EXPECT_FALSE(append_to_mudlib_file("fifo", "x", 1));
    EXPECT_FALSE(append_to_mudlib_file("link_file", "x", 1));
    expect_outside_untouched();
  });
}

TEST_F(MudlibFiles, ExaminingFollowsNoLinkOut) {
  with_each_method([&](bool) {
    struct stat st;
    ASSERT_TRUE(examine_mudlib_path(".", &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_TRUE(examine_mudlib_path("room", &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_TRUE(examine_mudlib_path("room/x.c", &st));
    EXPECT_EQ(st.st_size, 6);
    ASSERT_TRUE(examine_mudlib_path("fifo", &st)) << "a FIFO is examined without opening it";
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // A link is followed when examined, so one that points out is refused altogether and not
    // reported as a link. Listing entries behave differently: there link_out is shown as a link.
    EXPECT_FALSE(examine_mudlib_path("link_file", &st));
    EXPECT_FALSE(examine_mudlib_path("link_out", &st));
    EXPECT_FALSE(examine_mudlib_path("link_out/secret", &st));
    EXPECT_FALSE(examine_mudlib_path("../outside", &st));
    EXPECT_FALSE(examine_mudlib_path("room/missing", &st));
    ASSERT_TRUE(examine_mudlib_path("alias", &st)) << "a link inside shows its file";
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_TRUE(examine_mudlib_path("room_link", &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_FALSE(examine_mudlib_path("sub/deep_out", &st));
    EXPECT_FALSE(examine_mudlib_path("loop", &st));
    // errno holds the last failure, so this check must stay directly behind the call for "loop";
    // another failing call in between would replace the value.
    EXPECT_EQ(errno, ELOOP);
  });
}

TEST_F(MudlibFiles, RemovingRenamingAndDirectoriesStayInside) {
  with_each_method([&](bool) {
    write_text(mudlib / "room" / "a", "a");
    EXPECT_TRUE(rename_mudlib_path("room/a", "room/b"));
    EXPECT_EQ(read_text(mudlib / "room" / "b"), "a");
    // The three refused renames must leave room/b where it is, because the removal after them
    // expects to find it. That removal also clears the way for the second pass.
    EXPECT_FALSE(rename_mudlib_path("room/b", "../outside/b"));
    EXPECT_FALSE(rename_mudlib_path("room/b", "link_out/b"));
    EXPECT_FALSE(rename_mudlib_path("link_out/secret", "room/stolen"));
    EXPECT_TRUE(remove_mudlib_file("room/b"));
    // The same call as the line before, now with nothing left to remove: a missing file is
    // reported as a failure, not as success.
    EXPECT_FALSE(remove_mudlib_file("room/b"));
    EXPECT_FALSE(remove_mudlib_file("../outside/secret"));
    EXPECT_FALSE(remove_mudlib_file("link_out/secret"));
    EXPECT_FALSE(remove_mudlib_file("/etc/passwd"));
    EXPECT_FALSE(remove_mudlib_file("room/.."));

    EXPECT_TRUE(make_mudlib_directory("room/sub", 0770));
    EXPECT_TRUE(fs::is_directory(mudlib / "room" / "sub"));
    EXPECT_FALSE(make_mudlib_directory("link_out/sub", 0770));
    EXPECT_FALSE(make_mudlib_directory("../outside/sub", 0770));
    // A slash at the end is accepted for a directory, while opening "room/x.c/" as a file is
    // refused.
    EXPECT_TRUE(remove_mudlib_directory("room/sub/"));
    EXPECT_FALSE(fs::exists(mudlib / "room" / "sub"));
    EXPECT_FALSE(remove_mudlib_directory("link_out"));
    expect_outside_untouched();
  });
}

TEST_F(MudlibFiles, ListingsReadThroughTheirOwnDescriptor) {
  // The directory is noted before and after both passes, because a listing that worked by chdir
  // would give the right names and still move the whole process.
  char cwd_before[4096];
  ASSERT_NE(getcwd(cwd_before, sizeof cwd_before), nullptr);
  with_each_method([&](bool) {
    std::vector<std::string> names;
    {
      mudlib_listing listing;
      ASSERT_TRUE(open_mudlib_listing(&listing, "."));
      while (const char* name = next_listing_entry(&listing)) {
        names.push_back(name);
        struct stat st;
        ASSERT_TRUE(examine_listing_entry(&listing, name, &st)) << name;
        if (std::string(name) == "link_out") {
          EXPECT_TRUE(S_ISLNK(st.st_mode)) << "links are not followed";
        }
      }
      struct stat st;
      // An entry is a single name in the listed directory. With a slash in it the lookup would
      // pass through link_out and reach the file outside.
      EXPECT_FALSE(examine_listing_entry(&listing, "link_out/secret", &st));
    }
    // The order in which a directory gives its entries is not defined, so the names are sorted
    // before comparing. "." and ".." come first because the dot sorts before the letters.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "absolute_inside", "alias", "chain", "dangling_out", "fifo",
                                               "link_file", "link_out", "loop", "relative_link_out", "room",
                                               "room_link", "sub"}));
    mudlib_listing listing;
    EXPECT_FALSE(open_mudlib_listing(&listing, "link_out"));
    EXPECT_FALSE(open_mudlib_listing(&listing, "room/x.c"));
    EXPECT_FALSE(open_mudlib_listing(&listing, "fifo"));
    // After a failed open the listing must read as empty, so a caller that goes straight into its
    // loop gets no entries.
    EXPECT_EQ(next_listing_entry(&listing), nullptr);
  });
  char cwd_after[4096];
  ASSERT_NE(getcwd(cwd_after, sizeof cwd_after), nullptr);
  EXPECT_STREQ(cwd_before, cwd_after) << "the current directory never changes";
}

// ---- Safe replacement -------------------------------------------------------------

replacement_step failing_step;
// The hook is given just the step, so the step that is to fail reaches it through failing_step. It
// answers an errno value to make the step fail, or 0 to let it go on.
int fail_at_step(replacement_step step) { return step == failing_step ? ENOSPC : 0; }

TEST_F(MudlibFiles, ReplacementPutsTheNewFileInPlaceOnlyWhenComplete) {
  write_text(mudlib / "room" / "save.o", "old");
  file_replacement r;
  // Declared after r and so destroyed before it: the guard still has a live replacement to work
  // on, also when an ASSERT leaves the test early.
  file_replacement_guard guard{&r};
  ASSERT_TRUE(begin_file_replacement(&r, "room/save.tmp", "room/save.o", 0640));
  EXPECT_TRUE(write_file_replacement(&r, "new ", 4));
  EXPECT_TRUE(write_file_replacement(&r, "text", 4));
  EXPECT_EQ(read_text(mudlib / "room" / "save.o"), "old") << "nothing changes before the rename";
  EXPECT_EQ(finish_file_replacement(&r), REPLACEMENT_DONE);
  EXPECT_EQ(read_text(mudlib / "room" / "save.o"), "new text");
  EXPECT_FALSE(fs::exists(mudlib / "room" / "save.tmp"));
  // Masking with perms::all leaves the nine permission bits. The expected set is the 0640 given to
  // begin_file_replacement: 6 for the owner, 4 for the group, 0 for others.
  EXPECT_EQ(fs::status(mudlib / "room" / "save.o").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(MudlibFiles, ReplacementFailingAtAnyStepKeepsTheOldFile) {
  // One row for each step made to fail. Up to the close the temporary file may be incomplete, so
  // it has to go; at the rename it is complete and stays, holding "new".
  struct Case {
    replacement_step step;
    replacement_result result;
    bool temporary_stays;
  };
  const Case cases[] = {
      {REPLACE_STEP_WRITE, REPLACEMENT_WRITE_FAILED, false},
      {REPLACE_STEP_SYNC, REPLACEMENT_WRITE_FAILED, false},
      {REPLACE_STEP_CLOSE, REPLACEMENT_WRITE_FAILED, false},
      // Interrupted between the complete temporary file and the rename.
      {REPLACE_STEP_RENAME, REPLACEMENT_RENAME_FAILED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.step));
    write_text(mudlib / "room" / "save.o", "old");
    // The rename row leaves its temporary file behind, and a leftover from an earlier row or run
    // would falsify the temporary_stays check.
    fs::remove(mudlib / "room" / "save.tmp");
    failing_step = c.step;
    replacement_fault_hook = fail_at_step;
    file_replacement r;
    file_replacement_guard guard{&r};
    ASSERT_TRUE(begin_file_replacement(&r, "room/save.tmp", "room/save.o", 0640));
    // The result is not looked at here, since in the first row the write is the step that fails.
    // finish_file_replacement must still report that earlier failure as REPLACEMENT_WRITE_FAILED.
    write_file_replacement(&r, "new", 3);
    EXPECT_EQ(finish_file_replacement(&r), c.result);
    replacement_fault_hook = nullptr;
    EXPECT_EQ(read_text(mudlib / "room" / "save.o"), "old");
    EXPECT_EQ(fs::exists(mudlib / "room" / "save.tmp"), c.temporary_stays);
    if (c.temporary_stays) {
      EXPECT_EQ(read_text(mudlib / "room" / "save.tmp"), "new");
    }
  }
}

TEST_F(MudlibFiles, ReplacementRefusesTemporaryFilesThatAreNotPlainFiles) {
  // The file behind linked.tmp. If begin_file_replacement followed the link, it would empty or
  // overwrite this text, which is why "keep" is compared after the refusals.
  write_text(mudlib / "room" / "target", "keep");
  fs::create_symlink("target", mudlib / "room" / "linked.tmp");
  ASSERT_EQ(mkfifo((mudlib / "room" / "fifo.tmp").c_str(), 0600), 0);
  fs::create_directory(mudlib / "room" / "dir.tmp");
  // The one replacement r is handed to begin six times, so a refusal must also leave it fit for
  // the next attempt.
  with_each_method([&](bool) {
    file_replacement r;
    file_replacement_guard guard{&r};
    EXPECT_FALSE(begin_file_replacement(&r, "room/linked.tmp", "room/linked.o", 0640));
    EXPECT_FALSE(begin_file_replacement(&r, "room/fifo.tmp", "room/fifo.o", 0640));
    EXPECT_FALSE(begin_file_replacement(&r, "room/dir.tmp", "room/dir.o", 0640));
    EXPECT_FALSE(begin_file_replacement(&r, "link_out/x.tmp", "link_out/x.o", 0640));
    EXPECT_FALSE(begin_file_replacement(&r, "../outside/x.tmp", "../outside/x.o", 0640));
    EXPECT_FALSE(begin_file_replacement(&r, "room/a.tmp", "other/a.o", 0640)) << "one directory for both";
    EXPECT_EQ(read_text(mudlib / "room" / "target"), "keep");
    expect_outside_untouched();
  });
}

TEST_F(MudlibFiles, AStaleTemporaryFileIsReusedAndEmptied) {
  // Longer than the new text on purpose: writing "ok" over it without emptying it first would give
  // "okmuch longer stale text".
  write_text(mudlib / "room" / "s.tmp", "a much longer stale text");
  file_replacement r;
  file_replacement_guard guard{&r};
  ASSERT_TRUE(begin_file_replacement(&r, "room/s.tmp", "room/s.o", 0640));
  write_file_replacement(&r, "ok", 2);
  ASSERT_EQ(finish_file_replacement(&r), REPLACEMENT_DONE);
  EXPECT_EQ(read_text(mudlib / "room" / "s.o"), "ok");
}

// ---- Path rules and the path check --------------------------------------------------

TEST(PathRules, LegalPaths) {
  struct Case {
    const char* path;
    bool legal;
  };
  // The device names are matched whole and in either case: "AUX" and "x/com4" are refused,
  // "room/nulx.c" is not. One dot in a name is allowed, two are not, even apart as in "obj/a.b.c".
  // "/room/x.c" is illegal here, yet validate_path takes "/room/x", because it drops the leading
  // slash first.
  const Case cases[] = {
      {"room/x.c", true},     {".", true},          {"obj/a.b", true},     {"room/nulx.c", true},
      {"room/nul.c", false},  // a device name with an extension is still the device
      {"room/nul", false},    {"AUX", false},       {"x/com4", false},     {"lpt1", false},
      {"obj/a.b.c", false},   {"room/../secure", false}, {"a..b", false},  {"/room/x.c", false},
      {"room/x c", false},    {"a\\b", false},      {"c:x", false},        {"room/lpt5", true},
  };
  for (const Case& c : cases) EXPECT_EQ(path_is_legal(c.path), c.legal) << c.path;
  EXPECT_FALSE(path_is_legal(nullptr));
}

using test_support::raised_message;

master_path_answer test_answer;
const char* test_replacement;
// The last question put to test_master, as one line of text, so that a test can compare access,
// efun and path at once.
std::string asked;

// Stands in for the master through master_path_hook. A null path is written as "(none)", since a
// null pointer cannot be added to a string, and the replacement is filled in only for
// PATH_REPLACED. With write true, "save_object" and "room/x" the record is "write save_object
// room/x".
master_path_answer test_master(const char* path, object*, const char* efun_name, bool write,
                               path_string* replacement) {
  asked = std::string(write ? "write " : "read ") + efun_name + " " + (path ? path : "(none)");
  if (test_answer == PATH_REPLACED) replacement->assign(test_replacement);
  return test_answer;
}

TEST(PathRules, ValidatePathWithoutAMasterAcceptsLegalPaths) {
  // The cases below rest on the driver's own hook being installed; with another test's hook in
  // place they would test that one instead.
  ASSERT_EQ(master_path_hook, ask_master_about_path);
  struct Case {
    const char* path;
    const char* checked;
  };
  const Case cases[] = {{"/room/x", "room/x"}, {"room/x", "room/x"}, {"", "."}, {"/", "."}};
  for (const Case& c : cases) {
    path_string checked;
    EXPECT_TRUE(validate_path(c.path, nullptr, "save_object", true, &checked)) << c.path;
    EXPECT_EQ(std::string(checked.c_str()), c.checked);
  }
  path_string checked;
  // A missing path gives a plain false, while an illegal one raises a runtime error, as the next
  // two checks show.
  EXPECT_FALSE(validate_path(nullptr, nullptr, "save_object", true, &checked));
  EXPECT_EQ(raised_message([] {
              path_string p;
              validate_path("room/../secure/x", nullptr, "restore_object", false, &p);
            }),
            "Illegal path: room/../secure/x\n");
  // Only one leading slash is dropped: "//etc/passwd" becomes "/etc/passwd", which is still
  // absolute and so illegal. The message quotes the path after that step.
  EXPECT_EQ(raised_message([] {
              path_string p;
              validate_path("//etc/passwd", nullptr, "restore_object", false, &p);
            }),
            "Illegal path: /etc/passwd\n");
}

TEST(PathRules, TheMastersAnswerDecides) {
  // The hook is global and the test without a master asserts the default one, so it is put back at
  // the end whichever of the two runs first.
  auto saved = master_path_hook;
  master_path_hook = test_master;
  path_string checked;
  test_answer = PATH_REFUSED;
  EXPECT_FALSE(validate_path("room/x", nullptr, "save_object", true, &checked));
  EXPECT_EQ(asked, "write save_object room/x");

  test_answer = PATH_REPLACED;
  test_replacement = "/secure/y";
  ASSERT_TRUE(validate_path("room/x", nullptr, "restore_object", false, &checked));
  EXPECT_EQ(asked, "read restore_object room/x");
  EXPECT_EQ(std::string(checked.c_str()), "secure/y") << "the master's path, checked like any other";
  // The master's replacement goes through the same rules as a caller's path, so ".." in it raises
  // the error, and the message names the replacement, not the "room/x" that was asked for.
  test_replacement = "../up";
  EXPECT_EQ(raised_message([] {
              path_string p;
              validate_path("room/x", nullptr, "restore_object", false, &p);
            }),
            "Illegal path: ../up\n");

  test_answer = PATH_ACCEPTED;
  ASSERT_TRUE(validate_path("room/x", nullptr, "save_object", true, &checked));
  EXPECT_EQ(std::string(checked.c_str()), "room/x");
  EXPECT_FALSE(validate_path(nullptr, nullptr, "save_object", true, &checked))
      << "an accepted missing path is the master's bogus answer";
  master_path_hook = saved;
}

}  // namespace
