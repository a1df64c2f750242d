// The lexer: turns one source file (and the files it includes) into tokens.
// It owns the input buffer, in which text to be read next (macro
// expansions, the auto-include string, rescanned directive arguments) is
// pushed in front of the read position, the line counter, and the include
// stack. Lines starting with "#" go to the preprocessor (preprocess.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "compiler/tokens.h"

struct identifier;

// The value of the token lex_token returned; only the fields named for the
// token (tokens.h) are meaningful.
struct lexer_value {
  int32_t number;        // L_NUMBER
  double float_number;   // L_FLOAT
  char* string;          // L_STRING, L_SYMBOL: shared string; the receiver owns one reference
  int32_t quotes;        // L_SYMBOL, L_QUOTED_AGGREGATE
  int32_t closure_code;  // L_CLOSURE
  int32_t instruction;   // L_ASSIGN
  int32_t local_index;   // L_LOCAL
  identifier* ident;     // L_IDENTIFIER
};

// Per-file type-checking mode set by "#pragma strict_types"/"strong_types".
enum type_check_mode : int {
  TYPE_CHECK_NONE = 0,
  TYPE_CHECK_STRONG = 1,
  TYPE_CHECK_STRICT = 2,
};

struct pragma_state {
  type_check_mode mode;
  int call_other_type;  // compile-time type of call_other results: 7 mixed or 0 unknown
};

// The current file name (as given to the compiler, or the include file's
// path while one is read; no leading "/") and the current line.
extern char* current_file;
extern int current_line;

// Pragmas: the mode applies to the rest of the current file (an include
// file starts without it); the others to the whole compilation.
extern pragma_state current_pragmas;
extern bool pragma_save_types;
extern bool pragma_combine_strings;

// What the compiler hangs on the lexer. Any hook may be null.
struct lexer_hook_table {
  // Before the line counter advances: record pending line-number information.
  void (*newline)();
  // Reading enters an include file (the name as written in the directive) / leaves it.
  void (*include_start)(const char* name_as_written);
  void (*include_end)();
  // "#'efun::name" for a nomask simul_efun: asks the master's privilege_violation.
  // Returns 1 for a positive number (keep the efun), 0 for the number 0,
  // -1 for any other answer. Null when there is no master: the efun is kept.
  int (*nomask_simul_efun_answer)(const char* name);
};
extern lexer_hook_table lexer_hooks;

// The directory that source paths are relative to: the mudlib, which is the
// current directory (AT_FDCWD) unless a test sets another descriptor.
extern int source_root_fd;

// Opens a source file for reading, refusing paths that leave the mudlib: an
// absolute path is accepted only below `mudlib_path`, no component may be
// "..", and symbolic links may not lead outside. Only regular files open.
// Returns the descriptor or -1 with errno set (EMFILE/ENFILE when the process
// has no descriptor left, EACCES for a refused path).
int open_source_file(const char* path);

// Starts a compilation of the open file `fd` named `name`. The caller keeps
// the descriptor and closes it after finish_source_file.
void begin_source_file(int fd, const char* name);
// Next token; its value goes into *value. Called by the parser only.
int lex_token(lexer_value* value);
// Ends the compilation: closes the include files, empties the conditional
// stack, removes this compilation's macros, frees an enlarged buffer and a
// pending token.
void finish_source_file();

// The auto-include string: "\n" and the text, read in front of every file.
void set_auto_include_string(const char* text);
void drop_auto_include_string();

// Lists the tokens of a file, one line each ("line N: TOKEN value"), as a
// debugging tool. Returns the number of compile errors.
int print_tokens(const char* path, FILE* out);
// One token as text, the form print_tokens uses (without the line prefix).
void format_token(char* buf, size_t size, int token, const lexer_value& value);
// Releases the reference a token value holds (L_STRING, L_SYMBOL).
void release_token_value(int token, lexer_value* value);

// Garbage collector hook: the auto-include text.
void walk_lexer_blocks(void (*note_block)(const void* block, void* context), void* context);

// ---- Input primitives shared with the preprocessor ----

// Marks the end of input of the current file: no further bytes.
constexpr int END_OF_FILE = -1;

// The next byte (0..255) of the input, or END_OF_FILE at the end of the
// current file (the include file while one is read). Refills the read window.
int next_char();
// Puts one byte back in front of the read position.
void unread_char(int c);
// The one way text is pushed back in front of the read position. Reports
// "Macro expansion buffer overflow" and pushes nothing when there is not
// room; that ends the token stream.
bool push_input_text(std::string_view text);
// Room left in front of the read position.
size_t push_back_room();
// Counts one line (after calling the newline hook) and resets the per-line
// macro expansion counter.
void count_new_line();

// Macro expansions on the current line; reset at every newline.
extern int32_t macro_expansions_on_line;

// Set after a fatal condition (buffer overflow, runaway expansion, out of
// memory) was reported once; the lexer then returns end of input.
extern bool lexer_stopped;
void stop_lexer(const char* message);

// Include files: enter one that was opened as `path` (the name as written
// goes to the include_start hook); the including file's state is pushed.
// Returns false (and closes fd) when the buffer cannot hold another window.
bool enter_include_file(int fd, const char* path, const char* name_as_written);
int include_depth();
// Closes every open include file and ends the compilation with the error
// "File descriptors exhausted, include nesting: N" (the file-writing efuns
// call this when no descriptor is free).
void abandon_include_files();

// Length of the longest operator spelling a closure literal may name that
// starts `text` ("#'" already read), 0 when none does; the instruction goes
// to *instruction.
size_t match_closure_operator(std::string_view text, int* instruction);

// Character classes.
bool is_identifier_char(int c);
bool is_identifier_start(int c);
bool is_white_space(int c);
