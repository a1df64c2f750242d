// An object that gets shadowed: f() is answered by the shadow, g() is not.
string f() { return "f of shadowed"; }
string g() { return "g of shadowed"; }
nomask string fixed() { return "fixed"; }
object self() { return this_object(); }
