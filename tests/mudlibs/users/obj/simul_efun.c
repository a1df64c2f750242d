// No simulated efuns in this world.
