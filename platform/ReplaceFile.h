#pragma once
// Writing a file whole or not at all: the new content goes to a hidden temporary file beside the target, is flushed
// to disk, and only then takes the target's name, so a reader sees the old file or the new one, never a part.
#include <sys/types.h>

#include <string>
#include <string_view>

namespace platform {

// The owner a written file keeps: the user who writes it.
inline constexpr uid_t kWriterOwns = static_cast<uid_t>(-1);

// Writes `content` with `mode` to a new hidden file (".tmp-" and six random characters) in the folder of `path`,
// flushed to disk; its path goes to `tempPath`. 0, or the errno of the failed step, and then no file is left.
// `owner`, when given, owns the file before a byte is written (root only).
int WriteTemporaryBeside(const std::string& path, std::string_view content, mode_t mode, std::string& tempPath,
                         uid_t owner = kWriterOwns);

// Replaces the file at `path` (or creates it) with one holding `content` with `mode` (and `owner`, as above), and
// flushes the folder. 0, or the errno of the failed step, and then the old file is as it was. The folder must exist.
int ReplaceFile(const std::string& path, std::string_view content, mode_t mode, uid_t owner = kWriterOwns);

// Renames `from` to `to` in the folder `dirFd` unless `to` exists: RENAME_NOREPLACE where the file system has it,
// else a hard link (which fails on a taken name) and the removal of `from`, so a cut between the two leaves the same
// file under both names. 0, or the errno of the failure (EEXIST: the name is taken).
int RenameNoReplace(int dirFd, const std::string& from, const std::string& to);

// Flushes the names of a folder to disk after a file in it was created or renamed; failures are not reported.
void SyncFolder(const std::string& folder);

}  // namespace platform
