// Save files: the writer (a counting pass that finds shared arrays and
// mappings, then the text through a 4096-byte buffer into a replacement
// file) and the reader (the whole file read at once, each value parsed
// after one scan of its line that sizes every array and mapping in it).
// Both walk nested values with explicit stacks, never by recursion, and the
// reader keeps everything it builds aside until the whole file has parsed,
// so a malformed file changes no variable.
#include "world/save_object.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compiler/instructions.h"
#include "compiler/program.h"
#include "driver/debug_log.h"
#include "driver/settings.h"
#include "interpreter/dispatch.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "memory/allocate.h"
#include "platform/files.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/shared_string.h"
#include "world/object.h"

void (*swap_in_program_hook)(object* ob) = nullptr;

namespace {

template <typename T>
using block_vector = std::vector<T, block_allocator<T>>;

[[noreturn]] void out_of_memory_error() { raise_runtime_error("Out of memory\n"); }

// The object's program with its variable table in memory.
program* program_of(object* ob) {
  if ((ob->flags & O_SWAPPED) && swap_in_program_hook) swap_in_program_hook(ob);
  if (ob->flags & O_SWAPPED) fatal_error("No way to bring back the swapped program of %s.\n", object_name_for_message(ob));
  return ob->prog;
}

inline bool is_saved_variable(const variable_entry& v) { return !(v.flags & MOD_STATIC); }

// The identity under which an array or mapping is counted, or nullptr for
// values written without a number (the one empty array included).
inline const void* container_identity(const svalue* v) {
  if (v->type == T_ARRAY) return v->u.vec == &null_array ? nullptr : v->u.vec;
  if (v->type == T_MAPPING) return v->u.map;
  return nullptr;
}

// ---- Saving -----------------------------------------------------------------

constexpr size_t SAVE_BUFFER_SIZE = 4096;

struct share_info {
  uint32_t count;  // times reached beyond the first
  int32_t number;  // assigned at the first write, 0 before
};
using share_table = std::unordered_map<const void*, share_info, std::hash<const void*>, std::equal_to<const void*>,
                                       block_allocator<std::pair<const void* const, share_info>>>;

struct entry_ref {
  svalue* key;
  svalue* values;
};

// One array or mapping being written.
struct write_frame {
  const svalue* items;  // array elements (nullptr for a mapping)
  uint32_t size;        // elements, or entries of the mapping
  uint32_t index;       // the element or entry being written
  size_t entry_base;    // mappings: the first entry in save_state::entries
  int32_t width;        // mappings: values per key
  int32_t value_index;  // mappings: -1 while the key is written
};

struct save_state {
  file_replacement* file;
  char buffer[SAVE_BUFFER_SIZE];
  size_t fill = 0;
  int32_t last_number = 0;
  share_table shares;
  block_vector<write_frame> frames;
  block_vector<entry_ref> entries;

  explicit save_state(file_replacement* f) : file(f) {}

