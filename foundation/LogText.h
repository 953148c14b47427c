#pragma once
// Names and texts that come from outside (a drop file's name, a header value) as a log entry shows them: every
// control character and the backslash written as \xHH, so that such a text can neither end the entry's line and
// start one of its own, nor pass for an escape. The system's own texts go into the log as they are.
#include <string>
#include <string_view>

std::string LogText(std::string_view text);
