// Bodies of the file efuns. Every path passes validate_path (the master's
// valid_read / valid_write and the path rules) and is then opened beneath
// the mudlib directory descriptor, so no path reaches outside the mudlib;
// the process's current directory is never changed and no external
// program is run. Writes and closes are checked.
#include "world/file_efuns.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
#include "values/string_block.h"
#include "world/save_object.h"
#include "world/simul_efun.h"
#include "world/wizlist.h"
#include "interpreter/efun_results.h"

void (*file_efun_output)(const char* text, size_t length) = add_message_text;
bool (*file_efun_rename_step)(std::string_view from, std::string_view to) = rename_mudlib_path;

namespace {

// The mudlib directory is the current directory once start-up has entered
// it; its descriptor is opened on first use.
bool ensure_mudlib_directory() {
  return mudlib_directory_descriptor() >= 0 || open_mudlib_directory(".");
}

// validate_path for current_object, and the mudlib descriptor ready.
bool check_path(const char* path, const char* efun_name, bool write, path_string* checked) {
  if (!validate_path(path, current_object, efun_name, write, checked)) return false;
  return ensure_mudlib_directory();
}

// Closes a descriptor however the scope ends.
struct file_holder {
  int fd = -1;
  explicit file_holder(int f) : fd(f) {}
  file_holder(const file_holder&) = delete;
  file_holder& operator=(const file_holder&) = delete;
  ~file_holder() {
    if (fd >= 0) close(fd);
  }
  // Closes now; false when the close reported an error.
  bool close_now() {
    int f = fd;
    fd = -1;
    return close_checked(f);
  }
};

using byte_buffer = std::vector<char, block_allocator<char>>;

svalue string_result(std::string_view text) {
  char* copy = make_malloced_string(text);
  if (!copy) raise_runtime_error("Out of memory\n");
  svalue v = string_value(copy, STRING_MALLOCED);
  return v;
}

svalue shared_string_result(std::string_view text) {
  char* shared = share_string(text);
  if (!shared) raise_runtime_error("Out of memory\n");
  svalue v = string_value(shared, STRING_SHARED);
  return v;
}

int32_t clamp_size(off_t size) { return size > INT32_MAX ? INT32_MAX : int32_t(size); }

std::string_view last_component(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Bytes read_file keeps: ASCII letters, digits, punctuation, blanks and
// white space; everything else (control bytes, 128 to 255) is a blank.
inline char readable_byte(unsigned char c) {
  if ((c >= 0x20 && c < 0x7f) || (c >= '\t' && c <= '\r')) return char(c);
  return ' ';
}

// The copy step of read_file: transforms bytes into out, dropping a
// carriage return directly before a newline (also across two pieces,
// through pending_cr), and counts down the wanted lines (-1: no limit).
// True when the wanted number of lines is complete.
bool copy_lines(const char* p, size_t n, int32_t* lines_left, bool* pending_cr, byte_buffer* out) {
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (*pending_cr) {
      *pending_cr = false;
      if (c != '\n') out->push_back('\r');
    }
    if (c == '\r') {
      *pending_cr = true;
      continue;
    }
    out->push_back(readable_byte(c));
    if (c == '\n' && *lines_left > 0 && --*lines_left == 0) return true;
  }
  return false;
}

// Reads lines as the C library's line reader would with a 1000-byte
// buffer: at most FILE_LINE_MAX bytes, ending after a newline. A carriage
// return before a newline is dropped (the files are read as text).
struct line_reader {
  int fd;
  char buffer[8192];
  size_t at = 0, end = 0;
  bool failed = false;

