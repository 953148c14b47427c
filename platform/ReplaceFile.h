#pragma once
// Writing a file whole or not at all: the new content goes to a hidden temporary file beside the target, is flushed
// to disk, and only then takes the target's name, so a reader sees the old file or the new one, never a part.
#include <sys/stat.h>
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
// Written as ReplaceFileAt writes, with the prefix ".tmp-".
int ReplaceFile(const std::string& path, std::string_view content, mode_t mode, uid_t owner = kWriterOwns);

// Replaces `name` of the open folder `folder` (or creates it) in the same way. The content is written and flushed to
// disk in a file without a name where the file system makes one (O_TMPFILE); it takes a temporary name, `tempPrefix`
// and six random characters, only for the rename that puts it in place, so a process killed while it writes leaves
// nothing behind. Where the file system makes no such file, the new file has that temporary name from the start.
// 0, or the errno of the failed step, and then the old file is as it was.
int ReplaceFileAt(int folder, const std::string& name, std::string_view content, mode_t mode, uid_t owner = kWriterOwns,
                  const char* tempPrefix = ".tmp-");

// Replaces `name` of the open folder `folder` as ReplaceFileAt does, but only over the file open on `known` (a
// descriptor of the file that was read, which the caller keeps open until this returns, so that no new file can be
// given its number meanwhile), or, with `known` -1, only where no file is. The new file and the old trade places in
// one step (RENAME_EXCHANGE), and a file at the name that is not the known one is put back, so a save never replaces
// a file another writer put there after it was read; where the file system has no such step, the name is looked at
// just before the rename. 0; ESTALE when another file (or none, or one where none was) stood at the name, and then it
// stands there still; else the errno of the failed step.
int ReplaceKnownFileAt(int folder, const std::string& name, std::string_view content, mode_t mode, uid_t owner,
                       const char* tempPrefix, int known);

// Removes what a writer killed before its rename left in the open folder `folder`: the regular files named
// `tempPrefix` and six characters. Only for a caller that knows nobody writes with that prefix meanwhile (it holds
// the writers' lock). The number of files removed.
int RemoveTemporariesAt(int folder, const char* tempPrefix);

// Renames `from` to `to` in the folder `dirFd` unless `to` exists: RENAME_NOREPLACE where the file system has it,
// else a hard link (which fails on a taken name) and the removal of `from`, so a cut between the two leaves the same
// file under both names. 0, or the errno of the failure (EEXIST: the name is taken).
int RenameNoReplace(int dirFd, const std::string& from, const std::string& to);
// The same from the folder `fromDir` into the folder `toDir` (of one file system).
int RenameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to);

// Gives the file without a name open on `fd` (made with O_TMPFILE) the name `name` in the open folder `folder`: by the
// descriptor itself where the process may (CAP_DAC_READ_SEARCH), else through /proc, as any process may. 0, EEXIST
// when the name is taken, or the errno of the link (EXDEV, ENOENT or EPERM: the system gives no name to it for this
// process).
int NameNamelessFileAt(int fd, int folder, const std::string& name);

// Flushes the names of a folder to disk after a file in it was created or renamed; failures are not reported.
void SyncFolder(const std::string& folder);

}  // namespace platform