  void flush() {
    if (fill > 0) write_file_replacement(file, buffer, fill);
    fill = 0;
  }
  void emit(const char* text, size_t length) {
    while (length > 0) {
      size_t n = std::min(length, SAVE_BUFFER_SIZE - fill);
      std::memcpy(buffer + fill, text, n);
      fill += n;
      text += n;
      length -= n;
      if (fill == SAVE_BUFFER_SIZE) flush();
    }
  }
  void emit(std::string_view text) { emit(text.data(), text.size()); }
  void emit(char c) {
    buffer[fill++] = c;
    if (fill == SAVE_BUFFER_SIZE) flush();
  }
};

void collect_entry(svalue* key, svalue* values, void* context) {
  static_cast<block_vector<entry_ref>*>(context)->push_back(entry_ref{key, values});
}

struct pending_visit {
  block_vector<const svalue*>* pending;
  int32_t width;
};

void visit_entry(svalue* key, svalue* values, void* context) {
  auto* visit = static_cast<pending_visit*>(context);
  visit->pending->push_back(key);
  for (int32_t j = 0; j < visit->width; j++) visit->pending->push_back(&values[j]);
}

// First pass: every array and mapping reached from the saved variables is
// entered once; reaching it again raises its count and goes no deeper.
void count_shares(save_state& st, object* ob, program* prog) {
  block_vector<const svalue*> pending;
  for (uint32_t i = 0; i < prog->var_count; i++)
    if (is_saved_variable(prog->var_table[i])) pending.push_back(&ob->variables[i]);
  while (!pending.empty()) {
    const svalue* v = pending.back();
    pending.pop_back();
    const void* id = container_identity(v);
    if (!id) continue;
    auto [it, inserted] = st.shares.try_emplace(id, share_info{0, 0});
    if (!inserted) {
      it->second.count++;
      continue;
    }
    if (v->type == T_ARRAY) {
      for (uint32_t i = 0; i < v->u.vec->size; i++) pending.push_back(&v->u.vec->item[i]);
    } else {
      pending_visit visit{&pending, v->u.map->width};
      walk_mapping_entries(v->u.map, visit_entry, &visit);
    }
  }
}

void write_string(save_state& st, const svalue* v) {
  const char* text = v->u.string;
  size_t length = string_value_length(v);
  st.emit('"');
  for (size_t i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case 7: st.emit("\\a"); break;
      case 8: st.emit("\\b"); break;
      case 9: st.emit("\\t"); break;
      case 10: st.emit("\\n"); break;
      case 11: st.emit("\\v"); break;
      case 12: st.emit("\\f"); break;
      case 13: st.emit("\\r"); break;
      case '"': st.emit("\\\""); break;
      case '\\': st.emit("\\\\"); break;
      // The reader turns a bare record separator into a line feed (files
      // of the old format kept line feeds that way); escaped, it stays.
      case 30: st.emit("\\\x1e"); break;
      default: st.emit(char(c)); break;
    }
  }
  st.emit('"');
}

void write_float(save_state& st, const svalue* v) {
  double d = float_value(v);
  // An exponent beyond the host's range decodes to infinity, which the
  // decimal notation cannot carry; the exact words after "=" still do.
  if (!std::isfinite(d)) d = std::copysign(DBL_MAX, d);
  char text[96];
  int n = std::snprintf(text, sizeof text, "%.12e=%x:%x", d, unsigned(uint16_t(v->x)),
                        unsigned(uint32_t(v->u.mantissa)));
  st.emit(text, size_t(n));
}

void write_scalar(save_state& st, const svalue* v) {
  char text[16];
  switch (v->type) {
    case T_NUMBER:
      st.emit(text, size_t(std::snprintf(text, sizeof text, "%d", v->u.number)));
      return;
    case T_STRING:
      write_string(st, v);
      return;
    case T_FLOAT:
      write_float(st, v);
      return;
    case T_ARRAY:  // the one empty array
      st.emit("({})");
      return;
    default:
      // Objects, closures, symbols, quoted arrays: nothing a file can hold.
      st.emit('0');
      return;
  }
}

// Writes the opening of an array or mapping and pushes its frame; an empty
// one is written whole. True when a frame was pushed.
bool open_container(save_state& st, const svalue* v) {
  if (v->type == T_ARRAY) {
    array* a = v->u.vec;
    if (a->size == 0) {
      st.emit("({})");
      return false;
    }
    st.emit("({");
    st.frames.push_back(write_frame{a->item, a->size, 0, 0, 0, -1});
    return true;
  }
  mapping* m = v->u.map;
  size_t base = st.entries.size();
  walk_mapping_entries(m, collect_entry, &st.entries);
  size_t count = st.entries.size() - base;
  if (count == 0) {
    st.emit("([])");
    return false;
  }
  st.emit("([");
  st.frames.push_back(write_frame{nullptr, uint32_t(count), 0, base, m->width, -1});
  return true;
}

const svalue* first_item(save_state& st) {
  write_frame& f = st.frames.back();
  return f.items ? &f.items[0] : st.entries[f.entry_base].key;
}

// After a value is complete: writes what follows it in its container (and
// the closings of containers that end with it) and returns the next value
// to write, or nullptr when the outermost value is done.
const svalue* next_to_write(save_state& st) {
  while (!st.frames.empty()) {
    write_frame& f = st.frames.back();
    if (f.items) {
      st.emit(',');
      if (++f.index < f.size) return &f.items[f.index];
      st.emit("})");
      st.frames.pop_back();
      continue;
    }
    entry_ref& e = st.entries[f.entry_base + f.index];
    if (f.value_index + 1 < f.width) {
      st.emit(f.value_index < 0 ? ':' : ';');
      return &e.values[++f.value_index];
    }
    st.emit(',');
    if (++f.index < f.size) {
      f.value_index = -1;
      return st.entries[f.entry_base + f.index].key;
    }
    st.emit("])");
    st.entries.resize(f.entry_base);
    st.frames.pop_back();
  }
  return nullptr;
}

