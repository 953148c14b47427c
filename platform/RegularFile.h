#pragma once
// Opening a file by name that has to be a regular file (a configuration, a store, a lock file, a log, a key). The
// open itself never waits: a FIFO or device put in the file's place would hold a plain open until a writer or
// reader came, and the program with it. Anything but a regular file is refused once it is open; a regular file
// is then read and written as usual (blocking).
#include <sys/types.h>

#include <string>

namespace platform {

// open(2) of `path` with `flags` (O_CLOEXEC is always added) and `mode` for a file it creates. -1 with errno set
// on failure; EINVAL when the name is no regular file.
int OpenRegularFile(const std::string& path, int flags, mode_t mode = 0600);
// The same as openat(2): `name` in the open folder `folder` (AT_FDCWD: as OpenRegularFile).
int OpenRegularFileAt(int folder, const std::string& name, int flags, mode_t mode = 0600);

// True while `path` (a symbolic link there not followed) names the file open on `fd`: nobody has renamed or
// removed it since it was opened.
bool IsStillNamed(int fd, const std::string& path);

// The reason of an OpenRegularFile failure, for a message that names the path: "it is not a regular file" for
// EINVAL, else the system's text of the error.
std::string RegularFileErrorText(int err);

}  // namespace platform
