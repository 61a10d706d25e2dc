// Small text helpers of the medium: case folding, words of a command line,
// bounded decimal integers.
#pragma once

#include <string>
#include <vector>

std::string sim_lower(std::string s);
std::vector<std::string> sim_split_words(const std::string &line);
// A whole decimal integer (optional sign) within lo..hi. Returns 0, or -1
// (out untouched) for anything else.
int sim_parse_int(const std::string &s, long long lo, long long hi, long long &out);
