// save_object and restore_object called from Vesk code on a scratch mudlib
// whose master checks the paths: a player's name, password hash and place
// survive the loss of every object (as across a restart of the driver),
// static variables stay out of the file, refused and redirected paths, and
// a malformed file leaves the player as it was.
#include <gtest/gtest.h>

#include <string>

#include "../support/mudlib_fixture.h"

namespace {

namespace fs = std::filesystem;
using mudlib_test::test_master;
using vesk_test::call;

// The answers stand for three outcomes: 0 refuses the path, a string replaces it, and 1 accepts it
// as it is. path[0..5] takes the first six characters, so "secure/ann" is refused along with
// everything else that starts with "secure".
const char* kMaster =
    "string creator_file(string file) { return \"root\"; }\n"
    "mixed valid_write(string path, mixed who, string fun, object ob) {\n"
    "  if (path[0..5] == \"secure\") return 0;\n"
    "  if (path == \"moved\") return \"save/elsewhere\";\n"
    "  return 1; }\n"
    "mixed valid_read(string path, mixed who, string fun, object ob) {\n"
    "  if (path[0..5] == \"secure\") return 0;\n"
    "  if (path == \"moved\") return \"save/elsewhere\";\n"
    "  return 1; }\n";

// The password is kept only as the result of crypt. check() hashes its argument with the stored
// hash as the salt and compares the results, so its last element is 1 for the right password. The
// test on aliases lets check() run on a new object too, where aliases is still 0.
const char* kPlayer =
    "string name, password, location;\n"
    "int level;\n"
    "mapping aliases;\n"
    "static int hits;\n"
    "void setup(string n, string pw, string where) {\n"
    "  name = n; password = crypt(pw, \"xy\"); location = where; level = 3;\n"
    "  aliases = ([ \"l\": \"look\", \"n\": \"north\" ]); hits = 9; }\n"
    "int save() { save_object(\"save/\" + name); return 1; }\n"
    "int save_to(string file) { save_object(file); return 1; }\n"
    "int restore(string who) { return restore_object(\"save/\" + who); }\n"
    "int restore_from(string file) { return restore_object(file); }\n"
    "mixed check(string pw) {\n"
    "  return ({ name, location, level, mappingp(aliases) ? aliases[\"n\"] : 0, hits,\n"
    "           stringp(password) && crypt(pw, password) == password }); }\n";

class SaveObjectFromVesk : public mudlib_test::ScratchMudlibTest {
 protected:
  void SetUp() override {
    make_scratch_mudlib("save_vesk_test");
    // A failed ASSERT inside a helper only leaves that helper, so SetUp has to look for it and
    // stop by itself.
    if (HasFatalFailure()) return;
    fs::create_directories(mudlib / "save");
    fs::create_directories(mudlib / "secure");
    open_scratch_mudlib();
    if (HasFatalFailure()) return;
    register_file_efuns();
    answer_applies_from_test_master();
    write("obj/master.c", kMaster);
    // The master has to be in place before a player calls save_object or restore_object, since it
    // answers the questions about paths.
    ASSERT_EQ(load("obj/master", &test_master), "obj/master");
    write("obj/player.c", kPlayer);
  }

  // Every object but the master goes, as at the end of a run.
  void lose_all_objects() {
    // The next object is read before ob is destructed, because destructing may unlink it from the
    // list.
    for (object* ob = obj_list; ob;) {
      object* next = ob->next_all;
      if (ob != test_master) forced_destruct(ob);
      ob = next;
    }
    // Destructed objects are only released here, so nothing of the old player is left when it is
    // loaded again.
    release_destructed_objects();
  }

