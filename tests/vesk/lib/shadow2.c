// A second shadow, put on top of the first.
string f() { return "f of shadow2"; }
mixed attach(object ob) { return shadow(ob, 1); }
void detach() { unshadow(); }
