// The value printer behind "%O": each value as literal text, nested values
// indented by two spaces per level. Printing an object may call the
// master, whose code may change the very arrays and mappings being
// printed; so every container holds a reference of its own while it is
// walked, array elements are read afresh after each one, and a mapping's
// entries are copied out before any of them is printed.
#include "text/value_printer.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "compiler/instructions.h"
#include "interpreter/calls.h"
#include "interpreter/errors.h"
#include "interpreter/value_efuns.h"
#include "interpreter/value_stack.h"
#include "memory/allocate.h"
#include "values/array.h"
#include "values/heap_lvalue.h"
#include "values/mapping.h"
#include "world/object.h"

namespace {

// Closure kinds, from the secondary field read as an unsigned 16-bit number.
constexpr uint16_t CLOSURE_OPERATOR_BASE = 0xe800;
constexpr uint16_t CLOSURE_EFUN_BASE = 0xf000;
constexpr uint16_t CLOSURE_SIMUL_EFUN_BASE = 0xf800;
constexpr uint16_t CLOSURE_KIND_FUNCTION = 0;
constexpr uint16_t CLOSURE_KIND_VARIABLE = 1;

const svalue* ask_master_object_name(object* ob) {
  if (!error_hooks.apply_master) return nullptr;
  if (error_hooks.master_object && !error_hooks.master_object()) return nullptr;
  push_object(ob);
  return error_hooks.apply_master("object_name", 1);
}

const char* simul_efun_name_from_table(int32_t index) {
  if (!call_hooks.simul_efun) return nullptr;
  simul_efun_entry* entry = call_hooks.simul_efun(index);
  return entry ? entry->name : nullptr;
}

inline std::string_view text_of(const svalue* v) { return {v->u.string, string_value_length(v)}; }

bool append_number(value_text* out, int64_t n) {
  char buf[24];
  int len = std::snprintf(buf, sizeof buf, "%" PRId64, n);
  return out->append({buf, size_t(len)});
}

bool append_quotes(value_text* out, int16_t count) {
  for (int i = 0; i < count; i++)
    if (!out->append_char('\'')) return false;
  return true;
}

bool print_array(value_text* out, array* a, int indent) {
  if (a->size == 0) return out->append("({ })");
  // Our own reference keeps the array alive if Vesk code run by a master
  // apply drops every other one.
  add_array_ref(a);
  array_guard hold(a);
  if (!out->append("({ /* sizeof() == ") || !append_number(out, a->size) || !out->append(" */\n")) return false;
  for (uint32_t i = 0; i < a->size; i++) {
    if (!print_value(out, &a->item[i], indent + 2, i + 1 < a->size)) return false;
  }
  return out->append_char('\n') && out->append_spaces(size_t(indent)) && out->append("})");
}

// Counted copies of (at most `limit`) entries of a mapping, each the key
// followed by `width` values, released when the snapshot goes out of scope.
struct mapping_snapshot {
  svalue* items = nullptr;
  int32_t width = 0;
  int32_t count = 0;
  int32_t limit = 0;
  mapping_snapshot() = default;
  mapping_snapshot(const mapping_snapshot&) = delete;
  mapping_snapshot& operator=(const mapping_snapshot&) = delete;
  ~mapping_snapshot() {
    if (!items) return;
    for (int32_t i = 0; i < count * (width + 1); i++) release_value(&items[i]);
    free_block(items);
  }
  svalue* entry(int32_t i) { return items + size_t(i) * size_t(width + 1); }
};

void copy_mapping_entry(svalue* key, svalue* values, void* context) {
  auto* snap = static_cast<mapping_snapshot*>(context);
  if (snap->count >= snap->limit) return;
  svalue* slot = snap->entry(snap->count);
  // The slots are zeros before anything is copied, so an allocation failure
  // in the middle leaves nothing the snapshot would release twice or miss.
  for (int32_t j = 0; j <= snap->width; j++) put_number(&slot[j], 0);
  snap->count++;
  copy_value_into(&slot[0], key);
  for (int32_t j = 0; j < snap->width; j++) copy_value_into(&slot[j + 1], &values[j]);
}

bool print_mapping(value_text* out, mapping* m, int indent) {
  if (!out->append("([\n")) return false;
  mapping_snapshot snap;
  snap.width = m->width;
  // Every entry takes at least five characters (indentation, a key, ",\n"),
  // so entries beyond this many would overflow the text anyway.
  constexpr int32_t most_printable = int32_t(VALUE_TEXT_LIMIT / 5) + 1;
  int32_t size = mapping_size(m);
  snap.limit = size < most_printable ? size : most_printable;
  if (snap.limit > 0) {
    snap.items = static_cast<svalue*>(allocate_block(sizeof(svalue) * size_t(snap.limit) * size_t(snap.width + 1)));
    if (!snap.items) raise_runtime_error("Out of memory\n");
    walk_mapping_entries(m, copy_mapping_entry, &snap);
  }
  for (int32_t i = 0; i < snap.count; i++) {
    svalue* e = snap.entry(i);
    if (!print_value(out, &e[0], indent + 2, false)) return false;
    for (int32_t j = 0; j < snap.width; j++) {
      if (!out->append_char(j == 0 ? ':' : ';')) return false;
      if (!print_value(out, &e[j + 1], 1, false)) return false;
    }
    if (!out->append(",\n")) return false;
  }
  return out->append_spaces(size_t(indent)) && out->append("])");
}

bool print_object(value_text* out, object* ob) {
  if (is_destructed(ob)) return out->append_char('0');
  if (!out->append(ob->name ? ob->name : "")) return false;
  if (!value_printer_hooks.master_object_name) return true;
  const svalue* answer = value_printer_hooks.master_object_name(ob);
  // The answer lives only until the next apply: it is copied at once.
  if (!answer || answer->type != T_STRING) return true;
  return out->append(" (\"") && out->append(text_of(answer)) && out->append("\")");
}

bool print_lambda_identity(value_text* out, const svalue* closure) {
  char buf[48];
  int len = std::snprintf(buf, sizeof buf, "<lambda 0x%" PRIxPTR ">", reinterpret_cast<uintptr_t>(closure->u.pointer));
  return out->append({buf, size_t(len)});
}

// The spelling of operators whose instruction name is not what the
// closure literal says.
const char* operator_spelling(int code) {
  switch (code) {
    case I_POP_VALUE: return ",";
    case I_BBRANCH_WHEN_NON_ZERO: return "do";
    case I_BBRANCH_WHEN_ZERO: return "while";
    case I_BRANCH_WHEN_ZERO: return "?";
    case I_BRANCH_WHEN_NON_ZERO: return "?!";
    case I_RANGE: return "[..]";
    case I_NR_RANGE: return "[..<]";
    case I_RN_RANGE: return "[<..]";
    case I_RR_RANGE: return "[<..<]";
    case I_MAP_INDEX: return "[,]";
    case I_EXTRACT2: return "[..";
    case I_EXTRACT_LVALUE: return "[<..";
    default: return nullptr;
  }
}

bool append_instruction_name(value_text* out, int code) {
  char buf[32];
  if (code < 0 || code >= INSTRUCTION_COUNT) {
    std::snprintf(buf, sizeof buf, "<OTHER %d>", code);
    return out->append(buf);
  }
  return out->append(instruction_name_for_trace(code, buf, sizeof buf));
}

bool print_closure(value_text* out, const svalue* v) {
  uint16_t kind = uint16_t(v->x);
  if (kind >= CLOSURE_SIMUL_EFUN_BASE) {
    int32_t index = kind - CLOSURE_SIMUL_EFUN_BASE;
    const char* name = value_printer_hooks.simul_efun_name ? value_printer_hooks.simul_efun_name(index) : nullptr;
    if (!out->append("#'")) return false;
    if (name) return out->append(name);
    char buf[32];
    std::snprintf(buf, sizeof buf, "<simul_efun %d>", int(index));
    return out->append(buf);
  }
  if (kind >= CLOSURE_EFUN_BASE) return out->append("#'") && append_instruction_name(out, kind - CLOSURE_EFUN_BASE);
  if (kind >= CLOSURE_OPERATOR_BASE) {
    int code = kind - CLOSURE_OPERATOR_BASE;
    if (!out->append("#'")) return false;
    if (const char* spelling = operator_spelling(code)) return out->append(spelling);
    return append_instruction_name(out, code);
  }
  if (kind == CLOSURE_KIND_FUNCTION || kind == CLOSURE_KIND_VARIABLE) {
    object* ob = nullptr;
    const char* name = nullptr;
    if (value_printer_hooks.lfun_closure_info && value_printer_hooks.lfun_closure_info(v, &ob, &name) && ob) {
      if (is_destructed(ob))
        return out->append(kind == CLOSURE_KIND_FUNCTION ? "<local function in destructed object>"
                                                         : "<local variable in destructed object>");
      return out->append("#'") && out->append(ob->name ? ob->name : "") && out->append("->") &&
             out->append(name ? name : "");
    }
  }
  return print_lambda_identity(out, v);
}

// A value read out of a character or range target, released afterwards.
struct read_target_value {
  svalue value = number_value(0);
  read_target_value() = default;
  read_target_value(const read_target_value&) = delete;
  read_target_value& operator=(const read_target_value&) = delete;
  ~read_target_value() { release_value(&value); }
};

// A reference: the value it names (through protected records, and read
// out of character and range targets).
bool print_reference(value_text* out, const svalue* v, int indent) {
  if (!out->append("lvalue: ")) return false;
  const svalue* target = v->u.lvalue;
  while (target && (target->type == T_LVALUE || target->type == T_PROTECTED_LVALUE) && target->u.lvalue)
    target = target->u.lvalue;
  if (!target) return print_value(out, &const_invalid, indent + 2, false);
  if (target->type >= T_CHAR_LVALUE && target->type <= T_PROTECTED_ARRAY_RANGE_LVALUE) {
    read_target_value read;
    read_special_target(&read.value, const_cast<svalue*>(target));
    return print_value(out, &read.value, indent + 2, false);
  }
  return print_value(out, target, indent + 2, false);
}

bool print_bare(value_text* out, const svalue* v, int indent) {
  switch (v->type) {
    case T_NUMBER:
      return append_number(out, v->u.number);
    case T_FLOAT: {
      char buf[64];
      size_t len = format_float_g(float_value(v), buf, sizeof buf);
      return out->append({buf, len});
    }
    case T_STRING:
      return out->append_char('"') && out->append(text_of(v)) && out->append_char('"');
    case T_OBJECT:
      return print_object(out, v->u.ob);
    case T_ARRAY:
      return print_array(out, v->u.vec, indent);
    case T_MAPPING:
      return print_mapping(out, v->u.map, indent);
    case T_SYMBOL:
      return append_quotes(out, v->x) && out->append(text_of(v));
    case T_QUOTED_ARRAY:
      return append_quotes(out, v->x) && print_array(out, v->u.vec, indent);
    case T_CLOSURE:
      return print_closure(out, v);
    case T_LVALUE:
      return print_reference(out, v, indent);
    case T_INVALID:
      return out->append("T_INVALID");
    default:
      return out->append("!ERROR: GARBAGE SVALUE!");
  }
}

}  // namespace

