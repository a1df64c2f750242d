// Internal, inherited and "::" calls, varargs and missing or surplus
// arguments, references as arguments, and recursion.
inherit "lib/middle";

three(a, b, c) { return ({ a, b, c }); }
sum2(a, b) { return a + b; }
set7(y) { y = 7; }
add_one(y) { y += 1; }
fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
many_locals(a) { int b, c, d;  b = a + 1; c = b + 1; d = c + 1; return ({ a, b, c, d }); }

// expect: "middle"
test_redefined() { return who(); }
// expect: "I am middle"
test_inherited_function_calls_redefinition() { return describe(); }
// expect: "base"
test_double_colon() { return who_above(); }
// expect: "I am middle"
test_double_colon_in_own_inherit() { return ::describe(); }
// expect: "static in base"
test_static_inherited() { return hidden(); }
// expect: "private in base"
test_private_reached_through_base() { return call_secret(); }
// expect: "hello you"
test_varargs_missing() { return greet("you"); }
// expect: "hi you"
test_varargs_given() { return greet("you", "hi"); }
// expect: 1
test_inherited_variable_first() { return bump(); }
// expect: 2
test_inherited_variable_kept() { return bump(); }
// expect: ({ 1, 0, 0 })
test_missing_arguments() { return three(1); }
// expect: 6
test_surplus_arguments() { return sum2(1, 5, 100); }
// expect: ({ 3, 4, 5, 6 })
test_locals_start_at_zero() { return many_locals(3); }
// expect: 7
test_reference_argument() { int x;  set7(&x); return x; }
// expect: 42
test_reference_add() { int x; x = 41; add_one(&x); return x; }
// expect: 610
test_recursion() { return fib(15); }
// expect: OBJ(calls)
test_this_object() { return this_object(); }
// expect: 0
test_no_previous_object() { return previous_object(); }
// expect: 1
test_extern_call() { return extern_call(); }
// expect: 0
test_caller_stack_depth_at_top() { return caller_stack_depth(); }
// expect: "lib/base"
test_function_exists_inherited() { return function_exists("describe", this_object()); }
// expect: "calls"
test_function_exists_own() { return function_exists("three", this_object()); }
// expect: 0
test_function_exists_missing() { return function_exists("nothing_here", this_object()); }
// expect: "lib/middle"
test_function_exists_redefined() { return function_exists("who", this_object()); }
