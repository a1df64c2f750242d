// A program reached twice through virtual inherits: its functions and its
// one variable are shared by both ways in.
inherit "lib/vleft";
inherit "lib/vright";
int *seen = ({ shared });

// expect: ({ 5 })
test_initialised_once() { return seen; }
// expect: 7
test_write_through_one_read_through_other() { right_writes(7); return left_reads(); }
// expect: 7
test_same_variable_by_name() { return shared; }
