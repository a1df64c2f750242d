// Programs of more than 64K of code run: the __INIT chain of initialisers
// spread over the whole program, a switch whose body is longer than 64K
// with labels on both sides of it, and loops with break and continue
// (inside and outside a switch) that stand behind 64K of other code.
#include <gtest/gtest.h>

#include <string>

#include "vesk_test_support.h"

namespace {

// A block of 200 statements of 8 bytes each (number, lvalue, void_assign).
std::string block() {
  std::string s = "{\n";
  for (int i = 0; i < 200; i++) s += "a = 100000;\n";
  return s + "}\n";
}

std::string blocks(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += block();
  return s;
}

TEST(LargePrograms, CodeBeyond64KRuns) {
  std::string source;
  // Initialisers between functions that together pass 64K of code.
  for (int k = 0; k < 8; k++) {
    source += "int v" + std::to_string(k) + " = " + std::to_string(k + 2) + ";\n";
    source += "g" + std::to_string(k) + "(a) {\n" + blocks(6) + "}\n";
  }
  source += "sum() { return v0 + v1 + v2 + v3 + v4 + v5 + v6 + v7; }\n";
  // A switch with more than 64K of code between its first and last labels.
  source += "sw(a) {\n  switch (a) {\n  case 1:\n" + blocks(44) +
            "    return 1;\n  case 2: return 2;\n  case 120..200: return 3;\n"
            "  default: return 4;\n  }\n}\n";
  source += "swstr(s) {\n  int a;\n  switch (s) {\n  case \"a\":\n" + blocks(44) +
            "    return 1;\n  case \"b\": return 2;\n  case 0: return 0;\n  }\n  return -1;\n}\n";
  // Loops far into the code, with break and continue in and out of a switch.
  source +=
      "loop(a) {\n"
      "  int n;\n"
      "  while (a > 0) {\n"
      "    a--;\n"
      "    switch (a) { case 5: continue; case 3: break; }\n"
      "    n++;\n"
      "    if (a == 1) break;\n"
      "  }\n"
      "  for (a = 0; a < 10; a++) { if (a & 1) continue; n += 100; }\n"
      "  return n;\n"
      "}\n";
  std::string errors;
  program* prog = vesk_test::compile("large.c", source, &errors);
  ASSERT_NE(prog, nullptr) << errors;
  ASSERT_GT(prog->code_size, 3u * 65536u);
  object* ob = vesk_test::make_object("large", prog);
  vesk_test::call_initialiser(ob);
  EXPECT_EQ(vesk_test::call(ob, "sum"), "44");
  EXPECT_EQ(vesk_test::call(ob, "sw", {number_value(2)}), "2");
  EXPECT_EQ(vesk_test::call(ob, "sw", {number_value(150)}), "3");
  EXPECT_EQ(vesk_test::call(ob, "sw", {number_value(7)}), "4");
  EXPECT_EQ(vesk_test::call(ob, "swstr", {vesk_test::borrowed("b")}), "2");
  EXPECT_EQ(vesk_test::call(ob, "swstr", {number_value(0)}), "0");
  EXPECT_EQ(vesk_test::call(ob, "swstr", {vesk_test::borrowed("c")}), "-1");
  EXPECT_EQ(vesk_test::call(ob, "loop", {number_value(10)}), "508");
  vesk_test::destroy_object(ob);
  vesk_test::forget_programs();
}

}  // namespace
