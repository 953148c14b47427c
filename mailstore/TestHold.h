#pragma once
// A moment of the filing at which a test build can hold a filing thread, so that tests through the real service act
// at that very moment (another file renamed onto the name of a drop file the service holds open, a kill). In a build
// with the tests, a line "<moment>:<drop file name>:<note path>" in TARVIK_TEST_HOLD makes the thread that reaches
// that moment for that drop file first create the note file and wait until the test removes it (at most a minute);
// each moment holds once in a process's life. A build without the tests holds nothing and reads no environment.
//
// Threads: any; only the thread at the named moment waits.
#include <string>

void HoldForTests(const char* moment, const std::string& dropName);
