/*
 * Redirects file descriptor 1 to a temporary file and reads the text back from there, so output
 * written through stdio or directly to the descriptor is both caught. The original descriptor is
 * kept as a duplicate until finish() or the destructor puts it back.
 */
#include "capture.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

StdoutCapture::StdoutCapture()
{
    // Text buffered before the capture has to reach the old output, not the file.
    fflush(stdout);
    char path[] = "/tmp/orvik-capture-XXXXXX";
    file_fd_ = mkstemp(path);
    if (file_fd_ < 0)
        return;
    // The unlinked file lives on until its descriptor is closed, so no name is left behind.
    unlink(path);
    saved_fd_ = dup(STDOUT_FILENO);
    dup2(file_fd_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture()
{
    if (saved_fd_ >= 0)
        finish();
}

std::string StdoutCapture::read_all()
{
    fflush(stdout);
    std::string text;
    if (file_fd_ < 0)
        return text;
    char chunk[4096];
    off_t offset = 0;
    for (;;) {
        // Standard output shares this descriptor's file offset; pread leaves it alone, so writing
        // goes on at the end after a peek().
        ssize_t n = pread(file_fd_, chunk, sizeof chunk, offset);
        if (n <= 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
        offset += n;
    }
    return text;
}

std::string StdoutCapture::peek()
{
    return read_all();
}

std::string StdoutCapture::finish()
{
    // Reads before restoring, since the flush inside must still go to the file.
    std::string text = read_all();
    if (saved_fd_ >= 0) {
        dup2(saved_fd_, STDOUT_FILENO);
        close(saved_fd_);
        saved_fd_ = -1;
    }
    if (file_fd_ >= 0) {
        close(file_fd_);
        file_fd_ = -1;
    }
    return text;
}

int count_occurrences(const std::string &text, const std::string &needle)
{
    // An empty needle would match without moving forward, and the loop below would never end.
    if (needle.empty())
        return 0;
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}
