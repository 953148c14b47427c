#pragma once
// Opening a link or a file with the desktop's handler for it: the opener program (xdg-open unless another is
// set) is run with the target as its one argument, never through a shell.
#include <string>

namespace platform {

// Runs the opener with `target` and waits for it; true when it ran and exited with status 0. A target beginning
// with '-' is refused, since the opener would read it as an option.
bool OpenWithDesktop(const std::string& target);

// The program OpenWithDesktop runs, found on PATH unless it holds a '/'; empty restores "xdg-open".
void SetLinkOpener(const std::string& program);
std::string LinkOpener();

}  // namespace platform
