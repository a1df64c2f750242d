// Program blocks built by hand: function words and their decoding through
// inherits and redirects, the name index and lookup by string identity,
// moving a block, limits, the serial counter and freeing with the texts.
#include "compiler/program.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compiler/bytecode.h"
#include "compiler/instructions.h"
#include "compiler/line_numbers.h"
#include "memory/allocate.h"
#include "values/shared_string.h"

namespace {

TEST(FunctionWords, EncodeAndDecode) {
  struct own_case { uint32_t offset; uint32_t flags; };
  // The third row fills the 20-bit offset field (0xfffff) and sets six modifiers at once, so any
  // overlap between offset and flags would change one of the decoded values.
  const own_case kOwn[] = {
      {0, 0},
      {11, MOD_STATIC},
      {0xfffff, MOD_STATIC | MOD_NOMASK | MOD_PRIVATE | MOD_PUBLIC | MOD_VARARGS | MOD_VIRTUAL},
      {0x12345, MOD_VARARGS},
  };
  for (const own_case& c : kOwn) {
    uint32_t w = make_own_function_word(c.offset, c.flags);
    EXPECT_FALSE(is_inherited_word(w));
    EXPECT_FALSE(is_redirect_word(w));
    EXPECT_EQ(word_code_offset(w), c.offset);
    EXPECT_EQ(word_flags(w), c.flags);
  }
  // Compile-time flags below bit 20 never reach an own word.
  EXPECT_EQ(word_flags(make_own_function_word(5, MOD_STATIC | FN_INVISIBLE | FN_NO_BODY)), MOD_STATIC);

  struct inherited_case { uint32_t index; uint32_t flags; };
  // 0x3ffff sets 18 bits of the index. If the index ran into the modifier bits, the last row would
  // decode with wrong flags.
  const inherited_case kInherited[] = {{0, 0}, {3, MOD_PRIVATE | MOD_NOMASK}, {0x3ffff, MOD_PUBLIC}};
  for (const inherited_case& c : kInherited) {
    uint32_t w = make_inherited_function_word(c.index, c.flags);
    EXPECT_TRUE(is_inherited_word(w));
    EXPECT_FALSE(is_redirect_word(w));
    EXPECT_EQ(word_inherit_index(w), c.index);
    // The maker adds FN_FROM_INHERIT itself, so callers pass only the modifiers.
    EXPECT_EQ(word_flags(w), FN_FROM_INHERIT | c.flags);
  }

  // A distance is signed and counts from the redirect's own index. -0x20000 and 0x1ffff are the
  // ends of an 18-bit two's complement range, so decoding has to restore the sign and not return a
  // large positive number.
  const int32_t kDistances[] = {-1, -5, 1, 7, -0x20000, 0x1ffff, 0};
  for (int32_t d : kDistances) {
    uint32_t w = make_redirect_function_word(d, MOD_STATIC);
    EXPECT_TRUE(is_redirect_word(w));
    EXPECT_EQ(word_redirect_distance(w), d);
    // A redirect carries FN_FROM_INHERIT as well as FN_REDIRECT. Code that reads the low field
    // must therefore tell redirects apart first, or it would take a distance for an inherit index.
    EXPECT_EQ(word_flags(w), FN_FROM_INHERIT | FN_REDIRECT | MOD_STATIC);
  }
}

TEST(FunctionHeader, LayoutAroundTheStart) {
  uint8_t code[32] = {};
  // The pointer is only stored and compared, never followed. Its eight bytes all differ, so a
  // truncated or reordered copy would show.
  char* name = reinterpret_cast<char*>(0x1122334455667788ull);
  // Writing at code + 3 gives the header an odd position, as happens when functions are packed one
  // after another. The name pointer thus has to be written and read without relying on alignment.
  write_function_header(code + 3, name, TYPE_STRING, 2, 5);
  // A function's start lies inside its header: the name pointer (8 bytes) and the return type (1
  // byte) come before it, which makes the prefix 9, and the argument and local counts come after
  // it. Here start is code + 12.
  const uint8_t* start = code + 3 + FUNCTION_PREFIX_BYTES;
  EXPECT_EQ(FUNCTION_PREFIX_BYTES, 9);
  EXPECT_EQ(header_function_name(start), name);
  EXPECT_EQ(header_return_type(start), TYPE_STRING);
  EXPECT_EQ(start[-1], TYPE_STRING);
  EXPECT_EQ(header_arg_count(start), 2);
  EXPECT_EQ(header_local_count(start), 5);
  EXPECT_FALSE(is_undef_stub(start));
  uint8_t* body = code + 3 + FUNCTION_HEADER_BYTES;
  // I_UNDEF takes two bytes, and they go after the whole header. The same header was no stub while
  // its body was still zero, so the body alone decides.
  write_instruction(body, I_UNDEF);
  EXPECT_EQ(body[0], 89);
  EXPECT_EQ(body[1], 1);
  EXPECT_TRUE(is_undef_stub(start));
}

TEST(ProgramLimits, Messages) {
  struct limit_case { program_counts counts; const char* message; };
  // The first row sits exactly on several limits at once and must pass; later rows go one step
  // over a single limit. Strings and include names are added up: 65530 + 5 = 65535 is accepted,
  // 65530 + 6 = 65536 is not.
  const limit_case kLimits[] = {
      {{65535, 0, 0xe800, 256, 0, 0xfffff, 0}, nullptr},
      {{65536, 0, 1, 1, 0, 10, 0}, "Too many strings"},
      {{65530, 6, 1, 1, 0, 10, 0}, "Too many strings"},  // include names count too
      {{65530, 5, 1, 1, 0, 10, 0}, nullptr},
      {{1, 0, 0xe801, 1, 0, 10, 0}, "Too many functions"},
      {{1, 0, 65536, 1, 0, 10, 0}, "Too many functions"},
      {{1, 0, 1, 257, 0, 10, 0}, "Too many variables"},
      {{1, 0, 1, 1, 0, 0x100000, 0}, "Program too large"},
      {{1, 0, 1, 1, 65536, 10, 0}, "Program too large"},
      {{1, 0, 1, 1, 0, 10, 65535}, nullptr},
      {{1, 0, 1, 1, 0, 10, 65536}, "Program too large"},  // kept argument types
  };
  for (const limit_case& c : kLimits) {
    const char* got = check_program_limits(c.counts);
    if (c.message)
      EXPECT_STREQ(got, c.message);
    else
      EXPECT_EQ(got, nullptr);
  }
  // Function indices must stay below the closure codes of variables.
  EXPECT_TRUE(function_index_allowed(0xe7ff));
  // This agrees with the count limit above: 0xe800 functions are allowed, and the last of them has
  // index 0xe7ff.
  EXPECT_FALSE(function_index_allowed(0xe800));
  EXPECT_FALSE(function_index_allowed(0xffff));
}

// Builds programs by hand, as the compiler would.
class ProgramBlocks : public ::testing::Test {
 protected:
  // The helper shares names, constants and variable names, so the string table has to exist before
  // a test body runs.
  void SetUp() override { init_shared_string_table(); }

