#pragma once
// What the log writer reads from its program at the moment of each entry. The service's application object
// implements it; tests give their own.
#include <string>

class CLogHost {
  public:
    virtual ~CLogHost() = default;
    // The settings folder, ending in '/'; empty until the program's start-up has found it.
    virtual std::string GetLogSettingsFolder() const = 0;
    // The folder the log files go into: "Logs" in the settings folder; empty (nothing is written) while there is
    // none. A program that must not write through what others may change there names the folder its own way.
    virtual std::string GetLogFolder() const {
        const std::string settings = GetLogSettingsFolder();
        return settings.empty() ? settings : settings + "Logs";
    }
    // The configured LogLevel: entries above it are skipped.
    virtual int GetLogLevel() const = 0;
    // The program's version text and the operating system's version text, for the file headers.
    virtual std::string GetLogVersionText() const = 0;
    virtual std::string GetLogWindowsVersionText() const = 0;
};
