// Inherited by lib/dup_twice both virtually and plainly (nomask), which
// leaves lib/dup_twice with a redirect entry for which().
int which() { return 1; }