  int next_byte() {
    if (at == end) {
      if (failed) return -1;
      ssize_t n = read_fully(fd, buffer, sizeof buffer);
      if (n <= 0) {
        failed = true;
        return -1;
      }
      at = 0;
      end = size_t(n);
    }
    return static_cast<unsigned char>(buffer[at++]);
  }
  int peek_byte() {
    int c = next_byte();
    if (c >= 0) at--;
    return c;
  }
  // False at the end of the file.
  bool next_line(path_string* line) {
    line->clear();
    while (line->size() < FILE_LINE_MAX) {
      int c = next_byte();
      if (c < 0) break;
      if (c == '\r' && peek_byte() == '\n') continue;
      line->push_back(char(c));
      if (c == '\n') break;
    }
    return !line->empty();
  }
};

void send_text(const path_string& text) { file_efun_output(text.data(), text.size()); }

// Simple shell-style matching for get_dir: "*" any sequence, "?" any one
// character, "\\" makes the next character literal.
bool pattern_matches(const char* pattern, const char* name) {
  const char* star_pattern = nullptr;
  const char* star_name = nullptr;
  while (*name) {
    if (*pattern == '*') {
      star_pattern = ++pattern;
      star_name = name;
      continue;
    }
    const char* p = pattern;
    bool literal = false;
    if (*p == '\\' && p[1]) {
      p++;
      literal = true;
    }
    if (*p && ((!literal && *p == '?') || *p == *name)) {
      pattern = p + 1;
      name++;
      continue;
    }
    if (!star_pattern) return false;
    pattern = star_pattern;
    name = ++star_name;
  }
  while (*pattern == '*') pattern++;
  return *pattern == '\0';
}

struct dir_entry {
  path_string name;
  int32_t size = -1;
  int32_t time = 0;
};

int32_t size_of(const struct stat& st) { return S_ISDIR(st.st_mode) ? -2 : clamp_size(st.st_size); }

// Builds the flat result array of get_dir.
array* dir_result(std::vector<dir_entry, block_allocator<dir_entry>>& entries, int32_t mask) {
  size_t per_entry = size_t((mask & 1) != 0) + size_t((mask & 2) != 0) + size_t((mask & 4) != 0);
  if (per_entry == 0) return new_array(0);
  if ((mask & 1) && !(mask & 32))
    std::sort(entries.begin(), entries.end(),
              [](const dir_entry& a, const dir_entry& b) { return a.name < b.name; });
  array_guard result(new_array_unlimited(entries.size() * per_entry));
  if (!result.a) raise_runtime_error("Out of memory\n");
  svalue* item = result->item;
  for (const dir_entry& e : entries) {
    if (mask & 1) *item++ = shared_string_result(e.name);
    if (mask & 2) *item++ = number_value(e.size);
    if (mask & 4) *item++ = number_value(e.time);
  }
  return result.take();
}

// The directory-entry check of rename: false when the entry is absent.
// Any failure but absence raises.
bool destination_exists(const path_string& to, struct stat* st) {
  if (examine_mudlib_entry(to, st)) return true;
  if (errno == ENOENT) return false;
  std::perror("do_move");
  raise_runtime_error("%s: unknown error\n", to.c_str());
}

// The move of a file across devices: a copy, given the source's
// permission bits, then the source deleted.
void copy_across_devices(const path_string& from, const path_string& to, const struct stat& from_st) {
  if (!S_ISREG(from_st.st_mode))
    raise_runtime_error("cannot move `%s' across filesystems: Not a regular file\n", from.c_str());
  struct stat to_st;
  if (examine_mudlib_entry(to, &to_st) && !remove_mudlib_file(to))
    raise_runtime_error("cannot remove `%s'\n", to.c_str());
  file_holder in(open_mudlib_file(from, MUDLIB_READ));
  if (in.fd < 0) raise_runtime_error("%s: open failed\n", from.c_str());
  file_holder out(open_mudlib_file(to, MUDLIB_WRITE));
  if (out.fd < 0) raise_runtime_error("%s: open failed\n", to.c_str());
  char block[8192];
  for (;;) {
    ssize_t n = read_fully(in.fd, block, sizeof block);
    if (n < 0) raise_runtime_error("%s: read failed\n", from.c_str());
    if (n == 0) break;
    if (!write_fully(out.fd, block, size_t(n))) raise_runtime_error("%s: write failed\n", to.c_str());
  }
  if (fchmod(out.fd, from_st.st_mode & 07777) != 0) raise_runtime_error("%s: chmod failed\n", to.c_str());
  if (!out.close_now()) raise_runtime_error("%s: close failed", to.c_str());
  in.close_now();
  if (!remove_mudlib_file(from)) raise_runtime_error("cannot remove `%s'", from.c_str());
}

}  // namespace

// ---- read_file and read_bytes -------------------------------------------------------

