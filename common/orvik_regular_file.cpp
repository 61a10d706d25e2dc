/*
 * Opens first and checks the type on the descriptor, so the file checked is the file read.
 */
#include "orvik_regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FILE *orvik_open_regular_file(const char *path)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return nullptr;
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return nullptr;
    }
    FILE *file = fdopen(fd, "r");
    // fdopen takes over fd only on success.
    if (file == nullptr)
        close(fd);
    return file;
}
