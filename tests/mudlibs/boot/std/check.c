// What the test objects inherit: a result is 1 when the value is the one
// wanted, else a text saying what came instead. Arrays and mappings are
// compared by their printed form.

mixed expect(mixed got, mixed want) {
  if (got == want) return 1;
  if ((pointerp(got) || mappingp(got)) && sprintf("%O", got) == sprintf("%O", want)) return 1;
  return sprintf("got %O, want %O", got, want);
}
