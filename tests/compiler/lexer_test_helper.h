// Test helpers for the lexer and preprocessor: a scratch mudlib directory
// that source paths are resolved in, and the token stream of a file as one
// line of text per token ("L_NUMBER 1"), with the errors it produced.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "compiler/compile_errors.h"
#include "compiler/identifiers.h"
#include "compiler/lexer.h"
#include "compiler/preprocess.h"
#include "values/shared_string.h"

namespace lexer_test {

// Shared strings, the identifier table and the predefined macros, once.
inline void init_lexer_environment() {
  static bool done = false;
  if (done) return;
  done = true;
  init_shared_string_table();
  init_identifier_table();
  init_predefined_macros();
}

// A temporary directory that source paths are relative to while it lives.
struct scratch_mudlib {
  std::string root;
  int fd = -1;

  scratch_mudlib() {
    init_lexer_environment();
    char pattern[] = "/tmp/lexer_test_XXXXXX";
    root = mkdtemp(pattern);
    fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    source_root_fd = fd;
  }
  ~scratch_mudlib() {
    source_root_fd = AT_FDCWD;
    close(fd);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  void write(const std::string& path, const std::string& text) const {
    std::filesystem::path full = std::filesystem::path(root) / path;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary);
    out << text;
  }
};

// The result of lexing one file.
struct lexed {
  std::vector<std::string> tokens;   // without the final L_END_OF_INPUT
  std::vector<std::string> lines;    // the line of each token
  std::vector<std::string> errors;   // "file line N: message"
};

inline std::vector<std::string> error_texts() {
  std::vector<std::string> out;
  for (size_t i = 0; i < recorded_compile_error_count(); i++) {
    const compile_error_record& e = recorded_compile_error(i);
    out.push_back(std::string(e.file) + " line " + std::to_string(e.line) + ": " + e.message);
  }
  return out;
}

// Lexes a file of the current source root to its end.
inline lexed lex_file(const std::string& path, size_t max_tokens = 100000) {
  lexed out;
  int fd = open_source_file(path.c_str());
  if (fd < 0) {
    out.errors.push_back("cannot open " + path);
    return out;
  }
  begin_source_file(fd, path.c_str());
  for (size_t n = 0; n < max_tokens; n++) {
    lexer_value value{};
    int token = lex_token(&value);
    if (token == L_END_OF_INPUT) break;
    char text[8192];
    format_token(text, sizeof text, token, value);
    out.tokens.push_back(text);
    out.lines.push_back(std::to_string(current_line));
    release_token_value(token, &value);
  }
  out.errors = error_texts();
  finish_source_file();
  reset_compilation_identifiers();
  close(fd);
  return out;
}

// Writes text as "test.c" in a fresh scratch mudlib and lexes it.
inline lexed lex_text(const std::string& text) {
  scratch_mudlib mudlib;
  mudlib.write("test.c", text);
  return lex_file("test.c");
}

}  // namespace lexer_test
