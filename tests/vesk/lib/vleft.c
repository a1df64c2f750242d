/* Reads the variable through get_shared(), so left_reads() gives 5 until something writes it. */
virtual inherit "lib/vshared";
int left_reads() { return get_shared(); }
