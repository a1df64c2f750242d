// The file efuns against a scratch mudlib with a master that refuses and
// redirects paths: results and error texts of every efun, escapes through
// "..", absolute paths and symbolic links, large and binary files at the
// bounds of read_file and read_bytes, checked writes, listings that leave
// the current directory alone, and renames of files and directories.
#include "world/file_efuns.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../support/caught_error.h"
#include "../support/mudlib_fixture.h"
#include "../support/test_files.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "platform/files.h"
#include "values/array.h"
#include "values/shared_string.h"

namespace {

namespace fs = std::filesystem;

using test_support::read_text;
using test_support::write_text;

std::string numbered_lines(int count) {
  std::string text;
  for (int i = 1; i <= count; i++) text += "line " + std::to_string(i) + "\n";
  return text;
}

using test_support::raised_message;

// The master: refuses everything below "secure", redirects "redirect" to
// "room/a.c", sends "evil" to a path that climbs out, and records the
// efun names it was asked with.
std::vector<std::string> asked;

master_path_answer test_master(const char* path, object*, const char* efun_name, bool write,
                               path_string* replacement) {
  // A null path counts as the empty string, which matches none of the cases below and so is
  // accepted.
  std::string p = path ? path : "";
  // The question is recorded before the answer is chosen, so refused paths leave a trace too. An
  // entry reads like "write do_rename", and the tests compare it literally.
  asked.push_back(std::string(write ? "write " : "read ") + efun_name);
  // The path arrives as the caller wrote it, with or without the leading "/", so both spellings
  // are tested. A search from position 0 that yields 0 is a prefix test: it catches "secure"
  // itself as well as "secure/x".
  if (p.rfind("secure", 0) == 0 || p.rfind("/secure", 0) == 0) return PATH_REFUSED;
  if (p == "redirect") {
    replacement->assign("/room/a.c");
    return PATH_REPLACED;
  }
  if (p == "evil") {
    // This answer has to fail the path check after the master has given it, which shows that a
    // replacement is not taken on the master's word.
    replacement->assign("room/../../outside/secret");
    return PATH_REPLACED;
  }
  return PATH_ACCEPTED;
}

// Text printed by the efuns piles up here over several calls. SetUp empties it, and a test that
// checks more than one printing call has to clear it in between.
std::string output;
void capture_output(const char* text, size_t length) { output.append(text, length); }

// Results of the string efuns as text, or "0" for the number 0.
std::string text_of(svalue v) {
  // The length comes from the value and not from a search for a terminator, so a zero byte inside
  // a string would show in the comparison.
  std::string s = v.type == T_STRING                     ? std::string(v.u.string, string_value_length(&v))
                  : v.type == T_NUMBER && v.u.number == 0 ? "0"
                                                          : "(other)";
  // The text was copied into s above, so the value can be given up here. Its string must not be
  // read after this.
  release_value(&v);
  return s;
}

// The defaults ask for the whole file. A file holding just "0" would look the same as the failure
// value, so the test files avoid that content.
std::string read_file(const char* f, int32_t start = 0, int32_t lines = 0) {
  svalue r;
  efun_read_file(f, start, lines, &r);
  return text_of(r);
}

// The default length 0 does not mean "to the end" as it does for lines: it yields the number 0, so
// callers that want data pass a length.
std::string read_bytes(const char* f, int32_t start = 0, int32_t length = 0) {
  svalue r;
  efun_read_bytes(f, start, length, &r);
  return text_of(r);
}

// get_dir's result as text: elements joined by ",", "0" for the number 0.
std::string get_dir(const char* path, int32_t mask = 1) {
  svalue r;
  efun_get_dir(path, mask, &r);
  // An answer that is no array goes through text_of, which also releases it. An empty array falls
  // through and becomes "", so "nothing matched" and "could not be listed" stay distinct in the
  // expected results.
  if (r.type != T_ARRAY) return text_of(r);
  std::string s;
  for (uint32_t i = 0; i < r.u.vec->size; i++) {
    const svalue& e = r.u.vec->item[i];
    if (i) s += ",";
    // Names and numbers are mixed in one flat array, so a name with its size comes out as
    // "b.c,10".
    s += e.type == T_STRING ? std::string(e.u.string) : std::to_string(e.u.number);
  }
  release_value(&r);
  return s;
}

// Each test gets a fresh tree with a few small files of known size: a.c has 6 bytes, b.c 10 and
// c.h 2. The hooks, the recorded questions and the captured output are globals, so the fixture
// sets them up anew for each test.
class FileEfuns : public test_support::ScratchTreeTest {
 protected:
  void SetUp() override {
    init_shared_string_table();
    make_scratch_tree("file_efuns");
    // A fatal assertion inside a helper leaves just that helper, so SetUp has to look for the
    // failure itself before it builds on the tree.
    if (HasFatalFailure()) return;
    fs::create_directories(mudlib / "secure");
    write_text(mudlib / "room" / "a.c", "alpha\n");
    write_text(mudlib / "room" / "b.c", "beta beta\n");
    write_text(mudlib / "room" / "c.h", "c\n");
    write_text(mudlib / "secure" / "master.c", "master\n");
    // The target is relative and resolves from the directory holding the link, which is the mudlib
    // root. The link therefore stays inside, and "alias" reads as room/a.c.
    fs::create_symlink("room/a.c", mudlib / "alias");
    ASSERT_TRUE(open_mudlib_directory(mudlib.c_str()));
    // The snapshot has to come before the two assignments below. Taken later, it would hold the
    // test's own hooks, and TearDown would put those back.
    saved_hooks.take();
    master_path_hook = test_master;
    file_efun_output = capture_output;
    asked.clear();
    output.clear();
    char cwd[4096];
    // The directory is remembered so that GetDir can compare it after its listings.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    saved_cwd = cwd;
  }
  void TearDown() override {
    saved_hooks.put_back();
    close_mudlib_directory();
    remove_scratch_tree();
  }

