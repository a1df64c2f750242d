// A shadow: answers f() itself and can still reach the shadowed object.
object target;

string f() { return "f of shadow"; }
string shadowed_f() { return call_other(target, "f"); }
mixed attach(object ob) {
  target = ob;
  return shadow(ob, 1);
}
void detach() { unshadow(); }
object self() { return this_object(); }
