// The --tokens and --disassemble tools. File names are relative to the
// mudlib (a leading "/" is dropped, as the world writes its file names).
// A file whose inherits are not compiled yet has them compiled first, into
// a table kept only for the tool's run, the way the object loader would.
#include "driver/tools.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/disassemble.h"
#include "compiler/lexer.h"
#include "compiler/program.h"
#include "driver/settings.h"
#include "memory/allocate.h"
#include "values/shared_string.h"

namespace {

using tool_string = std::basic_string<char, std::char_traits<char>, block_allocator<char>>;

// A program compiled for an inherit statement: its object name (no leading
// "/", no ".c") and one reference to it.
struct tool_program {
  tool_string name;
  program* prog;
};

std::vector<tool_program, block_allocator<tool_program>>* tool_programs = nullptr;

// Inherit chains deeper than this are taken as a loop.
constexpr int deepest_inherit_chain = 60;

program* find_tool_program(const char* name) {
  if (!tool_programs) return nullptr;
  for (const tool_program& entry : *tool_programs)
    if (entry.name == name) return entry.prog;
  return nullptr;
}

const char* without_leading_slashes(const char* path) {
  while (*path == '/') path++;
  return path;
}

// The object name of a source path: without a trailing ".c".
tool_string object_name_of(const char* path) {
  tool_string name(path);
  if (name.size() > 2 && name.compare(name.size() - 2, 2, ".c") == 0) name.resize(name.size() - 2);
  return name;
}

// Opens the source of `path`, or of `path` with ".c" added when the name
// as given does not exist (*opened then names that file); -1 with the
// reason on standard error.
int open_tool_source(const char* path, tool_string* opened) {
  *opened = path;
  int fd = open_source_file(path);
  if (fd < 0 && errno == ENOENT) {
    *opened += ".c";
    fd = open_source_file(opened->c_str());
  }
  if (fd < 0) std::fprintf(stderr, "Cannot open %s: %s\n", path, std::strerror(errno));
  return fd;
}

// Compiles the object `name` (its file is name + ".c", or `path` for the
// file named on the command line), first compiling the inherited files it
// asks for. Returns the program (held by the table) or null after the
// reason went to standard error.
program* compile_with_inherits(const char* path, const tool_string& name, int depth) {
  if (depth > deepest_inherit_chain) {
    std::fprintf(stderr, "Too deep inheritance in %s\n", name.c_str());
    return nullptr;
  }
  for (;;) {
    tool_string opened;
    int fd = open_tool_source(path, &opened);
    if (fd < 0) return nullptr;
    compile_outcome outcome = compile_program_file(fd, name.c_str());
    close(fd);
    if (outcome.missing_inherit) {
      tool_string parent = object_name_of(without_leading_slashes(outcome.missing_inherit));
      release_shared_string(outcome.missing_inherit);
      if (find_tool_program(parent.c_str())) {
        // Compiled already and still reported missing: a loop.
        std::fprintf(stderr, "Inheritance loop through %s\n", parent.c_str());
        return nullptr;
      }
      tool_string parent_path = parent + ".c";
      if (!compile_with_inherits(parent_path.c_str(), parent, depth + 1)) return nullptr;
      continue;  // the file again, now that its parent is known
    }
    if (!outcome.result) {
      if (outcome.errors == 0) std::fprintf(stderr, "Cannot compile %s\n", path);
      return nullptr;
    }
    reference_prog(outcome.result, "tool");
    tool_programs->push_back({name, outcome.result});
    return outcome.result;
  }
}

int list_tokens(const char* path) {
  tool_string opened;
  int fd = open_tool_source(path, &opened);
  if (fd < 0) return 1;
  close(fd);
  std::fflush(stdout);
  int errors = print_tokens(opened.c_str(), stdout);
  std::fflush(stdout);
  return errors == 0 ? 0 : 1;
}

int disassemble_file(const char* path) {
  std::vector<tool_program, block_allocator<tool_program>> programs;
  tool_programs = &programs;
  program* (*saved_finder)(const char*) = find_inherited_program;
  find_inherited_program = find_tool_program;
  program* prog = compile_with_inherits(path, object_name_of(path), 0);
  if (prog) disassemble_program(prog, stdout);
  std::fflush(stdout);
  find_inherited_program = saved_finder;
  // Children first: each holds a reference to what it inherits.
  for (auto entry = programs.rbegin(); entry != programs.rend(); ++entry) free_prog(entry->prog, true);
  tool_programs = nullptr;
  return prog ? 0 : 1;
}

}  // namespace

bool tool_was_requested() { return tool_tokens_file || tool_disassemble_file; }

int run_requested_tools() {
  int outcome = 0;
  if (tool_tokens_file && list_tokens(without_leading_slashes(tool_tokens_file)) != 0) outcome = 1;
  if (tool_disassemble_file && disassemble_file(without_leading_slashes(tool_disassemble_file)) != 0)
    outcome = 1;
  return outcome;
}
