#pragma once
// Names and paths as a program prints them for a person to read or to paste: a proposed step (a command line a
// person may paste into a shell) and a name said in a line of text. A name comes from the file system, where any
// user may have chosen it, with blanks, quotes, ";" or a line end in it: pasted as it stands it could name two
// files, or run a command of its maker's, and a line end in it could print a line of its own.
#include <string>

namespace platform {

// `word` as one word of a shell command line (POSIX sh, bash): as it stands when it holds only characters no shell
// treats specially, else in single quotes; a word with a control character (a line end, an escape) is written in
// the $'...' form with each such byte as \xHH, so that it stays on one line and is still the same word. Bytes above
// 0x7F stay as they are (a UTF-8 name reads as it is).
std::string ShellWord(const std::string& word);

// `name` for a line of text: each control character and the backslash as "\xHH" (platform/ByteEscape.h), so that
// the name can neither end the line and start one of its own nor pass for an escape.
std::string PrintableName(const std::string& name);

}  // namespace platform
