// Another object for closures that reach across objects: a visible and a
// static function, and a variable.
int hits;
visible(a, b) { hits++; return a + b; }
static hidden() { return "hidden"; }
query_hits() { return hits; }
me() { return this_object(); }
