/*
 * Runs a settable opener program on a target through posix_spawnp and waits for it, turning the
 * outcome into the platform's last-error value. The opener's name is shared process-wide behind a
 * mutex.
 */
#include "platform/LinkOpener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>

#include "platform/ErrorText.h"

extern char** environ;

namespace platform {

namespace {

std::mutex g_Lock;
std::string g_Opener;

}  // namespace

void SetLinkOpener(const std::string& program) {
    std::lock_guard<std::mutex> hold(g_Lock);
    g_Opener = program;
}

std::string LinkOpener() {
    std::lock_guard<std::mutex> hold(g_Lock);
    return g_Opener.empty() ? std::string("xdg-open") : g_Opener;
}

bool OpenWithDesktop(const std::string& target) {
    if (target.empty() || target.front() == '-') {
        SetLastError(win32::kInvalidParameter);
        return false;
    }
    // A copy is taken under the lock so that a concurrent SetLinkOpener cannot change the text
    // argv points into.
    std::string program = LinkOpener();
    char* argv[] = {program.data(), const_cast<char*>(target.c_str()), nullptr};
    pid_t child = 0;
    int rc = ::posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) {
        // posix_spawnp returns its error number instead of setting errno.
        SetLastErrorFromErrno(rc);
        return false;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            SetLastErrorFromErrno(errno);
            return false;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    SetLastError(win32::kFileNotFound);  // the opener found nothing to open the target with
    return false;
}

}  // namespace platform
