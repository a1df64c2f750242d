// Reaches lib/vshared's code explicitly, as its initialiser does: the
// shared variable must be the one the object holds, wherever this program
// lands in the inheritor.
virtual inherit "lib/vshared";
int second = 2;
int query_second() { return second; }
int shared_explicitly() { return vshared::get_shared(); }
