// A program reached twice through virtual inherits: its functions and its
// one variable are shared by both ways in.
inherit "lib/vleft";
inherit "lib/vright";
// which() comes first from lib/dup_other, then again from lib/dup_twice,
// whose own table holds which() twice: once as the function, once as a
// redirect to it (the nomask copy). The redirect must not take the name:
// it did, the entries redirected to one another in a ring, and the
// compiler crashed building the name index.
virtual inherit "lib/dup_other";
inherit "lib/dup_twice";
// Two plain inherits of programs that share lib/vshared virtually, each
// with a variable of its own. lib/vsecond's initialiser and its explicit
// call vshared::get_shared() used to take lib/vshared's variables at
// lib/vsecond's place in this object, which is lib/vfirst's variable:
// first was overwritten with 5 and the explicit call read it.
inherit "lib/vfirst";
inherit "lib/vsecond";
// lib/vboth reads its virtual copy of lib/vsecond's variable by name. The
// variable was looked for in the first inherit of lib/vboth whose range
// held its index, the plain copy of lib/vsecond, whose range also spans
// the shared variable of lib/vshared: the read gave shared's value.
inherit "lib/vboth";
int *seen = ({ shared });

// expect: ({ 5 })
test_initialised_once() { return seen; }
// expect: 7
test_write_through_one_read_through_other() { right_writes(7); return left_reads(); }
// expect: 7
test_same_variable_by_name() { return shared; }
// expect: 2
test_first_which_kept() { return which(); }
// expect: ({ 1, 2 })
test_neighbour_keeps_its_value() { return ({ query_first(), query_second() }); }
// expect: ({ 8, 8, 1 })
test_explicit_call_sees_shared() { set_shared(8); return ({ shared_explicitly(), shared, query_first() }); }
// expect: 2
test_virtual_copy_read_by_name() { return second_by_name(); }