void write_value(save_state& st, const svalue* root) {
  const svalue* v = root;
  while (v) {
    bool opened = false;
    if (const void* id = container_identity(v)) {
      share_info& info = st.shares[id];
      char mark[24];
      if (info.count > 0 && info.number > 0) {
        st.emit(mark, size_t(std::snprintf(mark, sizeof mark, "<%d>", info.number)));
      } else {
        if (info.count > 0) {
          info.number = ++st.last_number;
          st.emit(mark, size_t(std::snprintf(mark, sizeof mark, "<%d>=", info.number)));
        }
        opened = open_container(st, v);
      }
    } else {
      write_scalar(st, v);
    }
    v = opened ? first_item(st) : next_to_write(st);
  }
}

void tell_command_giver(const char* text) {
  if (command_giver && error_hooks.tell_user) error_hooks.tell_user(command_giver, text);
}

void save_object_body(object* ob, const char* file_name) {
  if (!ob || is_destructed(ob)) return;
  path_string path;
  if (!validate_path(file_name, ob, "save_object", true, &path)) raise_runtime_error("Illegal use of save_object()\n");
  // The master's answer ran world code, which may have destructed ob.
  if (is_destructed(ob)) return;
  program* prog = program_of(ob);
  path_string temporary = path + ".tmp";
  path_string final_name = path + ".o";

  file_replacement file;
  file_replacement_guard guard{&file};
  if (!begin_file_replacement(&file, temporary, final_name, 0640))
    raise_runtime_error("Could not open %s for a save.\n", temporary.c_str());
  {
    save_state st(&file);
    count_shares(st, ob, prog);
    st.emit("#0:0\n");
    for (uint32_t i = 0; i < prog->var_count; i++) {
      const variable_entry& var = prog->var_table[i];
      if (!is_saved_variable(var)) continue;
      st.emit(var.name, shared_string_length(var.name));
      st.emit(' ');
      write_value(st, &ob->variables[i]);
      st.emit('\n');
    }
    st.flush();
  }
  switch (finish_file_replacement(&file)) {
    case REPLACEMENT_DONE:
      return;
    case REPLACEMENT_WRITE_FAILED:
      tell_command_giver("Failed to save to file. Disk could be full.\n");
      return;
    case REPLACEMENT_RENAME_FAILED:
      std::perror(final_name.c_str());
      std::printf("Failed to link %s to %s\n", temporary.c_str(), final_name.c_str());
      std::fflush(stdout);
      tell_command_giver("Failed to save object !\n");
      return;
  }
}

// ---- Restoring --------------------------------------------------------------

// The size of one array or mapping of a line, found by the scan before the
// line is parsed, in the order the containers open.
struct container_shape {
  const char* open;  // its "({" or "(["
  int32_t count;     // elements or entries
  int32_t width;     // mappings: values per key (-1 until the first entry ends)
  bool closed;       // its closing was found
  bool valid;        // mappings: every entry has the same number of values
};

// One array or mapping being filled.
struct parse_frame {
  array* vec;  // the array, or nullptr for a mapping
  mapping* map;
  int32_t count;
  int32_t width;
  int32_t index;        // element or entry being read
  int32_t value_index;  // mappings: -1 while the key is read
  svalue key;           // mappings: the key being read
  svalue* slots;        // mappings: the current entry's values
  char after;           // the terminator that follows the container
};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Past a string whose opening quote is at p (backslashes escape), or
// nullptr when the line ends first.
const char* skip_string_token(const char* p, const char* end) {
  for (p++; p < end; p++) {
    if (*p == '\\') {
      if (++p >= end) return nullptr;
    } else if (*p == '"') {
      return p + 1;
    }
  }
  return nullptr;
}

