#pragma once
// A folder's listing stream (DIR*) that closes itself, so a listing that ends early or throws gives its descriptor
// back. One owner at a time: it moves, it is never copied; not meant to be shared between threads.
#include <dirent.h>

#include <memory>
#include <string>

#include "platform/FileDescriptor.h"

namespace platform {

class FolderStream {
  public:
    FolderStream() = default;
    // Opens the folder at `path`; closed (false) when it cannot be, with errno set.
    explicit FolderStream(const std::string& path) : m_Dir(::opendir(path.c_str())) {}
    // Lists the folder `folder` is open on; the stream takes the descriptor over only when it could be made.
    explicit FolderStream(FileDescriptor& folder) : m_Dir(folder ? ::fdopendir(folder.Get()) : nullptr) {
        if (m_Dir)
            folder.Release();
    }

    explicit operator bool() const { return m_Dir != nullptr; }
    DIR* Get() const { return m_Dir.get(); }
    // The descriptor under the stream, for the *at calls; the stream keeps it.
    int Fd() const { return m_Dir ? ::dirfd(m_Dir.get()) : -1; }
    // The next entry, or null at the end.
    const dirent* Next() { return m_Dir ? ::readdir(m_Dir.get()) : nullptr; }
    void Rewind() {
        if (m_Dir)
            ::rewinddir(m_Dir.get());
    }

  private:
    struct Closer {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    std::unique_ptr<DIR, Closer> m_Dir;
};

}  // namespace platform
