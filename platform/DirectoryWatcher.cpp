#include "platform/DirectoryWatcher.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/ErrorText.h"
#include "platform/PathText.h"

namespace platform {

namespace {

// IN_MODIFY tells which files a writer is at, so that its close can be waited for; the kernel merges the events of
// writes that follow each other while the owner is busy.
constexpr uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// How long a rename's first half waits for its second when a read ends between them. The kernel queues both
// halves within one rename call, so this is only ever spent on a file that really moved out.
constexpr int kMoveGraceMs = 20;

// Room for many events per read; a single event needs at most sizeof(inotify_event) + NAME_MAX + 1 bytes.
constexpr size_t kReadBufferSize = 64 * 1024;
static_assert(kReadBufferSize >= sizeof(inotify_event) + NAME_MAX + 1);

DirectoryEvent MakeEvent(DirectoryEvent::Kind kind, std::string name = {}, bool isDirectory = false) {
    DirectoryEvent event;
    event.kind = kind;
    event.name = std::move(name);
    event.isDirectory = isDirectory;
    return event;
}

}  // namespace

void InotifyEventDecoder::Feed(const void* bytes, size_t length, std::vector<DirectoryEvent>& out) {
    using Kind = DirectoryEvent::Kind;
    const char* base = static_cast<const char*>(bytes);
    size_t offset = 0;
    while (offset < length) {
        // A record cut short means the buffer is not what the kernel wrote; what followed is lost.
        inotify_event header;
        size_t left = length - offset;
        bool whole = left >= sizeof header;
        if (whole) {
            std::memcpy(&header, base + offset, sizeof header);  // a buffer handed in need not be aligned
            whole = header.len <= left - sizeof header;
        }
        if (!whole) {
            Flush(out);
            out.push_back(MakeEvent(Kind::Overflow));
            return;
        }
        const char* namePtr = base + offset + sizeof header;
        std::string name(namePtr, ::strnlen(namePtr, header.len));  // the kernel pads the name with NULs
        offset += sizeof header + header.len;
        bool isDirectory = (header.mask & IN_ISDIR) != 0;

        if (header.mask & IN_MOVED_TO) {
            if (m_PendingMove && header.cookie == m_PendingCookie) {
                DirectoryEvent event = MakeEvent(Kind::Renamed, std::move(m_PendingName), isDirectory);
                event.newName = std::move(name);
                out.push_back(std::move(event));
                m_PendingMove = false;
                m_PendingName.clear();
                continue;
            }
            Flush(out);
            out.push_back(MakeEvent(Kind::MovedIn, std::move(name), isDirectory));
            continue;
        }
        Flush(out);
        if (header.mask & IN_Q_OVERFLOW) {
            out.push_back(MakeEvent(Kind::Overflow));
        } else if (header.mask & IN_MOVED_FROM) {
            m_PendingMove = true;
            m_PendingCookie = header.cookie;
            m_PendingName = std::move(name);
            m_PendingIsDirectory = isDirectory;
        } else if (header.mask & IN_CLOSE_WRITE) {
            out.push_back(MakeEvent(Kind::Modified, std::move(name), isDirectory));
        } else if (header.mask & IN_MODIFY) {
            out.push_back(MakeEvent(Kind::Written, std::move(name), isDirectory));
        } else if (header.mask & IN_CREATE) {
            out.push_back(MakeEvent(Kind::Created, std::move(name), isDirectory));
        } else if (header.mask & IN_DELETE) {
            out.push_back(MakeEvent(Kind::Deleted, std::move(name), isDirectory));
        } else if (header.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
            out.push_back(MakeEvent(Kind::FolderGone));
        }
        // IN_IGNORED follows the end of the watch, which the events above already told.
    }
}

void InotifyEventDecoder::Flush(std::vector<DirectoryEvent>& out) {
    if (!m_PendingMove)
        return;
    out.push_back(MakeEvent(DirectoryEvent::Kind::MovedOut, std::move(m_PendingName), m_PendingIsDirectory));
    m_PendingMove = false;
    m_PendingName.clear();
}

DirectoryWatcher::DirectoryWatcher() : m_Buffer(kReadBufferSize) {
    m_StopFd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

DirectoryWatcher::~DirectoryWatcher() {
    Close();
}

uint32_t DirectoryWatcher::Open(const std::string& folder) {
    Close();
    if (!m_StopFd) {
        // The constructor could not make the stop descriptor; try again, so a passing shortage is not final.
        m_StopFd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!m_StopFd)
            return SetLastErrorFromErrno(errno);
        if (m_Stopped.load())
            Stop();
    }
    FileDescriptor fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!fd)
        return SetLastErrorFromErrno(errno);
    if (::inotify_add_watch(fd.Get(), folder.c_str(), kWatchMask) < 0)
        return SetLastErrorFromErrno(errno);
    m_InotifyFd = std::move(fd);
    m_Folder = WithSlash(folder);
    return win32::kSuccess;
}

