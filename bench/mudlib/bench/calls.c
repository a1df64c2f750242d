// Calls between two objects through call_other.
object peer;

setup(int *sizes) {
  call_other("bench/calls_peer", "add", 0, 0);
  peer = find_object("bench/calls_peer");
}

// sizes: calls per repetition, repetitions. The result is the
// accumulated value.
run(int *sizes) {
  int rep, i, n, acc;
  n = sizes[0];
  for (rep = 0; rep < sizes[1]; rep++)
    for (i = 0; i < n; i++)
      acc = peer->add(acc, i);
  return "" + acc;
}
