/*
 * Reads the arguments of a POP3 command line with plain string scanning and no shared state. Each
 * function returns or fills only its own outputs, so they can be called in any order.
 */
#include "mailstore/POP3CommandArgs.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace pop3args {

namespace {

// The white space a C scanner skips.
bool IsScanSpace(char c) {
    // '\r' and '\n' count as white space, so a line end left after the last number does not stop
    // the reading.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::vector<std::string> SplitAtBlanks(const std::string& line) {
    std::vector<std::string> items;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t start = line.find_first_not_of(' ', pos);
        if (start == std::string::npos)
            break;
        size_t end = line.find(' ', start);
        if (end == std::string::npos)
            end = line.size();
        items.push_back(line.substr(start, end - start));
        // `end` is a blank or the line's end, so the next search skips the rest of the run: "USER
        // a b" gives "USER", "a", "b".
        pos = end;
    }
    return items;
}

std::vector<Number> ReadNumbers(const std::string& line, int count) {
    std::vector<Number> numbers;
    size_t pos = 0;
    size_t size = line.size();
    // The command word itself.
    while (pos < size && IsScanSpace(line[pos]))
        pos++;
    if (pos == size)
        return numbers;
    while (pos < size && !IsScanSpace(line[pos]))
        pos++;
    for (int i = 0; i < count; i++) {
        while (pos < size && IsScanSpace(line[pos]))
            pos++;
        bool negative = false;
        if (pos < size && (line[pos] == '+' || line[pos] == '-'))
            negative = line[pos++] == '-';
        // A sign without a digit after it, as in "LIST -", ends the reading with no number for
        // that item.
        if (pos >= size || line[pos] < '0' || line[pos] > '9')
            break;
        uint64_t magnitude = 0;
        bool overflow = false;
        while (pos < size && line[pos] >= '0' && line[pos] <= '9') {
            unsigned digit = static_cast<unsigned>(line[pos++] - '0');
            // Checks that magnitude * 10 + digit stays within INT64_MAX; once it would not, the
            // remaining digits are still consumed but no longer added.
            if (magnitude > (static_cast<uint64_t>(INT64_MAX) - digit) / 10)
                overflow = true;
            else
                magnitude = magnitude * 10 + digit;
        }
        Number number;
        number.present = true;
        if (overflow)
            number.value = negative ? INT64_MIN : INT64_MAX;
        else
            number.value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
        // "RETR 3000000000" gives present true, value 3000000000, fitsInt false.
        number.fitsInt = !overflow && number.value >= INT_MIN && number.value <= INT_MAX;
        numbers.push_back(number);
        // Text right after the digits ends the reading, as it ends a scanner's.
        if (pos < size && !IsScanSpace(line[pos]))
            break;
    }
    return numbers;
}

void SplitAtFirstDelimiter(const std::string& text, const char* set, std::string& head, std::string& tail,
                           size_t maxLength) {
    size_t at = std::string::npos;
    // Set characters are tried in set order, not by their place in the text: "a%b@c" with "@:%"
    // gives head "a%b@" and tail "c".
    for (const char* c = set; *c && at == std::string::npos; c++)
        at = text.find(*c);
    if (at == std::string::npos) {
        head = text.substr(0, maxLength);
        tail.clear();
        return;
    }
    // Each part is cut to `maxLength` separately, and the delimiter counts toward the head's
    // length.
    head = text.substr(0, std::min(at + 1, maxLength));
    tail = text.substr(at + 1, maxLength);
}

}  // namespace pop3args
