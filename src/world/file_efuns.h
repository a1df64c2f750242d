// The file efuns (read_file, read_bytes, write_file, write_bytes,
// file_size, get_dir, cat, tail, rm, mkdir, rmdir, rename) as C++
// functions. Each asks the master through validate_path on behalf of
// current_object and reaches the files only through the mudlib layer of
// platform/files.h. Arguments stay with the caller; results are new.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "values/svalue.h"

// Limits of the efuns, as world code sees them.
constexpr int32_t READ_FILE_MAX_SIZE = 50000;   // read_file's buffer
constexpr int32_t READ_BYTES_MAX_SIZE = 50000;  // read_bytes and write_bytes
constexpr int32_t CAT_MAX_LINES = 50;
constexpr size_t FILE_LINE_MAX = 999;           // cat and tail read lines in pieces of this size
constexpr int32_t TAIL_SPAN = 1080;

// Results into raw *result: a new private string, or the number 0.
void efun_read_file(const char* file, int32_t start, int32_t lines, svalue* result);
void efun_read_bytes(const char* file, int32_t start, int32_t length, svalue* result);
// 1 when all of text reached the file, 0 when refused or a write or the
// close failed. An open that fails raises
// "Wrong permissions for opening file %s for append.\n".
int32_t efun_write_file(const char* file, std::string_view text);
int32_t efun_write_bytes(const char* file, int32_t start, std::string_view text);
// Size in bytes, -2 for a directory, -1 if absent, unexaminable or refused.
int32_t efun_file_size(const char* file);
// An array of name / size / time groups (mask bits 1, 2, 4; bit 32 keeps
// the directory's order), or the number 0.
void efun_get_dir(const char* path, int32_t mask, svalue* result);
// Lines sent to command_giver through file_efun_output.
int32_t efun_cat(const char* file, int32_t start, int32_t lines);
int32_t efun_tail(const char* file);
int32_t efun_rm(const char* file);
int32_t efun_mkdir(const char* path);
int32_t efun_rmdir(const char* path);
// 0 when moved, 1 when the master refused a path; failures raise errors.
int32_t efun_rename(const char* from, const char* to);

// Where cat and tail send their text (add_message_text by default).
extern void (*file_efun_output)(const char* text, size_t length);
// The rename step of rename() (rename_mudlib_path by default; tests make
// it fail, e.g. with EXDEV to exercise the copy across devices).
extern bool (*file_efun_rename_step)(std::string_view from, std::string_view to);

// Installs the bodies of the efuns above in the efun table, and with them
// save_object and restore_object and the wizlist and simul_efun services
// (register_save_object_efuns, install_wizlist, install_simul_efun).
void register_file_efuns();