  mudlib_test::driver_hooks_snapshot saved_hooks;
  std::string saved_cwd;
};

TEST_F(FileEfuns, RefusedPathsGiveEachEfunsFailureValueAndAskWithItsName) {
  struct Case {
    const char* asked;
    // The calls are wrapped so that they run inside the loop, after the record is cleared, and not
    // while the table is built. Every result is turned into text, which lets strings, arrays and
    // integers share one column.
    std::function<std::string()> run;
    const char* result;
  };
  // The failure value differs by efun: mostly 0, but -1 for a file size, and 1 for a rename, where
  // 0 means success.
  const Case cases[] = {
      {"read read_file", [] { return read_file("secure/master.c"); }, "0"},
      {"read read_bytes", [] { return read_bytes("secure/master.c", 0, 3); }, "0"},
      {"write write_file", [] { return std::to_string(efun_write_file("secure/x", "t")); }, "0"},
      {"write write_bytes", [] { return std::to_string(efun_write_bytes("secure/master.c", 0, "t")); }, "0"},
      {"read file_size", [] { return std::to_string(efun_file_size("secure/master.c")); }, "-1"},
      {"read get_dir", [] { return get_dir("/secure/"); }, "0"},
      {"read print_file", [] { return std::to_string(efun_cat("secure/master.c", 0, 0)); }, "0"},
      {"read tail", [] { return std::to_string(efun_tail("secure/master.c")); }, "0"},
      {"write remove_file", [] { return std::to_string(efun_rm("secure/master.c")); }, "0"},
      {"write mkdir", [] { return std::to_string(efun_mkdir("secure/d")); }, "0"},
      {"write rmdir", [] { return std::to_string(efun_rmdir("secure")); }, "0"},
      {"write do_rename", [] { return std::to_string(efun_rename("secure/master.c", "room/m.c")); }, "1"},
  };
  for (const Case& c : cases) {
    asked.clear();
    EXPECT_EQ(c.run(), c.result) << c.asked;
    // Reading the front of an empty vector is undefined, so the test has to stop here if the
    // master was not asked.
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), c.asked);
  }
  asked.clear();
  EXPECT_EQ(efun_rename("room/a.c", "secure/m.c"), 1) << "a refused destination refuses the rename";
  // Two questions show that the source was accepted first and the destination was then asked about
  // under the same efun name.
  EXPECT_EQ((std::vector<std::string>{"write do_rename", "write do_rename"}), asked);
  // These checks come after all the refused calls, so a refusal that still removed, moved or
  // overwrote something is caught here.
  EXPECT_EQ(read_text(mudlib / "secure" / "master.c"), "master\n");
  EXPECT_TRUE(fs::exists(mudlib / "room" / "a.c"));
  EXPECT_EQ(output, "");
}

TEST_F(FileEfuns, TheMastersPathReplacesTheGivenOneAndIsCheckedToo) {
  EXPECT_EQ(read_file("redirect"), "alpha\n");
  EXPECT_EQ(efun_file_size("redirect"), 6);
  // The error names the path the master gave, not the "evil" that was passed in.
  EXPECT_EQ(raised_message([] { read_file("evil"); }), "Illegal path: room/../../outside/secret\n");
}

