// Every message of the lambda compiler, each from a body that provokes it.
err(args, body) { return catch(lambda(args, body)); }
err0(body) { return err(0, body); }
int counter;

nested(depth) { mixed b; int i; b = 1; for (i = 0; i < depth; i++) b = ({ #'+, b, 1 }); return b; }
numbers(n) { mixed a; int i; a = allocate(n); for (i = 0; i < n; i++) a[i] = i; return a; }
// A comma form of n assignments of 5 bytes each.
assignments(n) { mixed b, e; int i; e = ({ #'=, 'a, 7 }); b = allocate(n + 1); b[0] = #',; for (i = 1; i <= n; i++) b[i] = e; return b; }
symbols(n) { mixed s; int i; s = ({ }); for (i = 0; i < n; i++) s += ({ quote("s" + i) }); return s; }

// expect: "*Illegal argument type to lambda()\n"
test_argument_not_a_symbol() { return err(({ 1 }), 0); }
// expect: "*Illegal argument type to lambda()\n"
test_argument_with_two_quotes() { return err(({ ''a }), 0); }
// expect: "*Double symbol name in lambda arguments\n"
test_double_argument() { return err(({ 'a, 'a }), 0); }
// expect: "*Missing function\n"
test_missing_function() { return err0(({ 1, 2 })); }
// expect: "*Missing function\n"
test_empty_call() { return err0(({ })); }
// expect: "*Symbol 'q' not bound\n"
test_unbound_symbol() { return err0('q); }
// expect: "*Too many arguments to #'return\n"
test_return_arguments() { return err0(({ #'return, 1, 2 })); }
// expect: "*Missing value in assignment\n"
test_assignment_without_value() { return err0(({ #'=, 'a })); }
// expect: "*Bad number of arguments to #'+=\n"
test_add_assign_arguments() { return err0(({ #'+=, 'a })); }
// expect: "*Bad number of arguments to #'-=\n"
test_subtract_assign_arguments() { return err0(({ #'-=, 'a, 1, 2 })); }
// expect: "*Missing argument(s) to #'sscanf\n"
test_sscanf_arguments() { return err0(({ #'sscanf, "x" })); }
// expect: "*Missing argument(s) to #'&\n"
test_and_without_arguments() { return err0(({ #'& })); }
// expect: "*Reference value in bad position\n"
test_reference_in_bad_position() { return err0(({ #'&, 'a })); }
// expect: "*Wrong number of arguments to #'!\n"
test_not_arguments() { return err0(({ #'!, 1, 2 })); }
// expect: "*Missing argument(s) to #'while\n"
test_while_arguments() { return err0(({ #'while, 1 })); }
// expect: "*Missing argument(s) to #'do\n"
test_do_arguments() { return err0(({ #'do, 1, 2 })); }
// expect: "*Bad argument to #'([\n"
test_mapping_entry_not_an_array() { return err0(({ #'([, 1 })); }
// expect: "*#'([ : Inconsistent value count.\n"
test_mapping_widths_differ() { return err0(({ #'([, ({ 1, 2 }), ({ 3 }) })); }
// expect: "*Bad number of arguments to #'[<..\n"
test_extract_from_end_arguments() { return err0(({ #'[<.., "a" })); }
// expect: "*Unimplemented operator break for lambda()\n"
test_break_form() { return err0(({ #'break })); }
// expect: "*Illegal lvalue\n"
test_number_as_lvalue() { return err0(({ #'=, 1, 2 })); }
// expect: "*Illegal lvalue\n"
test_range_of_a_value_as_lvalue() { return err0(({ #'=, ({ #'[..], "abc", 0, 1 }), "x" })); }
// expect: "*Argument to variable\n"
test_variable_with_arguments() { return err0(({ #'counter, 1 })); }
// expect: "*Unimplemented closure type for lambda()\n"
test_lambda_in_call_position() { return err0(({ lambda(0, 1) })); }
// expect: "*Too many arguments to +\n"
test_operator_arguments() { return err0(({ #'+, 1, 2, 3 })); }
// expect: "*Too few arguments to strlen\n"
test_efun_arguments() { return err0(({ #'strlen })); }
// expect: "*Too deep recursion inside lambda()\n"
test_recursion_limit() { return err0(nested(300)); }
// expect: 101
test_deep_but_allowed() { return funcall(lambda(0, nested(100))); }
// expect: "*Too many symbols in lambda()\n"
test_too_many_arguments() { return err(symbols(256), 0); }
// expect: 255
test_most_arguments() { return sizeof(symbols(255)) + (closurep(lambda(symbols(255), 0)) - 1); }
// expect: "*Too many symbols in lambda()\n"
test_too_many_locals() {
  mixed body, s; int i;
  s = symbols(256);
  body = ({ #', });
  for (i = 0; i < 256; i++) body += ({ ({ #'=, s[i], i }) });
  return err0(body);
}
// expect: ({ "*Too many arguments to #'sscanf\n", "*Too many arguments to efun closure\n", "*Too many arguments to lfun closure\n" })
test_argument_limits() {
  return ({ err0(({ #'sscanf, "x", "y" }) + numbers(254)), err0(({ #'call_other }) + numbers(256)),
            err0(({ #'err0 }) + numbers(256)) });
}
// expect: "*Unimplemented\n"
test_branch_too_far() { return err(({ 'x }), ({ #'?, 'x, ({ #',, assignments(2500), assignments(2500), assignments(2000) }), 2 })); }
// expect: 7
test_branch_far_but_allowed() {
  return funcall(lambda(({ 'x }), ({ #'?, 'x, ({ #',, assignments(2500), assignments(2500), assignments(1000) }), 2 })), 1);
}