  // The name is borrowed. make_program shares its text during the call, so the pointer has to stay
  // valid only until then.
  struct function_spec {
    const char* name;
    uint8_t type, args, locals;
  };

  // A program whose own functions each have a header and a one-byte body.
  // `extra_words` are appended after the own functions.
  program* make_program(const char* file, const std::vector<function_spec>& own,
                        const std::vector<uint32_t>& extra_words, const std::vector<inherit_entry>& inherits,
                        const std::vector<const char*>& strings) {
    // Starting from zero leaves save_types off, so these programs have no argument type tables.
    program_sizes sizes{};
    sizes.code_size = static_cast<uint32_t>(own.size() * (FUNCTION_HEADER_BYTES + 1));
    sizes.line_table_size = 1;
    // Own functions take the first indices and the extra words follow. With two own functions, the
    // first extra word is function 2.
    sizes.func_count = static_cast<uint32_t>(own.size() + extra_words.size());
    sizes.name_index_count = sizes.func_count;
    sizes.string_count = static_cast<uint32_t>(strings.size());
    sizes.var_count = 1;
    sizes.inherit_count = static_cast<uint32_t>(inherits.size());
    program* p = allocate_program(sizes);
    EXPECT_NE(p, nullptr);
    // The file name is a plain allocated block and not a shared string, so whoever disposes of it
    // uses free_block.
    p->name = static_cast<char*>(allocate_block(std::strlen(file) + 1));
    std::strcpy(p->name, file);
    uint32_t at = 0;
    for (size_t i = 0; i < own.size(); i++) {
      // share_string adds a reference that the program now owns; free_prog gives it back when told
      // to release the texts.
      write_function_header(p->code + at, share_string(own[i].name), own[i].type, own[i].args, own[i].locals);
      uint32_t start = at + FUNCTION_PREFIX_BYTES;
      // The two count bytes lie at start, so the body begins at start + 2. The second function has
      // its header at 12, its start at 21 and its body at 23.
      p->code[start + 2] = I_RETURN0;
      // Functions with an odd index become static and the others get no modifiers, so base_b below
      // is static within its own program.
      p->func_words[i] = make_own_function_word(start, MOD_STATIC * (i % 2));
      at += FUNCTION_HEADER_BYTES + 1;
    }
    for (size_t i = 0; i < extra_words.size(); i++) p->func_words[own.size() + i] = extra_words[i];
    for (size_t i = 0; i < inherits.size(); i++) {
      p->inherit_table[i] = inherits[i];
      // Each inherit entry holds its own reference, even when two entries name the same program.
      reference_prog(inherits[i].inherited_prog, "inheritance");
    }
    for (size_t i = 0; i < strings.size(); i++) p->string_table[i] = share_string(strings[i]);
    p->var_table[0] = {share_string("a_variable"), TYPE_NUMBER};
    p->line_table[0] = static_cast<uint8_t>(sizes.code_size > 59 ? 59 : sizes.code_size);
    for (uint32_t i = 0; i < sizes.func_count; i++) p->name_index[i] = static_cast<uint16_t>(i);
    // The order depends on the address of each function's name, and for inherited functions that
    // name is found through the inherit table. Headers, words and inherits must therefore be
    // complete before sorting.
    sort_name_index(p);
    // allocate_program is followed by manual counting here, so that the decrease made by free_prog
    // brings programs_in_memory back to its earlier value.
    programs_in_memory++;
    program_bytes_in_memory += p->block_size;
    // A fresh block has a count of 0. This raises it to 1, and the caller must give that reference
    // back with free_prog.
    reference_prog(p, "test");
    return p;
  }
};

TEST_F(ProgramBlocks, LayoutOfAFreshBlock) {
  program_sizes sizes{};
  // 13 is deliberately no multiple of the pointer size: the line table cannot directly follow the
  // code but has to start at the next aligned position, which is 16 bytes after the code with
  // 8-byte pointers.
  sizes.code_size = 13;
  sizes.line_table_size = 3;
  sizes.func_count = 2;
  sizes.name_index_count = 1;
  sizes.string_count = 3;
  sizes.var_count = 1;
  program* p = allocate_program(sizes);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->ref, 0);
  EXPECT_EQ(p->heart_beat_func, -1);
  EXPECT_EQ(p->prog_flags, 0);
  EXPECT_EQ(p->inherit_table, nullptr);
  EXPECT_EQ(p->inherit_count, 0);
  EXPECT_EQ(p->arg_type_list, nullptr);
  EXPECT_EQ(p->arg_type_start, nullptr);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(p->code), reinterpret_cast<uint8_t*>(p) + sizeof(program));
  // Tables in their order, each aligned, all inside the block.
  auto at = [p](const void* q) { return static_cast<size_t>(static_cast<const uint8_t*>(q) - reinterpret_cast<uint8_t*>(p)); };
  std::vector<size_t> order = {at(p->code), at(p->line_table), at(p->name_index), at(p->func_words),
                               at(p->string_table), at(p->var_table)};
  for (size_t i = 1; i < order.size(); i++) EXPECT_LT(order[i - 1], order[i]);
  for (size_t o : order) EXPECT_EQ(o % alignof(void*), 0u);
  EXPECT_GE(at(p->line_table), at(p->code) + 13);
  EXPECT_LE(at(p->var_table) + sizeof(variable_entry), p->block_size);
  EXPECT_EQ(p->block_size, program_block_bytes(sizes));
  // The tables hold no texts and the program was never counted or referenced, so only the block is
  // given back and free_prog is not used.
  free_block(p);

  sizes.save_types = true;
  sizes.arg_type_count = 3;
  sizes.inherit_count = 1;
  p = allocate_program(sizes);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(p->inherit_table, nullptr);
  ASSERT_NE(p->arg_type_list, nullptr);
  ASSERT_NE(p->arg_type_start, nullptr);
  EXPECT_LT(reinterpret_cast<uint8_t*>(p->inherit_table), reinterpret_cast<uint8_t*>(p->arg_type_list));
  EXPECT_LT(reinterpret_cast<uint8_t*>(p->arg_type_list), reinterpret_cast<uint8_t*>(p->arg_type_start));
  // Every function begins without known argument types, and function_arg_types answers null until
  // a start is filled in.
  EXPECT_EQ(p->arg_type_start[0], UNKNOWN_ARG_TYPES);
  EXPECT_EQ(p->arg_type_start[1], UNKNOWN_ARG_TYPES);
  EXPECT_EQ(function_arg_types(p, 0), nullptr);
  p->arg_type_list[1] = TYPE_STRING;
  // A start is an index into arg_type_list, not a pointer: 1 leads to the second element.
  p->arg_type_start[1] = 1;
  EXPECT_EQ(function_arg_types(p, 1), p->arg_type_list + 1);
  free_block(p);
}