TEST_F(FileEfuns, EscapesAreIllegalOrStayInside) {
  // The first path would end up inside the mudlib and does not start with "secure", so the master
  // accepts it. It has to fail on its ".." alone, wherever that leads.
  const char* illegal[] = {"room/../secure/master.c", "../outside/secret", "room/nul.c", "obj/a.b.c",
                           "room/x y", "c:autoexec.bat", "room\\a.c"};
  for (const char* p : illegal) {
    // Each path goes through one efun that reads and one that writes, and both must raise the same
    // text.
    EXPECT_EQ(raised_message([p] { efun_file_size(p); }), std::string("Illegal path: ") + p + "\n") << p;
    EXPECT_EQ(raised_message([p] { efun_rm(p); }), std::string("Illegal path: ") + p + "\n") << p;
  }
  // A leading "/" is the mudlib root, never the system's.
  EXPECT_EQ(read_file("/room/a.c"), "alpha\n");
  // One leading slash is taken off, as the message shows. What remains is still absolute, and that
  // makes it illegal.
  EXPECT_EQ(raised_message([] { efun_file_size("//etc/passwd"); }), "Illegal path: /etc/passwd\n");
  // Links inside the mudlib work; links leading out are dead ends.
  EXPECT_EQ(read_file("alias"), "alpha\n");
  EXPECT_EQ(read_file("link_file"), "0");
  EXPECT_EQ(read_bytes("link_out/secret", 0, 6), "0");
  EXPECT_EQ(efun_file_size("link_out/secret"), -1);
  EXPECT_EQ(efun_cat("link_file", 0, 0), 0);
  EXPECT_EQ(efun_tail("link_out/secret"), 0);
  EXPECT_EQ(get_dir("/link_out/"), "0");
  // The two writing efuns fail differently on such links: write_bytes returns 0, while write_file
  // raises an error.
  EXPECT_EQ(efun_write_bytes("link_file", 0, "XX"), 0);
  EXPECT_EQ(raised_message([] { efun_write_file("link_out/new", "x"); }),
            "Wrong permissions for opening file link_out/new for append.\n");
  EXPECT_EQ(efun_rm("link_out/secret"), 0);
  EXPECT_EQ(efun_mkdir("link_out/d"), 0);
  EXPECT_EQ(efun_rmdir("link_out"), 0) << "a link is no directory";
  // "(no error)" is what raised_message gives when nothing was raised, so these two lines demand
  // some error without fixing its wording.
  EXPECT_NE(raised_message([] { efun_rename("room/a.c", "link_out/a.c"); }), "(no error)");
  EXPECT_NE(raised_message([] { efun_rename("link_out/secret", "room/s"); }), "(no error)");
  EXPECT_EQ(output, "");
  // This has to follow all the attempts above, since several of them try to write, create or
  // remove something beyond the links.
  expect_outside_untouched();
  EXPECT_TRUE(fs::exists(mudlib / "room" / "a.c"));
}