void efun_read_file(const char* file, int32_t start, int32_t lines, svalue* result) {
  *result = number_value(0);
  if (lines < -1) return;
  path_string path;
  if (!check_path(file, "read_file", false, &path)) return;
  struct stat st;
  file_holder fd(open_mudlib_file(path, MUDLIB_READ, &st));
  // A file that cannot be opened or examined is not read.
  if (fd.fd < 0) return;
  if (st.st_size > READ_FILE_MAX_SIZE && start == 0 && lines == 0) return;
  size_t buffer_size = size_t(std::min<off_t>(st.st_size, READ_FILE_MAX_SIZE));
  if (buffer_size == 0) return;
  if (start <= 0) start = 1;
  if (lines == 0) lines = READ_FILE_MAX_SIZE;

  byte_buffer buffer(buffer_size);
  ssize_t n = read_fully(fd.fd, buffer.data(), buffer_size);
  if (n <= 0) return;
  // Find the start line, one buffer-full after another.
  size_t at = 0;
  for (int32_t line = 1; line < start;) {
    const void* newline = std::memchr(buffer.data() + at, '\n', size_t(n) - at);
    if (newline) {
      at = size_t(static_cast<const char*>(newline) - buffer.data()) + 1;
      line++;
    } else {
      at = size_t(n);
    }
    if (at == size_t(n)) {
      n = read_fully(fd.fd, buffer.data(), buffer_size);
      if (n <= 0) return;
      at = 0;
    }
  }

  byte_buffer out(block_allocator<char>{});
  out.reserve(buffer_size);
  bool pending_cr = false;
  int32_t lines_left = lines;
  bool done = copy_lines(buffer.data() + at, size_t(n) - at, &lines_left, &pending_cr, &out);
  if (!done) {
    // The rest of the buffer (what the text does not fill) takes one more
    // piece of the file.
    size_t room = buffer_size > out.size() ? buffer_size - out.size() : 0;
    if (room > 0) {
      ssize_t more = read_fully(fd.fd, buffer.data(), room);
      if (more < 0) return;
      done = copy_lines(buffer.data(), size_t(more), &lines_left, &pending_cr, &out);
    }
    if (!done) {
      char probe;
      ssize_t left = read_fully(fd.fd, &probe, 1);
      if (left < 0) return;
      // More lines wanted than fit: with a line count the text is refused.
      if (left > 0 && lines != -1) return;
    }
  }
  if (pending_cr) out.push_back('\r');
  *result = string_result(std::string_view(out.data(), out.size()));
}

void efun_read_bytes(const char* file, int32_t start, int32_t length, svalue* result) {
  *result = number_value(0);
  if (length < 0 || length > READ_BYTES_MAX_SIZE) return;
  path_string path;
  if (!check_path(file, "read_bytes", false, &path)) return;
  struct stat st;
  file_holder fd(open_mudlib_file(path, MUDLIB_READ, &st));
  if (fd.fd < 0) return;
  off_t size = st.st_size;
  off_t from = start;
  if (from < 0) from = std::max<off_t>(0, size + from);
  if (from >= size) return;
  size_t count = size_t(std::min<off_t>(length, size - from));
  if (count == 0) return;
  byte_buffer bytes(count);
  if (lseek(fd.fd, from, SEEK_SET) != from) return;
  ssize_t n = read_fully(fd.fd, bytes.data(), count);
  if (n <= 0) return;
  std::string_view text(bytes.data(), size_t(n));
  size_t zero = text.find('\0');
  if (zero != std::string_view::npos) text = text.substr(0, zero);
  *result = string_result(text);
}

// ---- write_file and write_bytes --------------------------------------------------------

int32_t efun_write_file(const char* file, std::string_view text) {
  path_string path;
  if (!check_path(file, "write_file", true, &path)) return 0;
  file_holder fd(open_mudlib_file(path, MUDLIB_APPEND));
  if (fd.fd < 0) {
    std::perror("write_file");
    raise_runtime_error("Wrong permissions for opening file %s for append.\n", path.c_str());
  }
  bool written = write_fully(fd.fd, text.data(), text.size());
  bool closed = fd.close_now();
  return written && closed ? 1 : 0;
}

