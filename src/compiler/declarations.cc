// Declarations: functions, prototypes and their redefinition rules,
// arguments and locals, global variables with their initialisers (the
// chunks of "__INIT"), inheritance (copying functions and variables,
// binding names, virtual inheritance sharing one variable block), and the
// function calls whose checks depend on what was declared.
#include <cstring>
#include <string_view>

#include "compiler/bytecode.h"
#include "compiler/codegen.h"
#include "compiler/compile_errors.h"
#include "compiler/compiler.h"
#include "compiler/identifiers.h"
#include "compiler/instructions.h"
#include "compiler/lexer.h"
#include "driver/debug_log.h"
#include "values/shared_string.h"

// Turns what the parser recognises into entries of the shared `compilation` tables and into
// emitted code. A function passes through `begin_function_arguments`, `declare_argument`,
// `declare_function_prototype`, `begin_function_body` and `finish_function`, which share the
// locals, counts and start offset kept in `compilation`. Names are bound through identifier
// records that hold table indices, so an insertion in the middle of the variables has to renumber
// those records. An inherit statement copies a program's functions as one contiguous run and then
// settles which copy owns a name. A call is opened by `begin_call` or `begin_call_other`, collects
// argument types through `note_call_argument`, and is checked and emitted by `finish_call`.
program* (*find_inherited_program)(const char* name) = nullptr;
// While this is null, `finish_call` treats a simul_efun's signature as unknown: it checks no
// argument limit and emits the argument count after the instruction.
bool (*simul_efun_signature_of)(int32_t index, simul_efun_signature* out) = nullptr;
const char* (*simul_efun_object_name)() = nullptr;
int (*nomask_simul_efun_privilege)(const char* name) = nullptr;

namespace {

// Marks, during an inherit, a copied function already pointed at the
// entry of a virtual group (the low bits hold that entry's index).
constexpr uint32_t INHERIT_TO_FIX = 0x40000000;

// Needs a shared string, because the length comes from `shared_string_length` and not from a
// search for the terminator.
std::string_view name_view(const char* shared) { return std::string_view(shared, shared_string_length(shared)); }

bool name_is(const char* shared, const char* text) { return shared && name_view(shared) == text; }

// Takes the one reference that a function or variable table entry holds on its name, so the
// caller's own reference is left as it was.
char* hold_name(char* shared) {
  increment_shared_string(shared);
  return shared;
}

// Either bit is enough. An inherited function whose start is an undefined stub carries
// `FN_NO_BODY` and therefore counts as open too, so a later body may replace it.
bool is_undefined_or_prototype(uint32_t flags) { return flags & (FN_NO_BODY | FN_DECLARED_ONLY); }

void note_variable_name(identifier* id) {
  // A record must stand in the list once: a second entry would make `shift_variable_indices` move
  // the same index twice.
  for (identifier* known : compilation.variable_names)
    if (known == id) return;
  compilation.variable_names.push_back(id);
}

// Variables behind `from` moved by `delta` (an insertion into the virtual block).
void shift_variable_indices(int32_t from, int32_t delta) {
  // With `from` 3 and `delta` 2, index 5 becomes 7 and index 2 stays. Run this before storing the
  // index of a newly inserted variable, or the new index would be moved along with the old ones.
  for (identifier* id : compilation.variable_names)
    if (id->kind == ID_GLOBAL && id->global.variable_index >= from) id->global.variable_index += delta;
}

// This is also the emitted index of the first non-virtual variable, so it changes whenever the
// virtual block grows.
int32_t virtual_count() { return static_cast<int32_t>(compilation.virtual_variables.size()); }

// Inserting into the virtual block renumbers every later variable; code
// already emitted for an initialiser would then name the wrong one.
void check_virtual_insertion() {
  // The flag is set by `finish_initializer` alone. Chunks that merely call an inherited `__INIT`
  // name no variable of this program and do not forbid an insertion. The second flag limits the
  // message to one per compilation.
  if (compilation.compiled_variable_initializer && !compilation.virtual_insert_reported) {
    compile_error("illegal to inherit virtually after initializing variables\n");
    compilation.virtual_insert_reported = true;
  }
}

}  // namespace

// ---- Identifiers and variables ----------------------------------------------

identifier* global_record(identifier* id) {
  if (!id) return nullptr;
  if (id->kind == ID_UNCLASSIFIED) return declare_global_identifier(name_view(id->name));
  // When another kind of record stands in front, the global one is looked up behind it. The result
  // is nullptr if there is none, and callers have to test for that.
  identifier* g = id->kind == ID_GLOBAL ? id : find_shadowed(id, ID_GLOBAL);
  // A lasting record (an efun's or simul_efun's) that this file gives a
  // function or variable must go on the reset list, or its indices would
  // outlive the compilation and point into the next file's tables.
  if (g && !g->on_reset_list) return declare_global_identifier(name_view(g->name));
  return g;
}

// The test has no lower bound, so -1 would also count as virtual; `finish_initializer` gets a
// non-null result from `variable_at` before it asks.
bool is_virtual_variable_index(int32_t index) { return index < virtual_count(); }

const variable_build* variable_at(int32_t index) {
  if (index < 0) return nullptr;
  if (index < virtual_count()) return &compilation.virtual_variables[index];
  // With 3 virtual and 2 non-virtual variables, index 4 is non-virtual slot 1 and index 5 yields
  // nullptr. The pointer leads into a growing vector, so it must not be kept across a new
  // declaration.
  size_t n = static_cast<size_t>(index - virtual_count());
  if (n < compilation.nonvirtual_variables.size()) return &compilation.nonvirtual_variables[n];
  return nullptr;
}

declaration_head make_declaration_head(uint32_t modifiers, int32_t type, bool typed, identifier* id) {
  declaration_head h{modifiers, type, typed, id};
  // The state keeps its own copy of the head; changes made later through the returned one do not
  // reach `current_head`.
  compilation.current_head = h;
  return h;
}

declaration_head current_declaration_head() { return compilation.current_head; }

