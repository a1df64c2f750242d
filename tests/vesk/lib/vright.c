/* Writes through set_shared(), so an object also inheriting lib/vleft sees the value in
   left_reads(). */
virtual inherit "lib/vshared";
void right_writes(int x) { set_shared(x); }
