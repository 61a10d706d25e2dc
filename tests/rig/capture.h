// Captures what the process writes to standard output (the daemons' log).
#pragma once

#include <string>

class StdoutCapture {
  public:
    StdoutCapture();  // starts capturing
    ~StdoutCapture(); // restores stdout if still capturing
    // Stops capturing and returns everything written meanwhile.
    std::string finish();
    // What was written so far, without stopping.
    std::string peek();

  private:
    int saved_fd_ = -1;
    int file_fd_ = -1;
    std::string read_all();
};

// Number of non-overlapping occurrences of `needle` in `text`.
int count_occurrences(const std::string &text, const std::string &needle);
