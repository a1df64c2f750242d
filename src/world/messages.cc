// Messages: who hears say, tell_room, shout and write, and how each kind of
// recipient gets the text. A connected user gets it as output (add_message
// with the user as command_giver for the moment); any other object through
// its "catch_tell" function; arrays go to "catch_msg" with their origin.
// Recipients are gathered first and held, so a recipient's code that moves
// or destructs objects cannot disturb the delivery to the others.
#include "world/messages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "compiler/instructions.h"
#include "interpreter/dispatch.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "memory/allocate.h"
#include "platform/files.h"
#include "users/interactive.h"
#include "values/array.h"
#include "values/shared_string.h"
#include "world/actions.h"
#include "interpreter/efun_results.h"
#include "world/object.h"
#include "world/wizlist.h"

namespace {

constexpr size_t max_write_length = 9500;
constexpr const char* shout_log_name = "log/SHOUTS";

inline bool hears(const object* ob) { return (ob->flags & O_ENABLE_COMMANDS) || ob->interactive; }

// The recipients of one message, each held by a reference until the
// delivery is over.
struct recipient_list {
  std::vector<object*, block_allocator<object*>> items;
  recipient_list() { items.reserve(48); }
  ~recipient_list() {
    for (object* ob : items) free_object(ob);
  }
  recipient_list(const recipient_list&) = delete;
  recipient_list& operator=(const recipient_list&) = delete;
  void add(object* ob) {
    items.push_back(ob);
    add_object_ref(ob);
  }
  void add_hearers_in(object* container) {
    for (object* o = container->first_in_inventory; o; o = o->next_in_inventory)
      if (hears(o)) add(o);
  }
};

// The objects a message leaves out, sorted for the membership tests.
struct exclusion_set {
  std::vector<const object*, block_allocator<const object*>> items;
  void add(const object* ob) {
    if (ob) items.push_back(ob);
  }
  void add_array(const array* a) {
    if (!a) return;
    for (uint32_t i = 0; i < a->size; i++)
      if (a->item[i].type == T_OBJECT) add(a->item[i].u.ob);
  }
  void seal() { std::sort(items.begin(), items.end()); }
  bool holds(const object* ob) const { return std::binary_search(items.begin(), items.end(), ob); }
};

// Sends text to a connected user as its output.
void send_to_user(object* user, const char* text, size_t length) {
  command_giver_scope keep;
  command_giver = user;
  add_message_text(text, length);
}

// One message (a string or an array) to every recipient not left out.
void deliver(const svalue* message, const recipient_list& recipients, const exclusion_set& excluded,
             object* origin) {
  for (object* ob : recipients.items) {
    if (is_destructed(ob) || excluded.holds(ob)) continue;
    if (message->type == T_ARRAY) {
      push_array(message->u.vec);
      if (origin && !is_destructed(origin))
        push_object(origin);
      else
        push_number(0);
      apply_unless_destructed("catch_msg", ob, 2);
      continue;
    }
    const char* text = message->u.string;
    size_t length = string_value_length(message);
    if (ob->interactive)
      send_to_user(ob, text, length);
    else
      deliver_to_catch_tell(ob, text, length);
  }
}

// Blanks for everything outside space to "~"; newlines are kept in the
// text but not in a name, so neither can forge lines of the log.
void clean_printable(char* text, size_t length, bool keep_newlines) {
  for (size_t i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' && keep_newlines) continue;
    if (c < ' ' || c > '~') text[i] = ' ';
  }
}

// A block of n characters and a NUL for one operation.
struct text_block {
  char* text;
  size_t length = 0;
  explicit text_block(size_t n) : text(static_cast<char*>(allocate_block(n + 1))), length(n) {
    if (!text) raise_runtime_error("Out of memory\n");
    text[n] = '\0';
  }
  text_block(const char* from, size_t n) : text_block(n) { std::memcpy(text, from, n); }
  ~text_block() { free_block(text); }
  text_block(const text_block&) = delete;
  text_block& operator=(const text_block&) = delete;
};

// Appends "name: text\n" to the log; nothing is logged when the file
// cannot be written.
void log_shout(const char* name, size_t name_length, const char* text, size_t length) {
  text_block line(name_length + 2 + length + 1);
  std::memcpy(line.text, name, name_length);
  clean_printable(line.text, name_length, false);
  std::memcpy(line.text + name_length, ": ", 2);
  std::memcpy(line.text + name_length + 2, text, length);
  line.text[line.length - 1] = '\n';
  append_to_mudlib_file(shout_log_name, line.text, line.length);
}

}  // namespace

