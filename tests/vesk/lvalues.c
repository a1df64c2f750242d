// Assignments through every kind of lvalue: variables, elements, mapping
// values, characters and ranges, references to them, and the assignment
// operators on elements.
string text;

set7(y) { y = 7; }
store_twice(y) { y = "XYZ"; y = "Q"; }
reassign_then_store(y) { text = "new"; y = 'Q'; }
mixed kept, *kept_in;
keep(y) { kept = y; kept_in = ({ y }); }
store_nul(y) { y = 0; }

// expect: ({ "aXc", "abc" })
test_character_store() { string s, t; s = "abc"; t = s; s[1] = 'X'; return ({ s, t }); }
// expect: "hEYo"
test_string_range() { string s; s = "hello"; s[1..3] = "EY"; return s; }
// expect: ({ 1, 7, 8, 3 })
test_array_range() { mixed *a; a = ({ 1, 2, 3 }); a[1..1] = ({ 7, 8 }); return a; }
// expect: ({ 1, 9, 3 })
test_array_range_same_size() { mixed *a; a = ({ 1, 2, 3 }); a[1..1] = ({ 9 }); return a; }
// expect: "aQd"
test_reference_to_range() { string s; s = "abcd"; store_twice(&(s[1..2])); return s; }
// expect: 44
test_character_low_bits() { string s; s = "z"; s[0] = 300; return s[0]; }
// expect: "z"
test_string_into_character() { string s; s = "z"; s[0] = "str"; return s; }
// expect: "abc"
test_number_into_string_range() { string s; s = "abc"; s[0..1] = 5; return s; }
// expect: "a"
test_nul_cuts_string() { string s; s = "abc"; s[1] = 0; return s; }
// expect: "b"
test_increment_character() { string s; s = "a"; s[0]++; return s; }
// expect: ({ 1, 7, 3 })
test_reference_to_element() { mixed *a; a = ({ 1, 2, 3 }); set7(&(a[1])); return a; }
// expect: ([ "a": 1, "k": 7 ])
test_reference_to_mapping_value() { mapping m; m = ([ "a": 1 ]); set7(&(m["k"])); return m; }
// expect: "new"
test_stale_character_reference() { text = "abc"; reassign_then_store(&(text[0])); return text; }
// expect: 1
test_reading_does_not_create() { mapping m; mixed x; m = ([ "a": 1 ]); x = m["x"]; return sizeof(m); }
// expect: ([ "a": 1; 5 ])
test_second_mapping_value() { mapping m; m = ([ "a": 1; 2 ]); m["a", 1] = 5; return m; }
// expect: ({ 6, 2 })
test_element_add() { mixed *a; a = ({ 1, 2 }); a[0] += 5; return a; }
// expect: ({ 1, 9 })
test_reverse_element() { mixed *a; a = ({ 1, 2 }); a[<1] = 9; return a; }
// expect: "Zc"
test_nr_range_lvalue() { string s; s = "abc"; s[0..<2] = "Z"; return s; }
// expect: "abZ"
test_extract_lvalue() { string s; s = "abc"; s[2..] = "Z"; return s; }
// expect: 5
test_assignment_to_temporary() { return ({ 1, 2 })[0] = 5; }
// expect: ({ 1 })
test_copy_before_release() { mixed a; a = ({ ({ 1 }) }); a = a[0]; return a; }
// expect: "*Index out of bounds\n"
test_element_out_of_bounds() { mixed *a; a = ({ 1 }); return catch(a[1] = 2); }
// expect: "*(lvalue)Indexing on illegal type.\n"
test_indexing_a_number() { int n; return catch(n[0] = 1); }
// expect: "*Index out of bounds\n"
test_character_out_of_bounds() { string s; s = "ab"; return catch(s[2] = 'x'); }
// expect: "*(lvalue)range lvalue on illegal type.\n"
test_range_of_a_number() { int n; return catch(n[0..1] = "x"); }
// expect: "*Index out of bounds\n"
test_range_out_of_bounds() { string s; s = "ab"; return catch(s[0..5] = "x"); }
// expect: ({ 3, 3 })
test_assignment_value() { int a, b; a = b = 3; return ({ a, b }); }
// expect: ({ 2, 1, 2, 2 })
test_increment_forms() { int a, b, c; a = 1; b = a++; c = a; return ({ a, b, c, a-- + 1 - 1 + 0 * ++a }); }
// expect: "*++ of non-numeric argument\n"
test_increment_string() { string s; s = "a"; return catch(s++); }
// expect: ({ 7, 1 })
test_empty_mapping_literal_takes_values() { mapping m; m = ([ ]); m["k"] = 7; return ({ m["k"], get_type_info(m, 1) }); }
// expect: "*(lvalue)Indexing on illegal type.\n"
test_keys_only_literal_has_no_values() { mapping m; m = ([ "a", "b" ]); return catch(m["k"] = 7); }
// expect: ({ 5, ({ 5 }) })
test_reference_stored_as_its_value() { int x; x = 5; keep(&x); x = 6; return ({ kept, kept_in }); }
// expect: ({ "a", 1 })
test_nul_through_reference_cuts_string() { string s; s = "abc"; store_nul(&(s[1])); return ({ s, strlen(s) }); }
