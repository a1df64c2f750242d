// catch and throw, the message of each kind of runtime error, raise_error,
// the evaluation cost limit and the recursion limit.
int zero;
string text = "abc";
mixed *arr = ({ 1, 2, 3 });

recurse(n) { return recurse(n + 1); }
endless() { while (1) ; }
undefined_function();
call_undefined() { return undefined_function(); }

// expect: "*Division by zero\n"
test_division() { return catch(1 / zero); }
// expect: "*Modulus by zero.\n"
test_modulus() { return catch(1 % zero); }
// expect: "*Index out of bounds\n"
test_index_out_of_bounds() { return catch(arr[3]); }
// expect: "*Illegal index\n"
test_illegal_index() { return catch(arr[-1]); }
// expect: "*(value)Indexing on illegal type.\n"
test_indexing_illegal_type() { return catch(zero[1]); }
// expect: "*Bad argument 1 to allocate()\n"
test_bad_efun_argument() { return catch(allocate("x")); }
// expect: "*Illegal array size: 5000.\n"
test_efun_error() { return catch(allocate(5000)); }
// expect: "*Bad type of arg to '+'\n"
test_bad_operand() { return catch(arr + 1); }
// expect: "*Too deep recursion.\n"
test_recursion_limit() { return catch(recurse(0)); }
// expect: "*Too long evaluation. Execution aborted.\n"
test_cost_limit() { return catch(endless()); }
// expect: 1
test_cost_left_after_caught_limit() {
  mixed r;
  int i;
  r = catch(endless());
  for (i = 0; i < 300; i++) ;
  return get_eval_cost() > 0 && get_eval_cost() <= 2000;
}
// expect: 1
test_full_budget_again() { return get_eval_cost() > 99000; }
// expect: error: Too long evaluation. Execution aborted.
test_uncaught_cost_limit() { endless(); }
// expect: 1
test_full_budget_after_uncaught_limit() { return get_eval_cost() > 99000; }
// expect: "*Undefined function: undefined_function\n"
test_undefined_function() { return catch(call_undefined()); }
// expect: 5
test_throw_number() { return catch(throw(5)); }
// expect: ({ 1, 2 })
test_throw_array() { return catch(throw(({ 1, 2 }))); }
// expect: error: Throw with no catch.
test_throw_outside_catch() { throw(5); }
// expect: "*x%s\n"
test_raise_error_is_not_a_format() { return catch(raise_error("x%s\n")); }
// expect: error: plain message
test_raise_error_uncaught() { raise_error("plain message\n"); }
// expect: "*Bad argument 1 to raise_error()\n"
test_raise_error_bad_argument() { return catch(raise_error(5)); }
// expect: 0
test_catch_without_error() { return catch(zero + 1); }
// expect: ({ 7, 0, 7 })
test_catch_keeps_the_stack() { int a; mixed r; a = 7; r = catch(a + 1); return ({ a, r, a }); }
// expect: "*Division by zero\n"
test_nested_catch() { return catch(catch(1 / zero) + 1 / zero); }
// expect: "*Division by zero\n"
test_inner_catch_first() { return catch(1 / zero) + catch(1 / zero)[0..-1]; }
// expect: "*Bad stack pointer.\n"
test_break_point_inconsistent() { return catch(({ 1, break_point() })); }
// expect: 0
test_break_point_consistent() { break_point(); return 0; }
// expect: 3
test_error_in_one_catch_leaves_locals() {
  int a, b;
  a = 1;
  b = 2;
  catch(a = 1 / zero);
  return a + b;
}
