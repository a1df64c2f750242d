// A preload line naming a file that does not compile.
void reset(int arg) { this is not code }
