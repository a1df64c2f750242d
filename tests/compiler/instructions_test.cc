// The instruction and efun table against the instruction set as
// documented (every code, name, operand layout, argument counts, default,
// result and argument types), its invariants, the derived lookups and the
// type printer.
#include "compiler/instructions.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "compiler/program.h"

namespace {

// Short type words for the tables below: the base type, "_A" for an array
// of it, "_R" for a reference argument.
constexpr int UNK = TYPE_UNKNOWN;
// These constants widen the header's type values to int, so a row's types compare directly with
// the std::vector<int> groups that groups_of builds.
constexpr int INT = TYPE_NUMBER;
constexpr int STR = TYPE_STRING;
constexpr int VOID = TYPE_VOID;
constexpr int OBJ = TYPE_OBJECT;
constexpr int MAP = TYPE_MAPPING;
constexpr int FLT = TYPE_FLOAT;
// MIX in an argument group stands for a parameter that takes other types too: `write` lists it and
// accepts unknown and object arrays, but not a reference.
constexpr int MIX = TYPE_MIXED;
constexpr int CLO = TYPE_CLOSURE;
constexpr int SYM = TYPE_SYMBOL;
constexpr int QARR = TYPE_QUOTED_ARRAY;
// The array forms are separate values in a group, not flags added in the rows: say's {OBJ, OBJ_A}
// allows one object or an array of objects as its second argument.
constexpr int INT_A = TYPE_NUMBER_ARRAY;
constexpr int STR_A = TYPE_STRING_ARRAY;
constexpr int OBJ_A = TYPE_OBJECT_ARRAY;
constexpr int MIX_A = TYPE_MIXED_ARRAY;
// A reference argument has to be listed on its own because the reference bits must agree. That is
// why apply's second group reads {MIX, MIX_R}: MIX alone would reject a reference.
constexpr int MIX_R = TYPE_MIXED_REF;

// One expected row, filled by position. A row that stops after operand_bytes takes the four...
// defaults below; an operator must spell out args and default_instr to reach result, as in {14,
// "+", OP_NONE, 0, 2, -1, MIX}.
struct core_case {
  // The tests index instrs with this value without a range check, so a row's code must lie below
  // INSTRUCTION_COUNT.
  int code;
  const char* name;
  operand_layout operands;
  int operand_bytes;  // -1: the length depends on the code
  // Core and escape instructions take no arguments, have no default (-1)
  // and the type unknown, except the operators usable as closures: they
  // take exactly `args` arguments and give mixed ("~" has the default 0,
  // which makes its closure literal an efun closure).
  int args = 0;
  // -1 is what sets core entries apart from efuns, for which the Invariants test forbids it. An
  // efun without a default holds 0 instead, the value that "~" shares.
  int default_instr = -1;
  int result = UNK;
};

// Every core instruction (codes 0..98) and every escape instruction
// (256 + the byte after 89). "jump" takes a 3-byte absolute offset rather
// than 2 bytes so that every offset of a program of up to 0xfffff code
// bytes can be reached; break_continue's 16-bit offset counts from the
// operand.
const core_case kCore[] = {
    {0, "illegal", OP_NONE, 0},
    {1, "identifier", OP_VAR8, 1},
    {2, "return", OP_NONE, 0},
    {3, "string", OP_STRING16, 2},
    {4, "number", OP_NUMBER32, 4},
    {5, "float", OP_FLOAT48, 6},
    {6, "mapping", OP_NONE, 0},
    {7, "closure", OP_CLOSURE16, 2},
    {8, "symbol", OP_SYMBOL24, 3},
    {9, "++", OP_NONE, 0},
    {10, "--", OP_NONE, 0},
    {11, "&&", OP_FORWARD8, 1},
    {12, "||", OP_FORWARD8, 1},
    {13, "assign", OP_NONE, 0},
    {14, "+", OP_NONE, 0, 2, -1, MIX},
    {15, "subtract", OP_NONE, 0, 2, -1, MIX},
    {16, "*", OP_NONE, 0, 2, -1, MIX},
    {17, "/", OP_NONE, 0, 2, -1, MIX},
    {18, "<", OP_NONE, 0, 2, -1, MIX},
    {19, ">", OP_NONE, 0, 2, -1, MIX},
    {20, "==", OP_NONE, 0, 2, -1, MIX},
    {21, ">=", OP_NONE, 0, 2, -1, MIX},
    {22, "<=", OP_NONE, 0, 2, -1, MIX},
    {23, "!=", OP_NONE, 0, 2, -1, MIX},
    {24, "break", OP_NONE, 0},
    {25, "switch", OP_SWITCH, -1},
    {26, "sscanf", OP_COUNT8, 1},
    {27, "parse_command", OP_COUNT8, 1},
    {28, "local", OP_LOCAL8, 1},
    {29, "%", OP_NONE, 0, 2, -1, MIX},
    {30, "~", OP_NONE, 0, 1, 0, MIX},
    {31, "&", OP_NONE, 0, 2, -1, MIX},
    {32, "|", OP_NONE, 0, 2, -1, MIX},
    {33, "^", OP_NONE, 0, 2, -1, MIX},
    {34, "<<", OP_NONE, 0, 2, -1, MIX},
    {35, ">>", OP_NONE, 0, 2, -1, MIX},
    {36, "catch", OP_FORWARD8, 1},
    {37, "!", OP_NONE, 0, 1, -1, MIX},
    {38, "..", OP_NONE, 0, 3, -1, MIX},
    {39, "pop_value", OP_NONE, 0},
    {40, "dup", OP_NONE, 0},
    {41, "call_function_by_address", OP_FUNCTION24, 3},
    {42, "call_explicit_inherited", OP_INHERIT40, 5},
    {43, "push_identifier_lvalue", OP_VAR8, 1},
    {44, "virtual_variable", OP_VAR8, 1},
    {45, "push_virtual_variable_lvalue", OP_VAR8, 1},
    {46, "push_local_variable_lvalue", OP_LOCAL8, 1},
    {47, "push_indexed_lvalue", OP_NONE, 0},
    {48, "push_rindexed_lvalue", OP_NONE, 0},
    {49, "index_lvalue", OP_NONE, 0},
    {50, "rindex_lvalue", OP_NONE, 0},
    {51, "index", OP_NONE, 0, 2, -1, MIX},
    {52, "rindex", OP_NONE, 0, 2, -1, MIX},
    {53, "const0", OP_NONE, 0},
    {54, "const1", OP_NONE, 0},
    {55, "lbranch", OP_OFFSET16, 2},
    {56, "lbranch_when_zero", OP_OFFSET16, 2},
    {57, "lbranch_when_non_zero", OP_OFFSET16, 2},
    {58, "branch", OP_FORWARD8, 1},
    {59, "branch_when_zero", OP_FORWARD8, 1},
    {60, "branch_when_non_zero", OP_FORWARD8, 1},
    {61, "bbranch_when_zero", OP_BACKWARD8, 1},
    {62, "bbranch_when_non_zero", OP_BACKWARD8, 1},
    {63, "simul_efun", OP_SIMUL_EFUN8, -1},
    {64, "return0", OP_NONE, 0},
    {65, "++x", OP_NONE, 0},
    {66, "--x", OP_NONE, 0},
    {67, "x++", OP_NONE, 0},
    {68, "x--", OP_NONE, 0},
    {69, "cstring0", OP_CSTRING8, 1},
    {70, "cstring1", OP_CSTRING8, 1},
    {71, "cstring2", OP_CSTRING8, 1},
    {72, "cstring3", OP_CSTRING8, 1},
    {73, "clit", OP_NUMBER8, 1},
    {74, "nclit", OP_NUMBER8, 1},
    {75, "void_assign", OP_NONE, 0},
    {76, "(void)+=", OP_NONE, 0},
    {77, "+=", OP_NONE, 0},
    {78, "-=", OP_NONE, 0},
    {79, "/=", OP_NONE, 0},
    {80, "*=", OP_NONE, 0},
    {81, "%=", OP_NONE, 0},
    {82, "&=", OP_NONE, 0},
    {83, "|=", OP_NONE, 0},
    {84, "^=", OP_NONE, 0},
    {85, "<<=", OP_NONE, 0},
    {86, ">>=", OP_NONE, 0},
    {87, "range_lvalue", OP_NONE, 0},
    {88, "aggregate", OP_COUNT16, 2},
    {89, "escape", OP_ESCAPE8, 1},
    {90, "extract2", OP_NONE, 0, 2, -1, MIX},
    {91, "previous_object0", OP_NONE, 0},
    {92, "lambda_cconstant", OP_LAMBDA_CONST8, 1},
    {93, "lambda_constant", OP_LAMBDA_CONST16, 2},
    {94, "m_aggregate", OP_MAPPING32, 4},
    {95, "m_caggregate", OP_MAPPING16, 2},
    {96, "map_index", OP_NONE, 0, 3, -1, MIX},
    {97, "push_indexed_map_lvalue", OP_NONE, 0},
    {98, "jump", OP_JUMP24, 3},
    {256 + 0, "protected_extract_lvalue", OP_NONE, 0},
    {256 + 1, "undef", OP_NONE, 0},
    {256 + 2, "end_catch", OP_NONE, 0},
    {256 + 3, "break_continue", OP_CONTINUE16, 2},
    {256 + 4, "breakn_continue", OP_BREAKN_CONTINUE24, 3},
    {256 + 5, "nr_range", OP_NONE, 0, 3, -1, MIX},
    {256 + 6, "rn_range", OP_NONE, 0, 3, -1, MIX},
    {256 + 7, "rr_range", OP_NONE, 0, 3, -1, MIX},
    {256 + 8, "extract1", OP_NONE, 0},
    {256 + 9, "push_protected_indexed_lvalue", OP_NONE, 0},
    {256 + 10, "push_protected_rindexed_lvalue", OP_NONE, 0},
    {256 + 11, "push_protected_indexed_map_lvalue", OP_NONE, 0},
    {256 + 12, "nr_range_lvalue", OP_NONE, 0},
    {256 + 13, "rn_range_lvalue", OP_NONE, 0},
    {256 + 14, "rr_range_lvalue", OP_NONE, 0},
    {256 + 15, "extract_lvalue", OP_NONE, 0},
    {256 + 16, "protected_index_lvalue", OP_NONE, 0},
    {256 + 17, "protected_rindex_lvalue", OP_NONE, 0},
    {256 + 18, "protected_range_lvalue", OP_NONE, 0},
    {256 + 19, "protected_nr_range_lvalue", OP_NONE, 0},
    {256 + 20, "protected_rn_range_lvalue", OP_NONE, 0},
    {256 + 21, "protected_rr_range_lvalue", OP_NONE, 0},
};

// Holds the table and the functions that read it against kCore, row by row. The descriptor fields
// are read straight from instrs while names and lengths are also asked for through the functions,
// so a fault in either shows up.
TEST(InstructionTable, CoreAndEscapeInstructions) {
  for (const core_case& c : kCore) {
    // Failures inside the loop share the same source lines, so the trace adds the row's name to
    // tell which instruction failed.
    SCOPED_TRACE(c.name);
    const instruction_descriptor& d = instrs[c.code];
    // A missing entry ends the whole test here, so later rows stay unchecked until it is filled
    // in.
    ASSERT_NE(d.name, nullptr);
    EXPECT_STREQ(d.name, c.name);
    EXPECT_STREQ(instruction_name(c.code), c.name);
    EXPECT_EQ(d.operands, c.operands);
    EXPECT_EQ(operand_bytes(c.code), c.operand_bytes);
    // A code from ESCAPE_BASE up is stored as byte 89 followed by code - 256. Code 277 becomes the
    // bytes 89 and 21, hence a length of 2; code 98 is its own single byte.
    EXPECT_EQ(instruction_code_bytes(c.code), c.code >= ESCAPE_BASE ? 2 : 1);
    // Least and most are both compared with the same number because these instructions take an
    // exact count: 2 for "+", 3 for "..", 0 where the row leaves args out.
    EXPECT_EQ(d.least_args, c.args);
    EXPECT_EQ(d.most_args, c.args);
    EXPECT_EQ(d.default_instr, c.default_instr);
    EXPECT_EQ(d.result_type, c.result);
    // This must also be false for "~", although its default 0 looks like that of an efun without a
    // default.
    EXPECT_FALSE(is_efun(c.code));
    EXPECT_EQ(lookup_efun(c.name), -1) << "core instructions are no efuns";
  }
}

// The rows use plain numbers, so this test ties the enumerators to them. It samples the ends of
// the code ranges and some values inside, where an enumerator inserted or dropped earlier in the
// list would shift the value.
TEST(InstructionTable, EnumMatchesCodes) {
  EXPECT_EQ(I_ILLEGAL, 0);
  // The next three are easy to confuse: in kCore, 12 is "||", 32 is "|" and 83 is "|=".
  EXPECT_EQ(I_LOR, 12);
  EXPECT_EQ(I_OR, 32);
  EXPECT_EQ(I_OR_EQ, 83);
  EXPECT_EQ(I_ESCAPE, 89);
  EXPECT_EQ(I_JUMP, 98);
  // Escape enumerators already include the base: undef is escape byte 1, so 256 + 1 = 257, and the
  // last core one is 256 + 21 = 277. The escape efuns continue directly at 278.
  EXPECT_EQ(I_UNDEF, 257);
  EXPECT_EQ(I_PROTECTED_RR_RANGE_LVALUE, 277);
  EXPECT_EQ(I_ADD_ACTION, 99);
  EXPECT_EQ(I_WRITE_FILE, 221);
  EXPECT_EQ(I_ACOS, 278);
  EXPECT_EQ(I_WIZLIST_INFO, 337);
  // The aliases sit after 337, the last code that an escape byte can express here. They exist for
  // lookup and type checking, and emitted_instruction replaces them before code is written.
  EXPECT_EQ(I_M_SIZEOF, 338);
  EXPECT_EQ(I_SLICE_ARRAY, 339);
}

// One expected efun row. The groups describe what a caller may pass; the counts describe what is
// on the stack once a default has been pushed.
struct efun_case {
  int code;
  const char* name;
  // An argument supplied by default_instr is included in both counts. ctime is 1, 1 with I_TIME: a
  // call without arguments gets the time pushed and still reaches the efun with exactly one.
  int least, most;  // most -1: any number
  int default_instr;  // 0: none, else the instruction pushed for a missing last argument
  int result;
  // The outer index is the argument position and the inner list holds the alternatives. {{OBJ,
  // STR}, {STR}} means an object or string first, then a string. Optional arguments have groups as
  // well, so add_action with 1 to 3 arguments lists three; an open-ended efun lists just its
  // `least` required ones.
  std::vector<std::vector<int>> groups;  // listed argument groups (without "...")
  // Set for the two aliases, which have their own name and argument types but run as another
  // instruction: m_sizeof accepts a mapping alone, yet emits the code of sizeof.
  int emitted = -1;  // the instruction emitted for a call; -1: the efun itself
};

// Every efun: the one-byte efuns 99..221, the escape efuns 278..337 and the
// two aliases 338 and 339.
const efun_case kEfuns[] = {
    {99, "add_action", 1, 3, 0, VOID, {{STR}, {STR}, {INT}}},
    {100, "all_inventory", 1, 1, I_THIS_OBJECT, OBJ_A, {{OBJ}}},
    {101, "allocate", 1, 1, 0, MIX_A, {{INT}}},
    {102, "apply", 2, -1, 0, MIX, {{CLO}, {MIX, MIX_R}}},
    {103, "assoc", 2, 4, 0, MIX, {{MIX}, {MIX_A}, {MIX}, {MIX}}},
    {104, "bind_lambda", 2, 2, I_CONST1, CLO, {{CLO}, {OBJ}}},
    {105, "break_point", 0, 0, 0, VOID, {}},
    {106, "call_other", 2, -1, 0, UNK, {{OBJ, STR}, {STR}}},
    {107, "call_out", 2, -1, 0, VOID, {{STR, CLO}, {INT}}},
    {108, "call_out_info", 0, 0, 0, MIX_A, {}},
    {109, "capitalize", 1, 1, 0, STR, {{STR}}},
    {110, "cat", 1, 3, 0, INT, {{STR}, {INT}, {INT}}},
    {111, "clear_bit", 2, 2, 0, STR, {{STR}, {INT}}},
    {112, "clone_object", 1, 1, 0, OBJ, {{STR}}},
    {113, "closurep", 1, 1, 0, INT, {{MIX}}},
    {114, "command", 1, 2, 0, INT, {{STR}, {OBJ}}},
    {115, "creator", 1, 1, 0, STR, {{OBJ}}},
    {116, "crypt", 2, 2, I_CONST0, STR, {{STR}, {STR, INT}}},
    {117, "ctime", 1, 1, I_TIME, STR, {{INT}}},
    {118, "deep_inventory", 1, 1, I_THIS_OBJECT, OBJ_A, {{OBJ}}},
    {119, "destruct", 1, 1, 0, VOID, {{OBJ}}},
    {120, "disable_commands", 0, 0, 0, VOID, {}},
    {121, "ed", 0, 2, 0, INT, {{STR}, {STR}}},
    {122, "enable_commands", 0, 0, 0, VOID, {}},
    {123, "environment", 0, 1, 0, OBJ, {{OBJ}}},
    {124, "exec", 2, 2, 0, INT, {{OBJ}, {OBJ}}},
    {125, "explode", 2, 2, 0, STR_A, {{STR}, {STR}}},
    {126, "file_name", 1, 1, I_THIS_OBJECT, STR, {{OBJ}}},
    {127, "file_size", 1, 1, 0, INT, {{STR}}},
    {128, "filter_array", 2, -1, 0, MIX_A, {{MIX_A}, {STR, CLO}}},
    {129, "filter_mapping", 2, -1, 0, MAP, {{MAP}, {STR, CLO}}},
    {130, "find_call_out", 1, 1, 0, INT, {{STR}}},
    {131, "find_living", 1, 1, 0, OBJ, {{STR}}},
    {132, "find_object", 1, 1, 0, OBJ, {{STR}}},
    {133, "find_player", 1, 1, 0, OBJ, {{STR}}},
    {134, "first_inventory", 1, 1, I_THIS_OBJECT, OBJ, {{OBJ, STR}}},
    {135, "floatp", 1, 1, 0, INT, {{MIX}}},
    {136, "funcall", 1, -1, 0, MIX, {{CLO}}},
    {137, "function_exists", 2, 2, I_THIS_OBJECT, STR, {{STR}, {OBJ}}},
    {138, "get_dir", 2, 2, I_CONST1, MIX_A, {{STR}, {INT}}},
    {139, "implode", 2, 2, 0, STR, {{STR_A}, {STR}}},
    {140, "inherit_list", 1, 1, I_THIS_OBJECT, STR_A, {{OBJ}}},
    {141, "input_to", 1, -1, 0, INT, {{STR}}},
    {142, "insert_alist", 2, -1, 0, MIX, {{MIX}, {MIX}}},
    {143, "interactive", 1, 1, I_THIS_OBJECT, INT, {{OBJ}}},
    {144, "intersect_alist", 2, 2, 0, MIX_A, {{MIX_A}, {MIX_A}}},
    {145, "intp", 1, 1, 0, INT, {{MIX}}},
    {146, "lambda", 2, 2, 0, CLO, {{MIX_A}, {MIX}}},
    {147, "living", 1, 1, 0, INT, {{OBJ}}},
    {148, "lower_case", 1, 1, 0, STR, {{STR}}},
    {149, "m_delete", 2, 2, 0, MAP, {{MAP}, {MIX}}},
    {150, "m_indices", 1, 1, 0, MIX_A, {{MAP}}},
    {151, "m_values", 1, 1, 0, MIX_A, {{MAP}}},
    {152, "map_array", 2, -1, 0, MIX_A, {{MIX_A}, {STR, CLO}}},
    {153, "map_mapping", 2, -1, 0, MAP, {{MAP}, {STR, CLO}}},
    {154, "mappingp", 1, 1, 0, INT, {{MIX}}},
    {155, "member", 2, 2, 0, INT, {{MIX_A, STR, MAP}, {MIX}}},
    {156, "member_array", 2, 2, 0, INT, {{MIX}, {MIX_A, STR}}},
    {157, "mkdir", 1, 1, 0, INT, {{STR}}},
    {158, "mkmapping", 1, -1, 0, MAP, {{MIX_A}}},
    {159, "move_object", 2, 2, 0, VOID, {{OBJ, STR}, {OBJ, STR}}},
    {160, "negate", 1, 1, 0, MIX, {{INT, FLT}}},
    {161, "next_inventory", 1, 1, I_THIS_OBJECT, OBJ, {{OBJ}}},
    {162, "notify_fail", 1, 1, 0, VOID, {{STR}}},
    {163, "objectp", 1, 1, 0, INT, {{MIX}}},
    {164, "order_alist", 1, -1, 0, MIX_A, {{MIX_A}}},
    {165, "pointerp", 1, 1, 0, INT, {{MIX}}},
    {166, "present", 1, 2, 0, OBJ, {{OBJ, STR}, {OBJ}}},
    {167, "printf", 1, -1, 0, VOID, {{STR}}},
    {168, "process_string", 1, 1, 0, STR, {{STR}}},
    {169, "query_actions", 2, 2, I_CONST1, MIX_A, {{OBJ, STR}, {INT, OBJ, STR}}},
    {170, "query_host_name", 0, 0, 0, STR, {}},
    {171, "query_idle", 1, 1, 0, INT, {{OBJ}}},
    {172, "query_ip_name", 0, 1, 0, STR, {{OBJ}}},
    {173, "query_ip_number", 0, 1, 0, STR, {{OBJ}}},
    {174, "query_load_average", 0, 0, 0, STR, {}},
    {175, "query_snoop", 1, 1, 0, OBJ, {{OBJ}}},
    {176, "query_verb", 0, 0, 0, STR, {}},
    {177, "quote", 1, 1, 0, MIX, {{MIX_A, QARR, SYM, STR}}},
    {178, "random", 1, 1, 0, INT, {{INT}}},
    {179, "read_bytes", 1, 3, 0, STR, {{STR}, {INT}, {INT}}},
    {180, "read_file", 1, 3, 0, STR, {{STR}, {INT}, {INT}}},
    {181, "regexp", 2, 2, 0, STR_A, {{STR_A}, {STR}}},
    {182, "remove_call_out", 1, 1, 0, INT, {{STR}}},
    {183, "remove_interactive", 1, 1, 0, VOID, {{OBJ}}},
    {184, "rename", 2, 2, 0, INT, {{STR}, {STR}}},
    {185, "replace_program", 1, 1, 0, VOID, {{STR}}},
    {186, "restore_object", 1, 1, 0, INT, {{STR}}},
    {187, "rm", 1, 1, 0, INT, {{STR}}},
    {188, "rmdir", 1, 1, 0, INT, {{STR}}},
    {189, "rusage", 0, 0, 0, MIX_A, {}},
    {190, "save_object", 1, 1, 0, VOID, {{STR}}},
    {191, "say", 1, 2, 0, VOID, {{STR, MIX_A}, {OBJ, OBJ_A}}},
    {192, "set_bit", 2, 2, 0, STR, {{STR}, {INT}}},
    {193, "set_heart_beat", 1, 1, 0, INT, {{INT}}},
    {194, "set_light", 1, 1, 0, INT, {{INT}}},
    {195, "set_living_name", 1, 1, 0, VOID, {{STR}}},
    {196, "set_this_object", 1, 1, 0, VOID, {{OBJ}}},
    {197, "shadow", 2, 2, 0, OBJ, {{OBJ}, {INT}}},
    {198, "shout", 1, 1, 0, VOID, {{STR}}},
    {199, "sizeof", 1, 1, 0, INT, {{MIX_A, MAP}}},
    {200, "snoop", 1, 2, 0, INT, {{OBJ}, {OBJ}}},
    {201, "sort_array", 3, 3, I_THIS_OBJECT, MIX_A, {{MIX_A}, {STR, CLO}, {OBJ, STR}}},
    {202, "sprintf", 1, -1, 0, STR, {{STR}}},
    {203, "stringp", 1, 1, 0, INT, {{MIX}}},
    {204, "strlen", 1, 1, 0, INT, {{STR}}},
    {205, "symbol_function", 2, 2, I_CONST0, CLO, {{SYM, STR}, {STR, OBJ}}},
    {206, "symbolp", 1, 1, 0, INT, {{MIX}}},
    {207, "tail", 1, 1, 0, INT, {{STR}}},
    {208, "tell_object", 2, 2, 0, VOID, {{OBJ}, {STR}}},
    {209, "tell_room", 2, 3, 0, VOID, {{OBJ, STR}, {STR, MIX_A}, {OBJ_A}}},
    {210, "test_bit", 2, 2, 0, INT, {{STR}, {INT}}},
    {211, "this_interactive", 0, 0, 0, OBJ, {}},
    {212, "this_object", 0, 0, 0, OBJ, {}},
    {213, "this_player", 0, 0, 0, OBJ, {}},
    {214, "throw", 1, 1, 0, VOID, {{MIX}}},
    {215, "time", 0, 0, 0, INT, {}},
    {216, "transfer", 2, 2, 0, INT, {{OBJ}, {OBJ, STR}}},
    {217, "unique_array", 3, 3, I_CONST0, MIX_A, {{MIX_A}, {STR}, {MIX}}},
    {218, "users", 0, 0, 0, OBJ_A, {}},
    {219, "write", 1, 1, 0, VOID, {{MIX}}},
    {220, "write_bytes", 3, 3, 0, INT, {{STR}, {INT}, {STR}}},
    {221, "write_file", 2, 2, 0, INT, {{STR}, {STR}}},
    {278, "acos", 1, 1, 0, FLT, {{FLT}}},
    {279, "add_verb", 1, 1, 0, VOID, {{STR}}},
    {280, "add_xverb", 1, 1, 0, VOID, {{STR}}},
    {281, "allocate_mapping", 2, 2, I_CONST1, MAP, {{INT}, {INT}}},
    {282, "asin", 1, 1, 0, FLT, {{FLT}}},
    {283, "atan", 1, 1, 0, FLT, {{FLT}}},
    {284, "call_resolved", 3, -1, 0, INT, {{MIX_R}, {OBJ, STR}, {STR}}},
    {285, "caller_stack_depth", 0, 0, 0, INT, {}},
    {286, "cindent", 1, 1, 0, INT, {{STR}}},
    {287, "copy_mapping", 1, 1, 0, MAP, {{MAP}}},
    {288, "cos", 1, 1, 0, FLT, {{FLT}}},
    {289, "debug_info", 1, -1, 0, MIX, {{INT}}},
    {290, "exp", 1, 1, 0, FLT, {{FLT}}},
    {291, "extern_call", 0, 0, 0, INT, {}},
    {292, "extract", 3, 3, 0, STR, {{STR}, {INT}, {INT}}},
    {293, "filter_objects", 2, -1, 0, MIX_A, {{MIX_A}, {STR}}},
    {294, "functionlist", 2, 2, I_CONST1, STR_A, {{OBJ, STR}, {INT}}},
    {295, "garbage_collection", 0, 0, 0, VOID, {}},
    {296, "get_error_file", 2, 2, I_CONST1, MIX_A, {{STR}, {INT}}},
    {297, "get_eval_cost", 0, 0, 0, INT, {}},
    {298, "get_extra_wizinfo", 1, 1, 0, MIX, {{OBJ, STR}}},
    {299, "get_type_info", 2, 2, I_THIS_OBJECT, MIX, {{MIX}, {INT}}},
    {300, "heart_beat_info", 0, 0, 0, MIX_A, {}},
    {301, "log", 1, 1, 0, FLT, {{FLT}}},
    {302, "map_objects", 2, -1, 0, MIX_A, {{MIX_A}, {STR}}},
    {303, "mapping_contains", 2, -1, 0, INT, {{MIX_R, MAP}, {MIX_R, MIX}}},
    {304, "previous_object", 1, 1, 0, OBJ, {{INT}}},
    {305, "program_time", 1, 1, I_THIS_OBJECT, INT, {{OBJ}}},
    {306, "query_editing", 1, 1, 0, MIX, {{OBJ, STR}}},
    {307, "query_input_pending", 1, 1, 0, OBJ, {{OBJ, STR}}},
    {308, "query_mud_port", 0, 0, 0, INT, {}},
    {309, "query_once_interactive", 1, 1, 0, INT, {{OBJ}}},
    {310, "raise_error", 1, 1, 0, VOID, {{STR}}},
    {311, "referencep", 1, 1, 0, INT, {{MIX_R}}},
    {312, "regexplode", 2, 2, 0, STR_A, {{STR}, {STR}}},
    {313, "rename_object", 2, 2, 0, VOID, {{OBJ}, {STR}}},
    {314, "set_auto_include_string", 1, 1, 0, VOID, {{STR}}},
    {315, "set_extra_wizinfo", 2, 2, 0, VOID, {{OBJ, STR}, {MIX}}},
    {316, "set_extra_wizinfo_size", 1, 1, 0, VOID, {{INT}}},
    {317, "set_is_wizard", 2, 2, I_CONST1, INT, {{OBJ}, {INT}}},
    {318, "set_modify_command", 1, 1, I_THIS_OBJECT, OBJ, {{OBJ, STR}}},
    {319, "set_prompt", 2, 2, I_THIS_PLAYER, STR, {{STR, CLO, INT}, {OBJ}}},
    {320, "shutdown", 0, 0, 0, VOID, {}},
    {321, "sin", 1, 1, 0, FLT, {{FLT}}},
    {322, "sqrt", 1, 1, 0, FLT, {{FLT}}},
    {323, "strstr", 3, 3, I_CONST0, INT, {{STR}, {STR}, {INT}}},
    {324, "swap", 1, 1, 0, VOID, {{OBJ}}},
    {325, "tan", 1, 1, 0, FLT, {{FLT}}},
    {326, "to_array", 1, 1, 0, INT_A, {{STR}}},
    {327, "to_float", 1, 1, 0, FLT, {{STR, INT}}},
    {328, "to_int", 1, 1, 0, INT, {{STR, FLT}}},
    {329, "to_string", 1, 1, 0, STR, {{MIX}}},
    {330, "trace", 1, 1, 0, INT, {{INT}}},
    {331, "traceprefix", 1, 1, 0, STR, {{STR, INT}}},
    {332, "transpose_array", 1, 1, 0, MIX_A, {{MIX_A}}},
    {333, "typeof", 1, 1, 0, INT, {{MIX}}},
    {334, "unbound_lambda", 2, 2, 0, CLO, {{MIX_A}, {MIX}}},
    {335, "unshadow", 0, 0, 0, VOID, {}},
    {336, "walk_mapping", 2, -1, 0, VOID, {{MAP}, {STR, CLO}}},
    {337, "wizlist_info", 0, 0, 0, MIX_A, {}},
    {338, "m_sizeof", 1, 1, 0, INT, {{MAP}}, I_SIZEOF},
    {339, "slice_array", 3, 3, 0, MIX_A, {{MIX_A}, {INT}, {INT}}, I_RANGE},
};

// Unpacks an entry's argument types from efun_arg_types, one flat array in which a 0 ends each
// group. With arg_types_at as the start and three groups, the words STR 0 STR 0 INT 0 become
// {{STR}, {STR}, {INT}}. A type whose value is 0 could not be listed.
std::vector<std::vector<int>> groups_of(const instruction_descriptor& d) {
  std::vector<std::vector<int>> groups;
  const uint16_t* p = efun_arg_types + d.arg_types_at;
  // The group count has to bound the walk, since a 0 does not mark the end of the list: an
  // open-ended efun such as funcall is stored as CLO 0 0, which gives {CLO} and then an empty
  // group.
  for (int g = 0; g < d.arg_groups; g++) {
    // Declared inside the loop so that types of one group do not carry over into the next.
    std::vector<int> group;
    while (*p) group.push_back(*p++);
    // Steps over the 0 that ended the group. Without it the next group would begin on that 0 and
    // come out empty, and so would those after it.
    p++;
    groups.push_back(group);
  }
  return groups;
}

// Compares each kEfuns row with its table entry: first the name and code in both directions, then
// counts, default and result, then the operand layout that follows from the counts, and last the
// unpacked argument groups.
TEST(InstructionTable, EfunSignatures) {
  for (const efun_case& c : kEfuns) {
    SCOPED_TRACE(c.name);
    const instruction_descriptor& d = instrs[c.code];
    // As in the core test, a code without an entry stops the test instead of yielding a failure
    // for every field.
    ASSERT_NE(d.name, nullptr);
    EXPECT_STREQ(d.name, c.name);
    EXPECT_TRUE(is_efun(c.code));
    // For an alias this is the alias's own code, 338 for m_sizeof, not that of sizeof. Lookup must
    // keep them apart so that the alias's narrower argument types are used.
    EXPECT_EQ(lookup_efun(c.name), c.code);
    EXPECT_EQ(instruction_code_bytes(c.code), c.code >= ESCAPE_BASE ? 2 : 1);
    // Rows without an `emitted` value expect the code to map to itself.
    EXPECT_EQ(emitted_instruction(c.code), c.emitted == -1 ? c.code : c.emitted);
    EXPECT_EQ(d.least_args, c.least);
    EXPECT_EQ(d.most_args, c.most);
    EXPECT_EQ(d.default_instr, c.default_instr);
    EXPECT_EQ(d.result_type, c.result);
    // The count byte follows exactly when the counts differ.
    EXPECT_EQ(d.operands, c.least != c.most ? OP_COUNT8 : OP_NONE);
    // With counts that differ, the interpreter cannot know how many arguments were passed, so the
    // call carries the number: add_action (1 to 3) and apply (2 and up) need one byte, strlen
    // (exactly 1) none. A default does not add the byte, as it makes the count exact.
    EXPECT_EQ(operand_bytes(c.code), c.least != c.most ? 1 : 0);
    auto groups = groups_of(d);
    if (c.most == -1) {
      // One group per listed argument plus an empty one for "...".
      ASSERT_EQ(groups.size(), c.groups.size() + 1);
      // The size comparison before this is an ASSERT because back() and pop_back() on an empty
      // vector are undefined.
      EXPECT_TRUE(groups.back().empty());
      // The rows leave the "..." group out, so it is removed before the comparison below.
      groups.pop_back();
    }
    // Vector equality depends on order, also within a group: {OBJ, STR} does not equal {STR, OBJ}.
    // A row must list the alternatives in the order the table stores them.
    EXPECT_EQ(groups, c.groups);
  }
}

// Walks the table itself rather than the expected rows, so these rules also apply to an entry that
// has no row yet. What it checks is consistency between fields, not particular values.
TEST(InstructionTable, Invariants) {
  // Shared by core instructions and efuns, so a name may not appear in both.
  std::set<std::string> names;
  int efuns = 0;
  for (int code = 0; code < INSTRUCTION_COUNT; code++) {
    const instruction_descriptor& d = instrs[code];
    // The gap between the last one-byte efun and the escape range, marked by a null name. An efun
    // added at 222 would require changes to this bound, to the expected count below and to kEfuns.
    bool unused = code >= 222 && code <= 255;
    if (unused) {
      EXPECT_EQ(d.name, nullptr) << code;
      continue;
    }
    // Must stop the test, since the next line builds a std::string from the name and doing that
    // from a null pointer is undefined.
    ASSERT_NE(d.name, nullptr) << "code " << code << " has no entry";
    // insert reports false in `second` when the name was already in the set.
    EXPECT_TRUE(names.insert(d.name).second) << "duplicate name " << d.name;
    if (is_efun(code)) {
      efuns++;
      // For an efun the absence of a default is written as 0; -1 belongs to core entries.
      EXPECT_NE(d.default_instr, -1) << d.name;
      EXPECT_EQ(lookup_efun(d.name), code);
      EXPECT_TRUE(d.most_args == -1 || d.most_args >= d.least_args) << d.name;
      // There is a group for every possible argument, or the required ones plus the "..." group.
      // add_action (1 to 3) has 3, apply (2 and up) has 2 + 1 = 3, and time has 0.
      EXPECT_EQ(d.arg_groups, d.most_args == -1 ? d.least_args + 1 : d.most_args) << d.name;
      // Defaults are one of the five instructions the compiler can push.
      EXPECT_TRUE(d.default_instr == 0 || d.default_instr == I_CONST0 || d.default_instr == I_CONST1 ||
                  d.default_instr == I_THIS_OBJECT || d.default_instr == I_THIS_PLAYER ||
                  d.default_instr == I_TIME)
          << d.name;
      if (d.default_instr != 0) {
        // A default works only with a fixed count: get_dir takes exactly 2, so a call with one
        // argument is plainly short by one and gets I_CONST1 pushed. If 1 to 2 were allowed, the
        // shorter call would be valid as it stands.
        EXPECT_EQ(d.least_args, d.most_args) << d.name;
      }
    } else {
      EXPECT_EQ(lookup_efun(d.name), -1) << d.name;
      // -1 is a legal answer, used by layouts such as OP_SWITCH whose length has to be read from
      // the code.
      EXPECT_GE(operand_layout_bytes(static_cast<operand_layout>(d.operands)), -1);
    }
  }
  // 123 one-byte efuns plus 62 from 278 to 339, aliases included, make 185, the same number as the
  // kEfuns rows.
  EXPECT_EQ(efuns, (221 - 99 + 1) + (339 - 278 + 1));
  // Escape instructions are exactly the bytes 0..81 after code 89.
  for (int byte = 0; byte <= LAST_ESCAPE_BYTE; byte++) EXPECT_NE(instrs[ESCAPE_BASE + byte].name, nullptr);
  // 256 + 81 = 337. The aliases at 338 and 339 get no escape byte of their own because other
  // instructions are emitted for them.
  EXPECT_EQ(ESCAPE_BASE + LAST_ESCAPE_BYTE, 337);
  // These two check the last code on each side of the gap: 337 needs the escape byte, 221 does
  // not.
  EXPECT_EQ(instruction_code_bytes(I_WIZLIST_INFO), 2);
  EXPECT_EQ(instruction_code_bytes(I_WRITE_FILE), 1);
}

// Guards the other tests, which loop over the rows and would silently pass over an instruction
// nobody listed.
TEST(InstructionTable, RowsCoverEveryCode) {
  // Each code with an entry is exactly one row of the two tables above, and
  // the tables name no code twice.
  std::map<int, int> rows;
  // operator[] creates a missing count as 0 before the increment, so a code named once ends at 1
  // and a repeated one at 2 or more.
  for (const core_case& c : kCore) rows[c.code]++;
  for (const efun_case& c : kEfuns) rows[c.code]++;
  // 99 core codes (0 to 98) plus 22 escape instructions (bytes 0 to 21).
  EXPECT_EQ(std::size(kCore), 121u);
  EXPECT_EQ(std::size(kEfuns), 185u);
  for (const auto& [code, count] : rows) EXPECT_EQ(count, 1) << "code " << code;
  // Works in both directions: an entry without a row gives 0 against 1, a row for an unused code
  // gives 1 against 0.
  for (int code = 0; code < INSTRUCTION_COUNT; code++)
    EXPECT_EQ(rows.count(code), instrs[code].name ? 1u : 0u) << "code " << code;
}

// Covers the edges of the lookups that the row loops do not reach: near misses, codes without a
// name, and codes outside the table.
TEST(InstructionTable, LookupAndNames) {
  EXPECT_EQ(lookup_efun("add_action"), 99);
  EXPECT_EQ(lookup_efun("wizlist_info"), 337);
  EXPECT_EQ(lookup_efun("m_sizeof"), 338);
  // One letter short and, below, one letter too long: the lookup must match whole names and not
  // prefixes in either direction.
  EXPECT_EQ(lookup_efun("add_actio"), -1);
  EXPECT_EQ(lookup_efun("add_actionx"), -1);
  EXPECT_EQ(lookup_efun(""), -1);
  EXPECT_EQ(lookup_efun("sscanf"), -1);  // a core instruction, not an efun
  // The view covers just the first four characters, "time", with an 'r' after them instead of a
  // terminator. A lookup that ignored the view's length and read on to the null would see "timer"
  // and miss 215.
  EXPECT_EQ(lookup_efun(std::string_view("timer", 4)), 215);

  EXPECT_EQ(emitted_instruction(I_M_SIZEOF), I_SIZEOF);
  EXPECT_EQ(emitted_instruction(I_SLICE_ARRAY), I_RANGE);
  // Instructions that are no alias come back unchanged, whether they take one byte or two.
  EXPECT_EQ(emitted_instruction(I_SIZEOF), I_SIZEOF);
  EXPECT_EQ(emitted_instruction(I_ACOS), I_ACOS);

  // Space for the text of a code without a name. "<OTHER 9999>" needs 13 bytes with its
  // terminator, well within 32.
  char buf[32];
  EXPECT_STREQ(instruction_name_for_trace(I_LBRANCH_WHEN_ZERO, buf, sizeof buf), "lbranch_when_zero");
  // 230 lies in the unused gap, so the table has a slot for it but a null name.
  EXPECT_STREQ(instruction_name_for_trace(230, buf, sizeof buf), "<OTHER 230>");
  // 9999 lies past the table, so the range has to be checked before indexing; the result has the
  // same form as for a gap.
  EXPECT_STREQ(instruction_name_for_trace(9999, buf, sizeof buf), "<OTHER 9999>");
  // The plain lookup returns null for a code out of range where the trace version returns a text,
  // so its callers have to be ready for null.
  EXPECT_EQ(instruction_name(-1), nullptr);
}

// Repeats the length check through the enumerators, with samples of the fixed lengths from 0 to 6
// that occur, the variable ones and some efuns.
TEST(InstructionTable, OperandBytes) {
  struct bytes_case { int code; int bytes; };
  // The lengths leave out the instruction code itself. I_BREAK_CONTINUE has 2 operand bytes after
  // its 2 code bytes, 4 in all. I_ESCAPE counts 1 because the byte that selects the escape
  // instruction is its operand. I_ED gets 1 as its argument count varies from 0 to 2.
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
  // `arg` counts from 0, while the failure message below prints it from 1. `type` may carry
  // modifier and reference bits besides the base type.
  struct accept_case { int code; int arg; uint32_t type; bool accepted; };
  // The interesting rows are the asymmetric ones. implode lists string*, so mixed* passes and int*
  // does not, while sizeof lists mixed* and takes an array of objects. call_other lists two
  // groups, so index 5 falls under its "..." and takes anything; apply's index 2 is the first one
  // past its listed groups and takes even a reference.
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

// Checks the layout of the printed text: modifiers, base type, "* " for an array, then "& " for a
// reference, with a space after every part, the last one included.
TEST(TypePrinting, ModifierWordsAndMarks) {
  struct type_case { uint32_t type; const char* text; };
  // The order of the words is fixed and does not follow the order in which the bits are combined:
  // the row that starts with MOD_VARARGS still prints "static" first and "varargs" last.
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
  // The buffer is reused for every row, which works because each text is compared before the next
  // call.
  for (const type_case& c : kTypes) EXPECT_STREQ(print_type(c.type, buf), c.text);
  // The bare name comes without the trailing space that print_type adds.
  EXPECT_STREQ(type_base_name(TYPE_CLOSURE), "closure");
  // 8 and 12 are values without a base type name, and the function reports that with null instead
  // of failing.
  EXPECT_EQ(type_base_name(8), nullptr);
  EXPECT_EQ(type_base_name(12), nullptr);
}

// googletest runs suites whose names end in DeathTest before the others, which is why this case
// has a suite of its own.
TEST(TypePrintingDeathTest, BadTypeIsFatal) {
  char buf[TYPE_NAME_SIZE];
  // The statement runs in a child process, so its end does not take the test program down, and
  // "Bad type" must appear on the child's stderr. Type 12 has no base name, so callers must not
  // hand print_type an unchecked value: it terminates the process rather than returning an error.
  EXPECT_DEATH(print_type(12, buf), "Bad type");
}

}  // namespace
