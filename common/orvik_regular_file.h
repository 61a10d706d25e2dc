// Opening a settings or platform file without being stalled or fooled by
// what stands at its path.
#pragma once

#include <cstdio>

// Opens `path` for reading only when it is a regular file (without blocking
// on FIFOs or devices), close-on-exec. nullptr otherwise.
FILE *orvik_open_regular_file(const char *path);
