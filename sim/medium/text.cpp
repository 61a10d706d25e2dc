/*
 * Parsing helpers that keep no state and report bad input through return values rather than
 * exceptions.
 */
#include "text.h"

#include <cctype>
#include <sstream>

std::string sim_lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Runs of whitespace count as one separator, so a blank line gives an empty vector.
std::vector<std::string> sim_split_words(const std::string &line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

int sim_parse_int(const std::string &s, long long lo, long long hi, long long &out)
{
    if (s.empty())
        return -1;
    size_t i = 0;
    bool negative = false;
    if (s[0] == '-' || s[0] == '+') {
        negative = s[0] == '-';
        i = 1;
    }
    if (i >= s.size())
        return -1;
    long long v = 0;
    for (; i < s.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i])))
            return -1;
        v = v * 10 + (s[i] - '0');
        // Checked after every digit, so v cannot overflow however long the text is. Magnitudes
        // above 10^12 therefore fail even if lo..hi would admit them.
        if (v > 1000000000000LL)
            return -1;
    }
    v = negative ? -v : v;
    if (v < lo || v > hi)
        return -1;
    out = v;
    return 0;
}
