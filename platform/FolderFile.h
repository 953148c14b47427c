#pragma once
// Opening a file that lies in a folder another user may own: the settings folder belongs to the user the service
// runs as, and root reads and writes the configuration there too. That user can put anything under the file's name,
// so the file is opened through the open folder and taken only as what the folder itself holds: never through a
// symbolic link, a regular file (the open never waits, see RegularFile.h) with this one name (a second hard name
// could stand for any file of the machine), owned by root, by the user this process runs as or by the folder's owner
// (a file a third user placed there is nobody's configuration).
//
// Any thread; nothing here keeps state.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace platform {

// Opens a folder by its path for the calls below: able to list and sync it where that is allowed, else only to
// reach what is in it (a folder this user may pass through but not read). -1 with errno on failure.
int OpenFolder(const std::string& path);

// Opens `name` of the open folder `folder` with `flags` (O_NOFOLLOW added; `mode` where O_CREAT makes the file) as a
// regular file with this one name, and gives what fstat says of the folder and of the file; whose file it may be is
// the caller's to judge. A file that lost its name while it was being opened (replaced by a save) is opened again
// from the name. -1 with errno on failure: ELOOP for a symbolic link, EINVAL for anything but a regular file,
// EMLINK for a file with other names as well, ESTALE for a name whose file was replaced at every try, else the
// system's error.
int OpenOneNameAt(int folder, const std::string& name, int flags, mode_t mode, struct stat& where, struct stat& held);

// The words for OpenOneNameAt's own refusals (ELOOP, EMLINK, ESTALE) and for a folder at the name (EISDIR, from an
// open for writing); empty for any other error.
std::string OneNameRefusalText(int error);

// Opens `name` of the open folder `folder` for reading, as above. -1 with errno on failure, and `why` says why in
// words: ENOENT when there is no such name, ELOOP for a symbolic link, EINVAL for anything but a regular file,
// EMLINK for a file with other names as well, EPERM for a file of another user; else the system's error, in the
// system's words.
int OpenFolderFileAt(int folder, const std::string& name, std::string& why);

// The whole file `name` of `folder` opened as above, at most `maxSize` bytes (EFBIG beyond). False with errno's
// value in `error` and the reason in `why`.
bool ReadFolderFileAt(int folder, const std::string& name, std::string& content, size_t maxSize, int& error,
                      std::string& why);

// Why a user other than root, this process's user and the folder's owner (`folderOwner`) may not own a file the
// process takes from that folder; empty when `owner` is one of them.
std::string ForeignOwnerText(uid_t owner, uid_t folderOwner);

}  // namespace platform
