#pragma once
// Reading the arguments of a POP3 command line. Everything here works on its arguments only, so any number of
// session threads may call it at once.
#include <cstdint>
#include <string>
#include <vector>

namespace pop3args {

// The blank-separated items of a line: runs of blanks count as one, empty items do not occur.
std::vector<std::string> SplitAtBlanks(const std::string& line);

// One number read after the command word.
struct Number {
    bool present = false;  // digits were there
    bool fitsInt = false;  // and their value fits an int
    int64_t value = 0;     // clamped to the 64-bit range
};

// Reads up to `count` decimal numbers after the command word, as a C scanner reads "%*s %d %d": white space, an
// optional sign, digits. Reading stops at the first item that does not start as a number, and after a number
// that other text follows directly ("1abc" still gives 1).
std::vector<Number> ReadNumbers(const std::string& line, int count);

// Splits `text` at the first occurrence of the first character of `set` that occurs in it: `head` gets the text
// up to and including that character, `tail` the rest; with none of them, `head` gets the whole text. Each part
// keeps at most `maxLength` characters.
void SplitAtFirstDelimiter(const std::string& text, const char* set, std::string& head, std::string& tail,
                           size_t maxLength);

}  // namespace pop3args