void DirectoryWatcher::Close() {
    m_InotifyFd.Reset();
    m_Folder.clear();
    m_Decoder = InotifyEventDecoder();
}

void DirectoryWatcher::Stop() {
    m_Stopped.store(true);
    if (m_StopFd) {
        uint64_t one = 1;
        ssize_t ignored = ::write(m_StopFd.Get(), &one, sizeof one);  // a full counter is readable too
        (void)ignored;
    }
}

uint32_t DirectoryWatcher::ReadEvents(std::vector<DirectoryEvent>& events, bool* empty) {
    ssize_t n = ::read(m_InotifyFd.Get(), m_Buffer.data(), m_Buffer.size());
    if (empty)
        *empty = n < 0 && errno == EAGAIN;
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return win32::kSuccess;
        return SetLastErrorFromErrno(errno);
    }
    m_Decoder.Feed(m_Buffer.data(), static_cast<size_t>(n), events);
    return win32::kSuccess;
}

uint32_t DirectoryWatcher::Wait(int timeoutMs, std::vector<DirectoryEvent>& events) {
    using Clock = std::chrono::steady_clock;
    events.clear();
    if (m_Stopped.load())
        return win32::kOperationAborted;
    if (!IsOpen())
        return win32::kInvalidHandle;
    const bool endless = timeoutMs < 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(endless ? 0 : timeoutMs);

    for (;;) {
        // What the kernel holds already is read before sleeping. A read that finds nothing shows that every change
        // made before it has reached the owner, who deals with what a wait returns before it waits again.
        const int64_t before = RealTimeNs();
        bool empty = false;
        if (uint32_t code = ReadEvents(events, &empty); code != win32::kSuccess)
            return code;
        if (!events.empty() && !m_Decoder.HasPendingMove())
            return win32::kSuccess;
        const bool caughtUp = empty && events.empty() && !m_Decoder.HasPendingMove();

        int pollTimeout = -1;
        if (!endless) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollTimeout = static_cast<int>(std::max<decltype(left)>(left, 0));
        }
        if (m_Decoder.HasPendingMove())
            pollTimeout = pollTimeout < 0 ? kMoveGraceMs : std::min(pollTimeout, kMoveGraceMs);

        if (m_pProgress && caughtUp) {
            m_pProgress->caughtUpNs.store(before);
            m_pProgress->sleeping.store(true);
        }
        pollfd fds[3] = {{m_InotifyFd.Get(), POLLIN, 0}, {m_StopFd.Get(), POLLIN, 0}, {m_WakeFd, POLLIN, 0}};
        int ready = ::poll(fds, 3, pollTimeout);
        if (m_pProgress)
            m_pProgress->sleeping.store(false);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return SetLastErrorFromErrno(errno);
        }
        if (m_Stopped.load() || (fds[1].revents & POLLIN) || (fds[2].revents & POLLIN)) {
            events.clear();
            return win32::kOperationAborted;
        }
        if (ready == 0) {
            // Either the caller's time is up or a rename's first half found no second half.
            m_Decoder.Flush(events);
            return events.empty() ? win32::kWaitTimeout : win32::kSuccess;
        }
        if (fds[0].revents & (POLLERR | POLLNVAL)) {
            SetLastError(win32::kInvalidHandle);
            return win32::kInvalidHandle;
        }
        // Readable: the read at the top takes it.
    }
}

}  // namespace platform
