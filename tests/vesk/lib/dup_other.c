// Another which(), met first by tests/vesk/virtual_inherits.c.
int which() { return 2; }