void declare_global_variable(declaration_head* head, int32_t type) {
  uint32_t modifiers = head->modifiers;
  // A modifier without a type is accepted and the variable becomes mixed; the message is for a
  // declaration that has neither.
  if (!head->typed && modifiers == 0) {
    compile_error("Missing type");
  }
  if (!head->typed) type = TYPE_MIXED;
  if (modifiers & MOD_VARARGS) {
    compile_error("can't declare a variable as varargs");
    modifiers &= ~MOD_VARARGS;
  }
  identifier* id = global_record(head->ident);
  // Cleared before the early return, so that an initialiser following a failed declaration finds
  // no variable and `finish_initializer` discards its value.
  compilation.current_global = -1;
  if (!id) {
    compile_error("Out of memory");
    return;
  }
  // A redeclaration does not reuse the old slot. The name is bound to a new variable further down
  // while the old one keeps its place in the table, and code that already refers to it by index is
  // unaffected.
  if (id->global.variable_index >= 0) {
    const variable_build* old = variable_at(id->global.variable_index);
    if (old && (old->flags & MOD_NOMASK))
      compile_error_format("Illegal to redefine 'nomask' variable \"%s\"", id->name);
  }
  variable_build v{hold_name(id->name), (static_cast<uint32_t>(type) & TYPE_MASK) | (modifiers & MOD_MASK)};
  int32_t index;
  // A virtual variable goes to the end of the virtual block, which lies before the non-virtual
  // one. With 2 virtual and 3 non-virtual variables it gets index 2, and the names bound to 2, 3
  // and 4 move to 3, 4 and 5. The name's own index is stored after the shift, so it is not moved.
  if (modifiers & MOD_VIRTUAL) {
    check_virtual_insertion();
    index = virtual_count();
    compilation.virtual_variables.push_back(v);
    shift_variable_indices(index, 1);
  } else {
    index = virtual_count() + static_cast<int32_t>(compilation.nonvirtual_variables.size());
    compilation.nonvirtual_variables.push_back(v);
  }
  id->global.variable_index = index;
  note_variable_name(id);
  compilation.current_global = index;
}

// ---- __INIT chunks ------------------------------------------------------------

namespace {

void begin_init_chunk() {
  // The first chunk reserves a function header, since the chunks together form one function. The
  // start offset lies two bytes before the end of the header, as in `begin_function_body`.
  if (compilation.init_function_start < 0) {
    for (int i = 0; i < FUNCTION_HEADER_BYTES; i++) emit_byte(0);
    compilation.init_function_start = code_size() - 2;
  } else if (compilation.init_pending_jump >= 0) {
    int32_t jump = compilation.init_pending_jump;
    // If the pending operand ends exactly at the end of the code, nothing was compiled since the
    // last chunk. With the jump opcode at 40 and its operand at 41 to 43, the size is 44 and the
    // code is cut back to 40, so the chunks join. If functions were compiled in between and the
    // size is now 90, the jump is patched to 90 and skips them.
    if (jump + JUMP_OPERAND_BYTES == code_size()) {
      truncate_code(jump - 1);  // the chunk follows directly: no jump needed
    } else {
      patch_u24(jump, static_cast<uint32_t>(code_size()));
    }
    compilation.init_pending_jump = -1;
  }
  compilation.has_initializers = true;
  last_value_instruction = -1;
}

void end_init_chunk() {
  // Whatever is compiled next may be an ordinary function, so the chunk ends in a jump over it.
  // The zero operand is a placeholder that the next `begin_init_chunk` patches or cuts away; after
  // the last chunk it is still recorded in `init_pending_jump`.
  emit_instruction(I_JUMP);
  compilation.init_pending_jump = code_size();
  emit_u24(0);
  last_value_instruction = -1;
}

}  // namespace

void begin_initializer(int32_t instruction) {
  // A wrong operator is reported but the chunk is opened all the same, because
  // `finish_initializer` will close one.
  if (instruction != I_ASSIGN) compile_error("Illegal initialization");
  begin_init_chunk();
  compilation.checked_return_type = current_pragmas.mode != TYPE_CHECK_NONE ? TYPE_MIXED : 0;
  compilation.local_count = 0;
  reset_function_codegen();
}

void finish_initializer(expr_value* e) {
  int32_t index = compilation.current_global;
  const variable_build* v = variable_at(index);
  if (v) {
    int32_t vtype = static_cast<int32_t>(v->flags & TYPE_MASK);
    // A mismatch is reported without stopping: the store is still emitted, so the chunk stays
    // complete and later errors can be found as well.
    if (!types_compatible(vtype, e->type)) {
      char pair[2 * TYPE_NAME_SIZE + 16];
      type_pair_text(vtype, e->type, pair, sizeof pair);
      compile_error_format("Type mismatch %s when initializing %s", pair, v->name);
    }
    // The value first, then the variable's lvalue: `void_assign` stores
    // the value below into the lvalue on top.
    emit_instruction_byte(is_virtual_variable_index(index) ? I_PUSH_VIRTUAL_VARIABLE_LVALUE
                                                           : I_PUSH_IDENTIFIER_LVALUE,
                          index);
    emit_instruction(I_VOID_ASSIGN);
  } else {
    // Without a variable the computed value still lies on the stack and has to be removed to keep
    // the chunk balanced.
    emit_instruction(I_POP_VALUE);
  }
  end_init_chunk();
  // From here on emitted code contains a variable index, so anything that would insert into the
  // virtual block is refused.
  compilation.compiled_variable_initializer = true;
  compilation.checked_return_type = 0;
}

// ---- Functions ----------------------------------------------------------------