// Past a number or a float word ("1.5e+00=1:c0000000"); a float word holds
// a ':', which must not count as a mapping separator.
const char* skip_number_token(const char* p, const char* end) {
  if (p < end && *p == '-') p++;
  while (p < end && is_digit(*p)) p++;
  if (p < end && *p == '.') {
    p++;
    while (p < end && (is_digit(*p) || *p == 'e' || *p == 'E' || *p == '+' || *p == '-' || *p == '.')) p++;
    if (p < end && *p == '=') {
      p++;
      while (p < end && is_hex_digit(*p)) p++;
      if (p < end && *p == ':') {
        p++;
        while (p < end && is_hex_digit(*p)) p++;
      }
    }
  }
  return p;
}

// Decimal digits of a share number; false when there are none or the
// number is beyond any count a file can hold.
bool read_count(const char*& p, const char* end, uint32_t* n) {
  if (p >= end || !is_digit(*p)) return false;
  uint64_t v = 0;
  while (p < end && is_digit(*p)) {
    v = v * 10 + uint64_t(*p++ - '0');
    if (v > INT32_MAX) return false;
  }
  *n = uint32_t(v);
  return true;
}

// Hexadecimal digits, wrapping at 32 bits as "%x" does.
bool read_hex(const char*& p, const char* end, uint32_t* n) {
  if (p >= end || !is_hex_digit(*p)) return false;
  uint32_t v = 0;
  for (; p < end && is_hex_digit(*p); p++) {
    char c = *p;
    v = v * 16 + (is_digit(c) ? uint32_t(c - '0') : uint32_t((c | 0x20) - 'a' + 10));
  }
  *n = v;
  return true;
}

// "%d" as sscanf reads it: blanks, a sign, digits (wrapping at 32 bits).
bool read_signed(const char*& p, const char* end, int32_t* n) {
  const char* q = p;
  while (q < end && (*q == ' ' || *q == '\t' || *q == '\r' || *q == '\f' || *q == '\v')) q++;
  bool negative = false;
  if (q < end && (*q == '-' || *q == '+')) negative = *q++ == '-';
  if (q >= end || !is_digit(*q)) return false;
  uint32_t v = 0;
  while (q < end && is_digit(*q)) v = v * 10 + uint32_t(*q++ - '0');
  *n = int32_t(negative ? 0u - v : v);
  p = q;
  return true;
}

// Passes everything up to the terminator; the line feed at `end` is the
// last character a value may reach.
bool skip_to(const char*& p, const char* end, char terminator) {
  while (p < end && *p != terminator) p++;
  return *p == terminator;
}

bool expect_closing(const char*& p, const char* end, char bracket) {
  if (p >= end || p[0] != bracket || p[1] != ')') return false;
  p += 2;
  return true;
}

void put_shared_string(svalue* target, std::string_view text) {
  char* shared = share_string(text);
  if (!shared) out_of_memory_error();
  release_value(target);
  target->type = T_STRING;
  target->x = STRING_SHARED;
  target->u.pointer = nullptr;
  target->u.string = shared;
}

void put_container(svalue* target, int16_t type, void* container) {
  release_value(target);
  target->type = type;
  target->x = 0;
  target->u.pointer = container;
}

void collect_key_copy(svalue* key, svalue*, void* context) {
  auto* keys = static_cast<block_vector<svalue>*>(context);
  keys->push_back(number_value(0));
  copy_value_into(&keys->back(), key);
}

// Everything one restore builds. The variables change only in commit(),
// after the whole file parsed; until then the new values are staged.
struct restore_state {
  object* ob;
  program* prog;
  bool old_format = true;  // until a version line is seen
  int32_t float_flag = 1;
  block_vector<svalue> shared_values;  // definition n at n - 1; T_INVALID while it is being read
  block_vector<uint32_t> pending_definitions;
  block_vector<svalue> scratch;  // values of names that match no variable
  struct staged_value {
    uint32_t index;
    svalue value;
  };
  block_vector<staged_value> staged;
  int32_t last_variable = -1;
  block_vector<container_shape> shapes;
  size_t next_shape = 0;
  // A deque: pushing a frame leaves the earlier frames' keys in place.
  std::deque<parse_frame, block_allocator<parse_frame>> frames;
  path_string text;  // the string being read
  bool committed = false;