TEST_F(ProgramBlocks, ResolvesThroughInheritsAndRedirects) {
  // base: 0 "base_a", 1 "base_b"
  program* base = make_program("base", {{"base_a", TYPE_NUMBER, 1, 0}, {"base_b", TYPE_STRING, 2, 3}}, {}, {}, {});
  // Words of an inheriting program: own functions first here (index 0),
  // then inherited ones at func_base 1, then redirects.
  //   0 own "top_d"
  //   1 base 0 (inherit 0, func_base 1)
  //   2 base 1
  //   3 redirect -2 -> 1
  //   4 redirect +1 -> 5
  //   5 base 0 through a second inherit entry (func_base 5, var_base 2)
  program* top = make_program(
      "top", {{"top_d", TYPE_MIXED, 0, 1}},
      {make_inherited_function_word(0, MOD_PUBLIC), make_inherited_function_word(0, MOD_NOMASK),
       make_redirect_function_word(-2, MOD_STATIC), make_redirect_function_word(1, 0),
       make_inherited_function_word(1, 0)},
      {{base, 1, 1}, {base, 5, 2}}, {"a constant"});

  // The offsets come from the inherit entry that was used, and function_offset + index_there gives
  // the index in top where resolution ended. For index 2 that is 1 + 1 = 2; for the redirect at 4
  // it is 5 + 0 = 5.
  struct resolve_case {
    int index;
    const program* holder;
    int index_there;
    uint32_t flags;
    int function_offset;
    int variable_offset;
    const char* name;
  };
  const resolve_case kResolve[] = {
      {0, top, 0, 0, 0, 0, "top_d"},
      {1, base, 0, FN_FROM_INHERIT | MOD_PUBLIC, 1, 1, "base_a"},
      {2, base, 1, FN_FROM_INHERIT | MOD_NOMASK, 1, 1, "base_b"},
      {3, base, 0, FN_FROM_INHERIT | MOD_PUBLIC, 1, 1, "base_a"},   // redirect back by 2
      {4, base, 0, FN_FROM_INHERIT, 5, 2, "base_a"},                // redirect forward to 5
      {5, base, 0, FN_FROM_INHERIT, 5, 2, "base_a"},
  };
  for (const resolve_case& c : kResolve) {
    SCOPED_TRACE(c.index);
    resolved_function r = resolve_function(top, c.index);
    EXPECT_EQ(r.prog, c.holder);
    EXPECT_EQ(r.index, c.index_there);
    // Flags come from the last word reached in top. The MOD_STATIC on redirect 3 is dropped in
    // favour of word 1's MOD_PUBLIC, and base_b's own MOD_STATIC does not appear for index 2.
    EXPECT_EQ(r.flags, c.flags);
    EXPECT_EQ(r.function_offset, c.function_offset);
    EXPECT_EQ(r.variable_offset, c.variable_offset);
    EXPECT_STREQ(function_name(top, c.index), c.name);
    const uint8_t* start = resolved_start(r);
    EXPECT_EQ(start[2], I_RETURN0);
  }
  resolved_function b = resolve_function(top, 2);
  EXPECT_EQ(header_arg_count(resolved_start(b)), 2);
  EXPECT_EQ(header_local_count(resolved_start(b)), 3);
  EXPECT_EQ(header_return_type(resolved_start(b)), TYPE_STRING);

  EXPECT_EQ(base->ref, 3);  // its own, two inherit entries
  // Dropping the last reference to top also releases both of its inherit entries, which takes base
  // from 3 to 1.
  free_prog(top, true);
  EXPECT_EQ(base->ref, 1);
  free_prog(base, true);
}

