// Named only after the first 1000 characters of an overlong preload line:
// it must never be preloaded.
void reset(int arg) { if (!arg) write("room/tail loaded\n"); }
