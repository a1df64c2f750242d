// Regular expressions of the line editor's kind: a pattern is compiled into
// a small program of nodes, which a backtracking matcher runs against a
// text. No "+" or "?" operators; "|" alternation, groups, "*" and word
// assertions. The matcher keeps its choice points on an explicit stack and
// charges its steps to the evaluation cost, so no pattern can exhaust the
// C stack or run without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr int REGEXP_GROUPS = 10;             // pair 0 is the whole match, 1-9 the groups
constexpr size_t REGEXP_MAX_PROGRAM = 32766;  // bytes of node program, the magic byte included

// A compiled expression: one ordinary block, freed with free_regexp. It
// holds no counted references.
struct regexp {
  // Filled by a successful regexp_execute: offsets into the text of the
  // whole match (0) and of each group (1-9); -1 for a group that took no
  // part in the match.
  ptrdiff_t start[REGEXP_GROUPS];
  ptrdiff_t end[REGEXP_GROUPS];
  // The text of the last successful match, for regexp_substitute (the
  // caller keeps it alive in between).
  const char* subject;
  size_t subject_length;

  int16_t first_char;    // the character every match starts with, or -1
  bool anchored;         // the expression starts with "^"
  uint16_t must_offset;  // literal every match contains: offset in program,
  uint16_t must_length;  // and length (0: none)
  uint16_t program_size;
  uint16_t* must_skip;   // search table of the must string (inside this block)
  uint8_t program[];     // the magic byte, then the nodes
};

// Compiles a pattern. With excompatible, "\(" and "\)" group and "(" and
// ")" are plain characters, instead of the other way round. On error the
// message goes to command_giver as "ed: %s\n" and the result is nullptr.
regexp* regexp_compile(const char* pattern, size_t length, bool excompatible);
// The same for a NUL-terminated pattern (nullptr is "NULL argument").
regexp* regexp_compile(const char* pattern, bool excompatible);
void free_regexp(regexp* r);

// Looks for the first match in text[0..length) that starts at start_at or
// later. The text before start_at still counts for "^" and the word
// assertions, so a search can go on after an earlier match. A match fills
// r->start/end and r->subject. Errors (reported like compile errors) give
// false. The steps are charged to the evaluation cost; when the budget is
// used up, "Too long evaluation. Execution aborted.\n" is raised as the
// instruction loop raises it.
bool regexp_execute(regexp* r, const char* text, size_t length, size_t start_at = 0);
inline bool regexp_execute(regexp* r, std::string_view text, size_t start_at = 0) {
  return regexp_execute(r, text.data(), text.size(), start_at);
}

// After a match: copies the NUL-terminated replacement source into dest
// (which has room for `space` bytes, the final NUL included), where "&" and
// "\0" give the whole match, "\1"-"\9" group n (nothing for a group that
// took no part), "\\" a backslash and "\&" a "&". Returns the position of
// the final NUL, or nullptr after an error ("line too long" when the text
// does not fit), reported like compile errors.
char* regexp_substitute(const regexp* r, const char* source, char* dest, size_t space);

// The message of the last error reported by the functions above (a static
// text; nullptr before the first).
extern const char* regexp_error_message;

// Raises the evaluation cost error when the matcher's steps have used up
// the budget. It must not return. Empty (the default): the matcher does
// what the instruction loop does at the limit ("eval_cost too big %d\n" on
// standard output, the cost charged, the counter reset outside catch and
// master applies, then "Too long evaluation. Execution aborted.\n").
extern void (*regexp_cost_limit_hook)();

// Matcher steps per unit of evaluation cost.
constexpr uint32_t REGEXP_STEPS_PER_COST = 256;

// Adds units to the evaluation cost (the regexp efun's unit per match
// attempt), raising the limit error as the matcher does.
void charge_regexp_cost(uint32_t units);
