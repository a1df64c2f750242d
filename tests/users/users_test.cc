// Log-on through "connect" and "logon" with the refusal texts, removal,
// exec, snoop, disconnection at shutdown, the efuns of the user layer and
// the garbage collector's walk over what the layer holds.
#include <string>
#include <vector>

#include "../support/value_helpers.h"
#include "driver/backend.h"
#include "compiler/instructions.h"
#include "interpreter/calls.h"
#include "interpreter/dispatch.h"
#include "user_test_support.h"
#include "users/user_efuns.h"
#include "values/array.h"

namespace {

using namespace user_test;
using value_helpers::shared;

// Drives the user layer over fake lines and a fake master. A test opens lines[n], logs a
// connection on for descriptor_of(n), and then checks the object's interactive record, the
// reference counts and the text that reached the line. The master's answers are set beforehand
// through connect_result and master_numbers, and the calls the layer made are read back from
// master_calls and calls. command_giver, current_object, the current interactive and the hook
// tables are globals shared with the layer, so tests set them before a call and often put them
// back afterwards. Output is buffered, which is why many checks follow a flush.
class UsersTest : public UserLayerTest {
 protected:
  // Runs body under a recovery point; the error message, or "" when it ran
  // through.
  template <typename F>
  std::string error_of(F&& body) {
    // True means the body ran to its end. The message buffer is read only after an error, so text
    // left from an earlier one is not taken for a new one.
    if (run_with_recovery(body)) return "";
    return runtime_error_message;
  }
  // Copies by the stored length instead of stopping at a zero byte. The value still belongs to the
  // caller, who has to release it; a value of another type gives a marker text, so a comparison
  // fails readably.
  std::string text_of(const svalue& v) {
    if (v.type != T_STRING) return "<not a string>";
    return std::string(v.u.string, string_value_length(&v));
  }
};

// --- Log-on -------------------------------------------------------------------------------

TEST_F(UsersTest, LogOnGivesTheRecordToTheObjectConnectAnswers) {
  object* user = make_object("obj/player#1");
  // This pair lets the layer find "logon" in the object. AMissingLogonIsAnError leaves it out and
  // gets an error.
  defined.insert({user, "logon"});
  connect_result = user;
  // These checks have to run inside the call: when log_on_connection returns, the record has moved
  // to the user and the master's pointer is null again.
  on_master_call = [](const recorded_call& c) {
    // While "connect" runs, the master holds the new record.
    if (c.name == "connect") {
      EXPECT_NE(fake_master->interactive, nullptr);
      EXPECT_EQ(command_giver, fake_master);
    }
  };
  lines[2].active = true;
  connection_peer peer{};
  std::snprintf(peer.address_text, sizeof peer.address_text, "192.0.2.7");
  // The master holds the record for a while, so its count is taken before and compared after; a
  // reference kept by mistake would show as a difference.
  uint32_t master_refs = fake_master->ref;
  log_on_connection(descriptor_of(2), &peer);

  ASSERT_NE(user->interactive, nullptr);
  interactive* ip = user->interactive;
  EXPECT_EQ(ip->user_object, user);
  EXPECT_EQ(fake_master->interactive, nullptr);
  EXPECT_EQ(fake_master->ref, master_refs);
  // One reference comes from make_object, the other belongs to the record that now names the
  // object as its user.
  EXPECT_EQ(user->ref, 2u);
  EXPECT_TRUE(user->flags & O_ONCE_INTERACTIVE);
  // The master carried the record only during "connect", and that must not leave it marked as once
  // interactive.
  EXPECT_FALSE(fake_master->flags & O_ONCE_INTERACTIVE);
  EXPECT_EQ(num_users, 1);
  EXPECT_STREQ(ip->address_text, "192.0.2.7");
  EXPECT_EQ(ip->tell_catching, 1);
  EXPECT_EQ(ip->echo_state, 0);
  EXPECT_EQ(text_of(ip->prompt_value), "> ");
  EXPECT_EQ(call_names(master_calls), std::vector<std::string>{"connect"});
  // Calls to the master are logged in master_calls, calls to other objects in calls. Here
  // "connect" went to the first and "logon" to the second, with the user as both current object
  // and command giver.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "logon");
  EXPECT_EQ(calls[0].current, user);
  EXPECT_EQ(command_giver, user);
  EXPECT_EQ(efun_interactive(user), 1);
}

TEST_F(UsersTest, ConnectWithoutAnObjectRemovesTheConnection) {
  // A null answer names no owner for the record, so the log-on ends by removing it: the master's
  // pointer is cleared, the count returns to 0, and "disconnect" follows "connect".
  connect_result = nullptr;
  lines[2].active = true;
  connection_peer peer{};
  log_on_connection(descriptor_of(2), &peer);
  EXPECT_EQ(fake_master->interactive, nullptr);
  EXPECT_EQ(num_users, 0);
  EXPECT_TRUE(lines[2].closed);
  EXPECT_EQ(call_names(master_calls), (std::vector<std::string>{"connect", "disconnect"}));
  EXPECT_EQ(lines[2].output, "Closing down.\r\n");
}

// Two records for one object would leave one of them unreachable: a
// "connect" that answers another user's object fails the log-on.
TEST_F(UsersTest, ConnectAnsweringAnotherUsersObjectFails) {
  object* first = connect_user("first", 1);
  connect_result = first;
  lines[2].active = true;
  connection_peer peer{};
  log_on_connection(descriptor_of(2), &peer);
  EXPECT_EQ(first->interactive->descriptor, descriptor_of(1));
  EXPECT_TRUE(lines[2].closed);
  EXPECT_EQ(num_users, 1);
}

TEST_F(UsersTest, RefusalsGoStraightToTheConnection) {
  // A record already on the master means a log-on is under way, and the master can hold just one.
  // This one lives on the stack, so the loop must take it off the master again before the test
  // ends.
  interactive busy{};
  object* master = fake_master;
  struct refusal_case {
    const char* name;
    object* master;
    interactive* master_record;
  };
  const refusal_case cases[] = {
      {"the master is logging someone else on", master, &busy},
      {"there is no master", nullptr, nullptr},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second case runs with no master at all, which is why the pointer was saved in a local
    // variable and is put back at the end of each pass.
    fake_master = c.master;
    if (fake_master) fake_master->interactive = c.master_record;
    lines[9] = fake_line{};
    lines[9].active = true;
    connection_peer peer{};
    log_on_connection(descriptor_of(9), &peer);
    EXPECT_EQ(lines[9].output, "Cannot accept connections. Come back later.\r\n");
    EXPECT_TRUE(lines[9].closed);
    EXPECT_EQ(num_users, 0);
    fake_master = master;
    fake_master->interactive = nullptr;
  }
}

TEST_F(UsersTest, AFullTableIsRefused) {
  for (int i = 0; i < users_table_size; i++) connect_user(("user" + std::to_string(i)).c_str(), i);
  EXPECT_EQ(num_users, users_table_size);
  int extra = users_table_size;
  lines[extra].active = true;
  connection_peer peer{};
  log_on_connection(descriptor_of(extra), &peer);
  EXPECT_EQ(lines[extra].output, "Tavel is full. Come back later.\r\n");
  EXPECT_TRUE(lines[extra].closed);
  // users() lists them in slot order.
  array* list = efun_users();
  ASSERT_EQ(int(list->size), users_table_size);
  EXPECT_STREQ(list->item[0].u.ob->name, "user0");
  EXPECT_STREQ(list->item[users_table_size - 1].u.ob->name, ("user" + std::to_string(users_table_size - 1)).c_str());
  // The list returned by users() belongs to the caller.
  release_array(list);
}

TEST_F(UsersTest, AMissingLogonIsAnError) {
  object* user = make_object("obj/player#2");
  connect_result = user;
  lines[2].active = true;
  connection_peer peer{};
  std::string error = error_of([&] { log_on_connection(descriptor_of(2), &peer); });
  EXPECT_EQ(error, "Could not find logon on the player obj/player#2\n");
  // The error is raised after the record has moved, so the user stays interactive although
  // log_on_connection did not return normally.
  ASSERT_NE(user->interactive, nullptr);
  // The "prog" text is still in the user's buffer; it reaches the line with this flush, with the
  // newline sent as a carriage return and a newline.
  flush(user);
  EXPECT_EQ(lines[2].output, "prog obj/player#2:\r\n");
}

// --- Removal --------------------------------------------------------------------------------

void ended_editor(object* user) {
  // Serves as the editor hook during removal. It must be called with the master's privilege while
  // the record is still attached to the user, since it reaches the session through
  // user->interactive.
  EXPECT_EQ(allocation_privilege, PRIVILEGE_MASTER);
  user->interactive->editor_session = nullptr;
}

TEST_F(UsersTest, RemovalReleasesWhatTheRecordHolds) {
  object* user = connect_user("anna", 1);
  object* wizard = connect_user("wizard", 2);
  object* watcher = make_object("watcher");
  object* asker = make_object("room/login");
  object* modifier = make_object("obj/alias");
  // The number is the master's answer to "valid_snoop"; 1 lets both snoops below go ahead.
  master_numbers["valid_snoop"] = 1;
  ASSERT_EQ(snoop_user(watcher, user), 1);  // user is snooped (counted)
  ASSERT_EQ(snoop_user(user, wizard), 1);   // user snoops the wizard
  command_giver = user;
  current_object = asker;
  svalue extra = number_value(1);
  // The input is awaited from command_giver, and the function belongs to current_object. Both
  // globals must therefore be set first; the record then counts a reference on asker.
  ASSERT_EQ(start_input_to("fun", 0, &extra, 1), 1);
  // The command modifier is set for the current object, so this has to change from asker to the
  // user before the next efun.
  current_object = user;
  svalue as_object{T_OBJECT, 0, {}};
  as_object.u.ob = modifier;
  svalue previous = efun_set_modify_command(&as_object);
  // The efun returns the former modifier as a value the caller owns, even when there was none.
  release_value(&previous);
  set_fail_message(user, share_string("Eh?\n"));
  // The pointer addresses no session, so nothing may follow it. It only has to be non-null for
  // removal to call the editor hook, which clears it.
  user->interactive->editor_session = reinterpret_cast<editor_state*>(0x1);
  user_hooks.end_editor_session = ended_editor;
  // A command giver other than the removed user shows further down that removal leaves the
  // caller's command giver in place.
  object* other = make_object("other");
  command_giver = other;
  // Each of these three has one reference from make_object and one from the record: through the
  // pending input, the modifier and the snooper. After removal each must be back at 1.
  EXPECT_EQ(asker->ref, 2u);
  EXPECT_EQ(modifier->ref, 2u);
  EXPECT_EQ(watcher->ref, 2u);
  master_calls.clear();  // the valid_snoop questions above

  remove_interactive(user);
  EXPECT_EQ(user->interactive, nullptr);
  EXPECT_EQ(user->ref, 1u);
  EXPECT_EQ(asker->ref, 1u);
  EXPECT_EQ(modifier->ref, 1u);
  EXPECT_EQ(watcher->ref, 1u);
  // The snoop is undone on the other side too; otherwise the wizard's record would still point to
  // an object that no longer has a connection.
  EXPECT_EQ(wizard->interactive->snooped_by, nullptr);
  EXPECT_EQ(command_giver, other);
  EXPECT_EQ(current_object, nullptr);
  EXPECT_EQ(lines[1].output, "Closing down.\r\n");
  EXPECT_TRUE(lines[1].closed);
  ASSERT_EQ(master_calls.size(), 1u);
  EXPECT_EQ(master_calls[0].name, "disconnect");
  EXPECT_EQ(master_calls[0].args, std::vector<std::string>{"ob:anna"});
  EXPECT_EQ(num_users, 1);
}

TEST_F(UsersTest, ADestructedUserIsNotAnnouncedToTheMaster) {
  object* user = connect_user("anna", 1);
  // Only the flag is set, the object itself stays whole, so the flag can be taken off again at the
  // end. The line still gets its closing text and is closed; just the call to the master is left
  // out.
  user->flags |= O_DESTRUCTED;
  command_giver = user;
  remove_interactive(user);
  EXPECT_TRUE(master_calls.empty());
  EXPECT_EQ(lines[1].output, "Closing down.\r\n");
  EXPECT_EQ(command_giver, nullptr);  // it was the destructed object
  user->flags &= ~O_DESTRUCTED;
}

TEST_F(UsersTest, DisconnectAllUsersAsksTheMasterForEach) {
  connect_user("anna", 1);
  connect_user("bert", 2);
  disconnect_all_users();
  std::vector<std::string> asked;
  // The log holds whatever the master was asked, so the filter picks out the "remove_player"
  // calls. Their order shows that users are asked in slot order.
  for (const recorded_call& c : master_calls)
    if (c.name == "remove_player") asked.push_back(c.args[0]);
  EXPECT_EQ(asked, (std::vector<std::string>{"ob:anna", "ob:bert"}));
  EXPECT_EQ(num_users, 0);
}

// --- exec ------------------------------------------------------------------------------------------

TEST_F(UsersTest, ExecMovesTheUserToAnotherObject) {
  object* user = connect_user("login", 1);
  object* wizard = connect_user("wizard", 2);
  object* body = make_object("obj/player#3");
  master_numbers["valid_snoop"] = 1;
  master_numbers["valid_exec"] = 1;
  // With the user snooping someone, exec has a pointer in another record to correct: the wizard's
  // snooped_by must follow the connection to the new body.
  ASSERT_EQ(snoop_user(user, wizard), 1);
  interactive* ip = user->interactive;
  // Set to 0 so that the 1 found after exec can only come from exec itself.
  ip->tell_catching = 0;
  tell(user, "before ");
  command_giver = user;
  // The first argument receives the connection and the second gives it up.
  EXPECT_EQ(efun_exec(body, user), 1);
  EXPECT_EQ(body->interactive, ip);
  EXPECT_EQ(ip->user_object, body);
  EXPECT_EQ(user->interactive, nullptr);
  EXPECT_EQ(ip->tell_catching, 1);
  // The record's reference moves with it: body goes from 1 to 2 and user from 2 to 1. The
  // once-interactive flag moves in the same way.
  EXPECT_EQ(body->ref, 2u);
  EXPECT_EQ(user->ref, 1u);
  EXPECT_TRUE(body->flags & O_ONCE_INTERACTIVE);
  EXPECT_FALSE(user->flags & O_ONCE_INTERACTIVE);
  EXPECT_EQ(wizard->interactive->snooped_by, body);
  // The command giver was the old object, so exec switches it to the new one; later output in the
  // same command then reaches the connection.
  EXPECT_EQ(command_giver, body);
  EXPECT_EQ(lines[1].output, "before ");  // flushed first
  // The log also holds the earlier "valid_snoop" question, so the last entry is the one to look
  // at.
  ASSERT_EQ(master_calls.back().name, "valid_exec");
  EXPECT_EQ(master_calls.back().args[1], "ob:obj/player#3");
  command_giver = nullptr;
}

TEST_F(UsersTest, ExecSwapsWithAUserBeingClosed) {
  object* a = connect_user("a", 1);
  object* b = connect_user("b", 2);
  master_numbers["valid_exec"] = 1;
  interactive* ia = a->interactive;
  interactive* ib = b->interactive;
  // A target that already has a connection is refused, as ExecErrors shows, unless that connection
  // is about to close. Then the two records change places and neither is lost.
  ib->close_pending = 1;
  EXPECT_EQ(efun_exec(b, a), 1);
  EXPECT_EQ(b->interactive, ia);
  EXPECT_EQ(a->interactive, ib);
  // Each object gives up one record and gets another, so both counts stay at 2.
  EXPECT_EQ(a->ref, 2u);
  EXPECT_EQ(b->ref, 2u);
}

TEST_F(UsersTest, ExecErrors) {
  object* a = connect_user("a", 1);
  object* b = connect_user("b", 2);
  object* plain = make_object("plain");
  // Permission is granted first, so the two errors below come from the arguments: b already has a
  // live connection, and the other object has none to give.
  master_numbers["valid_exec"] = 1;
  EXPECT_EQ(error_of([&] { efun_exec(b, a); }), "Bad argument1 to exec()\n");
  EXPECT_EQ(error_of([&] { efun_exec(plain, make_object("other")); }), "Bad argument2 to exec()\n");
  master_numbers["valid_exec"] = 0;
  // A refusal by the master is the result 0, not an error, and the connection stays where it was.
  EXPECT_EQ(efun_exec(plain, a), 0);
  EXPECT_EQ(a->interactive->user_object, a);
}

// --- snoop -----------------------------------------------------------------------------------------

TEST_F(UsersTest, SnoopingAndItsLoops) {
  object* a = connect_user("a", 1);
  object* b = connect_user("b", 2);
  object* c = connect_user("c", 3);
  object* plain = make_object("plain");
  master_numbers["valid_snoop"] = 1;
  // The snooper comes first, then the one being snooped. The result is 1 when the snoop starts, -1
  // when it would close a loop, and 0 when the target has no connection or the master refuses.
  EXPECT_EQ(efun_snoop(a, b), 1);   // a snoops b
  EXPECT_EQ(efun_snoop(b, a), -1);  // b would see itself
  EXPECT_EQ(efun_snoop(b, c), 1);   // b snoops c
  EXPECT_EQ(efun_snoop(c, a), -1);  // c -> a -> b -> c
  EXPECT_EQ(efun_snoop(a, a), -1);
  EXPECT_EQ(efun_snoop(a, plain), 0);
  // A new snooper replaces the old one.
  EXPECT_EQ(efun_snoop(c, b), -1);
  // A snooper needs no connection of its own. Taking a's place on b clears a's snooping pointer
  // and raises the count of plain from 1 to 2.
  EXPECT_EQ(efun_snoop(plain, b), 1);
  EXPECT_EQ(a->interactive->snooping, nullptr);
  EXPECT_EQ(b->interactive->snooped_by, plain);
  EXPECT_EQ(plain->ref, 2u);
  // Stopping.
  EXPECT_EQ(efun_snoop(b, nullptr), 1);
  EXPECT_EQ(c->interactive->snooped_by, nullptr);
  EXPECT_EQ(error_of([&] { efun_snoop(plain, nullptr); }), "Could not find snooper to stop snoop on.\n");
  master_numbers["valid_snoop"] = 0;
  EXPECT_EQ(efun_snoop(c, a), 0);
  // Called with the record of the snooped user, this drops the snooper's reference, so plain falls
  // back to 1.
  end_snoops(b->interactive);
  EXPECT_EQ(plain->ref, 1u);
}

TEST_F(UsersTest, QuerySnoopAsksTheMasterUnlessTheMasterAsks) {
  object* a = connect_user("a", 1);
  object* b = connect_user("b", 2);
  master_numbers["valid_snoop"] = 1;
  ASSERT_EQ(efun_snoop(a, b), 1);
  master_numbers["valid_query_snoop"] = 0;
  // A refused question gives a number instead of an object, so there is nothing to release.
  svalue r = efun_query_snoop(b);
  EXPECT_EQ(r.type, T_NUMBER);
  master_numbers["valid_query_snoop"] = 1;
  r = efun_query_snoop(b);
  ASSERT_EQ(r.type, T_OBJECT);
  EXPECT_EQ(r.u.ob, a);
  // An object result carries its own reference, which the caller has to give back.
  release_value(&r);
  master_numbers.erase("valid_query_snoop");
  // With the answer erased above, the master as current object still gets the snooper, so it need
  // not permit its own question.
  current_object = fake_master;
  r = efun_query_snoop(b);
  ASSERT_EQ(r.type, T_OBJECT);
  release_value(&r);
  current_object = nullptr;
  r = efun_query_snoop(a);
  EXPECT_EQ(r.type, T_NUMBER);
}

// --- The efuns ---------------------------------------------------------------------------------------

TEST_F(UsersTest, QuestionsAboutUsers) {
  object* user = connect_user("anna", 1);
  object* plain = make_object("plain");
  EXPECT_EQ(efun_interactive(user), 1);
  EXPECT_EQ(efun_interactive(plain), 0);
  EXPECT_EQ(efun_query_once_interactive(user), 1);
  EXPECT_EQ(efun_query_once_interactive(plain), 0);
  EXPECT_EQ(efun_query_idle(user), 0);
  EXPECT_EQ(error_of([&] { efun_query_idle(plain); }), "query_idle() of non-interactive object.\n");

  // The value lends the object to the efun without adding a reference, so it must not be released.
  svalue arg{T_OBJECT, 0, {}};
  arg.u.ob = user;
  svalue ip = efun_query_ip_number(&arg);
  EXPECT_EQ(text_of(ip), "10.0.0.1");
  release_value(&ip);
  command_giver = user;
  // Without an argument the efun asks about the command giver, which is why that is set just
  // before.
  ip = efun_query_ip_name(nullptr);
  EXPECT_EQ(text_of(ip), "10.0.0.1");
  release_value(&ip);
  command_giver = nullptr;
  arg.u.ob = plain;
  EXPECT_EQ(efun_query_ip_number(&arg).type, T_NUMBER);
  svalue number = number_value(3);
  // Both address efuns share one error text, so query_ip_name reports the name query_ip_number.
  EXPECT_EQ(error_of([&] { efun_query_ip_name(&number); }), "Bad optional argument to query_ip_number()\n");

  svalue host = efun_query_host_name();
  EXPECT_EQ(text_of(host), "PC386+");

  EXPECT_EQ(efun_this_interactive().type, T_NUMBER);
  set_current_interactive(user);
  svalue me = efun_this_interactive();
  ASSERT_EQ(me.type, T_OBJECT);
  EXPECT_EQ(me.u.ob, user);
  release_value(&me);
  // The flag alone hides the user: this_interactive gives a number although the global is still
  // set, and users() leaves the object out.
  user->flags |= O_DESTRUCTED;
  EXPECT_EQ(efun_this_interactive().type, T_NUMBER);
  array* list = efun_users();  // destructed users are left out
  EXPECT_EQ(list->size, 0u);
  release_array(list);
  user->flags &= ~O_DESTRUCTED;
  set_current_interactive(nullptr);
}

TEST_F(UsersTest, ConsoleAndSerialUsersShowTheirDescriptor) {
  connection_peer peer{};
  // The descriptor plus 100 makes the address: 3 + 100 = 103, the first number of the text
  // expected below.
  peer.address_number = 3 + 100;
  std::snprintf(peer.address_text, sizeof peer.address_text, "103.0.0.0");
  object* user = make_object("console");
  defined.insert({user, "logon"});
  connect_result = user;
  // The descriptor is passed as it is, not through descriptor_of as for the fake lines.
  log_on_connection(3, &peer);
  svalue arg{T_OBJECT, 0, {}};
  arg.u.ob = user;
  svalue ip = efun_query_ip_number(&arg);
  EXPECT_EQ(text_of(ip), "103.0.0.0");
  release_value(&ip);
  // The console group has no device yet: its close does nothing.
}

TEST_F(UsersTest, SetPrompt) {
  object* user = connect_user("anna", 1);
  svalue text = shared("hp: ");
  svalue old = efun_set_prompt(&text, user);
  EXPECT_EQ(text_of(old), "> ");
  release_value(&old);
  // The prompt must outlive this release: the next two calls still find the text, so the record
  // holds it by itself.
  release_value(&text);
  // -1 asks for the prompt without changing it, and 0 below does the same. Any other number, such
  // as 5, is a bad argument.
  svalue keep = number_value(-1);
  svalue current = efun_set_prompt(&keep, user);
  EXPECT_EQ(text_of(current), "hp: ");
  release_value(&current);
  keep = number_value(0);
  current = efun_set_prompt(&keep, user);
  EXPECT_EQ(text_of(current), "hp: ");
  release_value(&current);
  svalue bad = number_value(5);
  EXPECT_EQ(error_of([&] { efun_set_prompt(&bad, user); }), "Bad argument 1 to set_prompt()\n");
  EXPECT_EQ(error_of([&] { efun_set_prompt(&keep, make_object("plain")); }), "Bad argument 2 to set_prompt()\n");
  command_giver = user;
  // The prompt goes to the command giver's buffer, so it shows on the line only after
  // flush_output.
  show_prompt();
  flush_output();
  EXPECT_EQ(lines[1].output, "hp: ");
  command_giver = nullptr;
}

// The hook receives nothing but a name, so the object it answers with has to be reachable from
// outside the test body.
object* loadable = nullptr;
object* find_loadable(const char* name) { return std::string(name) == "obj/alias" ? loadable : nullptr; }

TEST_F(UsersTest, SetModifyCommand) {
  object* user = connect_user("anna", 1);
  loadable = make_object("obj/alias");
  user_hooks.find_or_load_object = find_loadable;
  svalue name = shared("obj/alias");
  svalue none = number_value(0);
  svalue keep = number_value(-1);
  // The caller is checked before the argument: even -1, which a user may pass, fails while the
  // current object is not interactive.
  EXPECT_EQ(error_of([&] { efun_set_modify_command(&keep); }), "set_modify_command in non-interactive object\n");
  current_object = user;
  // A string is turned into an object through the hook. The record then counts a reference on it,
  // which makes 2.
  svalue previous = efun_set_modify_command(&name);
  EXPECT_EQ(previous.type, T_NUMBER);
  EXPECT_EQ(user_command_modifier(user), loadable);
  EXPECT_EQ(loadable->ref, 2u);
  previous = efun_set_modify_command(&keep);
  ASSERT_EQ(previous.type, T_OBJECT);
  EXPECT_EQ(previous.u.ob, loadable);
  release_value(&previous);
  previous = efun_set_modify_command(&none);
  ASSERT_EQ(previous.type, T_OBJECT);
  release_value(&previous);
  // The cleared record and the returned value each held a reference, so the release above must
  // come before this check.
  EXPECT_EQ(loadable->ref, 1u);
  EXPECT_EQ(user_command_modifier(user), nullptr);
  svalue missing = shared("obj/none");
  EXPECT_EQ(error_of([&] { efun_set_modify_command(&missing); }), "Bad argument 1 to set_modify_command()\n");
  release_value(&name);
  release_value(&missing);
  current_object = nullptr;
}

// Through the efun dispatcher, which checks arguments against the
// signatures: values those do not name still reach the efuns that give
// them a meaning or an error text of their own.
TEST_F(UsersTest, ArgumentsOutsideTheSignatureReachTheEfun) {
  // The efuns must be registered before call_efun can reach them by their codes.
  register_user_efuns();
  object* user = connect_user("anna", 1);
  object* plain = make_object("plain");
  struct Case {
    const char* what;
    int code;
    object* current;
    svalue argument;
    const char* result;  // the error text, or "0" for the result 0
  };
  const Case cases[] = {
      {"a number as the object of query_ip_number", I_QUERY_IP_NUMBER, user, number_value(3),
       "Bad optional argument to query_ip_number()\n"},
      {"a number as the object of query_ip_name", I_QUERY_IP_NAME, user, number_value(0),
       "Bad optional argument to query_ip_number()\n"},
      {"-1 leaves the command modifier", I_SET_MODIFY_COMMAND, user, number_value(-1), "0"},
      {"0 clears the command modifier", I_SET_MODIFY_COMMAND, user, number_value(0), "0"},
      {"another number is a bad argument", I_SET_MODIFY_COMMAND, user, number_value(5),
       "Bad argument 1 to set_modify_command()\n"},
      {"a non-interactive caller", I_SET_MODIFY_COMMAND, plain, number_value(-1),
       "set_modify_command in non-interactive object\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    current_object = c.current;
    // An error can leave the pushed argument on the stack, so the top is noted here and put back
    // after each case. The arguments are numbers, so nothing needs freeing.
    svalue* base = stack_top;
    std::string result;
    std::string error = error_of([&] {
      push_number(c.argument.u.number);
      // The result takes the arguments' place at the returned top; it is read first and then
      // popped.
      svalue* top = call_efun(c.code, stack_top, 1);
      result = top->type == T_NUMBER ? std::to_string(top->u.number) : "<other>";
      pop_value();
    });
    EXPECT_EQ(error.empty() ? result : error, c.result);
    stack_top = base;
  }
  current_object = nullptr;
}

TEST_F(UsersTest, AReferenceAmongInputToArgumentsIsABadArgument) {
  register_user_efuns();
  object* user = connect_user("anna", 1);
  command_giver = user;
  current_object = user;
  svalue target = number_value(7);
  svalue* base = stack_top;
  std::string error = error_of([&] {
    // The order is function name, flag, then the extra arguments: 5 is the third argument and the
    // reference the fourth, which is the number in the error text.
    push_borrowed_string("answer");
    push_number(0);
    push_number(5);
    svalue reference{};
    reference.type = T_LVALUE;
    // The reference points to a local variable. Were it kept with the pending input, it would
    // dangle by the time the user answered.
    reference.u.lvalue = &target;
    push_value(&reference);
    call_efun(I_INPUT_TO, stack_top, 4);
  });
  EXPECT_EQ(error, "Bad argument 4 to input_to()\n");
  // The refusal must leave no partly built input record behind on the user.
  EXPECT_EQ(user->interactive->pending_input, nullptr);
  stack_top = base;
  // Plain values among them are taken (the error's clean-up cleared the
  // command giver and the current object).
  command_giver = user;
  current_object = user;
  push_borrowed_string("answer");
  push_number(0);
  push_number(5);
  svalue* top = call_efun(I_INPUT_TO, stack_top, 3);
  EXPECT_EQ(top->u.number, 1);
  pop_value();
  ASSERT_NE(user->interactive->pending_input, nullptr);
  // Three arguments less the function name and the flag leave one extra argument.
  EXPECT_EQ(user->interactive->pending_input->num_args, 1);
  stack_top = base;
  current_object = nullptr;
  command_giver = nullptr;
}

TEST_F(UsersTest, QueryInputPending) {
  object* user = connect_user("anna", 1);
  object* asker = make_object("room/login");
  svalue arg{T_OBJECT, 0, {}};
  arg.u.ob = user;
  EXPECT_EQ(efun_query_input_pending(&arg).type, T_NUMBER);
  command_giver = user;
  current_object = asker;
  ASSERT_EQ(start_input_to("fun", 0, nullptr, 0), 1);
  svalue r = efun_query_input_pending(&arg);
  ASSERT_EQ(r.type, T_OBJECT);
  // The answer is the object waiting for the input, not the user who is to type it.
  EXPECT_EQ(r.u.ob, asker);
  release_value(&r);
  command_giver = nullptr;
  current_object = nullptr;
}

TEST_F(UsersTest, NotifyFailMessages) {
  object* user = connect_user("anna", 1);
  // With no message set, the default text is printed. Printing also uses a message up, so the
  // three prints give the default, "Eh?", and the default again after the clear.
  print_fail_message(user);
  set_fail_message(user, share_string("Eh?\n"));
  print_fail_message(user);
  EXPECT_EQ(user->interactive->fail_message, nullptr);
  set_fail_message(user, share_string("gone\n"));
  clear_fail_message(user);
  print_fail_message(user);
  flush(user);
  EXPECT_EQ(lines[1].output, "What ?\r\nEh?\r\nWhat ?\r\n");

  // The "@@" expansion gives a private string, which is sent and freed.
  lines[1].output.clear();
  // The hook returns a new string when it changed the text and null when it did not. "@@why@@"
  // takes the first way, and "plain" is printed as it is.
  user_hooks.process_string = [](const char* text) -> char* {
    return std::strchr(text, '@') ? make_malloced_string("You can't.\n") : nullptr;
  };
  set_fail_message(user, share_string("@@why@@\n"));
  print_fail_message(user);
  set_fail_message(user, share_string("plain\n"));
  print_fail_message(user);
  flush(user);
  EXPECT_EQ(lines[1].output, "You can't.\r\nplain\r\n");
}

// --- The collector's walk, and the hooks ---------------------------------------------------------

TEST_F(UsersTest, TheWalkVisitsEveryCountedReference) {
  object* user = connect_user("anna", 1);
  object* asker = make_object("room/login");
  object* watcher = make_object("watcher");
  master_numbers["valid_snoop"] = 1;
  ASSERT_EQ(snoop_user(watcher, user), 1);
  command_giver = user;
  current_object = asker;
  svalue extra = number_value(5);
  ASSERT_EQ(start_input_to("fun", 0, &extra, 1), 1);
  set_fail_message(user, share_string("Eh?\n"));
  set_current_interactive(user);
  struct tally {
    std::vector<object*> objects;
    int values = 0;
    int strings = 0;
    int blocks = 0;
  } t;
  user_reference_walker w{};
  // The callbacks are plain function pointers and cannot capture the tally, so it travels through
  // the context pointer.
  w.object_reference = [](object* ob, void* c) { static_cast<tally*>(c)->objects.push_back(ob); };
  w.value = [](svalue*, void* c) { static_cast<tally*>(c)->values++; };
  w.shared_string = [](char*, void* c) { static_cast<tally*>(c)->strings++; };
  w.block = [](void*, void* c) { static_cast<tally*>(c)->blocks++; };
  w.context = &t;
  walk_user_references(&w);
  // The user appears twice because the record and the current interactive each count a reference
  // on it. command_giver and current_object are also set but add no visits.
  EXPECT_EQ(t.objects, (std::vector<object*>{user, user, asker, watcher}));
  EXPECT_EQ(t.values, 2);   // the extra argument and the prompt
  EXPECT_EQ(t.strings, 2);  // the function name and the notify_fail message
  EXPECT_EQ(t.blocks, 2);   // the record and the input_to record
  // Clearing this gives back the reference that the current interactive holds on the user.
  set_current_interactive(nullptr);
  command_giver = nullptr;
  current_object = nullptr;
}

TEST_F(UsersTest, InstallingTheLayerFillsTheHooks) {
  // The hook tables are global, so copies are kept and put back at the end. Use only EXPECT checks
  // in between: a failed ASSERT would return early and leave the layer's hooks installed for later
  // tests.
  backend_hooks_table backend = backend_hooks;
  trace_hooks_table trace = trace_hooks;
  error_hooks_table errors = error_hooks;
  call_hooks_table call = call_hooks;
  object_hooks_table objects_hooks = object_hooks;
  install_user_layer();
  install_user_layer();  // twice chains the clean-up only once
  EXPECT_NE(backend_hooks.next_command_line, backend.next_command_line);
  EXPECT_NE(backend_hooks.num_players, nullptr);
  EXPECT_EQ(backend_hooks.flush_all_output, flush_all_output);
  EXPECT_EQ(backend_hooks.show_prompt, show_prompt);
  EXPECT_NE(trace_hooks.user_trace, nullptr);
  EXPECT_NE(error_hooks.tell_user, nullptr);
  EXPECT_NE(call_hooks.set_tell_catching, nullptr);
  EXPECT_EQ(object_hooks.remove_interactive, remove_interactive);
  EXPECT_EQ(object_hooks.flush_all_output, flush_all_output);
  object* user = connect_user("anna", 1);
  EXPECT_EQ(object_hooks.user_trace_level(user), 0);
  EXPECT_EQ(backend_hooks.num_players(), 1);
  int32_t flags = 0;
  char* prefix = nullptr;
  trace_hooks.set_user_trace_flags(user, 5);
  EXPECT_TRUE(trace_hooks.user_trace(user, &flags, &prefix));
  EXPECT_EQ(flags, 5);
  // Zeroed first, so the 1 below proves that the hook did something.
  user->interactive->tell_catching = 0;
  call_hooks.set_tell_catching(user);
  EXPECT_EQ(user->interactive->tell_catching, 1);
  set_current_interactive(user);
  // The clean-up after an error has to forget the current interactive, or later code would still
  // see the user of the command that failed.
  error_hooks.clear_subsystem_state();
  EXPECT_EQ(current_interactive, nullptr);
  backend_hooks = backend;
  trace_hooks = trace;
  error_hooks = errors;
  call_hooks = call;
  object_hooks = objects_hooks;
}

}  // namespace
