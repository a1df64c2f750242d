// The driver's entry point.
int main() { return 1; }