TEST_F(ProgramBlocks, NameIndexIsSortedAndSearchedByIdentity) {
  std::vector<function_spec> functions;
  std::vector<std::string> names;
  // 101 is prime and i stays below it, so the 40 names are distinct. The numbers run 0, 41, 82, 22
  // and so on, so function order is not numeric order.
  for (int i = 0; i < 40; i++) names.push_back("function_" + std::to_string(i * 7919 % 101));
  // The specs keep pointers into the strings of names. That vector is filled completely beforehand
  // because growing it could move the strings and leave the pointers dangling.
  for (const std::string& n : names) functions.push_back({n.c_str(), TYPE_NUMBER, 0, 0});
  program* p = make_program("many", functions, {}, {}, {});
  for (int i = 1; i < p->name_index_count; i++)
    EXPECT_LT(reinterpret_cast<uintptr_t>(function_name(p, p->name_index[i - 1])),
              reinterpret_cast<uintptr_t>(function_name(p, p->name_index[i])));
  for (int i = 0; i < static_cast<int>(names.size()); i++) {
    char* shared = lookup_shared_string(names[i].c_str());
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(lookup_function_name(p, shared), i);
    // The same text at another address is another name.
    EXPECT_EQ(lookup_function_name(p, names[i].c_str()), -1);
  }
  // This text is shared, so it has a valid identity, but no function bears it. The search must
  // miss instead of returning a neighbouring entry.
  char* other = share_string("not_a_function_here");
  EXPECT_EQ(lookup_function_name(p, other), -1);
  release_shared_string(other);

  // A function left out of the index (private, hidden, undefined) is not found.
  char* hidden = function_name(p, 0);
  // Entries are closed up in place; j never passes i, so nothing unread is overwritten and the
  // sorted order is kept. The count is lowered only afterwards because the loop still needs the
  // old one.
  for (int i = 0, j = 0; i < p->name_index_count; i++)
    if (p->name_index[i] != 0) p->name_index[j++] = p->name_index[i];
  p->name_index_count--;
  EXPECT_EQ(lookup_function_name(p, hidden), -1);
  EXPECT_EQ(lookup_function_name(p, function_name(p, 1)), 1);
  free_prog(p, true);
}