namespace {

// Adds an entry without looking at the name's binding; setting the identifier's `function_index`
// is up to the caller. The push may move the table, so references to entries have to be taken
// after this call.
int32_t append_function(char* name, uint32_t flags, int32_t type, int32_t arg_count, int32_t local_count,
                        uint32_t offset) {
  function_entry f{};
  f.name = hold_name(name);
  f.offset = offset;
  f.flags = flags;
  f.type = static_cast<uint16_t>(type);
  f.arg_count = static_cast<uint8_t>(arg_count);
  f.local_count = static_cast<uint8_t>(local_count);
  // -1 means that no argument types are recorded, which switches off the argument checks in
  // `finish_call` until a caller stores a real position.
  f.arg_types = -1;
  f.origin_prog = nullptr;
  f.origin_index = -1;
  f.inherit_batch = -1;
  compilation.functions.push_back(f);
  return static_cast<int32_t>(compilation.functions.size()) - 1;
}

int32_t save_argument_types() {
  // The arguments are the first `arg_count` locals, so this must run before `finish_function`
  // clears the counts. A function without arguments still gets a position of 0 or more, which
  // keeps "typed, takes nothing" apart from the -1 of "types unknown".
  int32_t at = static_cast<int32_t>(compilation.arg_types.size());
  for (int32_t i = 0; i < compilation.arg_count; i++)
    compilation.arg_types.push_back(static_cast<uint16_t>(compilation.locals[i].type));
  return at;
}

// The redefinition rules. Returns the entry's index, or -1 when the new
// declaration is dropped.
int32_t define_function(identifier* id, uint32_t modifiers, int32_t type, int32_t arg_count, bool prototype,
                        uint32_t offset, int32_t local_count) {
  if (!id) {
    compile_error("Out of memory");
    return -1;
  }
  uint32_t flags = modifiers & MOD_MASK;
  int32_t existing = id->global.function_index;
  bool is_heart_beat = name_is(id->name, "heart_beat");
  if (existing >= 0 && existing < static_cast<int32_t>(compilation.functions.size())) {
    function_entry& old = compilation.functions[existing];
    // A nomask function that has a body refuses a second body, whether it was inherited or defined
    // here. A mere prototype for it passes and leads to the existing entry.
    if ((old.flags & MOD_NOMASK) && !is_undefined_or_prototype(old.flags) && !prototype) {
      compile_error_format("Illegal to redefine 'nomask' function \"%s\"", id->name);
      return -1;
    }
    // Own functions with a body cannot be replaced. Inherited entries, prototypes and functions
    // known from a call can, and they fall through to the code below.
    bool old_local_definition = !(old.flags & FN_FROM_INHERIT) && !is_undefined_or_prototype(old.flags);
    if (old_local_definition) {
      if (prototype) return existing;  // a prototype after the definition changes nothing
      compile_error_format("Redeclaration of function %s.", id->name);
      return -1;
    }
    // These checks report a difference from the earlier declaration, yet the new one is still
    // accepted. Entries created by a call have `TYPE_UNKNOWN` and are exempt, as nothing was
    // declared to compare with.
    if (type_checking() && old.type != TYPE_UNKNOWN) {
      if (old.arg_count != arg_count && !(old.flags & MOD_VARARGS))
        compile_error("Incorrect number of arguments.");
      else if (old.arg_types < 0 && arg_count > 0 && !(old.flags & FN_UNTYPED_ARGS) &&
               !is_undefined_or_prototype(old.flags))
        compile_error("Called function not compiled with type testing.");
    }
    // A prototype leaves an existing entry untouched, including an inherited one.
    if (prototype) return existing;
    // Types saved for another argument count would be read wrongly by `finish_call`. If a
    // prototype had 2 typed arguments and an unchecked body has 3, the types are dropped; with
    // checking on, fresh ones are saved below.
    if (old.arg_count != arg_count) old.arg_types = -1;
    old.arg_count = static_cast<uint8_t>(arg_count);
    old.local_count = static_cast<uint8_t>(local_count);
    // Overwriting the flags clears the inherited, undefined, redirect and invisible marks in one
    // go. The entry keeps its index, so calls compiled earlier with that index reach the new body.
    old.flags = flags;
    old.offset = offset;
    old.type = static_cast<uint16_t>(type);
    old.origin_prog = nullptr;
    old.origin_index = -1;
    old.inherit_batch = -1;
    if (type_checking()) old.arg_types = save_argument_types();
    if (is_heart_beat) compilation.heart_beat_func = static_cast<int16_t>(existing);
    return existing;
  }
  // Both bits are set: the body is absent, and `FN_DECLARED_ONLY` tells `finish_call` that the
  // function was declared on purpose and needs no "undefined" message.
  if (prototype) flags |= FN_DECLARED_ONLY | FN_NO_BODY;
  int32_t index = append_function(id->name, flags, type, arg_count, local_count, offset);
  if (type_checking()) compilation.functions[index].arg_types = save_argument_types();
  id->global.function_index = index;
  if (is_heart_beat) compilation.heart_beat_func = static_cast<int16_t>(index);
  return index;
}

void add_local(identifier* id, int32_t type) {
  // Slots run from 0 to `MAX_LOCALS` - 1, arguments included. The flag keeps the message to one
  // per function, and `begin_function_arguments` clears it. A name that does not fit is not
  // declared and the count stays as it is.
  if (compilation.local_count >= MAX_LOCALS) {
    if (!compilation.locals_overflowed) compile_error("Too many local variables");
    compilation.locals_overflowed = true;
    return;
  }
  int32_t index = compilation.local_count;
  identifier* local = declare_local_identifier(name_view(id->name), index);
  if (!local) {
    compile_error("Out of memory");
    return;
  }
  compilation.locals[index] = local_variable{id->name, type};
  compilation.local_count++;
}

}  // namespace

int32_t define_undefined_function(identifier* id) {
  identifier* g = global_record(id);
  if (!g) return -1;
  // `FN_NO_BODY` without `FN_DECLARED_ONLY` marks a function known just from a call. A later
  // definition in the file fills this same entry, so the index already used by the call remains
  // right.
  int32_t index = append_function(g->name, FN_NO_BODY, TYPE_UNKNOWN, 0, 0, 0);
  g->global.function_index = index;
  return index;
}

void begin_function_arguments(declaration_head* head) {
  compilation.local_count = 0;
  compilation.arg_count = 0;
  compilation.locals_overflowed = false;
  // The caller's head is changed here, before any argument is declared, so that the prototype and
  // the definition later work on the global record.
  head->ident = global_record(head->ident);
  compilation.checked_return_type = head->typed ? static_cast<int32_t>(head->type | head->modifiers) : 0;
  if (!head->typed && current_pragmas.mode != TYPE_CHECK_NONE)
    compile_error("\"#pragma strict_types\" requires type of function");
  reset_function_codegen();
}

void declare_argument(int32_t type, bool typed, const name_token* name) {
  // A token without an identifier record already names a local, here an earlier argument, so there
  // is nothing new to declare.
  if (!name->ident) {
    compile_error("Illegal to redeclare local name");
    return;
  }
  if (type_checking() && !typed) {
    compile_error("Missing type for argument");
    type = TYPE_MIXED;
  }
  add_local(name->ident, type);
  // Copied from `local_count` instead of being incremented, so an argument that `add_local`
  // rejected is not counted.
  compilation.arg_count = compilation.local_count;
}

int32_t declare_function_prototype(declaration_head* head, int32_t arg_count) {
  (void)arg_count;
  // The count comes from the arguments actually recorded, not from the parameter. The returned
  // index is of the kind `finish_function` takes; it is -1 when the declaration was dropped.
  int32_t type = head->typed ? head->type : TYPE_UNKNOWN;
  return define_function(head->ident, head->modifiers, type, compilation.arg_count, true, 0, 0);
}

void begin_function_body() {
  // The header is left as zeros because the number of locals is known at the end of the body, when
  // `finish_function` fills it in.
  for (int i = 0; i < FUNCTION_HEADER_BYTES; i++) emit_byte(0);
  compilation.function_start = code_size() - 2;
  last_value_instruction = -1;
}

