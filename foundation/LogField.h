#pragma once
// The text of one field of a transfer-log line: one word with no blanks, "-" when there is nothing to show.
#include <string>

// Trims blanks, tabs, CR and LF at both ends, gives "-" for an empty text and turns every blank into '_'.
std::string FormatLogFieldText(const std::string& text);
