// Started by the master's flag "watch": once the master is gone, waits one
// more tick (so the driver has released the destructed record at the top
// of its loop) and then makes the master apply that brings a master back.
int ticks_without_master;

void watch() {
  if (find_object("obj/master")) {
    ticks_without_master = 0;
  } else if (++ticks_without_master == 2) {
    write("watcher asks the master\n");
    file_size("room/start.c");
    return;
  }
  call_out("watch", 1);
}

void start() { call_out("watch", 1); }
