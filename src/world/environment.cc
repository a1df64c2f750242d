// Moving objects between environments and looking into inventories. A
// move tells the old environment ("exit"), drops the actions the moving
// object can no longer reach and the ones it gave to its old neighbours,
// relinks it at the head of the new inventory and lets the living objects
// that now meet give each other their actions ("init"), in a fixed order.
#include "world/environment.h"

#include <cstring>
#include <string_view>

#include "compiler/instructions.h"
#include "interpreter/dispatch.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "values/shared_string.h"
#include "world/actions.h"
#include "interpreter/efun_results.h"
#include "world/object.h"

namespace {

inline bool is_living(const object* ob) { return ob->flags & O_ENABLE_COMMANDS; }

bool contains(const object* outer, const object* inner) {
  for (const object* o = inner; o; o = o->environment)
    if (o == outer) return true;
  return false;
}

// Calls "init" in x with y as command_giver.
void call_init(object* x, object* y) {
  make_command_giver(y);
  apply_unless_destructed("init", x, 0);
}

// The light a move adds to the destination's chain before the item
// arrives; taken back when the move stops before the item is linked in,
// and corrected at the link when the item's light changed meanwhile.
struct light_on_the_way {
  object* dest;
  int32_t amount;
  bool settled = false;
  light_on_the_way(object* d, int32_t n) : dest(d), amount(n) { propagate_light(dest, amount); }
  ~light_on_the_way() {
    if (!settled && !is_destructed(dest)) propagate_light(dest, -amount);
  }
  light_on_the_way(const light_on_the_way&) = delete;
  light_on_the_way& operator=(const light_on_the_way&) = delete;
};

// Takes item out of its environment: its actions there go, the actions it
// gave there go, and it is unlinked. The exit call comes first when the
// item has actions.
void leave_environment(object* item, object* old) {
  remove_actions_of(item, old);
  propagate_light(old, -int32_t(item->total_light));
  object** link = &old->first_in_inventory;
  bool found = false;
  while (object* o = *link) {
    if (o == item) {
      *link = item->next_in_inventory;
      found = true;
      continue;
    }
    remove_actions_of(item, o);
    link = &o->next_in_inventory;
  }
  if (!found) fatal_error("Failed to find object %s in super list of %s.\n", item->name, old->name);
  item->next_in_inventory = nullptr;
  item->environment = nullptr;
}

}  // namespace

void propagate_light(object* ob, int32_t n) {
  if (n == 0) return;
  for (; ob; ob = ob->environment) ob->total_light = int16_t(uint16_t(ob->total_light) + uint16_t(n));
}

void move_object(object* item, object* dest) {
  command_giver_scope keep;
  if (contains(item, dest)) raise_runtime_error("Can't move object inside itself.\n");
  if (item->shadowing) raise_runtime_error("Can't move an object that is shadowing.\n");
  item->flags &= ~O_RESET_STATE;
  dest->flags &= ~O_RESET_STATE;
  light_on_the_way light(dest, item->total_light);

  if (object* old = item->environment) {
    if (item->sentences) {
      make_command_giver(item);
      push_object(item);
      apply_unless_destructed("exit", old, 1);
      if (is_destructed(item) || is_destructed(dest)) return;
      // The exit call may have moved things: the item leaves the place it
      // is in now, and must still not end up inside itself.
      if (contains(item, dest)) raise_runtime_error("Can't move object inside itself.\n");
      old = item->environment;
      if (old) {
        remove_sentences_if(item, [&](sentence* s) {
          object* by = s->defined_by;
          return by && (by == old || (by != item && by->environment == old));
        });
      }
    }
    if (old) leave_environment(item, old);
  }

  item->next_in_inventory = dest->first_in_inventory;
  dest->first_in_inventory = item;
  item->environment = dest;
  light.settled = true;
  if (item->total_light != light.amount) propagate_light(dest, int32_t(item->total_light) - light.amount);

  // The init calls: the destination for a living item, then each object
  // already there (for a living one the item's init, for a living item the
  // object's init), then the item's init for a living destination.
  if (is_living(item)) {
    call_init(dest, item);
    if (is_destructed(dest) || item->environment != dest) return;
  }
  for (object* o = dest->first_in_inventory; o;) {
    object* next = o->next_in_inventory;
    if (o == item) {
      o = next;
      continue;
    }
    if (is_destructed(o) || is_destructed(item)) raise_runtime_error("An object was destructed at call of init()\n");
    if (is_living(o)) {
      call_init(item, o);
      if (item->environment != dest) return;
    }
    if (is_destructed(item)) raise_runtime_error("The object to be moved was destructed at call of init()\n");
    if (is_living(item)) {
      if (is_destructed(o)) raise_runtime_error("An object was destructed at call of init()\n");
      call_init(o, item);
      if (item->environment != dest) return;
    }
    o = next;
  }
  if (is_destructed(dest)) raise_runtime_error("The destination to move to was destructed at call of init()\n");
  if (is_living(dest)) call_init(item, dest);
}

