// The master of the trace tests' world: each connection gets a tracer,
// and the right to trace is whatever that tracer says about itself.

object connect() { return clone_object("obj/tracer"); }

mixed get_simul_efun() {
    call_other("obj/simul_efun", "loaded");
    return "obj/simul_efun";
}
mixed define_include_dirs() { return ({ "sys/%s" }); }
mixed creator_file(string name) { return "root"; }
mixed valid_read(string path, mixed euid, string fun, object caller) { return 1; }
mixed valid_write(string path, mixed euid, string fun, object caller) { return 1; }
int prepare_destruct(object ob) { return 0; }
void disconnect(object ob) { }
void remove_player(object ob) { destruct(ob); }

// Asked by trace() and traceprefix().
int query_player_level(string what) {
    return what == "trace" && this_player() && this_player()->may_trace();
}