  restore_state(object* o, program* p) : ob(o), prog(p) { shared_values.reserve(256); }
  restore_state(const restore_state&) = delete;
  restore_state& operator=(const restore_state&) = delete;
  ~restore_state() { release_all(); }

  void release_frames() {
    for (parse_frame& f : frames) release_value(&f.key);
    frames.clear();
  }

  // Cuts every array and mapping this restore defined loose from its
  // contents, so that self-containing values built from a file that is
  // then rejected do not keep each other alive.
  void break_cycles() {
    for (svalue& v : shared_values) {
      if (v.type == T_ARRAY && v.u.vec != &null_array) {
        array* a = v.u.vec;
        for (uint32_t i = 0; i < a->size; i++) {
          svalue old = a->item[i];
          a->item[i] = number_value(0);
          release_value(&old);
        }
      } else if (v.type == T_MAPPING) {
        block_vector<svalue> keys;
        walk_mapping_entries(v.u.map, collect_key_copy, &keys);
        for (svalue& key : keys) {
          remove_mapping_key(v.u.map, &key);
          release_value(&key);
        }
      }
    }
  }

  void release_all() {
    release_frames();
    if (!committed) break_cycles();
    for (svalue& v : shared_values) release_value(&v);
    shared_values.clear();
    for (svalue& v : scratch) release_value(&v);
    scratch.clear();
    for (staged_value& s : staged) release_value(&s.value);
    staged.clear();
  }

  void commit() {
    for (staged_value& s : staged) {
      svalue old = ob->variables[s.index];
      ob->variables[s.index] = s.value;
      release_value(&old);
    }
    staged.clear();
    committed = true;
  }

  // ---- The scan ------------------------------------------------------------------

  // Counts the elements (entries) of every array (mapping) of the line in
  // one pass, and each mapping's width, so that each can be allocated at
  // its full size when the parser reaches it.
  void scan_shapes(const char* p, const char* end) {
    shapes.clear();
    next_shape = 0;
    struct open_container {
      size_t shape;
      int32_t separators;  // of the mapping entry being scanned
      bool is_mapping;
    };
    block_vector<open_container> open;
    while (p < end) {
      char c = *p;
      if (c == '"') {
        p = skip_string_token(p, end);
        if (!p) return;
        continue;
      }
      if (c == '(' && (p[1] == '{' || p[1] == '[')) {
        shapes.push_back(container_shape{p, 0, -1, false, true});
        open.push_back(open_container{shapes.size() - 1, 0, p[1] == '['});
        p += 2;
        continue;
      }
      if ((c == '}' || c == ']') && p[1] == ')' && !open.empty() && open.back().is_mapping == (c == ']')) {
        container_shape& s = shapes[open.back().shape];
        if (open.back().is_mapping && s.count == 0) s.width = 1;
        s.closed = true;
        open.pop_back();
        p += 2;
        continue;
      }
      if (c == '-' || is_digit(c)) {
        p = skip_number_token(p, end);
        continue;
      }
      if (c == '<') {
        for (p++; p < end && is_digit(*p);) p++;
        if (p < end && *p == '>') p++;
        if (p < end && *p == '=') p++;
        continue;
      }
      if (!open.empty()) {
        open_container& top = open.back();
        container_shape& s = shapes[top.shape];
        if (c == ',') {
          s.count++;
          if (top.is_mapping) {
            if (s.width < 0)
              s.width = top.separators;
            else if (s.width != top.separators)
              s.valid = false;
            top.separators = 0;
          }
        } else if (top.is_mapping && (c == ':' || c == ';')) {
          // The first value of an entry follows ":", every further one ";".
          if ((c == ':') != (top.separators == 0)) s.valid = false;
          top.separators++;
        }
      }
      p++;
    }
  }

  const container_shape* take_shape(const char* at) {
    if (next_shape >= shapes.size()) return nullptr;
    const container_shape* s = &shapes[next_shape++];
    if (s->open != at || !s->closed || !s->valid || s->count < 0) return nullptr;
    return s;
  }

  // ---- Values --------------------------------------------------------------------

  // The definitions announced ("<n>=") for the value now in target.
  void define_pending(const svalue* target) {
    for (uint32_t n : pending_definitions) copy_value_into(&shared_values[n - 1], target);
    pending_definitions.clear();
  }

