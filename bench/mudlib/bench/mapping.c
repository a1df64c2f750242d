// A mapping with integer and string keys: insert, look up, delete.
setup(int *sizes) {}

// sizes: n, repetitions; n integer keys and n string keys in a new
// mapping each time. The result is the size left after deleting the even
// keys and a checksum of the looked-up values.
run(int *sizes) {
  mapping m;
  int n, rep, i, sum;
  n = sizes[0];
  for (rep = 0; rep < sizes[1]; rep++) {
    m = allocate_mapping(0, 1);
    for (i = 0; i < n; i++) {
      m[i] = i;
      m["k" + i] = i * 2;
    }
    for (i = 0; i < n; i++)
      sum = (sum + m[i] + m["k" + i]) % 1000003;
    for (i = 0; i < n; i += 2) {
      m_delete(m, i);
      m_delete(m, "k" + i);
    }
  }
  return sizeof(m) + " " + sum;
}
