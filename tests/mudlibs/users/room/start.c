// Where a player goes to type real commands.

string short() { return "The start room"; }
