// The object that the calls benchmark calls into.
int add(int a, int b) { return (a + b) % 1000003; }
