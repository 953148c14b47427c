/*
 * Keeps a record of an update installation on disk and uses it to undo or complete one that was
 * cut short. WriteInstallRecord writes the text made by Text under a temporary name, flushes it
 * and renames it over the record. SettleInterruptedInstallation reads the record back through
 * Parse, then calls FinishInstall for a Placed record or RollBackInstall otherwise, and removes
 * the record only after that. RecoverInterruptedInstallation is the entry at start and acts only
 * when a record or its temporary exists and the update lock can be taken without waiting. Folders
 * are reached through OpenFolderBelow, one part at a time.
 */
#include "updater/InstallRecord.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/FullIo.h"
#include "platform/RegularFile.h"
#include "updater/InstallLock.h"
#include "updater/Updater.h"

namespace {

// Parse refuses any text whose first line is not exactly this, so a record of another layout is
// removed rather than acted on.
constexpr const char* kFirstLine = "tarvik-update-install 1";
// A larger record fails ReadWholeFile and is treated as unreadable.
constexpr size_t kMaxRecordSize = 4 * 1024 * 1024;

const char* PhaseWord(InstallPhase phase) {
    switch (phase) {
        case InstallPhase::Staging:
            return "staging";
        case InstallPhase::Placing:
            return "placing";
        case InstallPhase::Placed:
            return "placed";
    }
    // Reached only for a value outside the enum; the empty word written then makes Parse refuse
    // the record.
    return "";
}

// A name of one folder entry, as the record may hold it.
bool IsPlainName(const std::string& name) {
    // Beyond IsSafeRelativePath, the name must be non-empty and hold no '/', so a file line can
    // only name an entry directly inside its folder.
    return !name.empty() && name.find('/') == std::string::npos && IsSafeRelativePath(name, "/");
}

bool Exists(int folder, const std::string& name) {
    struct stat info;
    // An empty name counts as absent without a call; with AT_SYMLINK_NOFOLLOW a symbolic link
    // counts as existing in its own right.
    return !name.empty() && ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string Text(const InstallRecord& record) {
    std::string text =
        std::string(kFirstLine) + "\nphase " + PhaseWord(record.phase) + "\nentry " + record.entry + "\n";
    for (const std::string& folder : record.folders)
        text += "folder " + folder + "\n";
    for (const InstallRecordFile& file : record.files)
        text += "file " + file.folder + "\t" + file.name + "\t" + file.temporary + "\t" + file.kept + "\t" +
                (file.hadOld ? "1" : "0") + "\t" + file.backup + "\n";
    return text;
}

// The record read back; false when it is not one this program wrote.
bool Parse(const std::string& text, InstallRecord& record) {
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != kFirstLine)
        return false;
    bool phase = false;
    while (std::getline(lines, line)) {
        // Only the first blank splits, so "folder a b" gives the word "folder" and the path "a b".
        const size_t blank = line.find(' ');
        const std::string word = line.substr(0, blank);
        const std::string rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        if (word == "phase") {
            phase = true;
            if (rest == "staging")
                record.phase = InstallPhase::Staging;
            else if (rest == "placing")
                record.phase = InstallPhase::Placing;
            else if (rest == "placed")
                record.phase = InstallPhase::Placed;
            else
                return false;
        } else if (word == "entry") {
            record.entry = rest;
        } else if (word == "folder") {
            if (!IsSafeRelativePath(rest, "/"))
                return false;
            record.folders.push_back(rest);
        } else if (word == "file") {
            std::vector<std::string> fields;
            std::istringstream parts(rest);
            for (std::string part; std::getline(parts, part, '\t');)
                fields.push_back(part);
            // getline drops a trailing empty field: "bin\tapp\t.n\t.k\t0\t" gives five parts, and
            // the empty backup comes back as the sixth; seven or more parts still fail the size
            // check.
            while (fields.size() < 6)
                fields.emplace_back();  // an empty last field
            InstallRecordFile file{fields[0], fields[1], fields[2], fields[3], fields[4] == "1", fields[5]};
            if (fields.size() != 6 || (!file.folder.empty() && !IsSafeRelativePath(file.folder, "/")) ||
                !IsPlainName(file.name) || !IsPlainName(file.temporary) || !IsPlainName(file.kept) ||
                (!file.backup.empty() && !IsPlainName(file.backup)))
                return false;
            record.files.push_back(file);
        } else {
            return false;
        }
    }
    // A record without a phase line is refused whatever else it holds; with several, the last one
    // counts.
    return phase;
}

}  // namespace

