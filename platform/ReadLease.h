#pragma once
// Whether another process still has a file open for writing. Windows refused a file that was still being written
// by its sharing mode; Linux has no such lock, so a drop file is looked at through a read lease instead: the
// kernel grants one only while no descriptor anywhere has the file open for writing.
#include <string>

#include "platform/FileDescriptor.h"

namespace platform {

// Holds a read lease on a file for its life. While it is held, a process that opens the file for writing (or
// truncates it) waits until the lease is given back, so the file cannot change under the reader. The lease needs
// the file's owner or CAP_LEASE; where the kernel or the file system grants none (another user's file, for a
// process without that capability), nothing is held and nothing is known: the caller must tell otherwise whether
// a writer is done with the file.
class ReadLease {
  public:
    explicit ReadLease(const std::string& path);
    ~ReadLease();
    ReadLease(const ReadLease&) = delete;
    ReadLease& operator=(const ReadLease&) = delete;

    // True when a writer had the file open at the time of the constructor (known only where a lease could be had).
    bool OpenForWriting() const { return m_OpenForWriting; }
    // True while the lease is held.
    bool Held() const { return m_Held; }
    // The read-only descriptor the file was opened with, for reading it while the object lives (with or without a
    // lease); -1 when the file could not be opened or is open for writing.
    int Descriptor() const { return m_Fd.Get(); }

  private:
    FileDescriptor m_Fd;  // closing it gives the lease back
    bool m_Held = false;
    bool m_OpenForWriting = false;
};

}  // namespace platform
