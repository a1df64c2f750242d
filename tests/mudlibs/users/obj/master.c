// The master of the world the user tests log on to: every connection gets
// a new player object, and every question of rights is answered yes.

object connect() { return clone_object("obj/player"); }

// The simul_efun object must be loaded before its name is given.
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

int valid_exec(string name, object new_ob, object old_ob) { return 1; }
int valid_snoop(object me, object you) { return 1; }
int valid_query_snoop(object ob) { return 1; }