int OpenFolderBelow(int base, const std::string& relative, std::vector<std::string>* created) {
    // The base is duplicated so the caller's descriptor stays open; an empty path or one of only
    // slashes returns that duplicate.
    platform::FileDescriptor current(::dup(base));
    size_t start = 0;
    while (current && start < relative.size()) {
        size_t end = relative.find('/', start);
        std::string part = relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? relative.size() : end + 1;
        if (part.empty())
            continue;
        if (created) {
            if (::mkdirat(current.Get(), part.c_str(), 0755) == 0) {
                // Appends the path so far: for "a/b", making "a" appends "a" (start - 1 drops the
                // slash) and making "b" appends "a/b", so roll-back can remove them deepest first.
                created->push_back(relative.substr(0, start == relative.size() ? relative.size() : start - 1));
            } else if (errno != EEXIST) {
                // errno is saved across Reset, whose close could change it, so the caller sees the
                // mkdirat failure.
                int error = errno;
                current.Reset();
                errno = error;
                return -1;
            }
        }
        // A symbolic link or non-folder part fails here; current becomes invalid, the loop ends
        // and Release returns -1 with openat's errno kept.
        int next = ::openat(current.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error = errno;
        current.Reset(next);
        errno = error;
    }
    return current.Release();
}

int WriteInstallRecord(int program, const InstallRecord& record) {
    // Always a new file: the program folder may be the service user's, and a name found there may be a second name
    // of another file, which root would overwrite.
    ::unlinkat(program, kInstallRecordTemporary, 0);
    platform::FileDescriptor out(
        ::openat(program, kInstallRecordTemporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    int error = 0;
    if (!out || !platform::WriteAll(out.Get(), Text(record)) || ::fsync(out.Get()) != 0)
        error = errno ? errno : EIO;
    // A close failure counts only when no earlier step failed.
    if (out && out.Close() != 0 && error == 0)
        error = errno;
    // The rename comes only after the data is flushed, so a reader finds either the former record
    // or the whole new one.
    if (error == 0 && ::renameat(program, kInstallRecordTemporary, program, kInstallRecordName) != 0)
        error = errno;
    if (error != 0) {
        ::unlinkat(program, kInstallRecordTemporary, 0);
        return error;
    }
    ::fsync(program);
    return 0;
}

int RemoveInstallRecord(int program) {
    // A record already gone counts as removed; the result of removing the temporary is not
    // reported.
    int error = ::unlinkat(program, kInstallRecordName, 0) == 0 || errno == ENOENT ? 0 : errno;
    ::unlinkat(program, kInstallRecordTemporary, 0);
    ::fsync(program);
    return error;
}

void RollBackInstall(int program, const InstallRecord& record) {
    // Backwards: a name placed twice gets its files back in the order they were placed over each other.
    for (auto it = record.files.rbegin(); it != record.files.rend(); ++it) {
        platform::FileDescriptor folder(OpenFolderBelow(program, it->folder, nullptr));
        if (!folder)
            continue;  // never made: nothing of the file is there
        const int fd = folder.Get();
        if (record.phase == InstallPhase::Staging || Exists(fd, it->temporary)) {
            // Not renamed yet: the target still holds what it held.
            ::unlinkat(fd, it->temporary.c_str(), 0);
            ::unlinkat(fd, it->kept.c_str(), 0);
        } else if (it->hadOld) {
            // Placed over an old file, which comes back; gone already when an earlier roll-back put it back.
            if (Exists(fd, it->kept))
                ::renameat(fd, it->kept.c_str(), fd, it->name.c_str());
        } else {
            struct stat info;
            // Only a regular file is removed; a folder or link that took the name stays.
            if (::fstatat(fd, it->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
                ::unlinkat(fd, it->name.c_str(), 0);
        }
        ::fsync(fd);
    }
    // The folders made for the entry go again, the deepest first; one that holds anything else stays.
    for (auto it = record.folders.rbegin(); it != record.folders.rend(); ++it) {
        // For "a/b" the folder "a" is opened and "b" removed; for "a" the program folder's
        // duplicate is opened and "a" removed. AT_REMOVEDIR fails on a folder that still holds
        // anything.
        const size_t slash = it->rfind('/');
        platform::FileDescriptor parent(
            OpenFolderBelow(program, slash == std::string::npos ? std::string() : it->substr(0, slash), nullptr));
        if (parent)
            ::unlinkat(parent.Get(), (slash == std::string::npos ? *it : it->substr(slash + 1)).c_str(), AT_REMOVEDIR);
    }
    ::fsync(program);
}

int FinishInstall(int program, const InstallRecord& record) {
    int error = 0;
    for (const InstallRecordFile& file : record.files) {
        platform::FileDescriptor folder(OpenFolderBelow(program, file.folder, nullptr));
        // A missing kept name means no old file or one already handled, so finishing again after
        // being cut short is harmless.
        if (!folder || !Exists(folder.Get(), file.kept))
            continue;
        if (!file.backup.empty() &&
            ::renameat(folder.Get(), file.kept.c_str(), folder.Get(), file.backup.c_str()) != 0 && error == 0)
            error = errno;
        ::unlinkat(folder.Get(), file.kept.c_str(), 0);  // not made the backup: it goes
        ::fsync(folder.Get());
    }
    return error;
}

bool RecoverInterruptedInstallation(const std::string& programFolder, CLogging* log, int logKind) {
    platform::FileDescriptor program(::open(programFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!program)
        return false;
    struct stat info;
    // Either name counts: a temporary alone means writing the record was cut short, and settling
    // then removes it.
    if (::fstatat(program.Get(), kInstallRecordName, &info, AT_SYMLINK_NOFOLLOW) != 0 &&
        ::fstatat(program.Get(), kInstallRecordTemporary, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;  // nothing was cut short
    std::string why;
    platform::FileDescriptor lock(OpenInstallLock(program.Get(), why));
    // LOCK_NB means an installation under way is not waited for; the lock stays held until the
    // descriptor closes at return, covering the settling.
    if (lock && ::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0)
        why = "another installation holds the update lock, so that installation is under way";
    else if (!lock)
        why = "the update lock " + programFolder + kInstallLockName + " cannot be had: " + why;
    else
        return SettleInterruptedInstallation(program.Get(), programFolder, log, logKind);
    if (log)
        log->WriteOldLogEntry(logKind,
                              Format("The check for an interrupted update installation in %s is skipped: %s",
                                     programFolder.c_str(), why.c_str()),
                              LogLevel::Basic);
    return false;
}

bool SettleInterruptedInstallation(int program, const std::string& programFolder, CLogging* log, int logKind) {
    auto say = [&](const std::string& text) {
        if (log)
            log->WriteOldLogEntry(logKind, text, LogLevel::Basic);
    };
    platform::FileDescriptor in(platform::OpenRegularFileAt(program, kInstallRecordName, O_RDONLY | O_NOFOLLOW));
    if (!in) {
        ::unlinkat(program, kInstallRecordTemporary, 0);  // a record cut short while it was written
        return false;
    }
    std::string text;
    InstallRecord record;
    if (!platform::ReadWholeFile(in.Get(), text, kMaxRecordSize) || !Parse(text, record)) {
        say(Format("The record %s%s of an interrupted update installation cannot be read; it is removed",
                   programFolder.c_str(), kInstallRecordName));
        RemoveInstallRecord(program);
        // True since a record was found, though nothing could be undone from it.
        return true;
    }
    // Only Placed is finished; Staging and Placing are rolled back. FinishInstall's result is not
    // used, and the record is removed all the same.
    const bool finish = record.phase == InstallPhase::Placed;
    if (finish)
        FinishInstall(program, record);
    else
        RollBackInstall(program, record);
    // A program that may not change its folder (a service user's) leaves the record for one that may.
    if (int error = RemoveInstallRecord(program))
        say(Format("The interrupted installation of update %s cannot be settled here: %s", record.entry.c_str(),
                   platform::ErrnoText(error).c_str()));
    else if (finish)
        say(Format("The interrupted installation of update %s was finished", record.entry.c_str()));
    else
        say(Format("The interrupted installation of update %s was rolled back; the files it replaced are back",
                   record.entry.c_str()));
    return true;
}