TEST_F(FileEfuns, ReadFileLinesAndBounds) {
  write_text(mudlib / "room" / "lines", numbered_lines(5));
  write_text(mudlib / "room" / "dos", "one\r\ntwo\r\nthree\r\n");
  // The explicit length 13 keeps the zero byte, where the literal would otherwise end. The bytes
  // 0, 1, 0x7f, 0x80 and 0xff each come back as one space, while the tab and the carriage return
  // that stands before no newline survive.
  write_text(mudlib / "room" / "binary", std::string("a\0b\x01\x7f\x80\xff\tc\r d\n", 13));
  write_text(mudlib / "room" / "empty", "");
  write_text(mudlib / "room" / "noend", "x\ny");
  struct Case {
    const char* file;
    int32_t start, lines;
    std::string expected;
  };
  const Case cases[] = {
      {"room/lines", 0, 0, numbered_lines(5)},
      {"room/lines", 1, 2, "line 1\nline 2\n"},
      {"room/lines", 4, 0, "line 4\nline 5\n"},
      {"room/lines", 5, 1, "line 5\n"},
      {"room/lines", 2, -1, "line 2\nline 3\nline 4\nline 5\n"},
      {"room/lines", 6, 0, "0"},
      {"room/lines", 1, -2, "0"},
      {"room/lines", -3, 1, "line 1\n"},
      {"room/dos", 0, 0, "one\ntwo\nthree\n"},
      {"room/dos", 2, 1, "two\n"},
      {"room/binary", 0, 0, std::string("a b    \tc\r d\n")},
      {"room/empty", 0, 0, "0"},
      {"room/noend", 2, 0, "y"},
      {"room/missing", 0, 0, "0"},
      {"room", 0, 0, "0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_file(c.file, c.start, c.lines), c.expected) << c.file << " " << c.start << " " << c.lines;
}

TEST_F(FileEfuns, ReadFileOfHugeFiles) {
  // 60000 bytes of lines: read whole it is refused; by lines it is read,
  // also far beyond the first buffer-full.
  std::string text;
  // The size is tested before each line is added, so the text ends just past the mark: 2351 lines
  // and 60019 bytes. A line is 23 to 26 bytes long, depending on the digits of its number.
  for (int i = 1; text.size() < 60000; i++) text += "l" + std::to_string(i) + std::string(20, 'x') + "\n";
  write_text(mudlib / "room" / "huge", text);
  EXPECT_EQ(read_file("room/huge"), "0");
  std::istringstream in(text);
  std::vector<std::string> lines;
  // getline drops the newline, so it is put back to make each element equal to the piece of the
  // file it came from.
  for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
  std::string first_ten;
  for (int i = 0; i < 10; i++) first_ten += lines[size_t(i)];
  EXPECT_EQ(read_file("room/huge", 1, 10), first_ten);
  int n = int(lines.size());
  // Lines count from 1 but the vector from 0, so a read from line n - 1 returns elements n - 2 and
  // n - 1, the last two.
  EXPECT_EQ(read_file("room/huge", n - 1, 0), lines[size_t(n - 2)] + lines[size_t(n - 1)]);
  EXPECT_EQ(read_file("room/huge", n + 1, 0), "0");
  // More lines than one buffer holds: refused with a count, cut with -1.
  EXPECT_EQ(read_file("room/huge", 1, 50000), "0");
  std::string cut = read_file("room/huge", 1, -1);
  // The exact place of the cut is left open. The result must fit the limit, be of a useful size,
  // and match the file from its first byte.
  EXPECT_LE(cut.size(), size_t(READ_FILE_MAX_SIZE));
  EXPECT_GT(cut.size(), size_t(40000));
  EXPECT_EQ(text.compare(0, cut.size(), cut), 0);
  // A huge binary file without newlines.
  write_text(mudlib / "room" / "blob", std::string(120000, '\0'));
  EXPECT_EQ(read_file("room/blob"), "0");
  EXPECT_EQ(read_file("room/blob", 2, 0), "0") << "no second line";
}

TEST_F(FileEfuns, ReadBytes) {
  write_text(mudlib / "room" / "bytes", "0123456789abcdefghij");
  // The length 5 keeps the zero byte and the "cd" behind it in the file. The read is expected to
  // stop at the zero and give "ab".
  write_text(mudlib / "room" / "zero", std::string("ab\0cd", 5));
  write_text(mudlib / "room" / "big", std::string(60000, 'z'));
  struct Case {
    const char* file;
    int32_t start, length;
    std::string expected;
  };
  // A negative start counts from the end: in a file of 20 bytes, -10 is offset 10. One that
  // reaches before the beginning is moved to offset 0, so -100 with length 3 gives "012". A read
  // past the end is shortened, as 15 with 100 gives 5 bytes, but a start at the end itself gives
  // 0. Length 50000 is accepted and 50001 is not.
  const Case cases[] = {
      {"room/bytes", -10, 10, "abcdefghij"},
      {"room/bytes", 5, 3, "567"},
      {"room/bytes", 15, 100, "fghij"},
      {"room/bytes", 0, 0, "0"},
      {"room/bytes", 20, 1, "0"},
      {"room/bytes", -100, 3, "012"},
      {"room/bytes", 0, -1, "0"},
      {"room/bytes", 0, 50001, "0"},
      {"room/zero", 0, 5, "ab"},
      {"room/big", 0, 50000, std::string(50000, 'z')},
      {"room/big", -5, 50000, "zzzzz"},
      {"room/missing", 0, 5, "0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_bytes(c.file, c.start, c.length), c.expected) << c.file << " " << c.start << " " << c.length;
}

TEST_F(FileEfuns, WriteFileAndWriteBytes) {
  EXPECT_EQ(efun_write_file("room/log", "one\n"), 1);
  // The view carries its own length of 5, so the zero byte is written along with the newline
  // behind it: 4 bytes from the first call and 5 from this one make the 9 expected.
  EXPECT_EQ(efun_write_file("/room/log", std::string_view("two\0\n", 5)), 1);
  EXPECT_EQ(read_text(mudlib / "room" / "log"), std::string("one\ntwo\0\n", 9));
  EXPECT_EQ(raised_message([] { efun_write_file("room", "x"); }),
            "Wrong permissions for opening file room for append.\n");
  EXPECT_EQ(raised_message([] { efun_write_file("nodir/x", "x"); }),
            "Wrong permissions for opening file nodir/x for append.\n");

  write_text(mudlib / "room" / "w", "0123456789");
  // Unlike write_file, write_bytes updates existing files and does not create one.
  EXPECT_EQ(efun_write_bytes("room/missing", 0, "x"), 0);
  EXPECT_FALSE(fs::exists(mudlib / "room" / "missing"));
  // The content goes from 0123456789 to 01ab456789, then to 01ab4567YZ because -2 in 10 bytes is
  // offset 8, and then grows to 12 bytes. Offset 13 would leave a gap and is refused.
  EXPECT_EQ(efun_write_bytes("room/w", 2, "ab"), 1);
  EXPECT_EQ(efun_write_bytes("room/w", -2, "YZ"), 1);
  EXPECT_EQ(efun_write_bytes("room/w", 10, "++"), 1) << "the end appends";
  EXPECT_EQ(efun_write_bytes("room/w", 13, "no"), 0);
  // A start before the beginning is refused here, while read_bytes moves it to 0.
  EXPECT_EQ(efun_write_bytes("room/w", -20, "no"), 0);
  EXPECT_EQ(efun_write_bytes("room/w", 0, ""), 0);
  EXPECT_EQ(efun_write_bytes("room/w", 0, std::string(50001, 'q')), 0);
  // One comparison at the end also proves that the refused writes left no bytes behind.
  EXPECT_EQ(read_text(mudlib / "room" / "w"), "01ab4567YZ++");
}

TEST_F(FileEfuns, WritesThatDoNotReachTheFileGiveZero) {
  // A file size limit makes the write fail with EFBIG (the signal ignored).
  write_text(mudlib / "room" / "limited", "");
  write_text(mudlib / "room" / "w", std::string(90, 'b'));
  // By default this signal ends the process, so it must be ignored before the limit can show
  // itself as a failed write.
  auto saved_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Just the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again afterwards.
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // Both writes begin below the limit of 100 bytes and cross it: the first needs 1000 bytes, the
  // second runs from 80 to 130.
  int32_t appended = efun_write_file("room/limited", std::string(1000, 'a'));
  int32_t updated = efun_write_bytes("room/w", 80, std::string(50, 'c'));
  // The limit holds for the whole process, including any report the test program writes to a file.
  // The results are therefore kept in variables and checked after it is lifted.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, saved_handler);
  EXPECT_EQ(appended, 0);
  EXPECT_EQ(updated, 0);
}

TEST_F(FileEfuns, FileSize) {
  EXPECT_EQ(efun_file_size("/"), -2);
  // -2 marks a directory and -1 a path that cannot be examined. The link "alias" is followed, so
  // it shows the 6 bytes of its target.
  EXPECT_EQ(efun_file_size("room"), -2);
  EXPECT_EQ(efun_file_size("room/b.c"), 10);
  EXPECT_EQ(efun_file_size("alias"), 6);
  EXPECT_EQ(efun_file_size("room/missing"), -1);
}

TEST_F(FileEfuns, GetDir) {
  fs::create_directory(mudlib / "room" / "sub");
  struct Case {
    const char* path;
    int32_t mask;
    std::string expected;
  };
  // The mask picks what is given for each match: 1 the name, 2 the size, 4 the time; 0 and 8 pick
  // nothing and give an empty array. A path ending in "/" or "/." lists the contents, without it
  // the entry itself is matched. The pattern "*" also yields "." and "..", which the plain listing
  // leaves out. A pattern without matches gives an empty array, but a missing directory gives 0.
  const Case cases[] = {
      {"/room/", 1, "a.c,b.c,c.h,sub"},
      {"/room/.", 1, "a.c,b.c,c.h,sub"},
      {"/room", 1, "room"},
      {"/room", 3, "room,-2"},
      {"/room/b.c", 3, "b.c,10"},
      {"/room/*.c", 3, "a.c,6,b.c,10"},
      {"/room/?.h", 1, "c.h"},
      {"/room/*", 1, ".,..,a.c,b.c,c.h,sub"},
      {"/room/x*", 1, ""},
      {"/room/nothing", 1, ""},
      {"/nodir/*", 1, "0"},
      {"/room/", 0, ""},
      {"/room/", 8, ""},
      {"/room/sub", 2, "-2"},
      {"/room/a.c/", 1, "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(get_dir(c.path, c.mask), c.expected) << c.path << " " << c.mask;

  // The pattern escape cannot be used: a backslash makes the path illegal.
  EXPECT_EQ(raised_message([] { get_dir("/room/\\*"); }), "Illegal path: room/\\*\n");
  // A link leading out is there, but unexaminable and not listable.
  EXPECT_EQ(get_dir("/link_out", 7), "link_out,-1,0");
  EXPECT_EQ(get_dir("/link_out/", 1), "0");
  struct stat st;
  // The file was written moments ago, so its time is not known beforehand and is taken from the
  // system. It is narrowed to int32_t to match the number in the result.
  ASSERT_EQ(stat((mudlib / "room" / "a.c").c_str(), &st), 0);
  EXPECT_EQ(get_dir("/room/a.c", 7), "a.c,6," + std::to_string(int32_t(st.st_mtime)));
  // Bit 32 keeps the directory's order: the same names in some order.
  std::string unsorted = get_dir("/room/", 32 | 1);
  // A set forgets the order, which depends on the file system.
  std::set<std::string> names;
  std::stringstream in(unsorted);
  for (std::string n; std::getline(in, n, ',');) names.insert(n);
  EXPECT_EQ(names, (std::set<std::string>{"a.c", "b.c", "c.h", "sub"}));
  // The root, and links: one inside shows its file, one leading out -1.
  EXPECT_NE(get_dir("/", 1).find("room"), std::string::npos);
  std::string root_sizes = get_dir("/", 3);
  EXPECT_NE(root_sizes.find("alias,6"), std::string::npos) << root_sizes;
  EXPECT_NE(root_sizes.find("link_file,-1"), std::string::npos) << root_sizes;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(cwd), saved_cwd) << "listing never changes the current directory";
}

TEST_F(FileEfuns, Cat) {
  write_text(mudlib / "room" / "long", numbered_lines(120));
  // The result counts the lines printed. The notice about truncation is not among them, so it is
  // 50 here although 51 lines come out.
  EXPECT_EQ(efun_cat("room/long", 0, 0), 50);
  EXPECT_EQ(output, numbered_lines(50) + "*****TRUNCATED****\n");
  output.clear();
  EXPECT_EQ(efun_cat("room/long", 200, 0), 0);
  EXPECT_EQ(output, "");
  EXPECT_EQ(efun_cat("room/long", 119, 5), 2);
  EXPECT_EQ(output, "line 119\nline 120\n");
  output.clear();
  EXPECT_EQ(efun_cat("room/long", 1, 100), 50) << "at most 50 lines a call";
  output.clear();
  // A count of -1 means "the rest" for read_file, but here it prints nothing, as does a negative
  // start.
  EXPECT_EQ(efun_cat("room/long", 0, -1), 0);
  EXPECT_EQ(efun_cat("room/long", -1, 1), 0);
  EXPECT_EQ(efun_cat("room/missing", 0, 0), 0);
  EXPECT_EQ(output, "");
  // Long lines come in pieces of 999 characters; DOS line ends lose the CR.
  write_text(mudlib / "room" / "wide", std::string(2000, 'w') + "\nend\r\n");
  // The long line makes pieces of 999, 999 and 2 characters, the last with the newline, and "end"
  // is the fourth. Pieces count as lines, for the result as well as for the start.
  EXPECT_EQ(efun_cat("room/wide", 0, 0), 4);
  EXPECT_EQ(output, std::string(2000, 'w') + "\nend\n");
  output.clear();
  EXPECT_EQ(efun_cat("room/wide", 3, 1), 1);
  EXPECT_EQ(output, "ww\n") << "the third piece is the rest of the long line";
}

TEST_F(FileEfuns, Tail) {
  write_text(mudlib / "room" / "short", "a\nb\n");
  // tail returns 1 for success, not a count of lines as efun_cat does.
  EXPECT_EQ(efun_tail("room/short"), 1);
  EXPECT_EQ(output, "a\nb\n");
  output.clear();
  // 500 lines make 4392 bytes, meant to be more than tail shows at once, so that the start of the
  // output falls inside the file.
  std::string text = numbered_lines(500);
  write_text(mudlib / "room" / "long", text);
  EXPECT_EQ(efun_tail("room/long"), 1);
  // Without this, an empty output would pass the size check and the comparison with the end of the
  // text.
  ASSERT_FALSE(output.empty());
  EXPECT_LE(output.size(), size_t(TAIL_SPAN));
  EXPECT_EQ(output.rfind("line ", 0), 0u) << "starts at a whole line";
  // The output must be the very end of the file, byte for byte, so nothing is dropped behind the
  // last line.
  EXPECT_EQ(text.compare(text.size() - output.size(), output.size(), output), 0);
  output.clear();
  EXPECT_EQ(efun_tail("room"), 0);
  EXPECT_EQ(efun_tail("room/missing"), 0);
  EXPECT_EQ(output, "");
}

TEST_F(FileEfuns, RmMkdirRmdir) {
  EXPECT_EQ(efun_rm("room/a.c"), 1);
  EXPECT_FALSE(fs::exists(mudlib / "room" / "a.c"));
  EXPECT_EQ(efun_rm("room/a.c"), 0);
  EXPECT_EQ(efun_rm("room"), 0) << "rm removes no directory";
  EXPECT_EQ(efun_mkdir("/room/new"), 1);
  struct stat st;
  ASSERT_EQ(stat((mudlib / "room" / "new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The rights of owner and group are left open, since they can depend on the umask of whoever
  // runs the test.
  EXPECT_EQ(st.st_mode & 0007, 0u) << "no rights for others";
  EXPECT_EQ(efun_mkdir("room/new"), 0);
  EXPECT_EQ(efun_mkdir("nodir/new"), 0);
  EXPECT_EQ(efun_rmdir("room"), 0) << "not empty";
  EXPECT_EQ(efun_rmdir("room/new"), 1);
  EXPECT_EQ(efun_rmdir("room/new"), 0);
  EXPECT_EQ(efun_rmdir("room/b.c"), 0);
}

TEST_F(FileEfuns, RenameMovesFilesAndDirectories) {
  // The text "alpha" is followed from name to name: a.c, z.c, b.c, obj/b.c and at last b.c in the
  // root. Each step needs the one before it, and 0 means success.
  EXPECT_EQ(efun_rename("room/a.c", "room/z.c"), 0);
  EXPECT_EQ(read_text(mudlib / "room" / "z.c"), "alpha\n");
  EXPECT_FALSE(fs::exists(mudlib / "room" / "a.c"));
  EXPECT_EQ(efun_rename("room/z.c", "room/b.c"), 0) << "an existing file is replaced";
  EXPECT_EQ(read_text(mudlib / "room" / "b.c"), "alpha\n");
  fs::create_directory(mudlib / "obj");
  EXPECT_EQ(efun_rename("/room/b.c", "/obj"), 0) << "into a directory under the same name";
  EXPECT_EQ(read_text(mudlib / "obj" / "b.c"), "alpha\n");
  EXPECT_EQ(efun_rename("obj/b.c", "/"), 0) << "\"/\" is the mudlib root";
  EXPECT_EQ(read_text(mudlib / "b.c"), "alpha\n");
  // Directories move with their contents, whatever their names hold.
  fs::create_directory(mudlib / "it's");
  write_text(mudlib / "it's" / "f", "f");
  // A quote and a leading dash would be misread by a shell or by a command's options, so this
  // holds the rename to literal names. The source also carries a trailing slash, which must not
  // matter.
  EXPECT_EQ(efun_rename("it's/", "-rf"), 0);
  EXPECT_EQ(read_text(mudlib / "-rf" / "f"), "f");
  // The target now exists as a directory, so the source goes inside it and keeps its own name.
  EXPECT_EQ(efun_rename("-rf", "obj"), 0);
  EXPECT_EQ(read_text(mudlib / "obj" / "-rf" / "f"), "f");
  expect_outside_untouched();
}

TEST_F(FileEfuns, RenameErrors) {
  fs::create_directory(mudlib / "obj");
  // A directory named like the file is placed in obj, so moving room/c.h into obj meets a target
  // it may not replace. The error names that final target, not "obj".
  fs::create_directory(mudlib / "obj" / "c.h");
  // Two names for one file: the system's own rename would report success here and change nothing,
  // so the case has to be noticed beforehand.
  fs::create_hard_link(mudlib / "room" / "a.c", mudlib / "room" / "same.c");
  struct Case {
    const char* from;
    const char* to;
    const char* message;
  };
  const Case cases[] = {
      {"room/none", "room/x", "room/none: lstat failed\n"},
      {"room/a.c", "room/same.c", "`room/a.c' and `room/same.c' are the same file"},
      {"room/c.h", "obj", "obj/c.h: cannot overwrite directory"},
      {"room", "room/sub", "cannot move `room' to `room/sub'"},
      {"room/b.c", "nodir/b.c", "cannot move `room/b.c' to `nodir/b.c'"},
      {"room/b.c", "room/../b.c", "Illegal path: room/../b.c\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(raised_message([&c] { efun_rename(c.from, c.to); }), c.message) << c.from;
  // A failed rename must leave its source where it was, with its content.
  EXPECT_EQ(read_text(mudlib / "room" / "b.c"), "beta beta\n");
  EXPECT_TRUE(fs::exists(mudlib / "room" / "c.h"));
}

// It fails just as the system's rename does between two file systems, so the copying path can be
// tested on a single one. The reason travels in errno, which has to be set when false is returned.
bool cross_device_rename(std::string_view, std::string_view) {
  errno = EXDEV;
  return false;
}

TEST_F(FileEfuns, RenameAcrossDevicesCopiesFiles) {
  file_efun_rename_step = cross_device_rename;
  // A distinct mode is set on the source, so the check below can tell whether the copy took it
  // over.
  ASSERT_EQ(chmod((mudlib / "room" / "a.c").c_str(), 0640), 0);
  // The old target is longer than the 6 bytes that replace it. A copy that did not empty it first
  // would leave the rest of the old text behind.
  write_text(mudlib / "room" / "old", "old contents, longer than the new");
  EXPECT_EQ(efun_rename("room/a.c", "room/old"), 0);
  EXPECT_EQ(read_text(mudlib / "room" / "old"), "alpha\n");
  EXPECT_FALSE(fs::exists(mudlib / "room" / "a.c"));
  struct stat st;
  ASSERT_EQ(stat((mudlib / "room" / "old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Big enough for several copy blocks.
  std::string big(30000, 'q');
  write_text(mudlib / "room" / "big", big);
  EXPECT_EQ(efun_rename("room/big", "room/big2"), 0);
  EXPECT_EQ(read_text(mudlib / "room" / "big2"), big);
  fs::create_directory(mudlib / "d");
  // Copying is for regular files: a directory cannot be moved this way and gives an error.
  EXPECT_EQ(raised_message([] { efun_rename("d", "e"); }), "cannot move `d' to `e'");
  // The link itself is judged, not the file it points to, so "alias" is refused although room/a.c
  // could be copied.
  EXPECT_EQ(raised_message([] { efun_rename("alias", "alias2"); }),
            "cannot move `alias' across filesystems: Not a regular file\n");
}

}  // namespace

// ---- The efuns from Vesk code, with a master object answering -------------------------

namespace {

// The mudlib of tests/mudlibs/files, copied to a scratch directory.
class FileEfunsFromVesk : public mudlib_test::ScratchMudlibTest {
 protected:
  object* files = nullptr;

  void SetUp() override {
    make_scratch_mudlib("file_efuns_vesk", "mudlib");
    if (HasFatalFailure()) return;
    // The source path of this test leads to the mudlib: two steps up from
    // tests/world/file_efuns_test.cc is tests, and mudlibs/files lies below it.
    fs::copy(fs::path(__FILE__).parent_path().parent_path() / "mudlibs" / "files", mudlib, fs::copy_options::recursive);
    fs::create_directories(root / "outside");
    write_text(root / "outside" / "secret", "secret\n");
    // The link goes into room, which exists once the copy above is done, and points at a directory
    // beside the mudlib.
    fs::create_directory_symlink(root / "outside", mudlib / "room" / "out");
    open_scratch_mudlib();
    if (HasFatalFailure()) return;
    register_file_efuns();
    // This time the real hook is under test: it puts the question to the master object loaded
    // below, not to a C++ function.
    master_path_hook = ask_master_about_path;
    file_efun_output = capture_output;
    output.clear();
    answer_applies_from_test_master();
    ASSERT_EQ(load("obj/master", &mudlib_test::test_master), "obj/master");
    ASSERT_EQ(load("obj/files", &files), "obj/files");
    // Loading may already have caused questions. They are fetched and dropped here, so the first
    // case of a test sees just its own.
    questions();
  }

  // What the master was asked since the last call.
  std::string questions() { return vesk_test::call(mudlib_test::test_master, "questions"); }

  // The result comes back as source text: strings are quoted and escaped, arrays are written "({
  // ... })", and a raised error starts with "error: ".
  std::string run(const char* fn, const std::vector<svalue>& args) { return vesk_test::call(files, fn, args); }
  // The tables pass string literals, which live as long as the program, and nothing here releases
  // the values.
  static svalue s(const char* text) { return vesk_test::borrowed(text); }
  static svalue n(int32_t v) { return number_value(v); }
};

TEST_F(FileEfunsFromVesk, TheMasterIsAskedWithPathUserEfunAndCaller) {
  struct Case {
    const char* fn;
    std::vector<svalue> args;
    const char* result;
    const char* asked;
  };
  // The order matters, as later rows use what earlier ones left. room/log is written as "one",
  // patched to "ONe", moved into room/sub and removed there, which leaves the directory empty for
  // rmdir. Starting at -6 in the 17 bytes of a.txt is offset 11, where "gamma" begins. A rename
  // with a refused source asks once, since the destination no longer matters.
  const Case cases[] = {
      {"read", {s("/room/a.txt")}, "\"alpha\\nbeta\\ngamma\\n\"", "({ \"read /room/a.txt joe read_file obj/files\" })"},
      {"read_lines", {s("room/a.txt"), n(2), n(1)}, "\"beta\\n\"", "({ \"read room/a.txt joe read_file obj/files\" })"},
      {"read", {s("secure/key.txt")}, "0", "({ \"read secure/key.txt joe read_file obj/files\" })"},
      {"read", {s("notes")}, "\"kept notes\\n\"", "({ \"read notes joe read_file obj/files\" })"},
      {"bytes", {s("room/a.txt"), n(-6), n(5)}, "\"gamma\"", "({ \"read room/a.txt joe read_bytes obj/files\" })"},
      {"size", {s("/")}, "-2", "({ \"read / joe file_size obj/files\" })"},
      {"size", {s("/secure/key.txt")}, "-1", "({ \"read /secure/key.txt joe file_size obj/files\" })"},
      {"write", {s("room/log"), s("one\n")}, "1", "({ \"write room/log joe write_file obj/files\" })"},
      {"patch", {s("room/log"), n(0), s("ON")}, "1", "({ \"write room/log joe write_bytes obj/files\" })"},
      {"read", {s("room/log")}, "\"ONe\\n\"", "({ \"read room/log joe read_file obj/files\" })"},
      {"dir", {s("/room/*.txt"), n(3)}, "({ \"a.txt\", 17, \"notes.txt\", 11 })",
       "({ \"read /room/*.txt joe get_dir obj/files\" })"},
      {"show", {s("room/a.txt")}, "3", "({ \"read room/a.txt joe print_file obj/files\" })"},
      {"last", {s("room/a.txt")}, "1", "({ \"read room/a.txt joe tail obj/files\" })"},
      {"make", {s("room/sub")}, "1", "({ \"write room/sub joe mkdir obj/files\" })"},
      {"move", {s("room/log"), s("room/sub")}, "0",
       "({ \"write room/log joe do_rename obj/files\", \"write room/sub joe do_rename obj/files\" })"},
      {"remove", {s("room/sub/log")}, "1", "({ \"write room/sub/log joe remove_file obj/files\" })"},
      {"unmake", {s("room/sub")}, "1", "({ \"write room/sub joe rmdir obj/files\" })"},
      {"move", {s("secure/key.txt"), s("room/key.txt")}, "1",
       "({ \"write secure/key.txt joe do_rename obj/files\" })"},
      {"remove", {s("secure/key.txt")}, "0", "({ \"write secure/key.txt joe remove_file obj/files\" })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.fn, c.args), c.result) << c.fn;
    // Fetching the questions also empties the record, so it must be done once per case, even where
    // the result was wrong.
    EXPECT_EQ(questions(), c.asked) << c.fn;
  }
  // The file appears twice: print_file and tail each printed it whole.
  EXPECT_EQ(output, "alpha\nbeta\ngamma\nalpha\nbeta\ngamma\n");
  EXPECT_EQ(read_text(mudlib / "secure" / "key.txt"), "top secret\n");
}

TEST_F(FileEfunsFromVesk, PathsThatWouldLeaveTheMudlibFail) {
  struct Case {
    const char* fn;
    std::vector<svalue> args;
    const char* result;
  };
  // These are the checks of the C++ tests seen from Vesk code: an illegal path arrives as an error
  // without the final newline, while a link leading out gives the efun's ordinary failure value.
  // Writing is the exception, as it raises an error there too.
  const Case cases[] = {
      {"read", {s("room/../secure/key.txt")}, "error: Illegal path: room/../secure/key.txt"},
      {"read", {s("//etc/passwd")}, "error: Illegal path: /etc/passwd"},
      {"read", {s("room/nul.c")}, "error: Illegal path: room/nul.c"},
      {"read", {s("room/out/secret")}, "0"},
      {"size", {s("room/out/secret")}, "-1"},
      {"dir", {s("room/out/"), n(1)}, "0"},
      {"write", {s("room/out/new"), s("x")}, "error: Wrong permissions for opening file room/out/new for append."},
      {"remove", {s("room/out/secret")}, "0"},
      {"make", {s("room/out/d")}, "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.fn, c.args), c.result) << c.fn;
  // The results alone do not prove that nothing happened outside, so the target directory is
  // examined directly: the secret is intact and neither new name exists.
  EXPECT_EQ(read_text(root / "outside" / "secret"), "secret\n");
  EXPECT_FALSE(fs::exists(root / "outside" / "new"));
  EXPECT_FALSE(fs::exists(root / "outside" / "d"));
}

}  // namespace
