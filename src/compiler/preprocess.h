// The preprocessor: directives (#include, #define, #undef, conditionals,
// #pragma, #echo), macro expansion and the #if expression evaluator. It
// reads from the lexer's input buffer, keeps macros in the identifier table
// (ID_MACRO records) and feeds its results back by pushing text in front of
// the read position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct identifier;
struct svalue;

constexpr int MAX_MACRO_PARAMETERS = 24;
constexpr size_t MAX_MACRO_NAME = 255;
constexpr size_t MAX_MACRO_TEXT = 4094;
constexpr int32_t MAX_MACRO_EXPANSIONS_PER_LINE = 25001;

// The text of a computed macro, made at each use; returns false when it
// could not be made.
using macro_text_routine = bool (*)(char* buf, size_t size);

// The payload of an ID_MACRO record. In the text of a function-like macro a
// parameter is the two bytes "@" and 'A' + its position; a literal "@" is "@@".
struct macro_definition {
  char* text;             // owned block, NUL-terminated; empty for computed macros
  size_t length;
  int16_t parameter_count;  // -1 for an object-like macro
  bool lasting;           // predefined: survives the end of a compilation
  macro_text_routine computed;  // set for computed macros
};

// Start-up: "MSDOS", "VESK3", "COMPAT_FLAG", "__MASTER_OBJECT__", "__FILE__",
// "__LINE__", "__VERSION__" and one macro per -D entry of
// `predefined_macro_list`. A -D name over 255 characters ends the driver
// with "NSIZE exceeded\n", a value over 4095 with "MLEN exceeded\n".
void init_predefined_macros();

// Called by the lexer for a line whose first byte is "#" (already read).
void handle_directive();
// Called by the lexer for an identifier whose front record is a macro.
void expand_macro(identifier* id);
// End of the main file: reports an open conditional and empties the stack.
void check_open_conditionals();
// End of a compilation: conditional stack emptied, this compilation's
// macros removed, lasting macros set aside by #undef put back.
void reset_preprocessor();
void free_macro_definition(macro_definition* macro);

// The include directory list. Each pattern holds exactly one "%s" (for the
// requested name) and no other conversion ("%%" stands for "%"), and no
// "..". Returns nullptr when the list was installed, else the message.
const char* set_include_directories(const char* const* patterns, size_t count);
// The master's answer to define_include_dirs (nullptr: no such function).
const char* set_include_directories_from_master(const svalue* answer);
// Start-up form: on failure prints the message to standard error, exits 1.
void define_include_directories_or_exit(const svalue* answer);
size_t include_directory_count();
const char* include_directory(size_t index);

// Combines a "..." include name with the directory of `current`, the rules
// of relative includes; false when "../" would leave the mudlib root.
bool combine_include_path(std::string_view current, std::string_view name, char* out, size_t size);

// Garbage collector hooks: the include directory table and its strings, and
// the lasting macros set aside by #undef.
void walk_preprocessor_tables(void (*note_block)(const void* block, void* context),
                              void (*recount_string)(char* text, void* context), void* context);
