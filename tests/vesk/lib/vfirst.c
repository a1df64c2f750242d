// Inherited plainly by tests/vesk/virtual_inherits.c before lib/vsecond:
// its own variable lies just before lib/vsecond's.
virtual inherit "lib/vshared";
int first = 1;
int query_first() { return first; }
