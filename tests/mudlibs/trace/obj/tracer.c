// A user of the trace tests. After a greeting it answers lines through
// input_to:
//   allow / deny      whether the master lets this user trace
//   trace N           trace(N), answers "old=" with the previous flags
//   prefix TEXT       traceprefix(TEXT); "prefix 0" clears the prefix
//   run               a direct call of add(2, 3), answers "sum=5"
//   other             add(2, 3) through call_other, answers "sum=5"
//   bad               trace("x") inside catch, answers the error text
// Every answer ends with a line "end".
int allowed;

int may_trace() { return allowed; }

int add(int a, int b) { return a + b; }

int logon() {
    write("ready\n");
    input_to("line");
    return 1;
}

void line(string s) {
    int n;
    string text;
    mixed not_a_number;
    if (s == "allow") { allowed = 1; write("allowed\n"); }
    else if (s == "deny") { allowed = 0; write("denied\n"); }
    else if (sscanf(s, "trace %d", n) == 1) write("old=" + trace(n) + "\n");
    else if (s == "prefix 0") write("old prefix=" + traceprefix(0) + "\n");
    else if (sscanf(s, "prefix %s", text) == 1) write("old prefix=" + traceprefix(text) + "\n");
    else if (s == "run") write("sum=" + add(2, 3) + "\n");
    else if (s == "other") write("sum=" + call_other(this_object(), "add", 2, 3) + "\n");
    else if (s == "bad") {
        not_a_number = "x";
        write("error=" + catch(trace(not_a_number)));
    }
    write("end\n");
    input_to("line");
}