void finish_function(declaration_head* head, int32_t index, bool has_body) {
  if (has_body) {
    // Emitted after every body, so control that runs off its end returns and does not continue
    // into the code that follows.
    emit_instruction(I_RETURN0);
    // Slots beyond the arguments, plus one for each level of switch nesting. With 2 arguments, 3
    // locals and a switch depth of 1 this is 5 - 2 + 1 = 4. The header and the table store it in
    // one byte, hence the cap.
    int32_t locals = compilation.local_count - compilation.arg_count + max_switch_depth();
    if (locals > 255) locals = 255;
    int32_t type = head->typed ? head->type : TYPE_UNKNOWN;
    int32_t start = compilation.function_start;
    if (head->ident && start >= FUNCTION_PREFIX_BYTES) {
      write_function_header(&compilation.code[start - FUNCTION_PREFIX_BYTES], head->ident->name,
                            static_cast<uint8_t>(type), static_cast<uint8_t>(compilation.arg_count),
                            static_cast<uint8_t>(locals));
    }
    // A negative index means the declaration was already refused with a message, so the body is
    // not entered in the table.
    if (index >= 0) {
      const function_entry& f = compilation.functions[index];
      // An index may lead to a function that already has a body, because a prototype returns the
      // existing entry. An open or inherited entry is passed to `define_function`, which applies
      // the nomask rule to inherited ones; an own finished function ends in one of the two errors.
      bool still_open = is_undefined_or_prototype(f.flags) || (f.flags & FN_FROM_INHERIT);
      if (still_open)
        define_function(head->ident, head->modifiers, type, compilation.arg_count, false,
                        static_cast<uint32_t>(start), locals);
      else if ((f.flags & MOD_NOMASK))
        compile_error_format("Illegal to redefine 'nomask' function \"%s\"", head->ident->name);
      else
        compile_error_format("Redeclaration of function %s.", head->ident->name);
    }
    compilation.defined_functions = true;
  }
  // This cleanup also runs for a bare prototype, whose argument names must not stay visible to the
  // next declaration. Clearing `checked_return_type` turns type checks off between functions.
  drop_local_names();
  compilation.local_count = 0;
  compilation.arg_count = 0;
  compilation.checked_return_type = 0;
  reset_function_codegen();
}

void set_local_declaration_type(int32_t type) { compilation.local_declaration_type = type; }

void declare_local_variable(int32_t star, const name_token* name) {
  if (!name->ident) {
    compile_error("Illegal to redeclare local name");
    return;
  }
  // The base type is shared by the whole declaration and `star` belongs to one name, so it is
  // combined here without changing the stored type for the names that follow.
  add_local(name->ident, compilation.local_declaration_type | star);
}

// ---- Inheritance --------------------------------------------------------------

void note_inheritance_qualifier(uint32_t modifiers, identifier* word) {
  // Modifiers accumulate over several qualifiers until `inherit_program` uses and clears them.
  if (name_is(word->name, "functions"))
    compilation.inherit_function_modifiers |= modifiers;
  else if (name_is(word->name, "variables"))
    compilation.inherit_variable_modifiers |= modifiers;
  else
    compile_error("Unrecognized inheritance modifier qualifier");
}

namespace {

// Variables at the front of a program that came from virtual inherits.
uint32_t virtual_group_slots(const program* p) {
  // Counting stops at the first variable lacking either bit. This works because
  // `place_virtual_group` sets both bits and keeps such variables in front of the virtual
  // variables a program declares itself.
  uint32_t n = 0;
  while (n < p->var_count && (p->var_table[n].flags & (FN_FROM_INHERIT | MOD_VIRTUAL)) == (FN_FROM_INHERIT | MOD_VIRTUAL))
    n++;
  return n;
}

int32_t find_virtual_inherit(const program* p) {
  // Matches the very same program block, and just entries with variables in the virtual block. A
  // non-virtual inherit of that program has its own copy of the variables and must not be shared.
  for (size_t i = 0; i < compilation.inherits.size(); i++)
    if (compilation.inherits[i].prog == p && compilation.inherits[i].virtual_block) return static_cast<int32_t>(i);
  return -1;
}

// Copies variables [from, to) of p into the group region of the virtual
// block; returns the var_base that maps p's variable j to slot var_base + j.
int32_t place_virtual_group(const program* p, uint32_t from, uint32_t to, uint32_t variable_modifiers) {
  // The group goes behind earlier groups but before virtual variables declared in this file.
  // Existing indices are shifted once, by the whole count, before the new names are bound; bound
  // first, the new names would be moved too.
  int32_t at = compilation.virtual_group_end;
  int32_t count = static_cast<int32_t>(to - from);
  if (count > 0) {
    check_virtual_insertion();
    shift_variable_indices(at, count);
  }
  for (uint32_t j = from; j < to; j++) {
    const variable_entry& pv = p->var_table[j];
    uint32_t flags = pv.flags | FN_FROM_INHERIT | MOD_VIRTUAL;
    // A private or already invisible variable still takes its slot, since inherited code addresses
    // it by position, but its name is not bound here.
    bool hidden = (pv.flags & (MOD_PRIVATE | FN_INVISIBLE)) != 0;
    uint32_t add = variable_modifiers & (MOD_STATIC | MOD_NOMASK | MOD_PRIVATE | MOD_PUBLIC);
    // A variable that is public in `p` cannot be made private by the inherit statement.
    if (flags & MOD_PUBLIC) add &= ~MOD_PRIVATE;
    flags |= add;
    if (hidden) flags |= FN_INVISIBLE;
    int32_t slot = at + static_cast<int32_t>(j - from);
    compilation.virtual_variables.insert(compilation.virtual_variables.begin() + slot,
                                         variable_build{hold_name(pv.name), flags});
    if (!hidden) {
      identifier* id = declare_global_identifier(name_view(pv.name));
      if (id) {
        id->global.variable_index = slot;
        note_variable_name(id);
      }
    }
  }
  compilation.virtual_group_end += count;
  // With `at` 4 and `from` 2 the result is 2, so p's variable 3 lands in slot 5. The result can be
  // negative when `from` exceeds `at`.
  return at - static_cast<int32_t>(from);
}

int32_t place_nonvirtual_variables(const program* p, uint32_t from, uint32_t to, uint32_t variable_modifiers) {
  int32_t at = static_cast<int32_t>(compilation.nonvirtual_variables.size());
  for (uint32_t j = from; j < to; j++) {
    const variable_entry& pv = p->var_table[j];
    // The virtual bit is removed because these variables are a separate copy; left in,
    // `virtual_group_slots` could later take them for part of a shared group.
    uint32_t flags = (pv.flags | FN_FROM_INHERIT) & ~MOD_VIRTUAL;
    bool hidden = (pv.flags & (MOD_PRIVATE | FN_INVISIBLE)) != 0;
    uint32_t add = variable_modifiers & (MOD_STATIC | MOD_NOMASK | MOD_PRIVATE | MOD_PUBLIC);
    if (flags & MOD_PUBLIC) add &= ~MOD_PRIVATE;
    flags |= add;
    if (hidden) flags |= FN_INVISIBLE;
    compilation.nonvirtual_variables.push_back(variable_build{hold_name(pv.name), flags});
    if (!hidden) {
      identifier* id = declare_global_identifier(name_view(pv.name));
      if (id) {
        // The name gets an index in the whole numbering, while the returned base is relative to
        // the non-virtual block. With 3 virtual variables, `at` 5 and `from` 2, p's variable 2 is
        // bound to 8 and the base is 3. Later growth of the virtual block therefore changes the
        // bound names but not the base.
        id->global.variable_index = virtual_count() + at + static_cast<int32_t>(j - from);
        note_variable_name(id);
      }
    }
  }
  return at - static_cast<int32_t>(from);
}

void make_redirect(function_entry& f, int32_t from_index, int32_t to_index) {
  // Modifiers and invisibility survive; marks such as `FN_NO_BODY` are dropped, because the target
  // now decides what is run.
  f.flags = (f.flags & MOD_MASK) | FN_FROM_INHERIT | FN_REDIRECT | (f.flags & FN_INVISIBLE);
  // The distance is relative, so it stays valid when a later program copies the whole run to
  // another place. From 12 to 3 it is -9, stored as an unsigned wrap-around.
  f.offset = static_cast<uint32_t>(to_index - from_index);
}

}  // namespace