  bool read_string(const char*& p, const char* end, svalue* target) {
    text.clear();
    for (p++; p < end && *p != '"';) {
      char c = *p++;
      if (c == '\\') {
        if (p >= end) return false;
        c = *p++;
        switch (c) {
          case 'a': c = 7; break;
          case 'b': c = 8; break;
          case 'f': c = 12; break;
          case 'n': c = 10; break;
          case 'r': c = 13; break;
          case 't': c = 9; break;
          case 'v': c = 11; break;
          default: break;
        }
      } else if (c == 30) {
        c = '\n';
      }
      text.push_back(c);
    }
    if (p >= end) return false;
    p++;
    put_shared_string(target, text);
    return true;
  }

  // A number, or a float when a "." follows the digits. A float passes
  // whatever follows it up to the terminator.
  bool read_number(const char*& p, const char* end, svalue* target, char terminator) {
    const char* start = p;
    bool negative = *p == '-';
    if (negative) p++;
    if (p >= end || !is_digit(*p)) return false;
    uint32_t v = 0;
    while (p < end && is_digit(*p)) v = v * 10 + uint32_t(*p++ - '0');
    if (p >= end || *p != '.') {
      release_value(target);
      put_number(target, int32_t(negative ? 0u - v : v));
      return true;
    }
    // The line ends in its line feed, where strtod stops at the latest.
    char* after = nullptr;
    double d = std::strtod(start, &after);
    if (after <= start || after > end) return false;
    p = after;
    svalue f;
    f.type = T_FLOAT;
    f.u.pointer = nullptr;
    if (*p == '=' && float_flag == 0) {
      p++;
      uint32_t exponent, mantissa;
      if (!read_hex(p, end, &exponent) || p >= end || *p != ':') return false;
      p++;
      if (!read_hex(p, end, &mantissa)) return false;
      f.x = int16_t(uint16_t(exponent));
      f.u.mantissa = int32_t(mantissa);
    } else {
      encode_float(d, &f.u.mantissa, &f.x);
    }
    release_value(target);
    *target = f;
    return skip_to(p, end, terminator);
  }

  // A share mark: "<n>=" announces definition n for the value that
  // follows; "<n>" stands for definition n (then *done is set).
  bool read_share_mark(const char*& p, const char* end, svalue* target, char terminator, bool* done) {
    const char* q = p + 1;
    uint32_t n;
    if (!read_count(q, end, &n) || q >= end || *q != '>') return false;
    if (q[1] == '=') {
      if (n != shared_values.size() + 1) return false;
      shared_values.push_back(const_invalid);
      pending_definitions.push_back(n);
      p = q + 2;
      return true;
    }
    if (n < 1 || n > shared_values.size() || shared_values[n - 1].type == T_INVALID) return false;
    release_value(target);
    copy_value_into(target, &shared_values[n - 1]);
    p = q + 1;
    define_pending(target);
    *done = true;
    return skip_to(p, end, terminator);
  }

  // Reads the value at p, followed by terminator, into *dest; on success
  // p is past the terminator. Nested arrays and mappings are filled through
  // the frame stack, each element read straight into its place.
  bool read_value(const char*& p, const char* end, svalue* dest, char terminator) {
    svalue* target = dest;
    char term = terminator;
    pending_definitions.clear();
    while (target) {
      bool done = false;
      while (!done && p < end && *p == '<')
        if (!read_share_mark(p, end, target, term, &done)) return false;
      if (!done) {
        if (p >= end) return false;
        char c = *p;
        if (c == '(' && (p[1] == '{' || p[1] == '[')) {
          const container_shape* shape = take_shape(p);
          if (!shape) return false;
          bool is_mapping = p[1] == '[';
          p += 2;
          if (!is_mapping) {
            array* a = new_array_unlimited(size_t(shape->count));
            put_container(target, T_ARRAY, a);
            define_pending(target);
            if (shape->count > 0) {
              frames.push_back(parse_frame{a, nullptr, shape->count, 0, 0, -1, number_value(0), nullptr, term});
              target = &a->item[0];
              term = ',';
              continue;
            }
            if (!expect_closing(p, end, '}')) return false;
          } else {
            mapping* m = allocate_mapping(shape->count, shape->width);
            if (!m) out_of_memory_error();
            put_container(target, T_MAPPING, m);
            define_pending(target);
            if (shape->count > 0) {
              frames.push_back(
                  parse_frame{nullptr, m, shape->count, shape->width, 0, -1, number_value(0), nullptr, term});
              target = &frames.back().key;
              term = shape->width > 0 ? ':' : ',';
              continue;
            }
            if (!expect_closing(p, end, ']')) return false;
          }
        } else if (c == '"') {
          if (!read_string(p, end, target)) return false;
          define_pending(target);
        } else if (c == '-' || is_digit(c)) {
          if (!read_number(p, end, target, term)) return false;
          define_pending(target);
        } else {
          return false;
        }
      }
      if (!next_target(p, end, &target, &term)) return false;
    }
    return true;
  }