int32_t transfer(object* item, object* dest) {
  object* from = item->environment;
  int32_t weight = 0;
  svalue* answer = apply_unless_destructed("query_weight", item, 0);
  if (answer && answer->type == T_NUMBER) weight = answer->u.number;
  if (is_destructed(item)) return TRANSFER_NO_TAKE_OUT;

  if (from && is_living(from)) {
    answer = apply_unless_destructed("drop", item, 0);
    if (is_true_answer(answer) || is_destructed(item)) return TRANSFER_NO_DROP;
  }
  // A container: a non-living object that is itself inside something.
  if (from && from->environment && !is_living(from)) {
    answer = apply_unless_destructed("can_put_and_get", from, 0);
    if (!answer || answer->type != T_NUMBER || is_destructed(from)) return TRANSFER_NO_TAKE_OUT;
  }
  if (dest->environment && !is_living(dest)) {
    answer = apply_unless_destructed("prevent_insert", item, 0);
    if (is_true_answer(answer)) return TRANSFER_NO_INSERT;
    answer = apply_unless_destructed("can_put_and_get", dest, 0);
    if (!answer || answer->type != T_NUMBER || is_destructed(dest) || is_destructed(item))
      return TRANSFER_CONTAINER_REFUSES;
  }
  if (is_living(dest)) {
    answer = apply_unless_destructed("get", item, 0);
    if (!is_true_answer(answer) || is_destructed(item)) return TRANSFER_NO_GET;
  }
  if (dest->environment && weight != 0) {
    push_number(weight);
    answer = apply_unless_destructed("add_weight", dest, 1);
    bool refused = answer && answer->type == T_NUMBER && answer->u.number == 0;
    if (refused || is_destructed(dest)) return TRANSFER_TOO_HEAVY;
  }
  if (from && from->environment && weight != 0) {
    push_number(int32_t(0u - uint32_t(weight)));
    apply_unless_destructed("add_weight", from, 1);
  }
  move_object(item, dest);
  return TRANSFER_MOVED;
}

namespace {

// Holds one shared string reference for the duration of a search.
struct shared_text {
  char* text;
  explicit shared_text(std::string_view s) : text(share_string(s)) {
    if (!text) raise_runtime_error("Out of memory\n");
  }
  ~shared_text() { release_shared_string(text); }
  shared_text(const shared_text&) = delete;
  shared_text& operator=(const shared_text&) = delete;
};

object* search_list(char* id, int64_t wanted, object* first) {
  int64_t matches = 0;
  for (object* o = first; o; o = o->next_in_inventory) {
    push_shared_string(id);
    svalue* answer = apply_unless_destructed("id", o, 1);
    if (is_destructed(o)) return nullptr;
    if (is_true_answer(answer) && ++matches >= wanted) return o;
  }
  return nullptr;
}

// Splits "torch 2" into "torch" and 2; an id without a trailing blank and
// digits wants the first match.
std::string_view split_count(std::string_view id, int64_t* wanted) {
  *wanted = 1;
  size_t end = id.size();
  size_t start = end;
  while (start > 0 && id[start - 1] >= '0' && id[start - 1] <= '9') start--;
  if (start == end || start == 0 || id[start - 1] != ' ') return id;
  int64_t n = 0;
  for (size_t i = start; i < end; i++) {
    n = n * 10 + (id[i] - '0');
    if (n > INT32_MAX) n = INT32_MAX;  // no inventory holds that many
  }
  *wanted = n;
  return id.substr(0, start - 1);
}

}  // namespace

object* present_in_list(const char* id, object* first) {
  int64_t wanted;
  shared_text name(split_count(id, &wanted));
  return search_list(name.text, wanted, first);
}

