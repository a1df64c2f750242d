// The target of call_other tests: public, static and private functions,
// and functions that report how they were called.
int calls;

int add(int a, int b) { calls++; return a + b; }
static int hidden() { return 1; }
private int secret() { return 2; }
object caller() { return previous_object(); }
int depth() { return caller_stack_depth(); }
int external() { return extern_call(); }
int count() { return calls; }
int self_hidden() { return call_other(this_object(), "hidden"); }
mixed fail() { return 1 / 0; }
mixed chain(object next) { return call_other(next, "report"); }
int modify(int x) { x = 99; return x; }
object self() { return this_object(); }
