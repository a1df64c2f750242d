// Files beneath the mudlib directory descriptor: kernel-checked opening
// (openat2 with RESOLVE_BENEATH, or a component walk that resolves links
// the same way),
// regular-file checks before any change, checked writes, the safe
// replacement of a file, listings, and the path check world code's file
// access passes through.
#include "platform/files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "driver/debug_log.h"
#include "interpreter/errors.h"
#include "interpreter/value_stack.h"
#include "world/object.h"
#include "world/wizlist.h"

bool openat2_unavailable = false;
int (*replacement_fault_hook)(replacement_step step) = nullptr;
master_path_answer (*master_path_hook)(const char* path, object* caller, const char* efun_name, bool write,
                                       path_string* replacement) = ask_master_about_path;

namespace {

int mudlib_fd = -1;

// Closes a descriptor without disturbing errno (clean-up on failure paths).
void close_quietly(int fd) {
  if (fd < 0) return;
  int saved = errno;
  close(fd);
  errno = saved;
}

// Holds a descriptor and closes it when the scope ends, unless released.
struct descriptor_holder {
  int fd = -1;
  explicit descriptor_holder(int f) : fd(f) {}
  descriptor_holder(const descriptor_holder&) = delete;
  descriptor_holder& operator=(const descriptor_holder&) = delete;
  ~descriptor_holder() { close_quietly(fd); }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Shape rules the kernel check does not cover by itself: the path is not
// empty, has no NUL byte, is not absolute and has no ".." component (a
// ".." that stays inside has no use in a mudlib path, and refusing it
// keeps both resolution methods alike).
bool path_shape_is_safe(std::string_view path) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  if (path.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return false;
  }
  if (path.front() == '/') {
    errno = EXDEV;
    return false;
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..") {
      errno = EXDEV;
      return false;
    }
    start = slash + 1;
  }
  return true;
}

