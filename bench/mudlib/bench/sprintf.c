// Formatting lines with sprintf: numbers, padded strings and hexadecimal.
string *words;

setup(int *sizes) {
  words = ({ "alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta" });
}

// sizes: lines per repetition, repetitions. The result is the total
// length of the lines.
run(int *sizes) {
  int rep, i, total;
  string line;
  for (rep = 0; rep < sizes[1]; rep++)
    for (i = 0; i < sizes[0]; i++) {
      line = sprintf("%6d %-8s|%5x %s\n", i, words[i % 8], i * 7, words[(i * 3) % 8]);
      total += strlen(line);
    }
  return "" + total;
}
