// Closure literals, funcall and apply, symbol_function, variable closures
// and bind_lambda, called from Vesk code.
int counter;
static secret() { return "secret"; }
add(a, b) { return a + b; }
bump() { return ++counter; }
add_one(x) { x += 1; }
args_of(a, b, c) { return ({ a, b, c }); }

// expect: 3
test_operator_closure() { return funcall(#'+, 1, 2); }
// expect: "*Too few arguments to +\n"
test_operator_too_few() { return catch(funcall(#'+, 1)); }
// expect: "*Too many arguments to +\n"
test_operator_too_many() { return catch(funcall(#'+, 1, 2, 3)); }
// expect: "*Uncallable closure\n"
test_form_is_not_callable() { return catch(funcall(#'while, 1, 2)); }
// expect: ({ 0, 1 })
test_complement_is_an_efun_closure() { return ({ funcall(#'~, -1), funcall(#'!, 0) }); }
// expect: 7
test_function_literal() { return funcall(#'add, 3, 4); }
// expect: ({ 1, 0, 0 })
test_missing_arguments_are_zero() { return funcall(#'args_of, 1); }
// expect: "secret"
test_own_static_function() { return funcall(#'secret); }
// expect: 2
test_efun_literal() { return funcall(#'strlen, "ab"); }
// expect: OBJ(closures/calls)
test_efun_default_argument() { return funcall(#'this_object); }
// expect: "bcd"
test_extract_short_form() { return funcall(#'extract, "abcd", 1); }
// expect: 5
test_non_closure_passes_through() { return funcall(5); }
// expect: "*Bad argument 1 to funcall()\n"
test_non_closure_with_arguments() { return catch(funcall(5, 1)); }
// expect: 6
test_apply_spreads_the_last_array() { return apply(#'add, 1, ({ 5 })); }
// expect: ({ 1, 2, 3 })
test_apply_spreads_all() { return apply(#'args_of, ({ 1, 2, 3 })); }
// expect: ({ 1, ({ 2 }), 0 })
test_apply_keeps_inner_arrays() { return apply(#'args_of, 1, ({ ({ 2 }) })); }
// expect: 42
test_reference_through_funcall() { int x; x = 41; funcall(#'add_one, &x); return x; }
// expect: 1
test_variable_closure() { counter = 0; bump(); return funcall(#'counter); }
// expect: "*Argument to variable\n"
test_variable_closure_takes_no_arguments() { return catch(funcall(#'counter, 1)); }
// expect: 3
test_symbol_function_of_operator() { return funcall(symbol_function("+"), 1, 2); }
// expect: 3
test_symbol_function_of_symbol() { return funcall(symbol_function('strlen), "abc"); }
// expect: 4
test_symbol_function_efun_prefix() { return funcall(symbol_function("efun::strlen"), "abcd"); }
// expect: ({ 0, 0, 0 })
test_symbol_function_without_match() {
  return ({ symbol_function("no_such_efun"), symbol_function("+ "), symbol_function("efun::if") });
}
// expect: 1
test_symbol_function_control_form() { return closurep(symbol_function("while")); }
// expect: 9
test_symbol_function_of_own_function() { return funcall(symbol_function("add", this_object()), 4, 5); }
// expect: "secret"
test_symbol_function_own_static() { return funcall(symbol_function("secret", this_object())); }
// expect: 11
test_symbol_function_by_object_name() { return funcall(symbol_function("visible", "closures/lib/target"), 5, 6); }
// expect: 0
test_symbol_function_static_of_another_object() { return symbol_function("hidden", "closures/lib/target"); }
// expect: 0
test_symbol_function_missing_function() { return symbol_function("nothing", this_object()); }
// expect: "*Object not found.\n"
test_symbol_function_unknown_object() { return catch(symbol_function("f", "closures/lib/none")); }
// expect: 5
test_lambda_with_arguments() { return funcall(lambda(({ 'a, 'b }), ({ #'+, 'a, 'b })), 2, 3); }
// expect: "*Uncallable closure\n"
test_unbound_lambda_is_not_callable() { return catch(funcall(unbound_lambda(0, 1))); }
// expect: OBJ(closures/calls)
test_bound_lambda_runs() { return funcall(bind_lambda(unbound_lambda(0, ({ #'this_object })))); }
// expect: OBJ(closures/lib/target)
test_bind_to_another_object() {
  return funcall(bind_lambda(unbound_lambda(0, ({ #'this_object })), "closures/lib/target"->me()));
}
// expect: OBJ(closures/lib/target)
test_efun_closure_rebound() { return funcall(bind_lambda(#'this_object, "closures/lib/target"->me())); }
// expect: "*Bad argument 1 to bind_lambda()\n"
test_lambda_cannot_be_rebound() { return catch(bind_lambda(lambda(0, 1), this_object())); }
// expect: 1
test_lambda_unchanged_without_object() { closure c; c = lambda(0, 1); return bind_lambda(c) == c; }
// expect: 2
test_lfun_of_another_object_in_lambda() {
  return funcall(lambda(0, ({ symbol_function("visible", "closures/lib/target"), 1, 1 })));
}
// expect: 6
test_own_lfun_in_lambda() { return funcall(lambda(({ 'x }), ({ #'add, 'x, 4 })), 2); }
// expect: 5
test_own_variable_in_lambda() { counter = 5; return funcall(lambda(0, ({ #'counter }))); }
// expect: 8
test_own_variable_assigned_in_lambda() { funcall(lambda(0, ({ #'=, #'counter, 8 }))); return counter; }
// expect: 2
test_reference_to_local_in_lambda() {
  return funcall(lambda(0, ({ #',, ({ #'=, 'x, 1 }), ({ #'add_one, ({ #'&, 'x }) }), 'x })));
}
// The operators that have an argument count are called like efuns; the
// others exist only as forms of the lambda compiler.
// expect: ({ 2, 15, 2, 1, 1, 0, 1, 1, 1, 0, 7, 5, 8, 1, 2, 3, "bc", "b", "c", "bc", 4, 2, "bc" })
test_callable_operators() {
  return ({ funcall(#'-, 5, 3), funcall(#'*, 5, 3), funcall(#'/, 7, 3), funcall(#'%, 7, 3), funcall(#'<, 1, 2),
            funcall(#'>, 1, 2), funcall(#'==, 2, 2), funcall(#'>=, 2, 2), funcall(#'<=, 2, 2), funcall(#'!=, 2, 2),
            funcall(#'|, 6, 3), funcall(#'^, 6, 3), funcall(#'<<, 1, 3), funcall(#'>>, 2, 1), funcall(#'&, 6, 3),
            funcall(#'[, ({ 1, 2, 3 }), 2), funcall(#'[.., "abc", 1), funcall(#'[<, "abc", 2) ? "b" : 0,
            funcall(#'[..], "abc", 2, 2), funcall(#'[..<], "abcd", 1, 2), funcall(#'[, ([ 1: 4 ]), 1),
            funcall(#'[,], ([ 1: 3; 2 ]), 1, 1), funcall(#'[<..<], "abcd", 3, 2) });
}
// expect: ({ "*Uncallable closure\n", "*Uncallable closure\n", "*Uncallable closure\n", "*Uncallable closure\n", "*Uncallable closure\n", "*Uncallable closure\n", "*Uncallable closure\n", "*Uncallable closure\n", "*Uncallable closure\n", "*Uncallable closure\n", "*Uncallable closure\n", "*Uncallable closure\n" })
test_forms_are_uncallable() {
  int x;
  return ({ catch(funcall(#'=, 1, 2)), catch(funcall(#'+=, 1, 2)), catch(funcall(#'&&, 1, 2)),
            catch(funcall(#'||, 1, 2)), catch(funcall(#'?, 1, 2)), catch(funcall(#',, 1, 2)),
            catch(funcall(#'return, 1)), catch(funcall(#'do, 1, 2, 3)), catch(funcall(#'sscanf, "1", "%d", &x)),
            catch(funcall(#'({, 1)), catch(funcall(#'([, ({ 1, 2 }))), catch(funcall(#'break)) });
}
// A lambda that calls itself without end runs out of frames, not of the
// driver's own stack.
mixed endless;
// expect: "*Too deep recursion.\n"
test_endless_lambda() {
  endless = lambda(({ 'n }), ({ #'funcall, ({ #'endless }), ({ #'+, 'n, 1 }) }));
  return catch(funcall(endless, 0));
}
// expect: "*Too long evaluation. Execution aborted.\n"
test_endless_loop_in_lambda() { return catch(funcall(lambda(0, ({ #'while, 1, 0 })))); }
