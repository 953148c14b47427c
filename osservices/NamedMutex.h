#pragma once
// A named mutex between processes: an flock on a lock file in the run folder's "locks/" subfolder. Created with
// try-lock semantics, as a program that keeps itself to one instance uses CreateMutex: the second creator learns
// that the mutex exists (183) and does not own it.
#include <cstdint>
#include <string>

#include "platform/FileDescriptor.h"

namespace platform {

class NamedMutex {
  public:
    NamedMutex() = default;
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // CreateMutex with initial ownership asked for. True when the mutex could be opened; then Owned() tells
    // whether we hold it, and GetLastError() is 183 (ERROR_ALREADY_EXISTS) when somebody else does. A name with
    // the prefix "Local\" is one per user, as it is one per session on Windows; "Global\" and plain names are one
    // per machine. A per-user mutex's file is that user's alone (mode 0600), so no other user can hold it; one that
    // somebody else made is refused (access denied).
    bool Create(const std::string& name);
    // Tries again to take a mutex held by somebody else.
    bool TryLock();
    // ReleaseMutex, keeping the file open.
    bool Release();
    void Close();

    bool IsOpen() const { return m_Fd.IsOpen(); }
    bool Owned() const { return m_Owned; }
    const std::string& Path() const { return m_Path; }

    // The lock file of a name.
    static std::string LockPath(const std::string& name);

  private:
    FileDescriptor m_Fd;
    bool m_Owned = false;
    std::string m_Path;
};

}  // namespace platform
