// A torch: it gives light wherever it is, so dark places can be seen.
inherit "std/item";

void reset(int arg) {
  if (arg) return;
  name = "torch";
  short_desc = "a burning torch";
  long_desc = "A torch of pitch-soaked wood. It burns with a steady flame.\n";
  weight = 2;
  set_light(1);
}
