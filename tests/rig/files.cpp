/*
 * Reads a file in binary chunks of 4096 bytes, so zero bytes and line endings are kept as they
 * are.
 */
#include "files.h"

#include <cstdio>

namespace rig {

std::string read_file(const std::string &path)
{
    std::string text;
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, n);
    fclose(file);
    return text;
}

} // namespace rig
