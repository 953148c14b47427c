#pragma once
// The hand-off of the command line to the service framework. Until the framework controls the service, the
// switch words are recognised and reported; running in the console ends after the start-up.
#include <string>
#include <vector>

class CTarvikMVANEApp;

// The switch word of an argument after '-' or '/', lower-cased; empty when the argument is no switch.
std::string ServiceSwitchWord(const std::string& arg);

// Carries out the command line; returns the process's exit status.
int RunServiceCommandLine(CTarvikMVANEApp& app, const std::vector<std::string>& args);