int32_t efun_write_bytes(const char* file, int32_t start, std::string_view text) {
  path_string path;
  if (!check_path(file, "write_bytes", true, &path)) return 0;
  if (text.size() > size_t(READ_BYTES_MAX_SIZE) || text.empty()) return 0;
  struct stat st;
  file_holder fd(open_mudlib_file(path, MUDLIB_UPDATE, &st));
  if (fd.fd < 0) return 0;
  off_t at = start;
  if (at < 0) at += st.st_size;
  if (at < 0 || at > st.st_size) return 0;
  if (lseek(fd.fd, at, SEEK_SET) != at) return 0;
  bool written = write_fully(fd.fd, text.data(), text.size());
  bool closed = fd.close_now();
  return written && closed ? 1 : 0;
}

// ---- file_size and get_dir -----------------------------------------------------------------

int32_t efun_file_size(const char* file) {
  path_string path;
  if (!check_path(file, "file_size", false, &path)) return -1;
  struct stat st;
  if (!examine_mudlib_path(path, &st)) return -1;
  return size_of(st);
}

void efun_get_dir(const char* given, int32_t mask, svalue* result) {
  *result = number_value(0);
  path_string path;
  if (!check_path(given, "get_dir", false, &path)) return;
  bool ended_in_slash = false;
  if (path.size() > 1) {
    if (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0) {
      path.resize(path.size() - 2);
      ended_in_slash = true;
    } else if (path.back() == '/') {
      path.pop_back();
      ended_in_slash = true;
    }
    if (path.empty()) path.assign(".");
  }
  struct stat st;
  bool exists = examine_mudlib_path(path, &st);
  // An entry that is there but cannot be examined (a link leading out of
  // the mudlib) names itself, not a pattern: it is described as
  // unexaminable, and listing it fails.
  bool unexaminable = false;
  if (!exists) {
    struct stat entry_st;
    unexaminable = examine_mudlib_entry(path, &entry_st);
    if (unexaminable) {
      std::memset(&st, 0, sizeof st);
      exists = true;
    }
  }
  std::string_view last = last_component(path);
  path_string directory, pattern;
  bool has_pattern = last.find('*') != std::string_view::npos || !exists;
  if (has_pattern) {
    if (last.empty()) return;
    pattern.assign(last);
    size_t slash = path.rfind('/');
    directory.assign(slash == path_string::npos ? std::string_view(".")
                                                 : std::string_view(path).substr(0, slash));
    if (directory.empty()) directory.assign(".");
  } else if (!ended_in_slash && path != ".") {
    // The path itself: one entry describing the file or directory.
    std::vector<dir_entry, block_allocator<dir_entry>> one(1);
    one[0].name.assign(last);
    if (!unexaminable) {
      one[0].size = size_of(st);
      one[0].time = int32_t(st.st_mtime);
    }
    array* a = dir_result(one, mask | 32);
    *result = svalue{};
    result->type = T_ARRAY;
    result->u.vec = a;
    return;
  } else {
    directory = path;
  }

  mudlib_listing listing;
  if (!open_mudlib_listing(&listing, directory)) return;
  std::vector<dir_entry, block_allocator<dir_entry>> entries;
  bool wants_details = (mask & 6) != 0;
  while (const char* name = next_listing_entry(&listing)) {
    if (has_pattern) {
      if (!pattern_matches(pattern.c_str(), name)) continue;
    } else if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
      continue;
    }
    dir_entry e;
    e.name.assign(name);
    if (wants_details) {
      struct stat entry_st;
      bool examined = examine_listing_entry(&listing, name, &entry_st);
      if (examined && S_ISLNK(entry_st.st_mode)) {
        // A link inside the mudlib shows what it leads to; one leading out
        // shows as unexaminable.
        path_string joined(directory);
        joined.append("/").append(name);
        examined = examine_mudlib_path(joined, &entry_st);
      }
      if (examined) {
        e.size = size_of(entry_st);
        e.time = int32_t(entry_st.st_mtime);
      }
    }
    entries.push_back(std::move(e));
  }
  close_mudlib_listing(&listing);
  array* a = dir_result(entries, mask);
  *result = svalue{};
  result->type = T_ARRAY;
  result->u.vec = a;
}

// ---- cat and tail -------------------------------------------------------------------------------

