// The efuns that call back into Vesk code take closures of every callable
// kind as well as function names: sort_array, filter_array, map_array,
// walk_mapping, filter_mapping and map_mapping.
mixed seen;
static descending(a, b) { return a < b; }
is_even(x) { return x % 2 == 0; }
note(key, value) { seen += ({ key, value }); }
times(x, n) { return x * n; }
store_through(value, target) { target = value; return value; }
add_through(key, value, target) { target += value; }

// expect: ({ 1, 2, 3, 4 })
test_sort_with_operator() { return sort_array(({ 3, 1, 4, 2 }), #'>); }
// expect: ({ 4, 3, 2, 1 })
test_sort_with_own_static_function() { return sort_array(({ 3, 1, 4, 2 }), #'descending); }
// expect: ({ "a", "bb", "ccc" })
test_sort_with_lambda() {
  return sort_array(({ "ccc", "a", "bb" }), lambda(({ 'x, 'y }), ({ #'>, ({ #'strlen, 'x }), ({ #'strlen, 'y }) })));
}
// expect: ({ 4, 3, 2, 1 })
test_sort_by_name_still_works() { return sort_array(({ 3, 1, 4, 2 }), "descending", this_object()); }
// expect: ({ 2, 4 })
test_filter_with_function_closure() { return filter_array(({ 1, 2, 3, 4 }), #'is_even); }
// expect: ({ 3, 4 })
test_filter_with_lambda_and_extra() {
  return filter_array(({ 1, 2, 3, 4 }), lambda(({ 'x, 'limit }), ({ #'>, 'x, 'limit })), 2);
}
// expect: ({ 3, 6, 9 })
test_map_with_extra_argument() { return map_array(({ 1, 2, 3 }), #'times, 3); }
// expect: ({ 1, 2, 3 })
test_map_with_efun_closure() { return map_array(({ "a", "bb", "ccc" }), #'strlen); }
// expect: ({ "A", "B" })
test_map_with_bound_lambda() {
  return map_array(({ "a", "b" }), bind_lambda(unbound_lambda(({ 's }), ({ #'capitalize, 's }))));
}
// expect: "*Too many arguments to strlen\n"
test_map_error_in_closure() { return catch(map_array(({ "a" }), #'strlen, 1)); }
// expect: ({ "k", 1 })
test_walk_mapping_with_closure() { seen = ({ }); walk_mapping(([ "k": 1 ]), #'note); return seen; }
// expect: ([ "b": 2 ])
test_filter_mapping_with_lambda() {
  return filter_mapping(([ "a": 1, "b": 2 ]), lambda(({ 'k }), ({ #'==, 'k, "b" })));
}
// expect: ([ "a": 2, "b": 4 ])
test_map_mapping_with_closure() {
  return map_mapping(([ "a": 1, "b": 2 ]), lambda(({ 'k, 'm }), ({ #'*, ({ #'[, 'm, 'k }), 2 })), ([ "a": 1, "b": 2 ]));
}
// expect: ({ 0, 0 })
test_map_with_variable_closure() { seen = 0; return map_array(({ 0, 0 }), lambda(({ 'x }), ({ #'seen }))); }
// expect: "*Bad argument 2 to filter_array()\n"
test_filter_with_number() { return catch(filter_array(({ 1 }), 5)); }
// A reference passed as an extra argument reaches every call, and stays
// usable for the next one: references to a range, a character, an element
// and a variable, through closures and function names.
// expect: ({ "aYd", "aYd", "Yb", ({ 1, 9, 8 }), 9, 5 })
test_reference_as_extra_argument() {
  string s, t, u;
  mixed *a;
  int n;
  s = "abcd"; t = "abcd"; u = "ab"; a = ({ 1, 2, 3 });
  map_array(({ "X", "Y" }), #'store_through, &(s[1..2]));
  map_array(({ "X", "Y" }), "store_through", this_object(), &(t[1..2]));
  filter_array(({ 'X', 'Y' }), #'store_through, &(u[0]));
  map_array(({ 8, 9 }), lambda(({ 'v, 'r }), ({ #'=, 'r, 'v })), &(a[1]));
  map_array(({ 8, 9 }), #'store_through, &n);
  walk_mapping(([ "k": 5 ]), #'add_through, &(a[<1]));
  return ({ s, t, u, a, n, a[2] - 3 });
}

// An error thrown out of a walk_mapping callback nested in a map_mapping
// callback, after it deleted its own key, leaves nothing behind that still
// refers to the deleted entry.
mixed nested_map;
drop_and_throw(k, v) { m_delete(nested_map, k); throw("out"); }
walk_inside(k, v) { walk_mapping(nested_map, "drop_and_throw"); return 1; }
// expect: ({ "out", 1 })
test_error_out_of_nested_mapping_callbacks() {
  nested_map = ([ 1: 2, "a": 3 ]);
  return ({ catch(map_mapping(nested_map, "walk_inside")), sizeof(nested_map) });
}
