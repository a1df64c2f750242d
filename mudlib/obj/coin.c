// A coin: the simplest thing there is.
inherit "std/item";

void reset(int arg) {
  if (arg) return;
  name = "coin";
  ids = ({ "gold coin" });
  short_desc = "a gold coin";
  long_desc = "An old gold coin with a crown on one side and a fish on the other.\n";
}