object* present(const svalue* what, object* env) {
  object* place = env ? env : current_object;
  if (!place || is_destructed(place)) return nullptr;
  if (what->type == T_OBJECT) {
    object* ob = what->u.ob;
    if (env) return ob->environment == env ? ob : nullptr;
    object* around = current_object->environment;
    if (ob->environment && (ob->environment == current_object || ob->environment == around))
      return ob->environment;
    return nullptr;
  }
  if (what->type != T_STRING) return nullptr;
  int64_t wanted;
  std::string_view full(what->u.string, string_value_length(what));
  shared_text whole(full);
  shared_text name(split_count(full, &wanted));
  if (object* found = search_list(name.text, wanted, place->first_in_inventory)) return found;
  if (env) return nullptr;
  object* outer = place->environment;
  if (!outer) return nullptr;
  push_shared_string(whole.text);
  svalue* answer = apply_unless_destructed("id", outer, 1);
  if (is_destructed(outer)) return nullptr;
  if (is_true_answer(answer)) return outer;
  return search_list(name.text, wanted, outer->first_in_inventory);
}

// --- Efuns ------------------------------------------------------------------------------

namespace {

using namespace efun_results;

// An object argument, or the object a name names (loaded when needed);
// nullptr when there is none.
object* object_or_loaded(const svalue* v) {
  if (v->type == T_OBJECT) return is_destructed(v->u.ob) ? nullptr : v->u.ob;
  if (v->type == T_STRING) return find_or_load_object(v->u.string);
  return nullptr;
}

svalue* f_move_object(svalue* sp, int num_args) {
  svalue* args = first_arg(sp, num_args);
  object* item = object_or_loaded(&args[0]);
  if (!item) raise_runtime_error("move_object failed\n");
  held_object hold_item(item);
  object* dest = object_or_loaded(&args[1]);
  if (!dest) raise_runtime_error("move_object failed\n");
  held_object hold_dest(dest);
  move_object(item, dest);
  return drop_arguments(sp, num_args);
}

svalue* f_transfer(svalue* sp, int num_args) {
  svalue* args = first_arg(sp, num_args);
  if (args[0].type != T_OBJECT || is_destructed(args[0].u.ob)) raise_bad_argument(1, I_TRANSFER);
  object* dest = object_or_loaded(&args[1]);
  if (!dest) raise_runtime_error("Object not found.\n");
  held_object hold_dest(dest);
  int32_t result = transfer(args[0].u.ob, dest);
  return number_result(sp, num_args, result);
}

svalue* f_set_light(svalue* sp, int num_args) {
  object* ob = current_object;
  if (!ob || is_destructed(ob)) return number_result(sp, num_args, 0);
  propagate_light(ob, sp->u.number);
  while (ob->environment) ob = ob->environment;
  return number_result(sp, num_args, ob->total_light);
}

// environment() takes an object or a name at run time.
svalue* f_environment(svalue* sp, int num_args) {
  object* found = nullptr;
  if (num_args == 0) {
    if (current_object && !is_destructed(current_object)) found = current_object->environment;
  } else {
    svalue* arg = sp;
    object* ob = nullptr;
    if (arg->type == T_OBJECT)
      ob = arg->u.ob;
    else if (arg->type == T_STRING)
      ob = find_loaded_object(arg->u.string);
    else if (arg->type != T_NUMBER || arg->u.number != 0)
      raise_bad_argument(1, I_ENVIRONMENT);
    if (ob && !is_destructed(ob)) found = ob->environment;
  }
  return object_result(sp, num_args, found);
}

svalue* f_first_inventory(svalue* sp, int num_args) {
  object* ob = object_or_loaded(sp);
  if (!ob) raise_runtime_error("No object to first_inventory()");
  return object_result(sp, num_args, ob->first_in_inventory);
}

svalue* f_next_inventory(svalue* sp, int num_args) {
  object* ob = sp->u.ob;
  return object_result(sp, num_args, is_destructed(ob) ? nullptr : ob->next_in_inventory);
}

svalue* f_present(svalue* sp, int num_args) {
  svalue* args = first_arg(sp, num_args);
  object* env = nullptr;
  if (num_args == 2) {
    env = args[1].u.ob;
    if (is_destructed(env)) return object_result(sp, num_args, nullptr);
  }
  if (args[0].type == T_OBJECT && is_destructed(args[0].u.ob)) return object_result(sp, num_args, nullptr);
  return object_result(sp, num_args, present(&args[0], env));
}

}  // namespace

void register_environment_efuns() {
  register_efun(I_MOVE_OBJECT, f_move_object);
  register_efun(I_TRANSFER, f_transfer);
  register_efun(I_SET_LIGHT, f_set_light);
  register_self_checking_efun(I_ENVIRONMENT, f_environment);
  register_efun(I_FIRST_INVENTORY, f_first_inventory);
  register_efun(I_NEXT_INVENTORY, f_next_inventory);
  register_efun(I_PRESENT, f_present);
}
