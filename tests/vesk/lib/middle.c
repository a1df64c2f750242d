// Inherits base and redefines who(); calls up the chain with "::".
inherit "lib/base";

string who() { return "middle"; }
string who_above() { return ::who(); }
