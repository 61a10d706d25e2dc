// Line-by-line reading of the programs' key=value settings files.
#pragma once

#include <cstdio>

// Reads the next line of `file` into `line` (at most `size` - 1 characters,
// with its line feed when that fits, always terminated). The rest of a
// longer line is read past, never returned as a line of its own (it could
// set any key), and *cut says so. Returns false at the end of the file.
bool orvik_read_line(std::FILE *file, char *line, int size, bool *cut);