int32_t efun_cat(const char* file, int32_t start, int32_t lines) {
  if (lines < 0) return 0;
  path_string path;
  if (!check_path(file, "print_file", false, &path)) return 0;
  if (start < 0) return 0;
  file_holder fd(open_mudlib_file(path, MUDLIB_READ));
  if (fd.fd < 0) return 0;
  if (lines == 0 || lines > CAT_MAX_LINES) lines = CAT_MAX_LINES;
  if (start == 0) start = 1;
  line_reader reader{fd.fd, {}};
  path_string line;
  for (int32_t i = 1; i < start; i++)
    if (!reader.next_line(&line)) return 0;
  int32_t shown = 0;
  while (shown < lines && reader.next_line(&line)) {
    send_text(line);
    shown++;
  }
  if (shown == CAT_MAX_LINES) file_efun_output("*****TRUNCATED****\n", 19);
  return shown;
}

int32_t efun_tail(const char* file) {
  path_string path;
  if (!check_path(file, "tail", false, &path)) return 0;
  struct stat st;
  // Anything but a regular file is refused by the open; a file that
  // cannot be examined or positioned is a failure too.
  file_holder fd(open_mudlib_file(path, MUDLIB_READ, &st));
  if (fd.fd < 0) return 0;
  off_t from = std::max<off_t>(0, st.st_size - TAIL_SPAN);
  if (lseek(fd.fd, from, SEEK_SET) != from) return 0;
  line_reader reader{fd.fd, {}};
  path_string line;
  if (from > 0) {
    // Skip the rest of the partial first line.
    int c;
    while ((c = reader.next_byte()) >= 0 && c != '\n') {
    }
  }
  while (reader.next_line(&line)) send_text(line);
  return 1;
}

// ---- rm, mkdir, rmdir and rename ------------------------------------------------------------

int32_t efun_rm(const char* file) {
  path_string path;
  if (!check_path(file, "remove_file", true, &path)) return 0;
  return remove_mudlib_file(path) ? 1 : 0;
}

int32_t efun_mkdir(const char* given) {
  path_string path;
  if (!check_path(given, "mkdir", true, &path)) return 0;
  return make_mudlib_directory(path, 0770) ? 1 : 0;
}

int32_t efun_rmdir(const char* given) {
  path_string path;
  if (!check_path(given, "rmdir", true, &path)) return 0;
  return remove_mudlib_directory(path) ? 1 : 0;
}

int32_t efun_rename(const char* from_given, const char* to_given) {
  path_string from, to;
  if (!check_path(from_given, "do_rename", true, &from)) return 1;
  if (!check_path(to_given, "do_rename", true, &to)) return 1;
  while (from.size() > 1 && from.back() == '/') from.pop_back();
  struct stat st;
  if (examine_mudlib_path(to, &st) && S_ISDIR(st.st_mode)) {
    std::string_view name = last_component(from);
    if (to != ".") to.append("/");
    else to.clear();
    to.append(name);
  }
  struct stat from_st;
  if (!examine_mudlib_entry(from, &from_st)) raise_runtime_error("%s: lstat failed\n", from.c_str());
  struct stat to_st;
  if (destination_exists(to, &to_st)) {
    if (to_st.st_dev == from_st.st_dev && to_st.st_ino == from_st.st_ino)
      raise_runtime_error("`%s' and `%s' are the same file", from.c_str(), to.c_str());
    if (S_ISDIR(to_st.st_mode)) raise_runtime_error("%s: cannot overwrite directory", to.c_str());
  }
  // Files and directories alike move with one atomic rename that replaces
  // an existing destination file.
  if (file_efun_rename_step(from, to)) return 0;
  if (errno == EXDEV && !S_ISDIR(from_st.st_mode)) {
    copy_across_devices(from, to, from_st);
    return 0;
  }
  raise_runtime_error("cannot move `%s' to `%s'", from.c_str(), to.c_str());
}

// ---- Entry from the interpreter ------------------------------------------------------------

