#pragma once
// The bounds of a POP3 command line, which the configuration reader also needs: a password longer than a PASS line
// can carry could never be used to log in.
#include <cstddef>

// The longest POP3 command line a session reads; a "PASS " line therefore carries at most kPOP3MaxPassword
// characters of password.
constexpr size_t kPOP3MaxCommandLine = 255;
constexpr size_t kPOP3MaxPassword = kPOP3MaxCommandLine - 5;