void deliver_to_catch_tell(object* ob, const char* text, size_t length) {
  if (is_destructed(ob)) return;
  push_malloced_string(std::string_view(text, length));
  apply_unless_destructed("catch_tell", ob, 1);
}

void tell_object(object* ob, const char* text, size_t length) {
  if (is_destructed(ob)) return;
  if (ob->interactive)
    send_to_user(ob, text, length);
  else
    deliver_to_catch_tell(ob, text, length);
}

void say_to_room(const svalue* message, const svalue* exclusion) {
  command_giver_scope keep;
  // The speaker: a living current object speaks itself, a shadow speaks
  // for the object it shadows; otherwise the command giver speaks.
  if (current_object && !is_destructed(current_object)) {
    if (current_object->flags & O_ENABLE_COMMANDS)
      command_giver = current_object;
    else if (current_object->shadowing)
      command_giver = current_object->shadowing;
  }
  if (command_giver && is_destructed(command_giver)) command_giver = nullptr;
  object* origin = current_object;
  if (command_giver) {
    make_command_giver(command_giver);
    origin = command_giver;
  }
  if (!origin || is_destructed(origin)) return;

  exclusion_set excluded;
  if (!exclusion) {
    excluded.add(command_giver);
  } else if (exclusion->type == T_OBJECT) {
    excluded.add(command_giver);
    excluded.add(exclusion->u.ob);
  } else if (exclusion->type == T_ARRAY) {
    array* a = exclusion->u.vec;
    // The speaker takes the place of a leading number, in the given array
    // itself.
    if (command_giver && a->size > 0 && a->item[0].type == T_NUMBER && a != &null_array)
      put_object_value(&a->item[0], command_giver);
    excluded.add_array(a);
  }
  excluded.seal();

  recipient_list recipients;
  if (object* env = origin->environment) {
    if (hears(env)) recipients.add(env);
    recipients.add_hearers_in(env);
  }
  recipients.add_hearers_in(origin);
  deliver(message, recipients, excluded, origin);
}

void tell_room(object* room, const svalue* message, array* exclusion) {
  exclusion_set excluded;
  excluded.add_array(exclusion);
  excluded.seal();
  recipient_list recipients;
  recipients.add_hearers_in(room);
  object* origin = command_giver && !is_destructed(command_giver) ? command_giver : current_object;
  command_giver_scope keep;
  deliver(message, recipients, excluded, origin);
}

void shout_to_all(const char* text, size_t length) {
  text_block clean(text, length);
  clean_printable(clean.text, clean.length, true);

  // The shouter's name for the log.
  char* name = nullptr;
  size_t name_length = 0;
  svalue held_name;
  put_number(&held_name, 0);
  struct release_name {
    svalue* v;
    ~release_name() { release_value(v); }
  } release{&held_name};
  object* shouter = command_giver && !is_destructed(command_giver) ? command_giver : nullptr;
  if (shouter) {
    svalue* answer = apply_unless_destructed("query_real_name", shouter, 0);
    if (answer && answer->type == T_STRING) {
      copy_value_into(&held_name, answer);
      name = held_name.u.string;
      name_length = string_value_length(&held_name);
    }
  } else if (current_object && current_object->wizlist_entry && current_object->wizlist_entry->name) {
    name = current_object->wizlist_entry->name;
    name_length = std::strlen(name);
  }
  if (name) log_shout(name, name_length, clean.text, clean.length);

  recipient_list recipients;
  for (int i = 0; users_table && i < users_table_size; i++) {
    interactive* ip = users_table[i];
    if (!ip || !ip->user_object) continue;
    object* ob = ip->user_object;
    if (ob == shouter || is_destructed(ob) || !ob->environment) continue;
    recipients.add(ob);
  }
  for (object* ob : recipients.items)
    if (!is_destructed(ob) && ob->interactive) send_to_user(ob, clean.text, clean.length);
}