bool inherit_program(uint32_t modifiers, char* name) {
  uint32_t function_modifiers = modifiers | compilation.inherit_function_modifiers;
  uint32_t variable_modifiers = modifiers | compilation.inherit_variable_modifiers;
  // Cleared before any early return, so that qualifiers cannot carry over to the next inherit
  // statement.
  compilation.inherit_function_modifiers = 0;
  compilation.inherit_variable_modifiers = 0;
  // Errors return true and parsing goes on. False is returned solely for a program that is not
  // loaded, with its name left in `missing_inherit`.
  if (compilation.defined_functions) {
    compile_error("illegal to inherit after defining functions\n");
    return true;
  }
  // The object name: no leading "/", no trailing ".c".
  std::string_view text = name_view(name);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  // "/std/room.c" becomes "std/room". The suffix is removed once, while leading slashes are all
  // stripped.
  if (text.size() >= 2 && text.substr(text.size() - 2) == ".c") text.remove_suffix(2);
  compile_string object_name(text);
  program* p = find_inherited_program ? find_inherited_program(object_name.c_str()) : nullptr;
  if (!p) {
    compilation.missing_inherit = share_string(std::string_view(object_name.data(), object_name.size()));
    return false;
  }
  bool is_virtual = modifiers & MOD_VIRTUAL;
  if (is_virtual && compilation.compiled_variable_initializer) {
    compile_error("illegal to inherit virtually after initializing variables\n");
    // Set here because processing continues and placing the variables would otherwise report the
    // same thing again.
    compilation.virtual_insert_reported = true;
  }
  const int32_t batch = ++compilation.inherit_batches;
  // Function i of `p` becomes entry `first + i`, without gaps or reordering. The redirect
  // distances, the function bases and the `__INIT` lookup below depend on this.
  const int32_t first = static_cast<int32_t>(compilation.functions.size());

  // 1. Copy the functions, invisible for the moment.
  compile_vector<bool> visible(p->func_count, false);
  // The name index lists the functions of `p` that can be found by name. A function absent from it
  // keeps its slot but stays invisible.
  for (uint32_t k = 0; k < p->name_index_count; k++)
    if (p->name_index[k] < p->func_count) visible[p->name_index[k]] = true;
  for (uint32_t i = 0; i < p->func_count; i++) {
    uint32_t word = p->func_words[i];
    resolved_function r = resolve_function(p, static_cast<int>(i));
    const uint8_t* start = resolved_start(r);
    uint32_t flags = (word_flags(word) & ~FN_FROM_INHERIT) | FN_FROM_INHERIT | FN_INVISIBLE;
    if (is_undef_stub(start)) flags |= FN_NO_BODY;
    if (visible[i]) flags &= ~FN_INVISIBLE;
    uint32_t add = function_modifiers & (MOD_STATIC | MOD_NOMASK | MOD_PRIVATE | MOD_PUBLIC | MOD_VARARGS);
    // A function that is public in `p` ignores a static or private modifier on the inherit
    // statement; nomask and varargs still apply.
    if (flags & MOD_PUBLIC) add &= ~(MOD_STATIC | MOD_PRIVATE);
    flags |= add;
    // A redirect's distance can be copied unchanged because both of its ends move by the same
    // amount. The other entries get 0 for now and their inherit index in step 4.
    uint32_t offset = is_redirect_word(word) ? static_cast<uint32_t>(word_redirect_distance(word)) : 0;
    int32_t index = append_function(header_function_name(start), flags, header_return_type(start),
                                    header_arg_count(start), header_local_count(start), offset);
    function_entry& f = compilation.functions[index];
    // The origin is the resolved program and index, so one function reached through two
    // inheritance paths compares equal in step 3.
    f.origin_prog = r.prog;
    f.origin_index = r.index;
    f.inherit_batch = batch;
    const uint16_t* types = function_arg_types(p, static_cast<int>(i));
    if (types) {
      f.arg_types = static_cast<int32_t>(compilation.arg_types.size());
      for (uint32_t a = 0; a < f.arg_count; a++) compilation.arg_types.push_back(types[a]);
    } else {
      f.flags |= FN_UNTYPED_ARGS;
    }
  }

  // 2. The inherited __INIT is neither visible nor callable by name.
  int32_t init_index = -1;
  if (char* init_name = lookup_shared_string("__INIT")) init_index = lookup_function_name(p, init_name);
  if (init_index >= 0) compilation.functions[first + init_index].flags |= FN_NO_BODY | FN_INVISIBLE;

  // 3. Bind the names of the visible functions.
  for (uint32_t i = 0; i < p->func_count; i++) {
    int32_t index = first + static_cast<int32_t>(i);
    function_entry& f = compilation.functions[index];
    if (f.flags & FN_INVISIBLE) continue;
    // A redirect entry of p leads to another function of this same copy,
    // which takes the name: were the redirect bound too, the rules below
    // could turn the old entry into a redirect to it, and the redirects
    // would close into a ring.
    if (f.flags & FN_REDIRECT) continue;
    identifier* id = declare_global_identifier(name_view(f.name));
    if (!id) continue;
    int32_t old = id->global.function_index;
    // The name is free, or it is bound to an earlier function of this same copy, in which case the
    // later one takes it. A clash with an older entry is decided by the rules below.
    if (old < 0 || old >= index || compilation.functions[old].inherit_batch == batch) {
      id->global.function_index = index;
    } else {
      function_entry& o = compilation.functions[old];
      bool new_open = is_undefined_or_prototype(f.flags);
      bool old_open = is_undefined_or_prototype(o.flags);
      // An own entry at this point has no body, since a definition would have barred the inherit.
      // Redirecting it sends calls already compiled with its index to the inherited function.
      if (!(o.flags & FN_FROM_INHERIT)) {
        write_debug_log("Misplaced prototype for %s in %s\n", f.name, current_file ? current_file : "");
        make_redirect(o, old, index);
        // Both entries are the same function, as happens when two inherited programs share a
        // parent. The earlier one keeps the name.
        id->global.function_index = index;
      } else if (o.origin_prog && o.origin_prog == f.origin_prog && o.origin_index == f.origin_index) {
        make_redirect(f, index, old);
      } else if ((o.flags & MOD_NOMASK) && (f.flags & MOD_NOMASK) && !new_open && !old_open) {
        compile_error_format("Illegal to inherit 'nomask' function '%s' twice", f.name);
      } else if ((!(f.flags & MOD_NOMASK) && !old_open) || new_open) {
        make_redirect(f, index, old);
      } else {
        // What remains is a new function with a body that is nomask itself or meets an open older
        // entry, so it takes over the name and the old index is redirected to it.
        make_redirect(o, old, index);
        id->global.function_index = index;
      }
    }
    // The first visible inherited `heart_beat` is remembered; a definition in this file replaces
    // the index in `define_function`.
    if (compilation.heart_beat_func < 0 && name_is(f.name, "heart_beat"))
      compilation.heart_beat_func = static_cast<int16_t>(index);
  }

  // 4. Variables: the groups p got from virtual inherits, then p's own.
  uint32_t p_groups = virtual_group_slots(p);
  for (uint32_t m = 0; m < p->inherit_count; m++) {
    const inherit_entry& e = p->inherit_table[m];
    const program* v = e.inherited_prog;
    uint32_t v_groups = virtual_group_slots(v);
    // The range of v's own variables within `p`, without the groups v itself inherited. With a
    // base of 1, 2 group slots and 5 variables it is [3, 6). It is a virtual group of `p` if it
    // ends within p's leading group slots.
    uint32_t low = e.var_base + v_groups, high = e.var_base + v->var_count;
    if (v->var_count <= v_groups || high > p_groups) continue;  // not a virtual group of p
    int32_t existing = find_virtual_inherit(v);
    int32_t var_base;
    if (existing >= 0) {
      // The program is already inherited virtually, so its variables are not placed again and both
      // paths address the same slots.
      var_base = static_cast<int32_t>(compilation.inherits[existing].var_base);
    } else {
      // The helper's base maps p's numbering, but the entry needs v's. Variable k of v is variable
      // `e.var_base + k` of `p`, so that offset is added.
      var_base = place_virtual_group(p, low, high, variable_modifiers) + static_cast<int32_t>(e.var_base);
    }
    int32_t entry = static_cast<int32_t>(compilation.inherits.size());
    compilation.inherits.push_back(
        inherit_build{const_cast<program*>(v), static_cast<uint32_t>(first) + e.func_base, var_base, true});
    // v's functions in the copy are reached through the new entry, so that
    // they see the shared variables. A copy that step 3 turned into a
    // redirect (the same function reached again) keeps its distance.
    for (uint32_t i = 0; i < p->func_count; i++) {
      uint32_t word = p->func_words[i];
      if (compilation.functions[first + i].flags & FN_REDIRECT) continue;
      // The mark shows that the entry already has its inherit index; the closing loop of this step
      // then removes the mark and does not overwrite the index with p's own entry.
      if (is_inherited_word(word) && !is_redirect_word(word) && word_inherit_index(word) == m)
        compilation.functions[first + i].offset = static_cast<uint32_t>(entry) | INHERIT_TO_FIX;
    }
  }
  int32_t var_base;
  bool in_virtual_block = false;
  if (is_virtual) {
    int32_t existing = find_virtual_inherit(p);
    if (existing >= 0)
      var_base = compilation.inherits[existing].var_base;
    else
      var_base = place_virtual_group(p, p_groups, p->var_count, variable_modifiers);
    in_virtual_block = true;
  } else {
    var_base = place_nonvirtual_variables(p, p_groups, p->var_count, variable_modifiers);
  }
  // A new entry is made even when the variables are shared with an earlier virtual inherit,
  // because this copy's functions have their own `func_base`.
  int32_t entry = static_cast<int32_t>(compilation.inherits.size());
  compilation.inherits.push_back(inherit_build{p, static_cast<uint32_t>(first), var_base, in_virtual_block});
  for (uint32_t i = 0; i < p->func_count; i++) {
    function_entry& f = compilation.functions[first + i];
    if (f.flags & FN_REDIRECT) continue;
    if (f.offset & INHERIT_TO_FIX)
      f.offset &= ~INHERIT_TO_FIX;
    else
      f.offset = static_cast<uint32_t>(entry);
  }

  // 5. The inherited __INIT runs first in this program's __INIT.
  if (init_index >= 0) {
    // Runs last because the call needs the finished inherit index. `init_index` counts within `p`,
    // not within this program's table. No arguments are passed, and the result is popped so that
    // the chunk leaves nothing on the stack.
    begin_init_chunk();
    emit_instruction(I_CALL_EXPLICIT_INHERITED);
    emit_u16(static_cast<uint32_t>(entry));
    emit_u16(static_cast<uint32_t>(init_index));
    emit_byte(0);
    emit_instruction(I_POP_VALUE);
    end_init_chunk();
  }
  return true;
}

