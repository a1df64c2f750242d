// The master of the file tests: it records every question about a path,
// refuses everything below "secure", sends "notes" to "room/notes.txt" and
// lets the rest through.
string *asked = ({});

string creator_file(string file) { return "joe"; }

mixed check(string kind, mixed path, mixed who, string fun, mixed ob) {
  asked += ({ kind + " " + path + " " + who + " " + fun + " " +
              (objectp(ob) ? file_name(ob) : "0") });
  if (stringp(path) && (path[0..5] == "secure" || path[0..6] == "/secure")) return 0;
  if (path == "notes") return "/room/notes.txt";
  return 1;
}

mixed valid_read(mixed path, mixed who, string fun, mixed ob) { return check("read", path, who, fun, ob); }
mixed valid_write(mixed path, mixed who, string fun, mixed ob) { return check("write", path, who, fun, ob); }

string *questions() { string *q; q = asked; asked = ({}); return q; }
