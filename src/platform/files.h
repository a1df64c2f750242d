// Files of the mudlib as world code reaches them. The mudlib directory is
// held open as one descriptor and every path is resolved beneath it by the
// kernel, so no form of path (absolute, "..", links pointing out) reaches
// a file outside; only regular files are read or written and directories
// only listed. Also the path check that asks the master, checked writes,
// the safe replacement of a file and directory listings.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "memory/allocate.h"

struct object;

using path_string = std::basic_string<char, std::char_traits<char>, block_allocator<char>>;

// --- The mudlib directory --------------------------------------------------

// Opens the mudlib directory (by default the current directory, which
// start-up has made the mudlib) and keeps its descriptor; a descriptor
// held before is closed. False when it cannot be opened as a directory.
bool open_mudlib_directory(const char* path = ".");
void close_mudlib_directory();
// The descriptor, or -1 before open_mudlib_directory.
int mudlib_directory_descriptor();

// Set when the kernel answered that it has no openat2; from then on paths
// are walked one component at a time, each symbolic link resolved by the
// walk itself with the same rules. Tests set it to exercise the walk.
extern bool openat2_unavailable;

// --- Opening beneath the mudlib ----------------------------------------------
// Paths are relative to the mudlib; "." is the mudlib itself. An absolute
// path, a ".." component, a symbolic link leading out and a "magic" link
// are refused. Every failure returns -1 (or false) with errno set and is
// the caller's soft failure; nothing here raises an error.

// Opens path (relative, no ".." component) beneath the directory root_fd
// (or AT_FDCWD) with open(2) flags: a symbolic link is followed only while
// it stays beneath root; absolute link targets and climbs out fail.
int open_file_beneath(int root_fd, std::string_view path, int flags, mode_t mode = 0);

enum mudlib_open_mode {
  MUDLIB_READ,      // read an existing regular file
  MUDLIB_WRITE,     // write, created if needed, emptied
  MUDLIB_APPEND,    // append, created if needed
  MUDLIB_UPDATE,    // read and write an existing file, unchanged
};

// A descriptor of a regular file (close-on-exec), or -1. Files are opened
// non-blocking and examined before anything is done to them, so a FIFO,
// a device or a directory fails (EINVAL, EISDIR) without blocking and a
// file is emptied only once it is known to be regular. `st`, when given,
// receives the file's status.
int open_mudlib_file(std::string_view path, mudlib_open_mode mode, struct stat* st = nullptr);
// A descriptor of a directory for reading its entries, or -1.
int open_mudlib_directory_beneath(std::string_view path);
// The status of the file or directory (a final symbolic link inside the
// mudlib is followed). False when it does not exist or leads out.
bool examine_mudlib_path(std::string_view path, struct stat* st);
// The status of the directory entry itself (a final symbolic link is not
// followed), as renaming sees it. False when it does not exist.
bool examine_mudlib_entry(std::string_view path, struct stat* st);

bool remove_mudlib_file(std::string_view path);
bool make_mudlib_directory(std::string_view path, mode_t mode);
bool remove_mudlib_directory(std::string_view path);
// Renames within the mudlib, replacing an existing destination file.
bool rename_mudlib_path(std::string_view from, std::string_view to);

// --- Checked reads and writes ----------------------------------------------

// Writes all bytes, continuing after short writes and interrupted calls.
// False when any write fails or writes nothing.
bool write_fully(int fd, const void* data, size_t length);
// Reads up to length bytes, stopping only at the end of the file. The
// bytes read, or -1 after a failed read.
ssize_t read_fully(int fd, void* data, size_t length);
// Closes fd; false when the close reported an error (data may be lost).
bool close_checked(int fd);
// Appends text to the file (created if needed) with every write and the
// close checked. False on any failure.
bool append_to_mudlib_file(std::string_view path, const void* data, size_t length);

