/*
 * Checks that a path stays relative and plain, and cuts a file name's extension.
 */
#include <cstring>

#include "updater/Updater.h"

// Splits on any character of separators and refuses an empty path, any empty, "." or ".." part,
// and control characters: "a//b", "/a" and "a/" all fail.
bool IsSafeRelativePath(const std::string& path, const char* separators) {
    if (path.empty())
        return false;
    size_t start = 0;
    for (;;) {
        size_t end = path.find_first_of(separators, start);
        std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty part is a leading separator (an absolute path) or a doubled one.
        if (part.empty() || part == "." || part == "..")
            return false;
        for (unsigned char c : part) {
            if (c < 0x20 || c == 0x7F)
                return false;
        }
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

std::string UpdateFileStem(const std::string& name) {
    size_t dot = name.rfind('.');
    // A leading dot alone is no extension: ".cfg" stays whole.
    if (dot == std::string::npos || dot == 0)
        return name;
    return name.substr(0, dot);
}
