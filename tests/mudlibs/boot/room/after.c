// Preloaded after the failing lines: loading went on.
void reset(int arg) { if (!arg) write("room/after loaded\n"); }
