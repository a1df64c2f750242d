// The lambda compiler's forms, each run once: constants, locals, calls,
// the control forms, assignments, references and lvalues.
run(args, body, a, b) { return funcall(lambda(args, body), a, b); }
run0(body) { return funcall(lambda(0, body)); }

// expect: ({ 0, 1, 200, -7, -300, 100000, "s", 1.5 })
test_constants() { return ({ run0(0), run0(1), run0(200), run0(-7), run0(-300), run0(100000), run0("s"), run0(1.5) }); }
// expect: ({ 1, 2, ({ 1, 2 }) })
test_quoted_values() { return ({ get_type_info(run0(''x), 1), get_type_info(run0('''x), 1), run0('({ 1, 2 })) }); }
// expect: 7
test_argument() { return run(({ 'a, 'b }), 'b, 3, 7); }
// expect: 5
test_missing_argument_is_zero() { return run(({ 'a, 'b, 'c }), ({ #'+, ({ #'+, 'a, 'c }), 5 }), 0, 0) + run(({ 'a, 'b, 'c }), ({ #'+, 'b, 'c }), 0, 0); }
// expect: 3
test_assigned_symbol_becomes_local() { return run0(({ #',, ({ #'=, 'n, 3 }), 'n })); }
// expect: ({ 4, 4 })
test_assignment_pairs() { return run0(({ #',, ({ #'=, 'a, 4, 'b, 'a }), ({ #'({, 'a, 'b }) })); }
// expect: "b"
test_conditional_pairs() { return run0(({ #'?, 0, "a", 1, "b", "c" })); }
// expect: "c"
test_conditional_else() { return run0(({ #'?, 0, "a", 0, "b", "c" })); }
// expect: 0
test_conditional_without_else() { return run0(({ #'?, 0, "a" })); }
// expect: "a"
test_negated_conditional() { return run0(({ #'?!, 0, "a", "b" })); }
// expect: "yes"
test_negation_absorbed() { return run0(({ #'?, ({ #'!, 0 }), "yes", "no" })); }
// expect: ({ 3, 0, "", 1, 0 })
test_logical_forms() {
  return ({ run0(({ #'&&, 1, 2, 3 })), run0(({ #'&&, 1, 0, 3 })), run0(({ #'||, 0, "", 3 })),
            run0(({ #'&& })), run0(({ #'|| })) });
}
// expect: 55
test_while() {
  return run(({ 'n }), ({ #',, ({ #'=, 's, 0 }),
                        ({ #'while, ({ #'>, 'n, 0 }), 's, ({ #'+=, 's, 'n }), ({ #'-=, 'n, 1 }) }) }), 10, 0);
}
// expect: 1
test_do_runs_once() { return run0(({ #',, ({ #'=, 'i, 0 }), ({ #'do, ({ #'+=, 'i, 1 }), 0, 'i }) })); }
// expect: 5
test_return() { return run0(({ #',, ({ #'return, 5 }), 6 })); }
// expect: 0
test_return_nothing() { return run0(({ #'return })); }
// expect: ({ 2, 12, "ab" })
test_sscanf() { return run0(({ #',, ({ #'=, 'n, ({ #'sscanf, "12 ab", "%d %s", 'a, 'b }) }), ({ #'({, 'n, 'a, 'b }) })); }
// expect: ([ "a": 1, "b": 2 ])
test_mapping() { return run0(({ #'([, ({ "a", 1 }), ({ "b", 2 }) })); }
// expect: ([ "a": 1; 2 ])
test_mapping_two_values() { return run0(({ #'([, ({ "a", 1, 2 }) })); }
// expect: ({ 2, 3, "lo", "ell", 6 })
test_indexing() {
  return ({ run0(({ #'[, ({ #'({, 1, 2, 3 }), 1 })), run0(({ #'[<, ({ #'({, 1, 2, 3 }), 1 })),
            run0(({ #'[<.., "hello", 2 })), run0(({ #'[..], "hello", 1, 3 })),
            run0(({ #'[, ({ #'([, ({ "k", 5, 6 }) }), "k", 1 })) });
}
// expect: ({ 5, 2 })
test_element_lvalue() { return run0(({ #',, ({ #'=, 'a, ({ #'({, 1, 2 }) }), ({ #'=, ({ #'[, 'a, 0 }), 5 }), 'a })); }
// expect: "hEYo"
test_range_lvalue() { return run0(({ #',, ({ #'=, 's, "hello" }), ({ #'=, ({ #'[..], 's, 1, 3 }), "EY" }), 's })); }
// expect: ({ 1, 7 })
test_reverse_element_lvalue() { return run0(({ #',, ({ #'=, 'a, ({ #'({, 1, 2 }) }), ({ #'+=, ({ #'[<, 'a, 1 }), 5 }), 'a })); }
// expect: 10
test_assignment_operators() {
  return run0(({ #',, ({ #'=, 'x, 20 }), ({ #'-=, 'x, 2 }), ({ #'/=, 'x, 3 }), ({ #'*=, 'x, 2 }), ({ #'%=, 'x, 7 }),
                 ({ #'<<=, 'x, 1 }), 'x }));
}
// expect: 14
test_bitwise_and_fold() { return run0(({ #'&, 15, 14, 30 })); }
// expect: 1
test_not() { return run0(({ #'!, 0 })); }
// expect: 0
test_void_efun_gives_zero() { return run0(({ #'walk_mapping, ([ ]), "f" })); }
// expect: ({ 3, 3 })
test_comma_keeps_last() { return ({ run0(({ #',, 1, 2, 3 })), run0(({ #',, ({ #'=, 'a, 3 }), 'a })) }); }
// expect: ({ 1, 2, 3 })
test_aggregate() { return run0(({ #'({, 1, 2, 3 })); }
// expect: 1
test_surplus_arguments_are_dropped() { return funcall(lambda(({ 'a }), 'a), 1, 2, 3); }
// expect: 4
test_do_with_several_statements() {
  return run0(({ #',, ({ #'=, 'i, 0 }), ({ #'do, ({ #'+=, 'i, 1 }), ({ #'+=, 'i, 1 }), ({ #'<, 'i, 3 }), 'i }) }));
}
// expect: ({ 3, "*Unimplemented operator branch for lambda()\n" })
test_reserved_word_forms() { return ({ run0(({ symbol_function("if"), 0, 2, 3 })), catch(lambda(0, ({ symbol_function("continue") }))) }); }
