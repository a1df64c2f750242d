// Shadows: the outermost shadow answers, a shadow reaches what it
// shadows, shadows stack, nomask functions cannot be shadowed, unshadow.
object target, first, second;

// expect: "f of shadowed"
test_before() {
  target = "lib/shadowed"->self();
  first = "lib/shadow"->self();
  return target->f();
}
// expect: OBJ(lib/shadowed)
test_attach() { return first->attach(target); }
// expect: "f of shadow"
test_shadow_answers() { return target->f(); }
// expect: "g of shadowed"
test_shadowed_answers_the_rest() { return target->g(); }
// expect: "f of shadowed"
test_shadow_reaches_shadowed() { return first->shadowed_f(); }
// expect: OBJ(lib/shadow)
test_query_shadow() { return shadow(target, 0); }
// expect: OBJ(lib/shadow)
test_second_on_top() { return "lib/shadow2"->attach(target); }
// expect: "f of shadow2"
test_outermost_answers() { return target->f(); }
// expect: "*Illegal to shadow 'nomask' function \"fixed\".\n"
test_nomask() { return "lib/bad_shadow"->attach(target); }
// expect: "*Can't shadow self.\n"
test_self() { return "lib/bad_shadow"->attach_self(); }
// expect: "f of shadow"
test_unshadow_top() { "lib/shadow2"->detach(); return target->f(); }
// expect: "f of shadowed"
test_unshadow_all() { first->detach(); return target->f(); }
// expect: 0
test_no_shadow_left() { return shadow(target, 0); }
// expect: "*Bad argument 2 to shadow()\n"
test_bad_flag() { return catch(shadow(target, "x")); }