// ---- Function calls ------------------------------------------------------------

namespace {

bool program_name_matches(const program* p, const char* prefix) {
  if (!prefix) return true;
  // Program names are file names ("std/room.c"); the prefix names the
  // program without the ".c".
  std::string_view name(p->name ? p->name : "");
  // The prefix may be a trailing part of the path if it starts at a slash: "room" matches
  // "std/room.c" but not "std/bedroom.c". The size comparison below also keeps the index of the
  // slash from going below zero.
  if (name.size() > 2 && name.substr(name.size() - 2) == ".c") name.remove_suffix(2);
  std::string_view want(prefix);
  if (name == want) return true;
  return name.size() > want.size() && name.substr(name.size() - want.size()) == want &&
         name[name.size() - want.size() - 1] == '/';
}

call_state new_call(uint8_t kind, char* name) {
  call_state c{};
  c.kind = kind;
  c.start = code_size();
  c.index = -1;
  c.inherit_index = -1;
  // Argument types of nested calls share one stack. In `f(a, g(b))`, f starts at 0 and g at 1;
  // finishing g cuts the stack back to 1, where the type of its result is then noted as f's second
  // argument.
  c.arg_type_base = static_cast<int32_t>(compilation.call_arg_types.size());
  c.name = name;
  return c;
}

call_state begin_efun_call(identifier* name, bool explicit_efun) {
  int code = lookup_efun(name_view(name->name));
  identifier* g = name->kind == ID_GLOBAL ? name : nullptr;
  if (!explicit_efun && g && g->global.efun_index >= 0) code = g->global.efun_index;
  call_state c = new_call(CALL_EFUN, name->name);
  if (code < 0) {
    compile_error_format("Unknown efun: %s", name->name);
    // `CALL_NONE` lets the parser continue: `finish_call` emits no call for it, yields mixed and
    // still removes the argument types.
    c.kind = CALL_NONE;
    return c;
  }
  if (explicit_efun && g && g->global.simul_efun_index >= 0 && g->simul_efun_nomask &&
      nomask_simul_efun_privilege) {
    // A positive answer keeps the efun, 0 switches to the simul_efun without a message, and a
    // negative answer switches and reports an error.
    int answer = nomask_simul_efun_privilege(name->name);
    if (answer <= 0) {
      if (answer < 0) compile_error_format("Privilege violation: nomask simul_efun %s", name->name);
      c.kind = CALL_SIMUL_EFUN;
      c.index = g->global.simul_efun_index;
      return c;
    }
  }
  c.index = code;
  return c;
}

}  // namespace

