// Messages to users and to the objects around them: tell_object, say,
// tell_room, shout (with its log "log/SHOUTS") and write, with their rules
// about who hears what and the "catch_tell"/"catch_msg" calls that let
// objects without a user receive text.
#pragma once

#include <cstddef>

#include "values/svalue.h"

struct object;
struct array;

// Calls "catch_tell" in ob with the text (nothing if it has none).
void deliver_to_catch_tell(object* ob, const char* text, size_t length);
// A connected user gets the text as its output, any other object through
// "catch_tell"; nothing for a destructed object.
void tell_object(object* ob, const char* text, size_t length);

// say(message [, exclusion]): message is a string or an array; exclusion is
// nullptr, an object or an array of objects (a first element that is a
// number is replaced by the speaker, in the given array itself).
void say_to_room(const svalue* message, const svalue* exclusion);
// tell_room(room, message [, exclusion array]).
void tell_room(object* room, const svalue* message, array* exclusion);
// shout(text): to every connected user in an environment except the
// command giver, logged to "log/SHOUTS" under the shouter's name.
void shout_to_all(const char* text, size_t length);
// write(value).
void write_value(const svalue* value);

// Registers say, tell_room, tell_object, shout and write.
void register_message_efuns();