  static svalue text(const char* s) { return vesk_test::borrowed(s); }
};

TEST_F(SaveObjectFromVesk, APlayerSurvivesTheLossOfEveryObject) {
  object* player = nullptr;
  ASSERT_EQ(load("obj/player", &player), "obj/player");
  EXPECT_EQ(call(player, "setup", {text("joe"), text("secret"), text("room/church")}), "0");
  EXPECT_EQ(call(player, "save"), "1");
  std::string saved = read("save/joe.o");
  // rfind with position 0 tests whether the text starts this way. The hash itself is left out of
  // the comparison.
  EXPECT_EQ(saved.rfind("#0:0\nname \"joe\"\npassword \"", 0), 0u) << saved;
  // The text stops at the opening quote of the first key, since the order in which the mapping is
  // written is not fixed here.
  EXPECT_NE(saved.find("\nlocation \"room/church\"\nlevel 3\naliases ([\""), std::string::npos) << saved;
  EXPECT_EQ(saved.find("hits"), std::string::npos) << "static variables are not saved";
  EXPECT_FALSE(fs::exists(mudlib / "save" / "joe.tmp"));

  lose_all_objects();
  ASSERT_EQ(load("obj/player", &player), "obj/player");
  // The newly loaded player has nothing yet, which shows that the values found after the restore
  // come from the file.
  EXPECT_EQ(call(player, "check", {text("secret")}), "({ 0, 0, 0, 0, 0, 0 })");
  EXPECT_EQ(call(player, "restore", {text("joe")}), "1");
  // The fifth element is hits: it was 9 when the player was saved, but as a static variable it is
  // 0 after the restore.
  EXPECT_EQ(call(player, "check", {text("secret")}), "({ \"joe\", \"room/church\", 3, \"north\", 0, 1 })");
  EXPECT_EQ(call(player, "check", {text("wrong")}), "({ \"joe\", \"room/church\", 3, \"north\", 0, 0 })");
  // A player without a file gives 0 and not an error, and the values restored before stay as they
  // are.
  EXPECT_EQ(call(player, "restore", {text("nobody")}), "0");
  EXPECT_EQ(call(player, "check", {text("secret")}), "({ \"joe\", \"room/church\", 3, \"north\", 0, 1 })");

  // Saving again replaces the file as a whole.
  EXPECT_EQ(call(player, "setup", {text("joe"), text("other"), text("room/pub")}), "0");
  EXPECT_EQ(call(player, "save"), "1");
  EXPECT_NE(read("save/joe.o").find("location \"room/pub\""), std::string::npos);
}

TEST_F(SaveObjectFromVesk, PathsPassTheMaster) {
  object* player = nullptr;
  ASSERT_EQ(load("obj/player", &player), "obj/player");
  call(player, "setup", {text("ann"), text("pw"), text("room/hall")});
  // The refusal reaches the calling program as a runtime error, which call() returns as text
  // starting with "error: ".
  EXPECT_EQ(call(player, "save_to", {text("secure/ann")}), "error: Illegal use of save_object()");
  EXPECT_EQ(call(player, "restore_from", {text("secure/ann")}), "error: Illegal use of restore_object()");
  EXPECT_FALSE(fs::exists(mudlib / "secure" / "ann.o"));
  // The master turns "moved" into "save/elsewhere", so the file appears under the replaced name,
  // and the restore below finds it by the same replacement.
  EXPECT_EQ(call(player, "save_to", {text("moved")}), "1");
  EXPECT_TRUE(fs::exists(mudlib / "save" / "elsewhere.o"));
  EXPECT_EQ(call(player, "restore_from", {text("moved")}), "1");
  EXPECT_EQ(call(player, "restore_from", {text("save/elsewhere.c")}), "1") << "\".c\" is dropped";
  // This path begins in an allowed directory and passes the master's check, but climbs out of the
  // mudlib through "..".
  EXPECT_EQ(call(player, "save_to", {text("save/../../ann")}), "error: Illegal path: save/../../ann");
  EXPECT_EQ(call(player, "save_to", {text("save/nul")}), "error: Illegal path: save/nul");
}

TEST_F(SaveObjectFromVesk, AMalformedFileLeavesThePlayerAsItWas) {
  object* player = nullptr;
  ASSERT_EQ(load("obj/player", &player), "obj/player");
  call(player, "setup", {text("bob"), text("pw"), text("room/yard")});
  // The line for name is correct and only the array for level is cut off, so a reader that stored
  // each line at once would leave the player named "mallory".
  write("save/broken.o", "#0:0\nname \"mallory\"\nlevel ({1,2\n");
  EXPECT_EQ(call(player, "restore", {text("broken")}), "error: Illegal format when restoring save/broken.o.");
  // hits is still 9, so the failed restore has not reset the static variable either.
  EXPECT_EQ(call(player, "check", {text("pw")}), "({ \"bob\", \"room/yard\", 3, \"north\", 9, 1 })");
  // A binary file is malformed too, and nothing is read from it.
  write("save/binary.o", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\n\xff\xfe", 14));
  // The string above is built with an explicit length because its zero bytes would otherwise end
  // it early. "\x7f" stands apart from "ELF" because E and F are hexadecimal digits and the escape
  // would swallow the E.
  EXPECT_EQ(call(player, "restore", {text("binary")}), "error: Illegal format when restoring save/binary.o.");
  EXPECT_EQ(call(player, "check", {text("pw")}), "({ \"bob\", \"room/yard\", 3, \"north\", 9, 1 })");
}

}  // namespace