void write_value(const svalue* value) {
  command_giver_scope keep;
  object* target = command_giver && !is_destructed(command_giver) ? command_giver : nullptr;
  if (!target && current_object && !is_destructed(current_object) && current_object->shadowing)
    target = current_object;
  while (target && target->shadowing) target = target->shadowing;
  command_giver = target;

  char buffer[64];
  const char* text = buffer;
  size_t length = 0;
  switch (value->type) {
    case T_STRING:
      text = value->u.string;
      length = string_value_length(value);
      if (length > max_write_length) raise_runtime_error("Too long string.\n");
      if (target && (target->flags & O_ENABLE_COMMANDS) && !target->interactive) {
        deliver_to_catch_tell(target, text, length);
        return;
      }
      break;
    case T_OBJECT:
      if (is_destructed(value->u.ob)) {
        std::snprintf(buffer, sizeof buffer, "0");
        break;
      }
      add_message("OBJ(%s)", value->u.ob->name);
      return;
    case T_NUMBER:
      std::snprintf(buffer, sizeof buffer, "%d", value->u.number);
      break;
    case T_FLOAT:
      std::snprintf(buffer, sizeof buffer, "%g", float_value(value));
      break;
    case T_ARRAY:
      text = "<ARRAY>";
      break;
    case T_INVALID:
      text = "<NULL>";
      break;
    default:
      text = "<UNKNOWN>";
      break;
  }
  if (value->type != T_STRING) length = std::strlen(text);
  add_message_text(text, length);
}

// --- Efuns ------------------------------------------------------------------------------

namespace {

using namespace efun_results;

svalue* f_say(svalue* sp, int num_args) {
  svalue* args = first_arg(sp, num_args);
  say_to_room(&args[0], num_args > 1 ? &args[1] : nullptr);
  return drop_arguments(sp, num_args);
}

svalue* f_tell_room(svalue* sp, int num_args) {
  svalue* args = first_arg(sp, num_args);
  object* room = nullptr;
  if (args[0].type == T_OBJECT)
    room = is_destructed(args[0].u.ob) ? nullptr : args[0].u.ob;
  else
    room = find_or_load_object(args[0].u.string);
  if (!room) raise_runtime_error("Object not found.\n");
  held_object hold_room(room);
  tell_room(room, &args[1], num_args > 2 ? args[2].u.vec : nullptr);
  return drop_arguments(sp, num_args);
}

svalue* f_tell_object(svalue* sp, int num_args) {
  svalue* args = first_arg(sp, num_args);
  tell_object(args[0].u.ob, args[1].u.string, string_value_length(&args[1]));
  return drop_arguments(sp, num_args);
}

svalue* f_shout(svalue* sp, int num_args) {
  shout_to_all(sp->u.string, string_value_length(sp));
  return drop_arguments(sp, num_args);
}

svalue* f_write(svalue* sp, int num_args) {
  write_value(sp);
  return drop_arguments(sp, num_args);
}

}  // namespace

void register_message_efuns() {
  register_efun(I_SAY, f_say);
  register_efun(I_TELL_ROOM, f_tell_room);
  register_efun(I_TELL_OBJECT, f_tell_object);
  register_efun(I_SHOUT, f_shout);
  register_efun(I_WRITE, f_write);
}
