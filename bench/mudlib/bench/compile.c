// Compile speed: loading a generated file of functions (gen/code<lines>.c,
// written by the runner) is the measured work; calling each of its
// functions afterwards checks that it compiled right.
setup(int *sizes) {}

run(int *sizes) {
  call_other("gen/code" + sizes[0], "f0", 0, 0);
  return 0;
}

// The sum of every generated function's answer.
check(int *sizes) {
  object code;
  int i, sum;
  code = find_object("gen/code" + sizes[0]);
  for (i = 0; function_exists("f" + i, code); i++)
    sum = (sum + call_other(code, "f" + i, i, 7)) % 1000003;
  return i + " " + sum;
}