TEST_F(ProgramBlocks, MovedBlockStillDecodes) {
  program* base = make_program("move_base", {{"inherited_fn", TYPE_NUMBER, 1, 0}}, {}, {}, {});
  program* p = make_program("moving", {{"alpha", TYPE_NUMBER, 0, 0}, {"beta", TYPE_STRING, 1, 2}},
                            {make_inherited_function_word(0, 0), make_redirect_function_word(-2, 0)},
                            {{base, 2, 1}}, {"s0", "s1"});
  // The same checks run on the program at three addresses. They cover own, inherited and
  // redirected functions: index 3 goes back by 2 to beta at index 1.
  auto check = [&](program* q) {
    EXPECT_STREQ(function_name(q, 0), "alpha");
    EXPECT_STREQ(function_name(q, 1), "beta");
    EXPECT_STREQ(function_name(q, 2), "inherited_fn");
    EXPECT_STREQ(function_name(q, 3), "beta");
    // Both 1 and 3 bear the name beta, and the lookup is expected to give the function itself, not
    // the redirect.
    EXPECT_EQ(lookup_function_name(q, lookup_shared_string("beta")), 1);
    EXPECT_STREQ(q->string_table[1], "s1");
    EXPECT_STREQ(q->var_table[0].name, "a_variable");
    EXPECT_EQ(q->inherit_table[0].inherited_prog, base);
    EXPECT_EQ(line_for_offset(q, 1).line, 1);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(q->code), reinterpret_cast<uint8_t*>(q) + sizeof(program));
  };
  check(p);

  // Copied to another address, then relocated.
  auto* moved = static_cast<program*>(allocate_block(p->block_size));
  // A byte copy takes over the string and inherit references without raising any count, so the old
  // block goes through free_block. free_prog would release references the copy still relies on.
  std::memcpy(moved, p, p->block_size);
  free_block(p);  // the old block is gone; only the copy is left
  // The copied table pointers still hold addresses in the freed block. Relocation may compute with
  // them but must not read through them.
  relocate_program(moved);
  check(moved);

  // Written out with offsets (as the swap file holds it) and read back elsewhere.
  locate_out(moved);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(moved->code), sizeof(program));
  auto* image = static_cast<uint8_t*>(allocate_block(moved->block_size));
  std::memcpy(image, moved, moved->block_size);
  free_block(moved);
  auto* back = reinterpret_cast<program*>(image);
  locate_in(back);
  check(back);
  // The references travelled with the bytes through both moves, so this single call settles them,
  // including the one on base.
  free_prog(back, true);
  free_prog(base, true);
}

