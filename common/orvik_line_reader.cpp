/*
 * Reads with fgets, then drains whatever did not fit before returning.
 */
#include "orvik_line_reader.h"

#include <cstring>

bool orvik_read_line(std::FILE *file, char *line, int size, bool *cut)
{
    *cut = false;
    if (std::fgets(line, size, file) == nullptr)
        return false;
    if (std::strchr(line, '\n') != nullptr)
        return true;
    // With size 4, "abc\n" leaves only the line feed here: not cut.
    int next = std::getc(file);
    if (next == EOF || next == '\n')
        return true; // exactly full, or the file's last line
    *cut = true;
    while (next != EOF && next != '\n')
        next = std::getc(file);
    return true;
}