long call_openat2(int dirfd, const char* path, int flags, mode_t mode) {
  open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = uint64_t(unsigned(flags));
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = syscall(SYS_openat2, dirfd, path, &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return fd;
}

// Whether openat2 works here: some kernels lack it and some sandboxes
// refuse it outright (with EPERM or ENOSYS); asked once, on the root.
bool openat2_works(int root) {
  static int known = -1;
  if (known < 0) {
    int saved = errno;
    long fd = call_openat2(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    known = fd >= 0;
    if (fd >= 0) close(int(fd));
    errno = saved;
  }
  return known == 1;
}

// The directories a walk has entered below its root, closed when the walk
// ends; ".." leaves the innermost one and may never leave the root.
struct walk_directories {
  int root;
  int open[128];
  int depth = 0;
  explicit walk_directories(int r) : root(r) {}
  walk_directories(const walk_directories&) = delete;
  walk_directories& operator=(const walk_directories&) = delete;
  ~walk_directories() {
    while (depth > 0) close_quietly(open[--depth]);
  }
  int current() const { return depth ? open[depth - 1] : root; }
  bool enter(int fd) {
    if (depth == int(sizeof open / sizeof open[0])) {
      close_quietly(fd);
      errno = ENAMETOOLONG;
      return false;
    }
    open[depth++] = fd;
    return true;
  }
  bool leave() {
    if (depth == 0) {
      errno = EXDEV;
      return false;
    }
    close_quietly(open[--depth]);
    return true;
  }
};

constexpr int kMostLinksInAWalk = 40;

// Walks path beneath root one component at a time, as the kernel's
// RESOLVE_BENEATH does for openat2: every component is opened without
// following a link; a symbolic link is read and its target walked in its
// place, provided the target is relative and its ".." components never
// climb above root. An absolute target, a climb out and a chain of more
// than 40 links fail.
int open_by_walk(int root, std::string_view path, int flags, mode_t mode) {
  walk_directories dirs(root);
  path_string pending(path);
  size_t at = 0;
  int links = 0;
  for (;;) {
    while (at < pending.size() && pending[at] == '/') at++;
    size_t end = pending.find('/', at);
    if (end == path_string::npos) end = pending.size();
    path_string name(pending, at, end - at);
    size_t rest = end;
    while (rest < pending.size() && pending[rest] == '/') rest++;
    bool is_last = rest == pending.size();
    bool names_directory = is_last && end < pending.size();
    at = rest;
    if (name.empty() || name == "." || name == "..") {
      if (name == ".." && !dirs.leave()) return -1;
      if (!is_last) continue;
      int fd;
      do {
        fd = openat(dirs.current(), ".", (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_DIRECTORY);
      } while (fd < 0 && errno == EINTR);
      return fd;
    }
    int fd;
    bool is_link = false;
    if (!is_last) {
      fd = openat(dirs.current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return -1;
      struct stat st;
      if (fstat(fd, &st) != 0) {
        close_quietly(fd);
        return -1;
      }
      if (S_ISLNK(st.st_mode)) {
        close_quietly(fd);
        is_link = true;
      } else if (!S_ISDIR(st.st_mode)) {
        close_quietly(fd);
        errno = ENOTDIR;
        return -1;
      } else if (!dirs.enter(fd)) {
        return -1;
      } else {
        continue;
      }
    } else {
      int final_flags = flags | O_NOFOLLOW | (names_directory ? O_DIRECTORY : 0);
      do {
        fd = openat(dirs.current(), name.c_str(), final_flags, mode);
      } while (fd < 0 && errno == EINTR);
      struct stat st;
      if (fd >= 0) {
        // Only an O_PATH open hands back the link itself.
        if (!(flags & O_PATH) || fstat(fd, &st) != 0 || !S_ISLNK(st.st_mode)) return fd;
        close_quietly(fd);
        is_link = true;
      } else {
        int error = errno;
        if ((error == ELOOP || error == ENOTDIR) && !(flags & O_EXCL) &&
            fstatat(dirs.current(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          is_link = true;
        } else {
          errno = error;
          return -1;
        }
      }
    }
    if (!is_link) return -1;
    if (++links > kMostLinksInAWalk) {
      errno = ELOOP;
      return -1;
    }
    char target[4096];
    ssize_t length = readlinkat(dirs.current(), name.c_str(), target, sizeof target);
    if (length < 0) return -1;
    if (size_t(length) == sizeof target) {
      errno = ENAMETOOLONG;
      return -1;
    }
    if (length == 0) {
      errno = ENOENT;
      return -1;
    }
    if (target[0] == '/') {
      errno = EXDEV;
      return -1;
    }
    // The link's target takes its place; what followed it stays.
    path_string next(target, size_t(length));
    if (names_directory || !is_last) next += '/';
    next.append(pending, at, path_string::npos);
    pending.swap(next);
    at = 0;
  }
}

// Opens path beneath root with the given open(2) flags (O_CLOEXEC is
// always added), by openat2 where it works and by the walk elsewhere.
int open_beneath_root(int root, std::string_view path, int flags, mode_t mode) {
  if (!path_shape_is_safe(path)) return -1;
  flags |= O_CLOEXEC;
  if (!openat2_unavailable && openat2_works(root)) {
    path_string text(path);
    long fd = call_openat2(root, text.c_str(), flags, mode);
    if (fd >= 0) return int(fd);
    if (errno != ENOSYS) return -1;
    openat2_unavailable = true;
  }
  return open_by_walk(root, path, flags, mode);
}

// Opens path beneath the mudlib.
int open_beneath(std::string_view path, int flags, mode_t mode) {
  if (mudlib_fd < 0) {
    errno = EBADF;
    return -1;
  }
  return open_beneath_root(mudlib_fd, path, flags, mode);
}

// Splits a path into its directory and its last component, with trailing
// slashes removed ("a/b/" gives "a" and "b"; "b" gives "." and "b").
bool split_last_component(std::string_view path, std::string_view* directory, std::string_view* name) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    *directory = ".";
    *name = path;
  } else {
    *directory = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
  if (name->empty() || *name == "." || *name == ".." || name->find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return false;
  }
  return true;
}

// The directory holding path's last component, opened beneath the mudlib
// (read-only, so it can also be synced), and that component's name.
int open_parent(std::string_view path, path_string* name, int extra_flags = O_PATH) {
  std::string_view directory, last;
  if (!split_last_component(path, &directory, &last)) return -1;
  int fd = open_beneath(directory, extra_flags | O_DIRECTORY, 0);
  if (fd < 0) return -1;
  name->assign(last);
  return fd;
}

bool fail_with(int error) {
  errno = error;
  return false;
}

int fault_for(replacement_step step) { return replacement_fault_hook ? replacement_fault_hook(step) : 0; }

}  // namespace

// --- The mudlib directory --------------------------------------------------

bool open_mudlib_directory(const char* path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  close_mudlib_directory();
  mudlib_fd = fd;
  return true;
}

void close_mudlib_directory() {
  close_quietly(mudlib_fd);
  mudlib_fd = -1;
}

int mudlib_directory_descriptor() { return mudlib_fd; }

// --- Opening beneath the mudlib ----------------------------------------------

int open_file_beneath(int root_fd, std::string_view path, int flags, mode_t mode) {
  return open_beneath_root(root_fd, path, flags, mode);
}


int open_mudlib_file(std::string_view path, mudlib_open_mode mode, struct stat* st) {
  int flags = O_NONBLOCK | O_NOCTTY;
  switch (mode) {
    case MUDLIB_READ:
      flags |= O_RDONLY;
      break;
    case MUDLIB_WRITE:
      // Emptied only after the check below shows a regular file.
      flags |= O_WRONLY | O_CREAT;
      break;
    case MUDLIB_APPEND:
      flags |= O_WRONLY | O_APPEND | O_CREAT;
      break;
    case MUDLIB_UPDATE:
      flags |= O_RDWR;
      break;
  }
  descriptor_holder fd(open_beneath(path, flags, 0666));
  if (fd.fd < 0) return -1;
  struct stat own;
  if (!st) st = &own;
  if (fstat(fd.fd, st) != 0) return -1;
  if (!S_ISREG(st->st_mode)) {
    errno = S_ISDIR(st->st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  if (mode == MUDLIB_WRITE && ftruncate(fd.fd, 0) != 0) return -1;
  // Regular files never block; the flag only mattered for the open.
  int status = fcntl(fd.fd, F_GETFL);
  if (status >= 0) fcntl(fd.fd, F_SETFL, status & ~O_NONBLOCK);
  return fd.release();
}

int open_mudlib_directory_beneath(std::string_view path) {
  return open_beneath(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY, 0);
}

bool examine_mudlib_path(std::string_view path, struct stat* st) {
  descriptor_holder fd(open_beneath(path, O_PATH, 0));
  if (fd.fd < 0) return false;
  if (fstat(fd.fd, st) != 0) return false;
  // The component walk opens a final link itself instead of following it.
  if (S_ISLNK(st->st_mode)) return fail_with(ELOOP);
  return true;
}

bool examine_mudlib_entry(std::string_view path, struct stat* st) {
  path_string name;
  descriptor_holder dir(open_parent(path, &name));
  if (dir.fd < 0) return false;
  return fstatat(dir.fd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool remove_mudlib_file(std::string_view path) {
  path_string name;
  descriptor_holder dir(open_parent(path, &name));
  if (dir.fd < 0) return false;
  return unlinkat(dir.fd, name.c_str(), 0) == 0;
}

bool make_mudlib_directory(std::string_view path, mode_t mode) {
  path_string name;
  descriptor_holder dir(open_parent(path, &name));
  if (dir.fd < 0) return false;
  return mkdirat(dir.fd, name.c_str(), mode) == 0;
}

bool remove_mudlib_directory(std::string_view path) {
  path_string name;
  descriptor_holder dir(open_parent(path, &name));
  if (dir.fd < 0) return false;
  return unlinkat(dir.fd, name.c_str(), AT_REMOVEDIR) == 0;
}

bool rename_mudlib_path(std::string_view from, std::string_view to) {
  path_string from_name, to_name;
  descriptor_holder from_dir(open_parent(from, &from_name));
  if (from_dir.fd < 0) return false;
  descriptor_holder to_dir(open_parent(to, &to_name));
  if (to_dir.fd < 0) return false;
  return renameat(from_dir.fd, from_name.c_str(), to_dir.fd, to_name.c_str()) == 0;
}

// --- Checked reads and writes ----------------------------------------------

bool write_fully(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = write(fd, p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return fail_with(EIO);
    p += n;
    length -= size_t(n);
  }
  return true;
}

ssize_t read_fully(int fd, void* data, size_t length) {
  char* p = static_cast<char*>(data);
  size_t done = 0;
  while (done < length) {
    ssize_t n = read(fd, p + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  return ssize_t(done);
}

bool close_checked(int fd) {
  // On Linux the descriptor is gone even when close reports EINTR, so it
  // is never closed twice; the error still means the data may be lost.
  return close(fd) == 0;
}

bool append_to_mudlib_file(std::string_view path, const void* data, size_t length) {
  int fd = open_mudlib_file(path, MUDLIB_APPEND);
  if (fd < 0) return false;
  bool written = write_fully(fd, data, length);
  bool closed = close_checked(fd);
  return written && closed;
}

// --- Safe replacement ----------------------------------------------------------

bool begin_file_replacement(file_replacement* r, std::string_view temporary_path, std::string_view final_path,
                            mode_t mode) {
  abandon_file_replacement(r);
  std::string_view temporary_dir, temporary_name, final_dir, final_name;
  if (!split_last_component(temporary_path, &temporary_dir, &temporary_name)) return false;
  if (!split_last_component(final_path, &final_dir, &final_name)) return false;
  if (temporary_dir != final_dir) return fail_with(EXDEV);
  descriptor_holder dir(open_beneath(temporary_dir, O_RDONLY | O_DIRECTORY, 0));
  if (dir.fd < 0) return false;
  path_string name(temporary_name);
  // An old temporary file is reused only if it is a regular file (never
  // through a link); it is emptied once that is known.
  descriptor_holder fd(openat(dir.fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                              mode));
  if (fd.fd < 0) return false;
  struct stat st;
  if (fstat(fd.fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return fail_with(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  if (ftruncate(fd.fd, 0) != 0) return false;
  r->temporary_name = std::move(name);
  r->final_name.assign(final_name);
  r->write_failed = false;
  r->fd = fd.release();
  r->directory_fd = dir.release();
  return true;
}

bool write_file_replacement(file_replacement* r, const void* data, size_t length) {
  if (r->write_failed || r->fd < 0) return false;
  if (int error = fault_for(REPLACE_STEP_WRITE)) {
    errno = error;
    r->write_failed = true;
    return false;
  }
  if (!write_fully(r->fd, data, length)) r->write_failed = true;
  return !r->write_failed;
}

replacement_result finish_file_replacement(file_replacement* r) {
  if (r->fd < 0 || r->directory_fd < 0) {
    abandon_file_replacement(r);
    return REPLACEMENT_WRITE_FAILED;
  }
  if (!r->write_failed) {
    int error = fault_for(REPLACE_STEP_SYNC);
    if (error || fsync(r->fd) != 0) {
      if (error) errno = error;
      r->write_failed = true;
    }
  }
  if (!r->write_failed) {
    int error = fault_for(REPLACE_STEP_CLOSE);
    int fd = r->fd;
    r->fd = -1;
    if (error) {
      close_quietly(fd);
      errno = error;
      r->write_failed = true;
    } else if (!close_checked(fd)) {
      r->write_failed = true;
    }
  }
  if (r->write_failed) {
    abandon_file_replacement(r);
    return REPLACEMENT_WRITE_FAILED;
  }
  int error = fault_for(REPLACE_STEP_RENAME);
  if (error || renameat(r->directory_fd, r->temporary_name.c_str(), r->directory_fd, r->final_name.c_str()) != 0) {
    if (!error) error = errno;
    close_quietly(r->directory_fd);
    r->directory_fd = -1;
    errno = error;
    return REPLACEMENT_RENAME_FAILED;
  }
  // The new file is in place; a failed directory sync only weakens its
  // durability across a crash, so it does not turn success into failure.
  fsync(r->directory_fd);
  close_quietly(r->directory_fd);
  r->directory_fd = -1;
  return REPLACEMENT_DONE;
}

void abandon_file_replacement(file_replacement* r) {
  if (r->fd >= 0) {
    close_quietly(r->fd);
    r->fd = -1;
    if (r->directory_fd >= 0) {
      int saved = errno;
      unlinkat(r->directory_fd, r->temporary_name.c_str(), 0);
      errno = saved;
    }
  } else if (r->directory_fd >= 0 && r->write_failed) {
    // Closed already (the close itself failed): the file is still there.
    int saved = errno;
    unlinkat(r->directory_fd, r->temporary_name.c_str(), 0);
    errno = saved;
  }
  close_quietly(r->directory_fd);
  r->directory_fd = -1;
}

// --- Directory listings ----------------------------------------------------------

void close_mudlib_listing(mudlib_listing* listing) {
  if (listing->dir) closedir(listing->dir);
  listing->dir = nullptr;
}

bool open_mudlib_listing(mudlib_listing* listing, std::string_view path) {
  close_mudlib_listing(listing);
  descriptor_holder fd(open_mudlib_directory_beneath(path));
  if (fd.fd < 0) return false;
  DIR* dir = fdopendir(fd.fd);
  if (!dir) return false;
  fd.release();
  listing->dir = dir;
  return true;
}

const char* next_listing_entry(mudlib_listing* listing) {
  if (!listing->dir) return nullptr;
  errno = 0;
  dirent* entry = readdir(listing->dir);
  return entry ? entry->d_name : nullptr;
}

bool examine_listing_entry(mudlib_listing* listing, const char* name, struct stat* st) {
  if (!listing->dir) return fail_with(EBADF);
  if (std::strchr(name, '/')) return fail_with(EINVAL);
  return fstatat(dirfd(listing->dir), name, st, AT_SYMLINK_NOFOLLOW) == 0;
}

// --- Path checks for world code ---------------------------------------------------

bool path_is_legal(const char* path) {
  if (!path) return false;
  if (std::strchr(path, ' ')) return false;
  if (path[0] == '/') return false;
  if (std::strstr(path, "..")) return false;
  if (std::strpbrk(path, "\\:")) return false;
  const char* slash = std::strrchr(path, '/');
  const char* last = slash ? slash + 1 : path;
  static const char* const device_names[] = {"NUL",  "CON",  "PRN",  "AUX",  "COM1", "COM2",
                                             "COM3", "COM4", "LPT1", "LPT2", "LPT3", "LPT4"};
  // DOS takes a device name with any extension ("nul.c") as the device.
  const char* dot = std::strchr(last, '.');
  size_t base_length = dot ? size_t(dot - last) : std::strlen(last);
  for (const char* device : device_names)
    if (base_length == std::strlen(device) && strncasecmp(last, device, base_length) == 0) return false;
  if (dot && std::strchr(dot + 1, '.')) return false;
  return true;
}

master_path_answer ask_master_about_path(const char* path, object* caller, const char* efun_name, bool write,
                                         path_string* replacement) {
  // A destructed master is still asked: the apply reloads it first, so a
  // master gone for a moment never lets every path through.
  object* master = error_hooks.master_object ? error_hooks.master_object() : nullptr;
  if (!master || !error_hooks.apply_master) return path ? PATH_ACCEPTED : PATH_REFUSED;
  if (path)
    push_malloced_string(path);
  else
    push_number(0);
  wiz_entry* user = caller ? caller->effective_wizlist_entry : nullptr;
  if (user && user->name)
    push_shared_string(user->name);
  else
    push_number(0);
  push_malloced_string(efun_name);
  if (caller)
    push_object(caller);
  else
    push_number(0);
  svalue* answer = error_hooks.apply_master(write ? "valid_write" : "valid_read", 4);
  if (!answer || (answer->type == T_NUMBER && answer->u.number == 0)) return PATH_REFUSED;
  if (answer->type == T_STRING) {
    replacement->assign(answer->u.string, string_value_length(answer));
    return PATH_REPLACED;
  }
  return PATH_ACCEPTED;
}

bool validate_path(const char* path, object* caller, const char* efun_name, bool write, path_string* checked) {
  path_string replacement;
  master_path_answer answer =
      master_path_hook ? master_path_hook(path, caller, efun_name, write, &replacement) : PATH_ACCEPTED;
  if (answer == PATH_REFUSED) return false;
  if (answer == PATH_REPLACED) {
    // A text with a NUL byte would name a different file than it says.
    if (replacement.find('\0') != path_string::npos) raise_runtime_error("Illegal path: %s\n", replacement.c_str());
    checked->swap(replacement);
  } else if (!path) {
    write_debug_log("master returned bogus error file\n");
    return false;
  } else {
    checked->assign(path);
  }
  if (!checked->empty() && checked->front() == '/') checked->erase(0, 1);
  if (checked->empty()) checked->assign(".");
  if (!path_is_legal(checked->c_str())) raise_runtime_error("Illegal path: %s\n", checked->c_str());
  return true;
}
