// Conditions, loops, switch (numeric, string, ranges, default), break and
// continue out of switches inside loops, and the values of && and ||.
classify(x) {
  switch (x) {
    case 1: return "one";
    case 2..4: return "few";
    case 10: case 11: return "ten or eleven";
    default: return "other";
  }
}
name_kind(s) {
  switch (s) {
    case "apple": return "fruit";
    case "carrot": return "vegetable";
    case 0: return "zero";
    default: return "unknown";
  }
}

// expect: ({ "one", "few", "few", "ten or eleven", "other", "other" })
test_numeric_switch() { return ({ classify(1), classify(3), classify(4), classify(11), classify(5), classify(-1) }); }
// expect: ({ "fruit", "vegetable", "zero", "unknown" })
test_string_switch() { return ({ name_kind("apple"), name_kind("car" + "rot"), name_kind(0), name_kind("x") }); }
// expect: "*Bad argument 1 to switch()\n"
test_numeric_switch_on_string() { return catch(classify("x")); }
// expect: 11
test_continue_inside_switch() {
  int i, sum;
  for (i = 0; i < 6; i++) {
    switch (i) {
      case 1: continue;
      case 5: break;
      default: sum += i;
    }
    sum += 0;
  }
  return sum + 1 - 1 + 2;
}
// expect: 3
test_break_out_of_loop() { int i;  while (1) { if (++i == 3) break; } return i; }
// expect: ({ 0, "s", 1.0, "" })
test_and_or_values() { return ({ 0 && "x", "s" || 1, 0 || 1.0, "" && "" }); }
// expect: ({ 1, 1, 0 })
test_truth() { return ({ 0.0 ? 1 : 0, "" ? 1 : 0, 0 ? 1 : 0 }); }
// expect: 10
test_do_while() { int i;  do { i += 2; } while (i < 10); return i; }
// expect: 4950
test_long_loop() { int i, s;  for (i = 0; i < 100; i++) s += i; return s; }
// expect: ({ 1, 2, ({ 3 }) })
test_array_literal() { return ({ 1, 2, ({ 3 }) }); }
// expect: ([ "a": 1, "b": 2 ])
test_mapping_literal() { return ([ "a": 1, "b": 2 ]); }
