// The count of programs in memory and their bytes, as "status" shows them
// under "Prog blocks": a program counts from its compilation until its
// last user (object, clone or inheriting program) lets it go, through
// loads, clones, inheritance, failed compilations and updates.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "../support/mudlib_fixture.h"
#include "compiler/program.h"
#include "world/driver_commands.h"

namespace {

class ProgramStatistics : public mudlib_test::ScratchMudlibTest {
 protected:
  int32_t programs_before = 0;
  int64_t bytes_before = 0;

  void SetUp() override {
    start_scratch_mudlib("program_stats_test");
    if (HasFatalFailure()) return;
    command_giver = nullptr;
    programs_before = programs_in_memory;
    bytes_before = program_bytes_in_memory;
    write("obj/base.c", "int level;\nint query_level() { return level; }\n");
    write("obj/room.c", "inherit \"obj/base\";\nstring short_text;\nstring query_short() { return short_text; }\n");
  }

  // The counts made since the test began.
  int32_t programs() const { return programs_in_memory - programs_before; }
  int64_t bytes() const { return program_bytes_in_memory - bytes_before; }

  // The listing "status <argument>" sends (to standard output here, with
  // no user to receive it; each message begins with "]").
  static std::string status(const char* argument) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(status_listing(argument));
    return testing::internal::GetCapturedStdout();
  }

  static void destruct(object* ob) {
    forced_destruct(ob);
    release_destructed_objects();
  }
};

TEST_F(ProgramStatistics, ProgramsCountFromCompilationUntilTheirLastUserGoes) {
  object* room = nullptr;
  ASSERT_EQ(load("obj/room", &room), "obj/room");  // loads obj/base first
  object* base = find_loaded_object("obj/base");
  ASSERT_NE(base, nullptr);
  program* base_prog = base->prog;
  int64_t base_bytes = base_prog->block_size;
  int64_t room_bytes = room->prog->block_size;
  EXPECT_EQ(programs(), 2);
  EXPECT_EQ(bytes(), base_bytes + room_bytes);

  // A clone shares its blueprint's program.
  object* clone = clone_object("obj/room");
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(programs(), 2);

  // The base blueprint goes, but the room's program still inherits its
  // program.
  destruct(base);
  EXPECT_EQ(programs(), 2);
  EXPECT_EQ(bytes(), base_bytes + room_bytes);

  // Files that do not compile make no program that stays.
  write("obj/broken.c", "int f() { return missing; }\n");
  EXPECT_EQ(load("obj/broken"), "error: Error in loading object");
  write("obj/orphan.c", "inherit \"obj/nowhere\";\n");
  EXPECT_NE(load("obj/orphan").rfind("error:", 0), std::string::npos);
  EXPECT_EQ(programs(), 2);

  // Update: the room and its clone go, and with them both programs; the
  // room is loaded again, and obj/base with it.
  destruct(clone);
  EXPECT_EQ(programs(), 2);
  destruct(room);
  EXPECT_EQ(programs(), 0);
  EXPECT_EQ(bytes(), 0);
  ASSERT_EQ(load("obj/room", &room), "obj/room");
  EXPECT_EQ(programs(), 2);
  EXPECT_EQ(bytes(), base_bytes + room_bytes);

  destruct_all_objects();
  EXPECT_EQ(programs(), 0);
  EXPECT_EQ(bytes(), 0);
}

// The figures of a "%8d %8d" status line that begins with `label`.
bool status_figures(const std::string& text, const std::string& label, long* count, long* bytes) {
  size_t at = text.find("]" + label);
  if (at == std::string::npos) return false;
  return std::sscanf(text.c_str() + at + 1 + label.size(), "%ld %ld", count, bytes) == 2;
}

TEST_F(ProgramStatistics, StatusShowsTheProgramsAndCountsThemInTheTotal) {
  ASSERT_EQ(load("obj/room"), "obj/room");
  std::string text = status("");
  long count = 0, prog_bytes = 0;
  ASSERT_TRUE(status_figures(text, "Prog blocks:", &count, &prog_bytes)) << text;
  EXPECT_EQ(count, long(programs_in_memory));
  EXPECT_EQ(prog_bytes, long(program_bytes_in_memory));
  EXPECT_GE(count, 2);
  char line[128];
  std::snprintf(line, sizeof line, "]Prog blocks:\t\t\t%8d %8d (0 swapped, 0 Kbytes)\n", int(programs_in_memory),
                int(program_bytes_in_memory));
  EXPECT_NE(text.find(line), std::string::npos) << text;

  // The total is the sum of what the listing counts, the programs among it.
  long total = 0;
  size_t at = text.find("]Total:");
  ASSERT_NE(at, std::string::npos) << text;
  ASSERT_EQ(std::sscanf(text.c_str() + at + 7, "%ld", &total), 1);
  long n = 0, objects = 0, arrays = 0, mappings = 0;
  ASSERT_TRUE(status_figures(text, "Objects:", &n, &objects));
  ASSERT_TRUE(status_figures(text, "Arrays:", &n, &arrays));
  ASSERT_TRUE(status_figures(text, "Mappings:", &n, &mappings));
  EXPECT_GE(total, prog_bytes + objects + arrays + mappings);

  // The swap listing: nothing has a place in a swap file.
  std::string swap = status("swap");
  EXPECT_NE(swap.find("]   0 prog blocks swapped,            0 bytes\n   0 prog blocks unswapped,          0 bytes\n"),
            std::string::npos)
      << swap;
}

}  // namespace