  // Passes the terminator after a complete value and finds where the next
  // value goes: *target becomes nullptr when the outermost value is done.
  bool next_target(const char*& p, const char* end, svalue** target, char* term) {
    for (;;) {
      if (*p != *term) return false;
      p++;
      if (frames.empty()) {
        *target = nullptr;
        return true;
      }
      parse_frame& f = frames.back();
      if (f.vec) {
        if (++f.index < f.count) {
          *target = &f.vec->item[f.index];
          *term = ',';
          return true;
        }
        if (!expect_closing(p, end, '}')) return false;
        *term = f.after;
        frames.pop_back();
        continue;
      }
      if (f.value_index < 0) {
        // The key is read: its entry is made (or found, for a key given twice).
        svalue* slots = mapping_slot(f.map, &f.key, true);
        if (!slots) out_of_memory_error();
        release_value(&f.key);
        f.key = number_value(0);
        f.slots = slots;
        if (f.width > 0) {
          f.value_index = 0;
          *target = &slots[0];
          *term = f.width == 1 ? ',' : ';';
          return true;
        }
      } else if (++f.value_index < f.width) {
        *target = &f.slots[f.value_index];
        *term = f.value_index == f.width - 1 ? ',' : ';';
        return true;
      }
      if (++f.index < f.count) {
        f.value_index = -1;
        *target = &f.key;
        *term = f.width > 0 ? ':' : ',';
        return true;
      }
      if (!expect_closing(p, end, ']')) return false;
      *term = f.after;
      frames.pop_back();
    }
  }

  // A string of the old format: the rest of the line, whose last character
  // before the line feed is the closing quote; no escapes.
  bool read_old_string(const char*& p, const char* end, svalue* target) {
    if (end - p < 2 || end[-1] != '"') return false;
    text.assign(p + 1, end - 1);
    for (char& c : text)
      if (c == 30) c = '\n';
    put_shared_string(target, text);
    p = end + 1;
    return true;
  }

  // ---- Lines -----------------------------------------------------------------------

  // "#version:flag": a version below 1 with a float flag ends the old
  // format; a line with no number is passed over the same way.
  bool read_version_line(const char* p, const char* end) {
    int32_t version = 0, flag = 0;
    int fields = 0;
    if (read_signed(p, end, &version)) {
      fields = 1;
      if (p < end && *p == ':') {
        p++;
        if (read_signed(p, end, &flag)) fields = 2;
      }
    }
    if (fields == 1 || (fields == 2 && version >= 1)) return false;
    old_format = false;
    if (fields == 2) float_flag = flag;
    return true;
  }

  // The variable a name stands for: the next non-static variable of that
  // name after the one restored last (two inherited variables may share a
  // name), or -1.
  int32_t find_variable(std::string_view name) {
    char* shared = lookup_shared_string(name);
    if (!shared) return -1;
    int32_t count = int32_t(prog->var_count);
    for (int32_t k = 1; k <= count; k++) {
      int32_t i = (last_variable + k) % count;
      if (i < 0) i += count;
      const variable_entry& var = prog->var_table[i];
      if (var.name == shared && is_saved_variable(var)) return i;
    }
    return -1;
  }

