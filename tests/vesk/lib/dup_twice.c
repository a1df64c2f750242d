/* Defines no function itself; both inherits supply the same which(), returning 1. */
virtual inherit "lib/dup_base";
nomask inherit "lib/dup_base";
