// A player of the user tests: greets, asks for a name and a hidden
// password with input_to, then answers every line through a chain of
// input_to calls. The words it knows exercise what the tests look at:
// addresses, users(), byte 255 in world text (a raw byte in this file), long output, snoop, exec,
// remove_interactive, destruction, and real commands through actions.
string name;

string query_name() { return name; }

int logon() {
    write("Welcome to the test world.\nName: ");
    input_to("got_name");
    return 1;
}

void got_name(string s) {
    name = s;
    write("Hello " + s + ". Password: ");
    input_to("got_password", 1);
}

void got_password(string s) {
    write("\nPassword of " + strlen(s) + " characters.\n");
    input_to("got_line");
}

object find_user(string who) {
    object *all;
    int i;
    all = users();
    for (i = 0; i < sizeof(all); i++)
        if (all[i]->query_name() == who) return all[i];
    return 0;
}

// Lines of the form "line N of TOTAL: " and a fixed tail, TOTAL in all.
void many_lines(int total) {
    int i;
    for (i = 1; i <= total; i++)
        write("line " + i + " of " + total + ": ..........................................\n");
}

// TOTAL pieces of 8192 characters each, without line ends.
void many_blobs(int total) {
    string blob;
    int i;
    blob = "0123456789abcdef";
    while (strlen(blob) < 8192) blob += blob;
    for (i = 0; i < total; i++) write(blob);
}

// After exec: this object now has the connection.
void take_over(string who) {
    name = who;
    write("You are now " + file_name(this_object()) + ".\n");
    input_to("got_line");
}

void cmd_echo(string arg) { write("You said: " + arg + "\n"); }

int do_echo(string arg) {
    cmd_echo(arg);
    return 1;
}

void got_line(string s) {
    string rest;
    int n;
    object other;
    if (s == "ip") write("ip=" + query_ip_number(this_object()) + "\n");
    else if (s == "users") write("users=" + sizeof(users()) + "\n");
    else if (s == "iac") write("aÿb\n");
    else if (s == "seq") write("seq=" + "obj/counter"->next() + "\n");
    else if (sscanf(s, "many %d", n) == 1) { many_lines(n); write("done\n"); }
    else if (sscanf(s, "blobs %d", n) == 1) { many_blobs(n); write("done\n"); }
    else if (sscanf(s, "snoop %s", rest) == 1) {
        other = find_user(rest);
        write("snoop=" + (other ? snoop(this_object(), other) : -2) + "\n");
    }
    else if (s == "unsnoop") write("unsnoop=" + snoop(this_object()) + "\n");
    else if (s == "exec") {
        other = clone_object("obj/player");
        if (exec(other, this_object())) {
            other->take_over(name);
            destruct(this_object());
            return;
        }
        write("exec failed\n");
    }
    else if (s == "commands") {
        // From here on lines are commands of the world's dispatch.
        enable_commands();
        move_object(this_object(), "room/start");
        add_action("do_echo", "echo");
        write("Commands on.\n");
        return;
    }
    else if (s == "die") {
        write("Dying.\n");
        destruct(this_object());
        return;
    }
    else if (s == "quit") {
        write("Bye.\n");
        remove_interactive(this_object());
        return;
    }
    else write("line=[" + s + "]\n");
    input_to("got_line");
}
