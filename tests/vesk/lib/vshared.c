// Inherited virtually by lib/vleft and lib/vright: one variable, with an
// initialiser, and the functions that read and write it.
int shared = 5;
int get_shared() { return shared; }
void set_shared(int x) { shared = x; }
