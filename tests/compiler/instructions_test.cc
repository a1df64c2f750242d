// The instruction and efun table against the published codes and
// signatures, its invariants, the derived lookups and the type printer.
#include "compiler/instructions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "compiler/program.h"

namespace {

struct core_case {
  int code;
  const char* name;
  operand_layout operands;
};

// Core and escape instructions: name and operand layout by code.
const core_case kCore[] = {
    {0, "illegal", OP_NONE},
    {1, "identifier", OP_VAR8},
    {2, "return", OP_NONE},
    {3, "string", OP_STRING16},
    {4, "number", OP_NUMBER32},
    {5, "float", OP_FLOAT48},
    {6, "mapping", OP_NONE},
    {7, "closure", OP_CLOSURE16},
    {8, "symbol", OP_SYMBOL24},
    {9, "++", OP_NONE},
    {10, "--", OP_NONE},
    {11, "&&", OP_FORWARD8},
    {12, "||", OP_FORWARD8},
    {13, "assign", OP_NONE},
    {14, "+", OP_NONE},
    {15, "subtract", OP_NONE},
    {23, "!=", OP_NONE},
    {24, "break", OP_NONE},
    {25, "switch", OP_SWITCH},
    {26, "sscanf", OP_COUNT8},
    {27, "parse_command", OP_COUNT8},
    {28, "local", OP_LOCAL8},
    {29, "%", OP_NONE},
    {32, "|", OP_NONE},
    {36, "catch", OP_FORWARD8},
    {38, "..", OP_NONE},
    {41, "call_function_by_address", OP_FUNCTION24},
    {42, "call_explicit_inherited", OP_INHERIT40},
    {43, "push_identifier_lvalue", OP_VAR8},
    {44, "virtual_variable", OP_VAR8},
    {45, "push_virtual_variable_lvalue", OP_VAR8},
    {46, "push_local_variable_lvalue", OP_LOCAL8},
    {53, "const0", OP_NONE},
    {54, "const1", OP_NONE},
    {55, "lbranch", OP_OFFSET16},
    {56, "lbranch_when_zero", OP_OFFSET16},
    {57, "lbranch_when_non_zero", OP_OFFSET16},
    {58, "branch", OP_FORWARD8},
    {59, "branch_when_zero", OP_FORWARD8},
    {60, "branch_when_non_zero", OP_FORWARD8},
    {61, "bbranch_when_zero", OP_BACKWARD8},
    {62, "bbranch_when_non_zero", OP_BACKWARD8},
    {63, "simul_efun", OP_SIMUL_EFUN8},
    {64, "return0", OP_NONE},
    {65, "++x", OP_NONE},
    {68, "x--", OP_NONE},
    {69, "cstring0", OP_CSTRING8},
    {72, "cstring3", OP_CSTRING8},
    {73, "clit", OP_NUMBER8},
    {74, "nclit", OP_NUMBER8},
    {75, "void_assign", OP_NONE},
    {76, "(void)+=", OP_NONE},
    {83, "|=", OP_NONE},
    {86, ">>=", OP_NONE},
    {87, "range_lvalue", OP_NONE},
    {88, "aggregate", OP_COUNT16},
    {89, "escape", OP_ESCAPE8},
    {90, "extract2", OP_NONE},
    {91, "previous_object0", OP_NONE},
    {92, "lambda_cconstant", OP_LAMBDA_CONST8},
    {93, "lambda_constant", OP_LAMBDA_CONST16},
    {94, "m_aggregate", OP_MAPPING32},
    {95, "m_caggregate", OP_MAPPING16},
    {96, "map_index", OP_NONE},
    {97, "push_indexed_map_lvalue", OP_NONE},
    {98, "jump", OP_JUMP24},
    // Escape instructions: 256 + the byte after 89.
    {256 + 0, "protected_extract_lvalue", OP_NONE},
    {256 + 1, "undef", OP_NONE},
    {256 + 2, "end_catch", OP_NONE},
    {256 + 3, "break_continue", OP_CONTINUE16},
    {256 + 4, "breakn_continue", OP_BREAKN_CONTINUE24},
    {256 + 5, "nr_range", OP_NONE},
    {256 + 6, "rn_range", OP_NONE},
    {256 + 7, "rr_range", OP_NONE},
    {256 + 8, "extract1", OP_NONE},
    {256 + 9, "push_protected_indexed_lvalue", OP_NONE},
    {256 + 10, "push_protected_rindexed_lvalue", OP_NONE},
    {256 + 11, "push_protected_indexed_map_lvalue", OP_NONE},
    {256 + 12, "nr_range_lvalue", OP_NONE},
    {256 + 13, "rn_range_lvalue", OP_NONE},
    {256 + 14, "rr_range_lvalue", OP_NONE},
    {256 + 15, "extract_lvalue", OP_NONE},
    {256 + 16, "protected_index_lvalue", OP_NONE},
    {256 + 17, "protected_rindex_lvalue", OP_NONE},
    {256 + 18, "protected_range_lvalue", OP_NONE},
    {256 + 19, "protected_nr_range_lvalue", OP_NONE},
    {256 + 20, "protected_rn_range_lvalue", OP_NONE},
    {256 + 21, "protected_rr_range_lvalue", OP_NONE},
};

TEST(InstructionTable, CoreAndEscapeInstructions) {
  for (const core_case& c : kCore) {
    SCOPED_TRACE(c.name);
    const instruction_descriptor& d = instrs[c.code];
    ASSERT_NE(d.name, nullptr);
    EXPECT_STREQ(d.name, c.name);
    EXPECT_EQ(d.operands, c.operands);
    EXPECT_EQ(lookup_efun(c.name), -1) << "core instructions are no efuns";
  }
}

TEST(InstructionTable, EnumMatchesCodes) {
  EXPECT_EQ(I_ILLEGAL, 0);
  EXPECT_EQ(I_LOR, 12);
  EXPECT_EQ(I_OR, 32);
  EXPECT_EQ(I_OR_EQ, 83);
  EXPECT_EQ(I_ESCAPE, 89);
  EXPECT_EQ(I_JUMP, 98);
  EXPECT_EQ(I_UNDEF, 257);
  EXPECT_EQ(I_PROTECTED_RR_RANGE_LVALUE, 277);
  EXPECT_EQ(I_ADD_ACTION, 99);
  EXPECT_EQ(I_WRITE_FILE, 221);
  EXPECT_EQ(I_ACOS, 278);
  EXPECT_EQ(I_WIZLIST_INFO, 337);
  EXPECT_EQ(I_M_SIZEOF, 338);
  EXPECT_EQ(I_SLICE_ARRAY, 339);
}

struct efun_case {
  int code;
  const char* name;
  int least, most;  // most -1: any number
  int default_instr;
  int result;
  std::vector<std::vector<int>> groups;  // listed argument groups (without "...")
};

constexpr int MA = TYPE_MIXED_ARRAY;

// Efuns: first and last of each section, every efun with a default or with
// any number of arguments, and those with several accepted types.
const efun_case kEfuns[] = {
    {99, "add_action", 1, 3, 0, TYPE_VOID, {{TYPE_STRING}, {TYPE_STRING}, {TYPE_NUMBER}}},
    {100, "all_inventory", 1, 1, I_THIS_OBJECT, TYPE_OBJECT_ARRAY, {{TYPE_OBJECT}}},
    {102, "apply", 2, -1, 0, TYPE_MIXED, {{TYPE_CLOSURE}, {TYPE_MIXED, TYPE_MIXED_REF}}},
    {103, "assoc", 2, 4, 0, TYPE_MIXED, {{TYPE_MIXED}, {MA}, {TYPE_MIXED}, {TYPE_MIXED}}},
    {104, "bind_lambda", 2, 2, I_CONST1, TYPE_CLOSURE, {{TYPE_CLOSURE}, {TYPE_OBJECT}}},
    {105, "break_point", 0, 0, 0, TYPE_VOID, {}},
    {106, "call_other", 2, -1, 0, TYPE_UNKNOWN, {{TYPE_OBJECT, TYPE_STRING}, {TYPE_STRING}}},
    {107, "call_out", 2, -1, 0, TYPE_VOID, {{TYPE_STRING, TYPE_CLOSURE}, {TYPE_NUMBER}}},
    {116, "crypt", 2, 2, I_CONST0, TYPE_STRING, {{TYPE_STRING}, {TYPE_STRING, TYPE_NUMBER}}},
    {117, "ctime", 1, 1, I_TIME, TYPE_STRING, {{TYPE_NUMBER}}},
    {118, "deep_inventory", 1, 1, I_THIS_OBJECT, TYPE_OBJECT_ARRAY, {{TYPE_OBJECT}}},
    {121, "ed", 0, 2, 0, TYPE_NUMBER, {{TYPE_STRING}, {TYPE_STRING}}},
    {123, "environment", 0, 1, 0, TYPE_OBJECT, {{TYPE_OBJECT}}},
    {125, "explode", 2, 2, 0, TYPE_STRING_ARRAY, {{TYPE_STRING}, {TYPE_STRING}}},
    {126, "file_name", 1, 1, I_THIS_OBJECT, TYPE_STRING, {{TYPE_OBJECT}}},
    {128, "filter_array", 2, -1, 0, MA, {{MA}, {TYPE_STRING, TYPE_CLOSURE}}},
    {129, "filter_mapping", 2, -1, 0, TYPE_MAPPING, {{TYPE_MAPPING}, {TYPE_STRING, TYPE_CLOSURE}}},
    {134, "first_inventory", 1, 1, I_THIS_OBJECT, TYPE_OBJECT, {{TYPE_OBJECT, TYPE_STRING}}},
    {136, "funcall", 1, -1, 0, TYPE_MIXED, {{TYPE_CLOSURE}}},
    {137, "function_exists", 2, 2, I_THIS_OBJECT, TYPE_STRING, {{TYPE_STRING}, {TYPE_OBJECT}}},
    {138, "get_dir", 2, 2, I_CONST1, MA, {{TYPE_STRING}, {TYPE_NUMBER}}},
    {139, "implode", 2, 2, 0, TYPE_STRING, {{TYPE_STRING_ARRAY}, {TYPE_STRING}}},
    {140, "inherit_list", 1, 1, I_THIS_OBJECT, TYPE_STRING_ARRAY, {{TYPE_OBJECT}}},
    {141, "input_to", 1, -1, 0, TYPE_NUMBER, {{TYPE_STRING}}},
    {142, "insert_alist", 2, -1, 0, TYPE_MIXED, {{TYPE_MIXED}, {TYPE_MIXED}}},
    {143, "interactive", 1, 1, I_THIS_OBJECT, TYPE_NUMBER, {{TYPE_OBJECT}}},
    {152, "map_array", 2, -1, 0, MA, {{MA}, {TYPE_STRING, TYPE_CLOSURE}}},
    {153, "map_mapping", 2, -1, 0, TYPE_MAPPING, {{TYPE_MAPPING}, {TYPE_STRING, TYPE_CLOSURE}}},
    {155, "member", 2, 2, 0, TYPE_NUMBER, {{MA, TYPE_STRING, TYPE_MAPPING}, {TYPE_MIXED}}},
    {156, "member_array", 2, 2, 0, TYPE_NUMBER, {{TYPE_MIXED}, {MA, TYPE_STRING}}},
    {158, "mkmapping", 1, -1, 0, TYPE_MAPPING, {{MA}}},
    {159, "move_object", 2, 2, 0, TYPE_VOID, {{TYPE_OBJECT, TYPE_STRING}, {TYPE_OBJECT, TYPE_STRING}}},
    {160, "negate", 1, 1, 0, TYPE_MIXED, {{TYPE_NUMBER, TYPE_FLOAT}}},
    {161, "next_inventory", 1, 1, I_THIS_OBJECT, TYPE_OBJECT, {{TYPE_OBJECT}}},
    {164, "order_alist", 1, -1, 0, MA, {{MA}}},
    {166, "present", 1, 2, 0, TYPE_OBJECT, {{TYPE_OBJECT, TYPE_STRING}, {TYPE_OBJECT}}},
    {167, "printf", 1, -1, 0, TYPE_VOID, {{TYPE_STRING}}},
    {169, "query_actions", 2, 2, I_CONST1, MA,
     {{TYPE_OBJECT, TYPE_STRING}, {TYPE_NUMBER, TYPE_OBJECT, TYPE_STRING}}},
    {172, "query_ip_name", 0, 1, 0, TYPE_STRING, {{TYPE_OBJECT}}},
    {177, "quote", 1, 1, 0, TYPE_MIXED, {{MA, TYPE_QUOTED_ARRAY, TYPE_SYMBOL, TYPE_STRING}}},
    {179, "read_bytes", 1, 3, 0, TYPE_STRING, {{TYPE_STRING}, {TYPE_NUMBER}, {TYPE_NUMBER}}},
    {191, "say", 1, 2, 0, TYPE_VOID, {{TYPE_STRING, MA}, {TYPE_OBJECT, TYPE_OBJECT_ARRAY}}},
    {199, "sizeof", 1, 1, 0, TYPE_NUMBER, {{MA, TYPE_MAPPING}}},
    {200, "snoop", 1, 2, 0, TYPE_NUMBER, {{TYPE_OBJECT}, {TYPE_OBJECT}}},
    {201, "sort_array", 3, 3, I_THIS_OBJECT, MA, {{MA}, {TYPE_STRING, TYPE_CLOSURE}, {TYPE_OBJECT, TYPE_STRING}}},
    {202, "sprintf", 1, -1, 0, TYPE_STRING, {{TYPE_STRING}}},
    {205, "symbol_function", 2, 2, I_CONST0, TYPE_CLOSURE, {{TYPE_SYMBOL, TYPE_STRING}, {TYPE_STRING, TYPE_OBJECT}}},
    {209, "tell_room", 2, 3, 0, TYPE_VOID,
     {{TYPE_OBJECT, TYPE_STRING}, {TYPE_STRING, MA}, {TYPE_OBJECT_ARRAY}}},
    {212, "this_object", 0, 0, 0, TYPE_OBJECT, {}},
    {213, "this_player", 0, 0, 0, TYPE_OBJECT, {}},
    {215, "time", 0, 0, 0, TYPE_NUMBER, {}},
    {217, "unique_array", 3, 3, I_CONST0, MA, {{MA}, {TYPE_STRING}, {TYPE_MIXED}}},
    {218, "users", 0, 0, 0, TYPE_OBJECT_ARRAY, {}},
    {220, "write_bytes", 3, 3, 0, TYPE_NUMBER, {{TYPE_STRING}, {TYPE_NUMBER}, {TYPE_STRING}}},
    {221, "write_file", 2, 2, 0, TYPE_NUMBER, {{TYPE_STRING}, {TYPE_STRING}}},
    {278, "acos", 1, 1, 0, TYPE_FLOAT, {{TYPE_FLOAT}}},
    {281, "allocate_mapping", 2, 2, I_CONST1, TYPE_MAPPING, {{TYPE_NUMBER}, {TYPE_NUMBER}}},
    {284, "call_resolved", 3, -1, 0, TYPE_NUMBER, {{TYPE_MIXED_REF}, {TYPE_OBJECT, TYPE_STRING}, {TYPE_STRING}}},
    {289, "debug_info", 1, -1, 0, TYPE_MIXED, {{TYPE_NUMBER}}},
    {292, "extract", 3, 3, 0, TYPE_STRING, {{TYPE_STRING}, {TYPE_NUMBER}, {TYPE_NUMBER}}},
    {293, "filter_objects", 2, -1, 0, MA, {{MA}, {TYPE_STRING}}},
    {294, "functionlist", 2, 2, I_CONST1, TYPE_STRING_ARRAY, {{TYPE_OBJECT, TYPE_STRING}, {TYPE_NUMBER}}},
    {296, "get_error_file", 2, 2, I_CONST1, MA, {{TYPE_STRING}, {TYPE_NUMBER}}},
    {299, "get_type_info", 2, 2, I_THIS_OBJECT, TYPE_MIXED, {{TYPE_MIXED}, {TYPE_NUMBER}}},
    {302, "map_objects", 2, -1, 0, MA, {{MA}, {TYPE_STRING}}},
    {303, "mapping_contains", 2, -1, 0, TYPE_NUMBER,
     {{TYPE_MIXED_REF, TYPE_MAPPING}, {TYPE_MIXED_REF, TYPE_MIXED}}},
    {304, "previous_object", 1, 1, 0, TYPE_OBJECT, {{TYPE_NUMBER}}},
    {305, "program_time", 1, 1, I_THIS_OBJECT, TYPE_NUMBER, {{TYPE_OBJECT}}},
    {311, "referencep", 1, 1, 0, TYPE_NUMBER, {{TYPE_MIXED_REF}}},
    {317, "set_is_wizard", 2, 2, I_CONST1, TYPE_NUMBER, {{TYPE_OBJECT}, {TYPE_NUMBER}}},
    {318, "set_modify_command", 1, 1, I_THIS_OBJECT, TYPE_OBJECT, {{TYPE_OBJECT, TYPE_STRING}}},
    {319, "set_prompt", 2, 2, I_THIS_PLAYER, TYPE_STRING, {{TYPE_STRING, TYPE_CLOSURE, TYPE_NUMBER}, {TYPE_OBJECT}}},
    {323, "strstr", 3, 3, I_CONST0, TYPE_NUMBER, {{TYPE_STRING}, {TYPE_STRING}, {TYPE_NUMBER}}},
    {326, "to_array", 1, 1, 0, TYPE_NUMBER_ARRAY, {{TYPE_STRING}}},
    {331, "traceprefix", 1, 1, 0, TYPE_STRING, {{TYPE_STRING, TYPE_NUMBER}}},
    {335, "unshadow", 0, 0, 0, TYPE_VOID, {}},
    {336, "walk_mapping", 2, -1, 0, TYPE_VOID, {{TYPE_MAPPING}, {TYPE_STRING, TYPE_CLOSURE}}},
    {337, "wizlist_info", 0, 0, 0, MA, {}},
    {338, "m_sizeof", 1, 1, 0, TYPE_NUMBER, {{TYPE_MAPPING}}},
    {339, "slice_array", 3, 3, 0, MA, {{MA}, {TYPE_NUMBER}, {TYPE_NUMBER}}},
};

std::vector<std::vector<int>> groups_of(const instruction_descriptor& d) {
  std::vector<std::vector<int>> groups;
  const uint16_t* p = efun_arg_types + d.arg_types_at;
  for (int g = 0; g < d.arg_groups; g++) {
    std::vector<int> group;
    while (*p) group.push_back(*p++);
    p++;
    groups.push_back(group);
  }
  return groups;
}

TEST(InstructionTable, EfunSignatures) {
  for (const efun_case& c : kEfuns) {
    SCOPED_TRACE(c.name);
    const instruction_descriptor& d = instrs[c.code];
    ASSERT_NE(d.name, nullptr);
    EXPECT_STREQ(d.name, c.name);
    EXPECT_EQ(lookup_efun(c.name), c.code);
    EXPECT_EQ(d.least_args, c.least);
    EXPECT_EQ(d.most_args, c.most);
    EXPECT_EQ(d.default_instr, c.default_instr);
    EXPECT_EQ(d.result_type, c.result);
    // The count byte follows exactly when the counts differ.
    EXPECT_EQ(d.operands, c.least != c.most ? OP_COUNT8 : OP_NONE);
    EXPECT_EQ(operand_bytes(c.code), c.least != c.most ? 1 : 0);
    auto groups = groups_of(d);
    if (c.most == -1) {
      // One group per listed argument plus an empty one for "...".
      ASSERT_EQ(groups.size(), c.groups.size() + 1);
      EXPECT_TRUE(groups.back().empty());
      groups.pop_back();
    }
    EXPECT_EQ(groups, c.groups);
  }
}

TEST(InstructionTable, Invariants) {
  std::set<std::string> names;
  int efuns = 0;
  for (int code = 0; code < INSTRUCTION_COUNT; code++) {
    const instruction_descriptor& d = instrs[code];
    bool unused = code >= 222 && code <= 255;
    if (unused) {
      EXPECT_EQ(d.name, nullptr) << code;
      continue;
    }
    ASSERT_NE(d.name, nullptr) << "code " << code << " has no entry";
    EXPECT_TRUE(names.insert(d.name).second) << "duplicate name " << d.name;
    if (is_efun(code)) {
      efuns++;
      EXPECT_NE(d.default_instr, -1) << d.name;
      EXPECT_EQ(lookup_efun(d.name), code);
      EXPECT_TRUE(d.most_args == -1 || d.most_args >= d.least_args) << d.name;
      EXPECT_EQ(d.arg_groups, d.most_args == -1 ? d.least_args + 1 : d.most_args) << d.name;
      // Defaults are one of the five instructions the compiler can push.
      EXPECT_TRUE(d.default_instr == 0 || d.default_instr == I_CONST0 || d.default_instr == I_CONST1 ||
                  d.default_instr == I_THIS_OBJECT || d.default_instr == I_THIS_PLAYER ||
                  d.default_instr == I_TIME)
          << d.name;
      if (d.default_instr != 0) {
        EXPECT_EQ(d.least_args, d.most_args) << d.name;
      }
    } else {
      EXPECT_EQ(lookup_efun(d.name), -1) << d.name;
      EXPECT_GE(operand_layout_bytes(static_cast<operand_layout>(d.operands)), -1);
    }
  }
  EXPECT_EQ(efuns, (221 - 99 + 1) + (339 - 278 + 1));
  // Escape instructions are exactly the bytes 0..81 after code 89.
  for (int byte = 0; byte <= LAST_ESCAPE_BYTE; byte++) EXPECT_NE(instrs[ESCAPE_BASE + byte].name, nullptr);
  EXPECT_EQ(ESCAPE_BASE + LAST_ESCAPE_BYTE, 337);
  EXPECT_EQ(instruction_code_bytes(I_WIZLIST_INFO), 2);
  EXPECT_EQ(instruction_code_bytes(I_WRITE_FILE), 1);
}

TEST(InstructionTable, CoreDescriptorsAndOperatorArities) {
  // Operators usable as closures carry their fixed argument count.
  struct arity { int code; int args; int default_instr; };
  const arity kOperators[] = {
      {I_ADD, 2, -1},   {I_SUBTRACT, 2, -1}, {I_MULTIPLY, 2, -1}, {I_DIVIDE, 2, -1},
      {I_MOD, 2, -1},   {I_LT, 2, -1},       {I_GT, 2, -1},       {I_EQ, 2, -1},
      {I_GE, 2, -1},    {I_LE, 2, -1},       {I_NE, 2, -1},       {I_OR, 2, -1},
      {I_XOR, 2, -1},   {I_LSH, 2, -1},      {I_RSH, 2, -1},      {I_INDEX, 2, -1},
      {I_RINDEX, 2, -1}, {I_EXTRACT2, 2, -1}, {I_RANGE, 3, -1},   {I_NR_RANGE, 3, -1},
      {I_RR_RANGE, 3, -1}, {I_RN_RANGE, 3, -1}, {I_MAP_INDEX, 3, -1}, {I_AND, 2, -1},
      {I_NOT, 1, -1},   {I_COMPL, 1, 0},
  };
  std::set<int> with_arity;
  for (const arity& a : kOperators) {
    SCOPED_TRACE(instrs[a.code].name);
    EXPECT_EQ(instrs[a.code].most_args, a.args);
    EXPECT_EQ(instrs[a.code].least_args, a.args);
    EXPECT_EQ(instrs[a.code].default_instr, a.default_instr);
    EXPECT_EQ(instrs[a.code].result_type, TYPE_MIXED);
    with_arity.insert(a.code);
  }
  // Every other core or escape instruction: 0, 0, default -1, type unknown.
  for (int code = 0; code < INSTRUCTION_COUNT; code++) {
    if (is_efun(code) || !instrs[code].name || with_arity.count(code)) continue;
    SCOPED_TRACE(instrs[code].name);
    EXPECT_EQ(instrs[code].most_args, 0);
    EXPECT_EQ(instrs[code].least_args, 0);
    EXPECT_EQ(instrs[code].default_instr, -1);
    EXPECT_EQ(instrs[code].result_type, TYPE_UNKNOWN);
  }
}

TEST(InstructionTable, LookupAndNames) {
  EXPECT_EQ(lookup_efun("add_action"), 99);
  EXPECT_EQ(lookup_efun("wizlist_info"), 337);
  EXPECT_EQ(lookup_efun("m_sizeof"), 338);
  EXPECT_EQ(lookup_efun("add_actio"), -1);
  EXPECT_EQ(lookup_efun("add_actionx"), -1);
  EXPECT_EQ(lookup_efun(""), -1);
  EXPECT_EQ(lookup_efun("sscanf"), -1);  // a core instruction, not an efun
  EXPECT_EQ(lookup_efun(std::string_view("timer", 4)), 215);

  EXPECT_EQ(emitted_instruction(I_M_SIZEOF), I_SIZEOF);
  EXPECT_EQ(emitted_instruction(I_SLICE_ARRAY), I_RANGE);
  EXPECT_EQ(emitted_instruction(I_SIZEOF), I_SIZEOF);
  EXPECT_EQ(emitted_instruction(I_ACOS), I_ACOS);

  char buf[32];
  EXPECT_STREQ(instruction_name_for_trace(I_LBRANCH_WHEN_ZERO, buf, sizeof buf), "lbranch_when_zero");
  EXPECT_STREQ(instruction_name_for_trace(230, buf, sizeof buf), "<OTHER 230>");
  EXPECT_STREQ(instruction_name_for_trace(9999, buf, sizeof buf), "<OTHER 9999>");
  EXPECT_EQ(instruction_name(-1), nullptr);
}

TEST(InstructionTable, OperandBytes) {
  struct bytes_case { int code; int bytes; };
  const bytes_case kBytes[] = {
      {I_RETURN, 0},          {I_IDENTIFIER, 1},     {I_STRING, 2},     {I_NUMBER, 4},
      {I_FLOAT, 6},           {I_CLOSURE, 2},        {I_SYMBOL, 3},     {I_LAND, 1},
      {I_SWITCH, -1},         {I_SIMUL_EFUN, -1},    {I_CALL_FUNCTION_BY_ADDRESS, 3},
      {I_CALL_EXPLICIT_INHERITED, 5}, {I_LBRANCH, 2}, {I_BBRANCH_WHEN_ZERO, 1},
      {I_AGGREGATE, 2},       {I_M_AGGREGATE, 4},    {I_M_CAGGREGATE, 2}, {I_LAMBDA_CONSTANT, 2},
      {I_JUMP, 3},            {I_BREAK_CONTINUE, 2}, {I_BREAKN_CONTINUE, 3}, {I_ESCAPE, 1},
      {I_ED, 1},              {I_THIS_OBJECT, 0},    {I_APPLY, 1},
  };
  for (const bytes_case& c : kBytes) EXPECT_EQ(operand_bytes(c.code), c.bytes) << instrs[c.code].name;
}

TEST(InstructionTable, EfunArgumentTypeChecks) {
  struct accept_case { int code; int arg; uint32_t type; bool accepted; };
  const accept_case kAccept[] = {
      {I_EXPLODE, 0, TYPE_STRING, true},
      {I_EXPLODE, 0, TYPE_NUMBER, false},
      {I_EXPLODE, 0, TYPE_MIXED, true},            // mixed passes anywhere
      {I_EXPLODE, 0, TYPE_UNKNOWN, false},         // unknown only where mixed is listed
      {I_WRITE, 0, TYPE_UNKNOWN, true},
      {I_WRITE, 0, TYPE_OBJECT_ARRAY, true},
      {I_IMPLODE, 0, TYPE_STRING_ARRAY, true},
      {I_IMPLODE, 0, TYPE_MIXED_ARRAY, true},      // mixed* for any array
      {I_IMPLODE, 0, TYPE_NUMBER_ARRAY, false},
      {I_SIZEOF, 0, TYPE_OBJECT_ARRAY, true},      // any array for mixed*
      {I_SIZEOF, 0, TYPE_MAPPING, true},
      {I_SIZEOF, 0, TYPE_STRING, false},
      {I_MOVE_OBJECT, 1, TYPE_STRING, true},
      {I_MOVE_OBJECT, 1, TYPE_CLOSURE, false},
      {I_REFERENCEP, 0, TYPE_MIXED_REF, true},
      {I_REFERENCEP, 0, TYPE_NUMBER | TYPE_REF_BIT, true},
      {I_REFERENCEP, 0, TYPE_NUMBER, false},       // the reference bits must agree
      {I_WRITE, 0, TYPE_MIXED_REF, false},
      {I_SAY, 1, TYPE_OBJECT_ARRAY, true},
      {I_CALL_OTHER, 5, TYPE_FLOAT, true},         // further arguments: anything
      {I_APPLY, 2, TYPE_MIXED_REF, true},
      {I_TELL_OBJECT, 0, MOD_STATIC | TYPE_OBJECT, true},  // modifier bits ignored
  };
  for (const accept_case& c : kAccept)
    EXPECT_EQ(efun_argument_accepts(c.code, c.arg, c.type), c.accepted)
        << instrs[c.code].name << " argument " << c.arg + 1 << " type " << c.type;
}

TEST(TypePrinting, ModifierWordsAndMarks) {
  struct type_case { uint32_t type; const char* text; };
  const type_case kTypes[] = {
      {TYPE_UNKNOWN, "unknown "},
      {TYPE_NUMBER, "int "},
      {TYPE_VOID, "void "},
      {TYPE_QUOTED_ARRAY, "quoted_array "},
      {TYPE_NUMBER | TYPE_ARRAY_BIT, "int * "},
      {TYPE_MIXED | TYPE_REF_BIT, "mixed & "},
      {TYPE_STRING | TYPE_ARRAY_BIT | TYPE_REF_BIT, "string * & "},
      {MOD_STATIC | MOD_NOMASK | TYPE_NUMBER | TYPE_ARRAY_BIT, "static nomask int * "},
      {MOD_VARARGS | MOD_PUBLIC | MOD_PRIVATE | MOD_NOMASK | MOD_STATIC | TYPE_MAPPING,
       "static nomask private public varargs mapping "},
      {MOD_VIRTUAL | FN_FROM_INHERIT | TYPE_OBJECT, "object "},  // other bits print nothing
  };
  char buf[TYPE_NAME_SIZE];
  for (const type_case& c : kTypes) EXPECT_STREQ(print_type(c.type, buf), c.text);
  EXPECT_STREQ(type_base_name(TYPE_CLOSURE), "closure");
  EXPECT_EQ(type_base_name(8), nullptr);
  EXPECT_EQ(type_base_name(12), nullptr);
}

TEST(TypePrintingDeathTest, BadTypeIsFatal) {
  char buf[TYPE_NAME_SIZE];
  EXPECT_DEATH(print_type(12, buf), "Bad type");
}

}  // namespace
