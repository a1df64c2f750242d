// Runs each file efun from Vesk code; the test compares what each returns.
mixed read(string file) { return read_file(file); }
// Here start and lines count lines of text, while in bytes and patch start is a position in bytes.
mixed read_lines(string file, int start, int lines) { return read_file(file, start, lines); }
mixed bytes(string file, int start, int length) { return read_bytes(file, start, length); }
int write(string file, string text) { return write_file(file, text); }
int patch(string file, int start, string text) { return write_bytes(file, start, text); }
int size(string file) { return file_size(file); }
mixed dir(string path, int mask) { return get_dir(path, mask); }
// The text itself goes out as output, so the caller gets back only a number, as with last.
int show(string file) { return cat(file); }
int last(string file) { return tail(file); }
int remove(string file) { return rm(file); }
int make(string path) { return mkdir(path); }
int unmake(string path) { return rmdir(path); }
int move(string from, string to) { return rename(from, to); }
