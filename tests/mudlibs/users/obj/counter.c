// A number that every player's answer takes the next one of, so the tests
// see in which order the driver took the users' lines.
int last;

int next() { return ++last; }
