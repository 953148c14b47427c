#include "errorreporting/CrashHelper.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "errorreporting/SafeIo.h"
#include "errorreporting/SafeText.h"

namespace errorreporting {
namespace {

constexpr int kChildFds = 4;

// What the child does between clone and execve. It shares this process's memory (CLONE_VM) while this thread
// sleeps (CLONE_VFORK), so it touches nothing but this plan and its own stack.
struct ChildPlan {
    const char* path;
    int sources[kChildFds];  // -1: the target stays closed
    int targets[kChildFds];
};

ChildPlan g_Plan;
alignas(16) char g_ChildStack[32 * 1024];

int StartChild(void* argument) {
    const ChildPlan& plan = *static_cast<const ChildPlan*>(argument);
    // The handler runs with its signal blocked, and a blocked mask would outlive execve.
    uint64_t none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    // Out of the way of the target numbers first, then onto them.
    int moved[kChildFds];
    for (int i = 0; i < kChildFds; ++i)
        moved[i] = plan.sources[i] >= 0 ? ::fcntl(plan.sources[i], F_DUPFD_CLOEXEC, 10) : -1;
    for (int i = 0; i < kChildFds; ++i) {
        if (moved[i] >= 0)
            ::dup2(moved[i], plan.targets[i]);
        else
            ::close(plan.targets[i]);
    }
    ::dup2(plan.targets[0], 1);  // the request's socket also carries the answer
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0 && null != 2) {
        ::dup2(null, 2);
        ::close(null);
    }
    // Nothing else of the host's goes along (the call is missing on old kernels, where close-on-exec still holds).
    ::syscall(SYS_close_range, 6u, UINT_MAX, 0u);
    char* argv[] = {const_cast<char*>(plan.path), nullptr};
    char* environment[] = {nullptr};
    ::execve(plan.path, argv, environment);
    ::_exit(127);
}

int64_t MonotonicMs() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool SendAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t done = ::send(fd, p, size, MSG_NOSIGNAL);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        p += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

// Reaps the child, waiting at most until `deadline` before killing it. Returns its wait status, or -1 when it
// was reaped elsewhere (a host that ignores SIGCHLD or reaps every child itself).
int Reap(pid_t child, int64_t deadline) {
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            return status;
        if (done < 0 && errno != EINTR)
            return -1;
        if (MonotonicMs() >= deadline)
            break;
        SleepMilliseconds(5);
    }
    ::kill(child, SIGKILL);
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

}  // namespace

bool LocateCrashHelper(char* path, size_t size) {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&LocateCrashHelper), &info) == 0 || !info.dli_fname)
        return false;
    char* real = ::realpath(info.dli_fname, nullptr);
    if (!real)
        return false;
    char* slash = strrchr(real, '/');
    bool fits = false;
    if (slash) {
        *slash = '\0';
        fits = FormatText(path, size, "%s/%s", real, kHelperFileName) < size;
    }
    ::free(real);
    return fits;
}

unsigned CrashHelperLimitMs() {
    const char* text = ::getenv("TARVIK_CRASH_HELPER_LIMIT_MS");
    if (!text || !*text)
        return kDefaultHelperLimitMs;
    char* end = nullptr;
    unsigned long value = ::strtoul(text, &end, 10);
    if (*end != '\0' || value == 0 || value > kMaxHelperLimitMs)
        return kDefaultHelperLimitMs;
    return static_cast<unsigned>(value);
}

HelperOutcome RunCrashHelper(const char* path, unsigned limitMs, HelperRequest& request, int reportFd, int newReportFd,
                             int dumpFd, uint64_t& completedSize, char* reason, size_t reasonSize) {
    CopyText(reason, reasonSize, "");
    completedSize = 0;
    if (::access(path, F_OK) != 0 && errno == ENOENT) {
        FormatText(reason, reasonSize, "%s is missing", path);
        return HelperOutcome::Missing;
    }
    if (::access(path, X_OK) != 0) {
        FormatText(reason, reasonSize, "%s cannot be run, Error:%d", path, errno);
        return HelperOutcome::NotStarted;
    }
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        FormatText(reason, reasonSize, "no socket for it, Error:%d", errno);
        return HelperOutcome::NotStarted;
    }
    int64_t deadline = MonotonicMs() + limitMs;
    g_Plan = {path,
              {channel[1], reportFd, newReportFd, dumpFd},
              {kHelperRequestFd, kHelperReportFd, kHelperNewReportFd, kHelperDumpFd}};
    pid_t child = ::clone(StartChild, g_ChildStack + sizeof g_ChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &g_Plan);
    int cloneError = errno;
    ::close(channel[1]);
    int fd = channel[0];
    if (child < 0) {
        ::close(fd);
        FormatText(reason, reasonSize, "it could not be started, Error:%d", cloneError);
        return HelperOutcome::NotStarted;
    }
    // Where a security module restricts tracing to ancestors, the helper (a child) needs leave to trace us.
    ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(child), 0, 0, 0);

    char answer[256];
    size_t used = 0;
    // A helper that answers at once (that it cannot attach, say) may end before it has read the request, and the
    // request then cannot be sent; what it wrote before it ended is read all the same, up to its end.
    SendAll(fd, &request, sizeof request);
    bool ended = false;
    // The helper has the registers now. The copy stays out of the library's data, which the helper puts into the
    // minidump: they may hold a part of a secret that was being copied, which it clears where it writes them.
    memset(request.registers, 0, sizeof request.registers);
    memset(request.floatState, 0, sizeof request.floatState);
    bool timedOut = false;
    while (!ended && !memchr(answer, '\n', used) && used + 1 < sizeof answer) {
        int64_t left = deadline - MonotonicMs();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        struct pollfd wait {
            fd, POLLIN, 0
        };
        int ready = ::poll(&wait, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            timedOut = true;
            break;
        }
        ssize_t got = ::read(fd, answer + used, sizeof answer - 1 - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            ended = true;
        else
            used += static_cast<size_t>(got);
    }
    ::close(fd);
    answer[used] = '\0';
    if (char* newline = strchr(answer, '\n'))
        *newline = '\0';

    if (timedOut) {
        Reap(child, 0);  // past the deadline already: killed and reaped
        FormatText(reason, reasonSize, "it ran past its time limit of %u ms", limitMs);
        return HelperOutcome::TimedOut;
    }
    int status = Reap(child, deadline);
    // "ok" and the completed report's size; without a size, nothing says how much of it was written.
    size_t doneLength = strlen(kHelperDone);
    if (strncmp(answer, kHelperDone, doneLength) == 0 && (answer[doneLength] == '\0' || answer[doneLength] == ' ')) {
        const char* size = answer + doneLength + (answer[doneLength] == ' ' ? 1 : 0);
        const char* end = size + strlen(size);
        if (!ParseUnsigned(&size, end, completedSize) || size != end)
            completedSize = 0;
        return HelperOutcome::Done;
    }
    if (answer[0]) {
        CopyText(reason, reasonSize, answer);
        return HelperOutcome::Failed;
    }
    if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        FormatText(reason, reasonSize, "%s could not be started", path);
        return HelperOutcome::NotStarted;
    }
    CopyText(reason, reasonSize, "it ended without an answer");
    return HelperOutcome::Failed;
}

}  // namespace errorreporting