// --- Safe replacement ----------------------------------------------------------
// The new contents go to a temporary file beside the final one; only when
// all of it is written, synced and closed does a rename put it in the
// final file's place, and the directory is synced so that the rename
// itself survives a crash. Until then the old file is untouched.

struct file_replacement {
  int directory_fd = -1;   // the directory holding both files
  int fd = -1;             // the temporary file while it is written
  path_string temporary_name;  // last components, within directory_fd
  path_string final_name;
  bool write_failed = false;
};

// Opens (creates, empties) temporary_path for writing; both paths must lie
// in the same directory. False when it cannot be created (errno set).
bool begin_file_replacement(file_replacement* r, std::string_view temporary_path, std::string_view final_path,
                            mode_t mode);
// Writes to the temporary file; a failure is remembered in write_failed
// (and returns false).
bool write_file_replacement(file_replacement* r, const void* data, size_t length);

enum replacement_result {
  REPLACEMENT_DONE,          // the final file holds the new contents
  REPLACEMENT_WRITE_FAILED,  // a write, the sync or the close failed; temporary file removed
  REPLACEMENT_RENAME_FAILED, // the rename failed; the temporary file stays
};
// Syncs, closes and renames (see above). The record is finished either way.
replacement_result finish_file_replacement(file_replacement* r);
// Gives up: closes and removes the temporary file.
void abandon_file_replacement(file_replacement* r);

// The steps at which a test can make a replacement fail; the hook returns
// an errno value to fail the step with, or 0 to let it run.
enum replacement_step { REPLACE_STEP_WRITE, REPLACE_STEP_SYNC, REPLACE_STEP_CLOSE, REPLACE_STEP_RENAME };
extern int (*replacement_fault_hook)(replacement_step step);

// Closes what a replacement still holds (on every path out).
struct file_replacement_guard {
  file_replacement* r;
  ~file_replacement_guard() { abandon_file_replacement(r); }
};

// --- Directory listings ----------------------------------------------------------

// A listing of one directory, read through its own descriptor; closed
// when the record goes, so an error unwinding through a listing loses
// nothing.
struct mudlib_listing;
void close_mudlib_listing(mudlib_listing* listing);

struct mudlib_listing {
  DIR* dir = nullptr;
  mudlib_listing() = default;
  mudlib_listing(const mudlib_listing&) = delete;
  mudlib_listing& operator=(const mudlib_listing&) = delete;
  ~mudlib_listing() { close_mudlib_listing(this); }
};

bool open_mudlib_listing(mudlib_listing* listing, std::string_view path);
// The next entry's name (valid until the next call), or nullptr at the end.
const char* next_listing_entry(mudlib_listing* listing);
// The status of an entry of the listed directory, not following a link.
bool examine_listing_entry(mudlib_listing* listing, const char* name, struct stat* st);

// --- Path checks for world code ---------------------------------------------------

// The syntactic rules every path opened for world code obeys: no blank, no
// leading "/", no "..", no "\\" or ":", a last component that is no DOS
// device name (with or without an extension) and holds at most one ".".
bool path_is_legal(const char* path);

enum master_path_answer { PATH_REFUSED, PATH_ACCEPTED, PATH_REPLACED };
// The master's valid_read / valid_write question (path may be nullptr).
// PATH_REPLACED stores the master's path in *replacement. The default asks
// the master object's "valid_write" or "valid_read" when a master exists,
// and accepts every path while there is none.
extern master_path_answer (*master_path_hook)(const char* path, object* caller, const char* efun_name, bool write,
                                              path_string* replacement);
master_path_answer ask_master_about_path(const char* path, object* caller, const char* efun_name, bool write,
                                         path_string* replacement);

// The path world code may use for an efun: asks the master, removes one
// leading "/", makes an empty path "."; false when refused. A path that is
// not legal raises "Illegal path: %s\n".
bool validate_path(const char* path, object* caller, const char* efun_name, bool write, path_string* checked);
