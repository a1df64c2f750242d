// Preloaded first; its reset shows that preloading reached it.
void reset(int arg) { if (!arg) write("room/start loaded\n"); }
