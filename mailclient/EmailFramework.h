#pragma once
// What the e-mail client framework reads from the program that uses it: the log writer, which build it runs in
// (texts differ between the service and the administration program), the program's cached host name and DNS
// domain (start-up fills them), its version text, and the file of the default NTLM credentials. The program sets
// them at start-up, before any session runs; every thread may read them afterwards (each read takes a copy under
// a lock). A thread may send its own entries elsewhere (ThreadLogging). The framework owns nothing of the
// program's: the log writers must outlive every session.
#include <string>

#include "foundation/Logging.h"

class CLogging;

namespace qvEmailFramework {

enum class FrameworkBuild { Service, Admin };

struct FrameworkSettings {
    FrameworkBuild build = FrameworkBuild::Service;
    // The program's log writer; null drops every entry.
    CLogging* logging = nullptr;
    // The computer's host name as start-up found it; empty: asked of the system the first time it is needed.
    std::string hostName;
    // The machine's DNS domain; empty when it has none.
    std::string dnsDomain;
    // The program version text (the one in the log file headers), for the X-Mailer value.
    std::string versionText = TARVIK_FILE_VERSION_TEXT;
    // A "DOMAIN:USER:PASSWORD" file that stands for the logged-on user's credentials in NTLM logins; it must be a
    // regular file that only its owner may read (mode 0600). Empty: there are no default credentials.
    std::string ntlmCredentialsFile;
};

void SetFrameworkSettings(const FrameworkSettings& settings);
FrameworkSettings GetFrameworkSettings();
// The program's log writer alone (null when there is none), read without copying the other settings.
CLogging* GetFrameworkLogging();

// The program-wide cached host name; when empty, the system's host name is asked and kept.
std::string GetCachedHostName();

// One entry through the calling thread's log writer (ThreadLogging), else the program's (nothing when there is
// none).
void FrameworkLog(int kind, const std::string& text, LogLevel level);

// While it lives, the calling thread's framework entries go to `logging` in place of the program's log writer: for
// a worker thread that logs through a writer of its own. Null changes nothing. Scopes nest on one thread.
class ThreadLogging {
  public:
    explicit ThreadLogging(CLogging* logging);
    ~ThreadLogging();
    ThreadLogging(const ThreadLogging&) = delete;
    ThreadLogging& operator=(const ThreadLogging&) = delete;

  private:
    CLogging* m_Previous;
};

}  // namespace qvEmailFramework
