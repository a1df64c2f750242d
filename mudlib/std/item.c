// A thing that can be looked at, taken and dropped. A file that inherits
// this sets the variables in its reset.

string name, short_desc, long_desc;
string *ids = ({});
int weight = 1;

int id(string s) { return s == name || member_array(s, ids) >= 0; }
string query_name() { return name; }
string query_short() { return short_desc; }
string query_long() { return long_desc; }
int query_weight() { return weight; }
int get() { return 1; }
int drop() { return 0; }
