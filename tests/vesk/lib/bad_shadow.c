// Tries to shadow a nomask function, and to shadow itself.
string fixed() { return "not allowed"; }
mixed attach(object ob) { return catch(shadow(ob, 1)); }
mixed attach_self() { return catch(shadow(this_object(), 1)); }
