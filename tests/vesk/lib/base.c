// A program that others inherit: a variable of its own, a static and a
// private function, and functions that the inheritors redefine.
int base_counter;

string who() { return "base"; }
string describe() { return "I am " + who(); }
static string hidden() { return "static in base"; }
private string secret() { return "private in base"; }
string call_secret() { return secret(); }
int bump() { return ++base_counter; }
varargs string greet(string name, string greeting) {
  if (!greeting) greeting = "hello";
  return greeting + " " + name;
}