TEST_F(ProgramBlocks, FreeingReleasesTheTexts) {
  char* name = share_string("counted_function");
  char* constant = share_string("counted_constant");
  // The test keeps its own reference to both texts, so their headers can still be read after the
  // program is gone.
  uint32_t name_refs = shared_header(name)->ref;
  uint32_t constant_refs = shared_header(constant)->ref;
  int32_t programs_before = programs_in_memory;

  program* p = make_program("counted", {{"counted_function", TYPE_NUMBER, 0, 0}}, {}, {}, {"counted_constant"});
  EXPECT_EQ(shared_header(name)->ref, name_refs + 1);
  EXPECT_EQ(shared_header(constant)->ref, constant_refs + 1);
  reference_prog(p, "second holder");
  free_prog(p, true);  // one holder left
  EXPECT_EQ(shared_header(name)->ref, name_refs + 1);
  EXPECT_EQ(programs_in_memory, programs_before + 1);
  free_prog(p, true);
  EXPECT_EQ(shared_header(name)->ref, name_refs);
  EXPECT_EQ(shared_header(constant)->ref, constant_refs);
  EXPECT_EQ(programs_in_memory, programs_before);

  // Without the texts (the swap file still refers to them) only the block goes.
  p = make_program("kept_texts", {{"counted_function", TYPE_NUMBER, 0, 0}}, {}, {}, {"counted_constant"});
  // Both pointers are saved first, because the block that holds them disappears in the next call.
  char* file_name = p->name;
  char* variable_name = p->var_table[0].name;
  free_prog(p, false);
  EXPECT_EQ(shared_header(name)->ref, name_refs + 1);
  EXPECT_EQ(shared_header(constant)->ref, constant_refs + 1);
  // What the swap image would still own.
  free_block(file_name);
  release_shared_string(variable_name);
  // Each text is released twice: once for the reference taken at the top of the test, once for the
  // one free_prog left in place.
  release_shared_string(name);
  release_shared_string(constant);
  release_shared_string(name);
  release_shared_string(constant);
}

TEST_F(ProgramBlocks, SerialCounterWraps) {
  uint32_t saved = program_serial_counter;
  program_serial_counter = 41;
  EXPECT_EQ(next_program_serial(), 42u);
  program_serial_counter = 0xffffffffu;
  // Adding one to 0xffffffff would give 0, but the restart hands out 1.
  EXPECT_EQ(next_program_serial(), 1u);  // no renumbering routine installed: restart
  static uint32_t renumbered = 0;
  // The lambda captures nothing, and it can change renumbered only because that variable is
  // static. Its return value is the serial the caller receives.
  reassign_program_serials_hook = [] {
    renumbered++;
    program_serial_counter = 7;
    return 8u;
  };
  program_serial_counter = 0xffffffffu;
  EXPECT_EQ(next_program_serial(), 8u);
  EXPECT_EQ(renumbered, 1u);
  // The hook and the counter are global, so both are put back to keep later tests independent of
  // this one.
  reassign_program_serials_hook = nullptr;
  program_serial_counter = saved;
}

TEST_F(ProgramBlocks, NegativeReferenceCountIsFatal) {
  program* p = make_program("negative", {{"f", TYPE_NUMBER, 0, 0}}, {}, {}, {});
  p->ref = 0;
  // The death test runs the call in a child process. The program in this process is untouched, so
  // its count is set back to 1 and it can be freed normally.
  EXPECT_DEATH(free_prog(p, true), "Negative ref count for prog ref.");
  p->ref = 1;
  free_prog(p, true);
}

}  // namespace
