"""The demo world keeps its players across a restart of the driver.

Each case plays a scratch copy of mudlib/ with one driver, stops it (the
orderly shutdown a SIGTERM asks for), starts a second driver on the same
copy and logs on again: the password is checked against the saved hash and
the player comes back into the room they were in. Also: the save files
keep the password hash out of reach of everyone but the world's secure
code, and an accounts file of the earlier "name:hash" kind is read once.
"""

import os
import re
import unittest

from test_demo_world import DRIVER, DemoWorld


@unittest.skipUnless(DRIVER, "DRIVER_BINARY is not set")
class DemoWorldRestartTest(DemoWorld, unittest.TestCase):
    def test_players_come_back_where_they_were(self):
        self.start(wizards=["otto"])
        # Nora walks to the garden and quits; Otto walks to the tavern and
        # shuts the world down from there, Pat still in the world.
        nora = self.new_player("nora", "river77")
        self.assertIn("An overgrown garden.", nora.ask("e", "\n> "))
        nora.ask("quit", "Goodbye")
        otto = self.new_player("otto", "mountain9")
        self.new_player("pat", "plains33")
        self.assertIn("The Sleeping Dragon.", otto.ask("go north", "\n> "))
        otto.send("shutdown")
        self.assertEqual(self.driver.wait(timeout=60), 0)
        self.stop()
        for name, password in [("nora", "river77"), ("otto", "mountain9"), ("pat", "plains33")]:
            saved = self.read(self.save_file(name))
            self.assertIn('name "%s"\n' % name, saved)
            self.assertNotIn(password, saved)
        self.assertIn('room "room/garden"\n', self.read(self.save_file("nora")))
        self.assertIn('room "room/tavern"\n', self.read(self.save_file("otto")))
        self.assertIn('room "room/square"\n', self.read(self.save_file("pat")))
        # The old accounts file is no longer written.
        self.assertFalse(os.path.exists(os.path.join(self.mudlib, "secure", "passwd")))

        self.start()
        # A wrong password is refused (three times, and the connection ends).
        p, got = self.log_on("nora", "river78")
        self.assertIn("Wrong password. Password: ", got)
        self.assertIn("Wrong password. Password: ", p.ask("mountain9", "Password: "))
        got = p.ask("", "Goodbye.")
        self.assertIn("Wrong password. Goodbye.", got)
        self.assertNotIn("Welcome", got)
        p, got = self.log_on("nora", "river77")
        self.assertIn("Welcome back, Nora.", got)
        self.assertIn("An overgrown garden.", got)
        self.assertIn("The village square.", p.ask("w", "\n> "))
        q, got = self.log_on("otto", "mountain9")
        self.assertIn("Welcome back, Otto.", got)
        self.assertIn("The Sleeping Dragon.", got)
        # The walk was saved as well: after a second restart Nora is in the
        # square.
        self.stop()
        self.start()
        p, got = self.log_on("nora", "river77")
        self.assertIn("The village square.", got)
        # Nothing of the passwords went into the logs or the driver's output.
        for path in ["debug.log", os.path.join("log", "compile")]:
            self.assertNotIn("river77", self.read(os.path.join(self.mudlib, path)))
        self.assertNotIn("river77", self.read(self.out.name))

    def test_a_room_that_no_longer_loads_gives_the_start_room(self):
        self.start()
        p = self.new_player("pia", "secret12")
        p.ask("n", "\n> ")
        p.ask("quit", "Goodbye")
        self.stop()
        # The tavern is gone from the world.
        os.remove(os.path.join(self.mudlib, "room", "tavern.c"))
        init_file = os.path.join(self.mudlib, "room", "init_file")
        with open(init_file) as f:
            rooms = f.read().replace("room/tavern\n", "")
        with open(init_file, "w") as f:
            f.write(rooms)
        self.start()
        p, got = self.log_on("pia", "secret12")
        self.assertIn("Welcome back, Pia.", got)
        self.assertIn("The village square.", got)
        self.assertIn("Exits: east, north.", p.ask("look", "\n> "))

    def test_an_old_accounts_file_is_read_once(self):
        # The hash an earlier version of the world would have written to
        # secure/passwd is made by this world (crypt() is the driver's).
        self.start()
        p = self.new_player("quentin", "oldpass1")
        p.ask("quit", "Goodbye")
        self.stop()
        hash_ = re.search(r'password "([^"]+)"', self.read(self.save_file("quentin"))).group(1)
        os.remove(self.save_file("quentin"))
        passwd = os.path.join(self.mudlib, "secure", "passwd")
        # Lines that make no character come first: the file is read in
        # pieces, and Quentin's line is in the second.
        with open(passwd, "w") as f:
            f.write("bad line\nNOT:lower\nx:short\n" * 100 + "quentin:%s\n" % hash_)
        self.start()
        p, got = self.log_on("quentin", "oldpass1")
        self.assertIn("Welcome back, Quentin.", got)
        self.assertIn("The village square.", got)
        self.assertFalse(os.path.exists(passwd))
        self.assertTrue(os.path.exists(passwd + ".imported"))
        self.assertIn('password "%s"\n' % hash_, self.read(self.save_file("quentin")))
        self.assertEqual(["quentin.o"], os.listdir(os.path.dirname(self.save_file("quentin"))))
        p.ask("quit", "Goodbye")
        # An old file that turns up again changes no character that has a
        # save file.
        with open(passwd, "w") as f:
            f.write("quentin:xxxxxxxxxxxxx\n")
        self.stop()
        self.start()
        p, got = self.log_on("quentin", "oldpass1")
        self.assertIn("Welcome back, Quentin.", got)

    def test_save_files_are_out_of_reach(self):
        # A thing a wizard can clone tries to read a save file every way a
        # path can name it, and to write one; it tells what it got.
        with open(os.path.join(self.mudlib, "obj", "peek.c"), "w") as f:
            f.write('inherit "std/item";\n'
                    'string password;\n'
                    'void reset(int a) { name = "peek"; short_desc = "a peek"; }\n'
                    'void init() { add_action("peek", "peek"); }\n'
                    'int peek(string path) {\n'
                    '  mixed text, error;\n'
                    '  error = catch(text = read_file(path));\n'
                    '  write("read " + path + ": " + (error ? "error" : text ? text : "refused") + "\\n");\n'
                    '  error = catch(restore_object(path[0..<3]));\n'
                    '  write("restore " + path + ": " + (error ? "error" : password ? password : "nothing")'
                    ' + "\\n");\n'
                    '  error = catch(save_object(path[0..<3]));\n'
                    '  write("save " + path + ": " + (error ? "error" : "saved") + "\\n");\n'
                    '  return 1;\n'
                    '}\n')
        self.start(wizards=["rita"])
        r = self.new_player("rita", "hidden99")
        saved = self.read(self.save_file("rita"))
        hash_ = re.search(r'password "([^"]+)"', saved).group(1)
        self.assertIn("You clone obj/peek#", r.ask("clone obj/peek", "\n> "))
        for path in ["secure/players/rita.o", "/secure/players/rita.o", "./secure/players/rita.o",
                     ".//secure/players/rita.o", "SECURE/players/rita.o", "Secure./players/rita.o"]:
            got = r.ask("peek " + path, "save " + path)
            self.assertIn("read %s: " % path, got)
            self.assertNotIn(hash_, got, path)
            self.assertNotIn('name "rita"', got, path)
            self.assertNotIn("saved", got, path)
        self.assertEqual(saved, self.read(self.save_file("rita")))
        # The rest of the world stays readable.
        self.assertIn("read room/void.c: // Where players", r.ask("peek room/void.c", "save room/void.c"))


if __name__ == "__main__":
    unittest.main()