value_printer_hooks_table value_printer_hooks = {
    ask_master_object_name,
    nullptr,
    simul_efun_name_from_table,
};

value_text::~value_text() {
  if (text) free_block(text);
}

bool value_text::append(std::string_view s) {
  if (overflowed) return false;
  size_t need = length + s.size() + 1;
  if (need > VALUE_TEXT_LIMIT) {
    overflowed = true;
    return false;
  }
  if (need > capacity) {
    size_t grown = capacity ? capacity : VALUE_TEXT_INITIAL;
    while (grown < need) grown *= 2;
    if (grown > VALUE_TEXT_LIMIT) grown = VALUE_TEXT_LIMIT;
    char* block = static_cast<char*>(reallocate_block(text, grown));
    if (!block) raise_runtime_error("Out of memory\n");
    text = block;
    capacity = grown;
  }
  if (!s.empty()) std::memcpy(text + length, s.data(), s.size());
  length += s.size();
  text[length] = '\0';
  return true;
}

bool value_text::append_char(char c) { return append({&c, 1}); }

bool value_text::append_spaces(size_t n) {
  static constexpr char spaces[] = "                                ";
  constexpr size_t chunk = sizeof spaces - 1;
  while (n > 0) {
    size_t k = n < chunk ? n : chunk;
    if (!append({spaces, k})) return false;
    n -= k;
  }
  return true;
}

char* value_text::release_text() {
  char* t = text;
  text = nullptr;
  length = capacity = 0;
  return t;
}

bool print_value(value_text* out, const svalue* v, int indent, bool trailing_comma) {
  if (!out->append_spaces(size_t(indent < 0 ? 0 : indent))) return false;
  if (!print_bare(out, v, indent)) return false;
  return !trailing_comma || out->append(",\n");
}
