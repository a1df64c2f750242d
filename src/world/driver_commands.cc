// The commands the driver answers itself, tried before any action:
// "malloc" for everyone; the object dump and the memory commands for
// wizards only (they show what the heap holds, and a typed password must
// never leak through them); "status" with its listing for everyone until
// the mudlib uses wizard flags, then for wizards. After them a user's
// modify_command object may rewrite the text, and when there is none the
// one- and two-letter directions are spelled out.
#include "world/driver_commands.h"

#include <cstdio>
#include <cstring>

#include "compiler/program.h"
#include "driver/call_out.h"
#include "driver/heart_beat.h"
#include "driver/reserves.h"
#include "interpreter/calls.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "memory/allocate.h"
#include "users/interactive.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/shared_string.h"
#include "world/actions.h"
#include "interpreter/efun_results.h"
#include "world/object.h"
#include "world/object_table.h"

namespace {

// The allocator's debug switch as the "debugmalloc" command sees it.
bool allocator_debugging = false;
// The block count at the previous "showsmallnewmalloced", or -1.
long long blocks_at_previous_listing = -1;

void emit_to_user(const char* text, void*) { add_message_text(text, std::strlen(text)); }

void say_formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say_formatted(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  add_message_text(line, std::strlen(line));
}

int64_t reserved_memory() {
  int64_t total = 0;
  for (void* reserve : {user_reserve, master_reserve, system_reserve})
    if (reserve) total += int64_t(block_size(reserve));
  return total;
}

void list_new_small_blocks() {
  push_borrowed_string("inspect memory");
  if (!is_true_answer(master_apply("query_player_level", 1))) return;
  long long blocks = (long long)allocated_block_count();
  if (blocks_at_previous_listing < 0) {
    add_message("No previous call. please redo.\n");
  } else {
    // Sizes only: the contents of heap blocks are never shown.
    say_formatted("%lld blocks more than at the previous listing, %lld bytes in use\n",
                  blocks - blocks_at_previous_listing, (long long)allocated_bytes());
  }
  blocks_at_previous_listing = blocks;
}

struct abbreviation {
  const char* shortcut;
  const char* direction;
};
constexpr abbreviation directions[] = {
    {"e", "east"},       {"w", "west"},       {"s", "south"},      {"n", "north"},      {"d", "down"},
    {"u", "up"},         {"nw", "northwest"}, {"ne", "northeast"}, {"sw", "southwest"}, {"se", "southeast"},
};

// The user's modify_command object, when it has one: 1 when it handled
// the command; a string result replaces the text.
int apply_command_modifier(object* giver, char* text) {
  object* modifier = giver->interactive->command_modifier;
  if (is_destructed(modifier)) {
    user_command_modifier(giver);  // drops it
    return 0;
  }
  efun_results::held_object hold(modifier);
  push_malloced_string(text);
  svalue* answer = apply_unless_destructed("modify_command", modifier, 1);
  if (is_destructed(giver)) return 1;
  if (answer && answer->type == T_STRING) {
    size_t length = string_value_length(answer);
    if (length > command_text_size - 1) length = command_text_size - 1;
    std::memmove(text, answer->u.string, length);
    text[length] = '\0';
    return 0;
  }
  return answer && answer->type == T_NUMBER && answer->u.number != 0 ? 1 : 0;
}

}  // namespace

void print_allocator_statistics() {
  say_formatted("Memory in use: %lld bytes in %lld blocks\n", (long long)allocated_bytes(),
                (long long)allocated_block_count());
  say_formatted("Memory reserved: %lld bytes\n", (long long)reserved_memory());
}

int handle_driver_commands(char* text) {
  object* giver = command_giver;
  if (std::strcmp(text, "malloc") == 0) {
    print_allocator_statistics();
    return 1;
  }
  bool wizard = giver->flags & O_IS_WIZARD;
  if (wizard) {
    if (std::strcmp(text, "dumpallobj") == 0) {
      dumpallobj();
      return 1;
    }
    if (std::strcmp(text, "showsmallnewmalloced") == 0) {
      list_new_small_blocks();
      return 1;
    }
    if (std::strcmp(text, "debugmalloc") == 0) {
      allocator_debugging = !allocator_debugging;
      add_message(allocator_debugging ? "On.\n" : "Off.\n");
      return 1;
    }
  }
  if ((!wizard_flag_in_use || wizard) && std::strncmp(text, "status", 6) == 0) {
    const char* argument = text + 6;
    if (*argument == ' ') argument++;
    // An argument the listing does not know makes "status ..." an ordinary
    // command, untouched by modify_command and the abbreviations.
    return status_listing(argument) ? 1 : 0;
  }
  if (giver->interactive && giver->interactive->command_modifier) return apply_command_modifier(giver, text);
  for (const abbreviation& a : directions) {
    if (std::strcmp(text, a.shortcut) != 0) continue;
    std::strcpy(text, a.direction);
    break;
  }
  return 0;
}

bool status_listing(const char* argument) {
  bool tables = std::strcmp(argument, "tables") == 0;
  if (std::strcmp(argument, "swap") == 0) {
    // Nothing is written to a swap file yet: no program has a place in it,
    // so none is swapped and none counts as unswapped (in memory with a
    // place in the file).
    say_formatted(
        "%4d prog blocks swapped,%13d bytes\n%4d prog blocks unswapped,%11d bytes\n"
        "%4d free prog blocks in swap,%8d bytes\nSwapfile size:%24d bytes\nTotal reused space:%19d bytes\n",
        0, 0, 0, 0, 0, 0, 0, 0);
    return true;
  }
  if (!tables && argument[0] != '\0') return false;

  int64_t reserved = reserved_memory();
  if (tables) {
    double average = packets_written ? double(bytes_written) / double(packets_written) : 0.0;
    say_formatted("Calls to add_message: %d   Packets: %d   Average packet size: %.2f\n\n", int(add_message_calls),
                  int(packets_written), average);
    int64_t calls = apply_cache_hits + apply_cache_misses;
    say_formatted("Calls to apply_low: %d Cache hits: %.2f%%\n\n", int(calls),
                  calls ? double(apply_cache_hits) * 100.0 / double(calls) : 0.0);
    living_table_status(true, emit_to_user, nullptr);
  } else {
    say_formatted("Sentences:\t\t\t%8d %8d\n", sentence_count, sentence_count * 20);
    say_formatted("Objects:\t\t\t%8d %8d\n", object_count, int(object_bytes));
    say_formatted("Arrays:\t\t\t\t%8d %8d\n", int(num_arrays), int(total_array_size));
    say_formatted("Mappings:\t\t\t%8d %8d\n", int(num_mappings), int(total_mapping_size));
    say_formatted("Prog blocks:\t\t\t%8d %8d (%d swapped, %d Kbytes)\n", int(programs_in_memory),
                  int(program_bytes_in_memory), 0, 0);
    say_formatted("Memory reserved:\t\t\t %8d\n", int(reserved));
  }
  int64_t total = program_bytes_in_memory + total_array_size + object_bytes + total_mapping_size + reserved;
  total += int64_t(object_table_status(tables, emit_to_user, nullptr));
  if (tables) heart_beat_status(emit_to_user, nullptr);
  total += int64_t(shared_string_status(tables, emit_to_user, nullptr));
  total += int64_t(call_out_status(tables, emit_to_user, nullptr));
  if (!tables) {
    add_message("\t\t\t\t\t --------\n");
    say_formatted("Total:\t\t\t\t\t %8d\n", int(total));
  }
  return true;
}
