// What the master's compile_object makes for names without a file.
string kind() { return "virtual"; }
