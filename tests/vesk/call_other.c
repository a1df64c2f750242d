// call_other: by object and by name, static, private and missing
// functions, the calling object, errors in the called object, references.
report() { return ({ previous_object(), previous_object(1), previous_object(70) }); }

// expect: 5
test_by_name() { return call_other("lib/callee", "add", 2, 3); }
// expect: 9
test_arrow() { return "lib/callee"->add(4, 5); }
// expect: 2
test_state_kept() { return "lib/callee"->count(); }
// expect: 0
test_static_function() { return call_other("lib/callee", "hidden"); }
// expect: 0
test_private_function() { return call_other("lib/callee", "secret"); }
// expect: 0
test_missing_function() { return call_other("lib/callee", "no_such_function"); }
// expect: 0
test_missing_function_again() { return call_other("lib/callee", "no_such_function"); }
// expect: 1
test_static_from_itself() { return call_other("lib/callee", "self_hidden"); }
// expect: OBJ(call_other)
test_previous_object() { return call_other("lib/callee", "caller"); }
// expect: ({ OBJ(lib/callee), OBJ(call_other), 0 })
test_previous_object_chain() { return call_other("lib/callee", "chain", this_object()); }
// expect: 1
test_extern_call() { return call_other("lib/callee", "external"); }
// expect: 1
test_caller_stack_depth() { return call_other("lib/callee", "depth"); }
// expect: "*call_other() failed\n"
test_loading_fails() { return catch(call_other("lib/nonexistent", "f")); }
// expect: "*Illegal function name in call_other: :x\n"
test_colon_name() { return catch(call_other("lib/callee", ":x")); }
// expect: "*Bad argument 1 to call_other()\n"
test_bad_target() { return catch(call_other(3, "f")); }
// expect: "*Bad argument 2 to call_other()\n"
test_bad_name() { return catch(call_other("lib/callee", 3)); }
// expect: "*Division by zero\n"
test_error_in_callee() { return catch(call_other("lib/callee", "fail")); }
// expect: 5
test_reference_is_not_shared() { int x; x = 5; call_other("lib/callee", "modify", x); return x; }
// expect: ({ 1, 12 })
test_call_resolved() { int r, found; found = call_resolved(&r, "lib/callee", "add", 5, 7); return ({ found, r }); }
// expect: ({ 0, 3 })
test_call_resolved_missing() { int r, found; r = 3; found = call_resolved(&r, "lib/callee", "none"); return ({ found, r }); }
