// Making text that a player typed safe to show to others. Every object that
// passes such text on inherits this (std/living, std/room).
//
// printable(): control characters (codes below 32, and 127) become blanks,
// so nobody can send a terminal escape sequence (clearing the screen,
// setting a window title) to another player's terminal. Everything else,
// bytes above 127 included, stays as it is.
//
// no_calls(): a run of "@" becomes a single "@". The driver expands
// "@@function:object@@" in notify_fail messages, which calls that function
// in that object; text a player typed must never be able to do that.
//
// fail_message(): what every notify_fail message with typed text in it
// goes through. (Control characters in it reach only the player who typed
// them; the message's own line ends stay.)

static string printable(string s) {
  int i, start, c;
  string out;
  if (!s) return s;
  for (i = 0; i < strlen(s); i++) {
    c = s[i];
    if ((c >= 0 && c < 32) || c == 127) break;
  }
  if (i == strlen(s)) return s;  // the common case: nothing to change
  out = "";
  start = 0;
  for (; i < strlen(s); i++) {
    c = s[i];
    if ((c >= 0 && c < 32) || c == 127) {
      if (i > start) out += s[start..i - 1];
      out += " ";
      start = i + 1;
    }
  }
  if (start < strlen(s)) out += s[start..];
  return out;
}

static string no_calls(string s) {
  int at, from;
  string out;
  if (!s || strstr(s, "@@") < 0) return s;
  out = "";
  from = 0;
  while ((at = strstr(s, "@@", from)) >= 0) {
    out += s[from..at];  // up to and including the first "@"
    from = at + 1;
    while (from < strlen(s) && s[from] == '@') from++;
  }
  if (from < strlen(s)) out += s[from..];
  return out;
}

// notify_fail() with a message that holds typed text; returns 0 so that an
// action can end with "return fail_message(...);".
static int fail_message(string message) {
  notify_fail(no_calls(message));
  return 0;
}