call_state begin_call(identifier* prefix, identifier* name, bool explicit_inherit) {
  // Tested before the inherit search, so `efun::` does not select an inherited program with that
  // name.
  if (explicit_inherit && prefix && name_is(prefix->name, "efun")) return begin_efun_call(name, true);
  if (explicit_inherit) {
    call_state c = new_call(CALL_NONE, name->name);
    const char* want = prefix ? prefix->name : nullptr;
    // The first match in table order wins. The table also holds entries added for virtual groups
    // of inherited programs, so their functions can be named as well.
    for (size_t i = 0; i < compilation.inherits.size(); i++) {
      const program* p = compilation.inherits[i].prog;
      if (!program_name_matches(p, want)) continue;
      int found = lookup_function_name(p, name->name);
      if (found < 0) continue;
      c.kind = CALL_INHERITED;
      c.inherit_index = static_cast<int32_t>(i);
      // An index into the inherited program's functions, not into `compilation.functions`;
      // `finish_call` emits it together with the inherit index.
      c.index = found;
      return c;
    }
    compile_error("function not defined by inheritance as specified");
    return c;
  }
  identifier* g = global_record(name);
  call_state c = new_call(CALL_FUNCTION, name->name);
  // An own or inherited function hides a simul_efun of the same name, which in turn hides the
  // efun.
  if (g && g->global.function_index >= 0) {
    c.index = g->global.function_index;
    return c;
  }
  if (g && g->global.simul_efun_index >= 0) {
    c.index = g->global.simul_efun_index;
    // Indices from 256 up do not fit the one-byte operand of `I_SIMUL_EFUN`. Such a call becomes a
    // `call_other`, so the object and function names are emitted now, ahead of the arguments.
    if (c.index >= 256) {
      c.kind = CALL_SIMUL_EFUN_OTHER;
      const char* object_name = simul_efun_object_name ? simul_efun_object_name() : "";
      char* shared = share_string(object_name ? object_name : "");
      if (shared) emit_string_by_name(hold_token_string(shared));
      emit_string_by_name(name->name);
    } else {
      c.kind = CALL_SIMUL_EFUN;
    }
    return c;
  }
  if (g && g->global.efun_index >= 0) return begin_efun_call(g, false);
  c.index = define_undefined_function(name);
  c.inherit_index = -2;  // defined just now: reported here, not again at the call's end
  if (type_checking()) compile_error_format("Undefined function %.50s", name->name);
  return c;
}

call_state begin_call_other(expr_value* ob, const name_token* name) {
  (void)ob;
  call_state c = new_call(CALL_OTHER, nullptr);
  char* text = nullptr;
  // The function name may coincide with a local variable; its token then has no record and the
  // text is taken from the locals table.
  if (name->ident)
    text = name->ident->name;
  else if (name->local_index >= 0 && name->local_index < compilation.local_count)
    text = compilation.locals[name->local_index].name;
  if (text) emit_string_by_name(text);
  c.name = text;
  return c;
}

// Must run once per argument, in order, between the opening and the finishing of its call, since
// `finish_call` finds the types by position.
void note_call_argument(expr_value* arg) { compilation.call_arg_types.push_back(arg->type); }

