// lib/vsecond twice: plainly, then virtually. The name second then means
// the virtual copy, which this program's code reads as a virtual variable.
inherit "lib/vsecond";
virtual inherit "lib/vsecond";
int second_by_name() { return second; }