namespace {

using namespace efun_results;

// Argument i (0-based) as a string or number; a missing argument gives the
// default; the wrong type is "Bad argument".
const char* string_arg(svalue* args, int num_args, int i, int code) {
  if (i >= num_args || args[i].type != T_STRING) raise_bad_argument(i + 1, code);
  return args[i].u.string;
}

int32_t number_arg(svalue* args, int num_args, int i, int code, int32_t default_value) {
  if (i >= num_args) return default_value;
  if (args[i].type != T_NUMBER) raise_bad_argument(i + 1, code);
  return args[i].u.number;
}

std::string_view text_arg(svalue* args, int num_args, int i, int code) {
  const char* s = string_arg(args, num_args, i, code);
  return std::string_view(s, string_value_length(&args[i]));
}

svalue* f_read_file(svalue* sp, int n) {
  svalue* a = first_arg(sp, n);
  svalue r;
  efun_read_file(string_arg(a, n, 0, I_READ_FILE), number_arg(a, n, 1, I_READ_FILE, 0),
                 number_arg(a, n, 2, I_READ_FILE, 0), &r);
  return replace_arguments(sp, n, r);
}

svalue* f_read_bytes(svalue* sp, int n) {
  svalue* a = first_arg(sp, n);
  svalue r;
  efun_read_bytes(string_arg(a, n, 0, I_READ_BYTES), number_arg(a, n, 1, I_READ_BYTES, 0),
                  number_arg(a, n, 2, I_READ_BYTES, 0), &r);
  return replace_arguments(sp, n, r);
}

svalue* f_write_file(svalue* sp, int n) {
  svalue* a = first_arg(sp, n);
  return number_result(sp, n, efun_write_file(string_arg(a, n, 0, I_WRITE_FILE), text_arg(a, n, 1, I_WRITE_FILE)));
}

svalue* f_write_bytes(svalue* sp, int n) {
  svalue* a = first_arg(sp, n);
  return number_result(sp, n,
                       efun_write_bytes(string_arg(a, n, 0, I_WRITE_BYTES), number_arg(a, n, 1, I_WRITE_BYTES, 0),
                                        text_arg(a, n, 2, I_WRITE_BYTES)));
}

svalue* f_file_size(svalue* sp, int n) {
  return number_result(sp, n, efun_file_size(string_arg(first_arg(sp, n), n, 0, I_FILE_SIZE)));
}

svalue* f_get_dir(svalue* sp, int n) {
  svalue* a = first_arg(sp, n);
  svalue r;
  efun_get_dir(string_arg(a, n, 0, I_GET_DIR), number_arg(a, n, 1, I_GET_DIR, 1), &r);
  return replace_arguments(sp, n, r);
}

svalue* f_cat(svalue* sp, int n) {
  svalue* a = first_arg(sp, n);
  return number_result(sp, n,
                       efun_cat(string_arg(a, n, 0, I_CAT), number_arg(a, n, 1, I_CAT, 0), number_arg(a, n, 2, I_CAT, 0)));
}

svalue* f_tail(svalue* sp, int n) { return number_result(sp, n, efun_tail(string_arg(first_arg(sp, n), n, 0, I_TAIL))); }
svalue* f_rm(svalue* sp, int n) { return number_result(sp, n, efun_rm(string_arg(first_arg(sp, n), n, 0, I_RM))); }
svalue* f_mkdir(svalue* sp, int n) {
  return number_result(sp, n, efun_mkdir(string_arg(first_arg(sp, n), n, 0, I_MKDIR)));
}
svalue* f_rmdir(svalue* sp, int n) {
  return number_result(sp, n, efun_rmdir(string_arg(first_arg(sp, n), n, 0, I_RMDIR)));
}

svalue* f_rename(svalue* sp, int n) {
  svalue* a = first_arg(sp, n);
  return number_result(sp, n, efun_rename(string_arg(a, n, 0, I_RENAME), string_arg(a, n, 1, I_RENAME)));
}

}  // namespace

void register_file_efuns() {
  static const struct {
    int code;
    efun_function body;
  } entries[] = {
      {I_READ_FILE, f_read_file}, {I_READ_BYTES, f_read_bytes}, {I_WRITE_FILE, f_write_file},
      {I_WRITE_BYTES, f_write_bytes}, {I_FILE_SIZE, f_file_size}, {I_GET_DIR, f_get_dir},
      {I_CAT, f_cat},             {I_TAIL, f_tail},             {I_RM, f_rm},
      {I_MKDIR, f_mkdir},         {I_RMDIR, f_rmdir},           {I_RENAME, f_rename},
  };
  for (const auto& e : entries) register_efun(e.code, e.body);
  // The rest of the world's services that start-up installs with the files.
  register_save_object_efuns();
  install_wizlist();
  install_simul_efun();
}