namespace {

bool efun_accepts(const uint16_t* group, int32_t t) {
  for (; *group; group++) {
    int32_t e = *group;
    // A reference matches only a reference. An unknown type needs an entry that takes mixed, and a
    // mixed array matches any array type in either direction.
    if ((e & TYPE_REF_BIT) != (t & TYPE_REF_BIT)) continue;
    int32_t eb = e & ~TYPE_REF_BIT, tb = t & ~TYPE_REF_BIT;
    if (tb == TYPE_UNKNOWN) {
      if (eb == TYPE_MIXED) return true;
      continue;
    }
    if (eb == tb || eb == TYPE_MIXED || tb == TYPE_MIXED) return true;
    if (eb == TYPE_MIXED_ARRAY && (tb & TYPE_ARRAY_BIT)) return true;
    if (tb == TYPE_MIXED_ARRAY && (eb & TYPE_ARRAY_BIT)) return true;
  }
  return false;
}

expr_value finish_efun_call(call_state* c, int32_t arg_count) {
  int code = c->index;
  const instruction_descriptor& d = instrs[code];
  expr_value e{};
  e.start = c->start;
  e.last = -1;
  e.type = d.result_type;
  if (code == I_CALL_OTHER) e.type = current_pragmas.call_other_type;
  // Keeps the number of arguments written in the source. `arg_count` may grow by a default below,
  // for which no type was noted.
  int32_t given = arg_count;
  // The short forms of extract and previous_object take fewer arguments
  // than the efun's least; the arguments given are still checked.
  int short_form = -1;
  if (code == I_EXTRACT && arg_count == 2) short_form = I_EXTRACT2;
  if (code == I_EXTRACT && arg_count == 1) short_form = I_EXTRACT1;
  if (code == I_PREVIOUS_OBJECT && arg_count == 0) short_form = I_PREVIOUS_OBJECT0;
  if (short_form < 0 && arg_count < d.least_args) {
    // The default can supply exactly one argument: with a least count of 2 and 1 given, it is
    // emitted and the count becomes 2. Two absent arguments are an error.
    if (d.default_instr > 0 && arg_count == d.least_args - 1) {
      int dflt = d.default_instr;
      if (is_efun(dflt))
        emit_efun(dflt, 0);
      else
        emit_instruction(dflt);
      arg_count++;
    } else {
      compile_error_format("Too few arguments to %s", d.name);
    }
  } else if (d.most_args >= 0 && arg_count > d.most_args) {
    compile_error_format("Too many arguments to %s", d.name);
  }
  // Efuns without an upper limit are not type checked. For the others the table holds one
  // zero-terminated list per parameter, and the loop walks past the current list whether or not
  // the argument was accepted.
  if (type_checking() && d.most_args >= 0) {
    const uint16_t* group = efun_arg_types + d.arg_types_at;
    for (int32_t i = 0; i < given && i < d.most_args; i++) {
      int32_t t = compilation.call_arg_types[static_cast<size_t>(c->arg_type_base + i)];
      if (!efun_accepts(group, t)) compile_error_format("Bad argument %d type to efun %s()", i + 1, d.name);
      while (*group) group++;
      group++;
    }
  }
  if (short_form >= 0)
    emit_instruction(short_form);
  else
    emit_efun(code, arg_count);
  return e;
}

}  // namespace

expr_value finish_call(call_state* c, int32_t arg_count) {
  expr_value e{};
  e.start = c->start;
  e.last = -1;
  e.type = TYPE_MIXED;
  switch (c->kind) {
    case CALL_FUNCTION: {
      if (c->index < 0) {
        compile_error("Out of memory");
        break;
      }
      const function_entry& f = compilation.functions[c->index];
      if (type_checking()) {
        bool open = f.flags & FN_NO_BODY;
        // The -2 left by `begin_call` means this call has already been reported. Inherited
        // functions without a body and declared prototypes get no message.
        if (open && !(f.flags & (FN_FROM_INHERIT | FN_DECLARED_ONLY)) && c->inherit_index != -2)
          compile_error_format("Function %.50s undefined", f.name);
        else if ((f.flags & FN_INVISIBLE) && !open)
          compile_error_format("Function %.50s is private", f.name);
        // Functions without recorded types accept any arguments here. For varargs functions the
        // count may differ, and just the positions present on both sides are compared.
        if (f.arg_types >= 0) {
          if (arg_count != f.arg_count && !(f.flags & MOD_VARARGS)) {
            compile_error_format("Wrong number of arguments to %.60s", f.name);
          } else {
            for (int32_t i = 0; i < arg_count && i < f.arg_count; i++) {
              int32_t want = compilation.arg_types[static_cast<size_t>(f.arg_types + i)] & TYPE_MASK;
              int32_t got = compilation.call_arg_types[static_cast<size_t>(c->arg_type_base + i)];
              if (want == TYPE_UNKNOWN || want == TYPE_MIXED || types_compatible(want, got)) continue;
              char pair[2 * TYPE_NAME_SIZE + 16];
              type_pair_text(want, got, pair, sizeof pair);
              compile_error_format("Bad type for argument %d of %s %s", i + 1, f.name, pair);
            }
          }
        }
      }
      // The operand is the table index, not a code offset, so a function whose body comes later in
      // the file can already be called.
      emit_instruction(I_CALL_FUNCTION_BY_ADDRESS);
      emit_u16(static_cast<uint32_t>(c->index));
      emit_byte(arg_count);
      e.type = f.type ? f.type & TYPE_MASK : TYPE_MIXED;
      break;
    }
    case CALL_INHERITED: {
      const program* p = compilation.inherits[c->inherit_index].prog;
      resolved_function r = resolve_function(p, c->index);
      emit_instruction(I_CALL_EXPLICIT_INHERITED);
      emit_u16(static_cast<uint32_t>(c->inherit_index));
      emit_u16(static_cast<uint32_t>(c->index));
      emit_byte(arg_count);
      int32_t t = header_return_type(resolved_start(r));
      e.type = t ? t : TYPE_MIXED;
      break;
    }
    case CALL_EFUN:
      e = finish_efun_call(c, arg_count);
      break;
    case CALL_SIMUL_EFUN: {
      simul_efun_signature sig{0, -1, false};
      bool known = simul_efun_signature_of && simul_efun_signature_of(c->index, &sig);
      if (known && sig.max_args >= 0 && arg_count > sig.max_args)
        compile_error_format("Too many arguments to simul_efun %s", c->name);
      // With a fixed maximum the missing arguments are filled with zeros: a maximum of 3 and 1
      // argument gives two `I_CONST0`. No count is emitted in that case; otherwise a count byte
      // follows the instruction.
      if (known && sig.max_args >= 0)
        for (int32_t i = arg_count; i < sig.max_args; i++) emit_instruction(I_CONST0);
      emit_instruction_byte(I_SIMUL_EFUN, c->index);
      if (!known || sig.max_args < 0) emit_byte(arg_count);
      break;
    }
    case CALL_SIMUL_EFUN_OTHER: {
      simul_efun_signature sig{0, -1, false};
      if (simul_efun_signature_of && simul_efun_signature_of(c->index, &sig) && sig.max_args >= 0 &&
          arg_count > sig.max_args)
        compile_error_format("Too many arguments to simul_efun %s", c->name);
      // The two extra arguments are the object name and function name that `begin_call` emitted
      // first.
      emit_efun(I_CALL_OTHER, arg_count + 2);
      break;
    }
    case CALL_OTHER:
      emit_efun(I_CALL_OTHER, arg_count + 2);
      e.type = current_pragmas.call_other_type;
      break;
    default:
      break;
  }
  // Reached from every case, including the failed ones, so the types of the enclosing call are
  // again on top.
  compilation.call_arg_types.resize(static_cast<size_t>(c->arg_type_base));
  return e;
}
