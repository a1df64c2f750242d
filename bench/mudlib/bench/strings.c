// String building with += of short strings, then explode and implode of
// the sentence, repeated.
string *words;

setup(int *sizes) {
  words = ({ "alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta" });
}

// sizes: words per sentence, repetitions. The result sums the length of
// every imploded sentence and the number of its words.
run(int *sizes) {
  int rep, i, total;
  string sentence, joined;
  string *parts;
  for (rep = 0; rep < sizes[1]; rep++) {
    sentence = "";
    for (i = 0; i < sizes[0]; i++) {
      if (i) sentence += " ";
      sentence += words[(i + rep) % 8];
    }
    parts = explode(sentence, " ");
    joined = implode(parts, "-");
    total += strlen(joined) + sizeof(parts);
  }
  return "" + total;
}
