// No simulated efuns in this world.
void loaded() { }