  bool parse(const char* buffer, size_t length) {
    const char* p = buffer;
    const char* buffer_end = buffer + length;
    while (p < buffer_end) {
      const char* newline = static_cast<const char*>(std::memchr(p, '\n', size_t(buffer_end - p)));
      const char* line_end = newline ? newline : buffer_end;
      const char* space = static_cast<const char*>(std::memchr(p, ' ', size_t(line_end - p)));
      if (!space) {
        if (p == line_end || *p != '#' || !read_version_line(p + 1, line_end)) return false;
        p = newline ? newline + 1 : buffer_end;
        continue;
      }
      // A value needs its line feed after it.
      if (!newline) return false;
      int32_t index = find_variable(std::string_view(p, size_t(space - p)));
      svalue value = number_value(0);
      const char* q = space + 1;
      bool ok;
      if (old_format && q < line_end && *q == '"') {
        ok = read_old_string(q, line_end, &value);
      } else {
        scan_shapes(q, line_end);
        ok = read_value(q, line_end, &value, '\n');
      }
      if (!ok) {
        release_frames();
        release_value(&value);
        return false;
      }
      if (index >= 0) {
        staged.push_back(staged_value{uint32_t(index), value});
        last_variable = index;
      } else {
        scratch.push_back(value);
      }
      p = newline + 1;
    }
    return true;
  }
};

// Holds a block from allocate_block until the scope ends.
struct block_holder {
  void* block;
  ~block_holder() {
    if (block) free_block(block);
  }
};

struct descriptor_guard {
  int fd;
  ~descriptor_guard() {
    if (fd >= 0) close(fd);
  }
};

int32_t restore_object_body(object* ob, const char* file_name) {
  if (!ob || is_destructed(ob)) return 0;
  path_string path;
  if (!validate_path(file_name, ob, "restore_object", false, &path))
    raise_runtime_error("Illegal use of restore_object()\n");
  if (is_destructed(ob)) return 0;
  if (path.size() >= 2 && path.compare(path.size() - 2, 2, ".c") == 0) path.resize(path.size() - 2);
  path += ".o";

  struct stat st;
  descriptor_guard fd{open_mudlib_file(path, MUDLIB_READ, &st)};
  if (fd.fd < 0 || st.st_size <= 0) return 0;
  size_t size = size_t(st.st_size);
  // One byte more for a NUL after the last line.
  block_holder buffer{allocate_block(size + 1)};
  if (!buffer.block) out_of_memory_error();
  char* text = static_cast<char*>(buffer.block);
  ssize_t got = read_fully(fd.fd, text, size);
  close(fd.fd);
  fd.fd = -1;
  if (got <= 0) return 0;
  text[got] = '\0';

  program* prog = program_of(ob);
  restore_state rs(ob, prog);
  if (!rs.parse(text, size_t(got))) {
    rs.release_all();
    raise_runtime_error("Illegal format when restoring %s.\n", path.c_str());
  }
  rs.commit();
  rs.release_all();
  if (debug_level > 1) write_debug_log("Object %s restored from %s.\n", object_name_for_message(ob), path.c_str());
  return 1;
}

}  // namespace

// A container of the standard library that cannot grow reports bad_alloc;
// world code sees the driver's own message.
void save_object(object* ob, const char* file_name) {
  try {
    save_object_body(ob, file_name);
  } catch (const std::bad_alloc&) {
    out_of_memory_error();
  }
}

int32_t restore_object(object* ob, const char* file_name) {
  try {
    return restore_object_body(ob, file_name);
  } catch (const std::bad_alloc&) {
    out_of_memory_error();
  }
}

// ---- Entry from the interpreter ------------------------------------------------------------

namespace {

svalue* f_save_object(svalue* sp, int num_args) {
  svalue* arg = sp - num_args + 1;
  save_object(current_object, arg->u.string);
  for (svalue* v = sp; v >= arg; v--) release_value(v);
  stack_top = arg - 1;
  return stack_top;
}

svalue* f_restore_object(svalue* sp, int num_args) {
  svalue* arg = sp - num_args + 1;
  int32_t restored = restore_object(current_object, arg->u.string);
  for (svalue* v = sp; v >= arg; v--) release_value(v);
  *arg = number_value(restored);
  stack_top = arg;
  return arg;
}

}  // namespace

void register_save_object_efuns() {
  register_efun(I_SAVE_OBJECT, f_save_object);
  register_efun(I_RESTORE_OBJECT, f_restore_object);
}
