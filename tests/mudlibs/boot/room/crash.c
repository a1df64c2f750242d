// A preloaded object whose creation fails with a runtime error.
void reset(int arg) {
  int zero;
  if (!arg) zero = 1 / zero;
}
