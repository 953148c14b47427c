#include "osservices/RegistryStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/DebugOutput.h"
#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/FullIo.h"
#include "platform/LockFile.h"
#include "platform/MachineRoot.h"
#include "platform/PathText.h"
#include "platform/RegularFile.h"

namespace platform {
namespace {

// The values every user may read (RegistryStore.h): where the settings folder is.
struct PublishedValue {
    RegistryRoot root;
    const char* key;
    const char* value;
};
const PublishedValue kPublished[] = {
    {RegistryRoot::LocalMachine, "SOFTWARE\\QUORVEL\\ZER3IREDAZI\\V1", "0099BP"},
};

// The part of `hive` that is published: the published values that are there, with the keys on their way.
RegistryHive PublishedPart(const RegistryHive& hive) {
    RegistryHive out;
    for (const PublishedValue& published : kPublished) {
        const RegistryNode* node = &hive.Root(published.root);
        std::vector<const RegistryNode*> way;
        std::string_view path = published.key;
        while (node && !path.empty()) {
            const size_t slash = path.find('\\');
            node = node->FindChild(path.substr(0, slash));
            way.push_back(node);
            path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        }
        const RegistryValue* value = node ? node->FindValue(published.value) : nullptr;
        if (!value)
            continue;
        RegistryNode* copy = &out.Root(published.root);
        for (const RegistryNode* step : way)
            copy = &copy->Child(step->name);
        copy->SetValue(value->name, value->type, value->data);
    }
    return out;
}

uint32_t Fail(const std::string& what, const std::string& path, int err) {
    uint32_t code = Win32FromErrno(err);
    DebugOutput("Registry: cannot " + what + " " + path + ": " + ErrorText(code));
    return code;
}

// The settings of a root service come from the store, so only this user or root may be able to change it.
bool IsSafe(const struct stat& st, const std::string& path, bool folder) {
    std::string why;
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        why = folder ? "it is not a folder" : "it is not a regular file";
    } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        why = "it is owned by user " + std::to_string(st.st_uid) + ", neither this user nor root";
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = "it is writable by group or others";
    } else {
        return true;
    }
    DebugOutput("Registry: store " + path + " refused: " + why);
    return false;
}

// Checks the store's folder; `exists` tells whether there is one.
uint32_t CheckFolder(const std::string& folder, bool& exists) {
    struct stat st {};
    exists = false;
    if (::stat(folder.c_str(), &st) != 0) {
        return errno == ENOENT ? win32::kSuccess : Fail("examine", folder, errno);
    }
    exists = true;
    return IsSafe(st, folder, true) ? win32::kSuccess : win32::kAccessDenied;
}

uint32_t MakeFolders(const std::string& folder) {
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        std::string part = folder.substr(0, slash);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return Fail("create the folder", part, errno);
        if (slash == std::string::npos)
            return win32::kSuccess;
    }
}

// Takes the lock beside the store. The lock file is this user's alone (OpenPrivateLockFile), so nobody else can
// hold the store against the writers. A reader that can neither open nor create it (a user who reads root's store)
// reads without it: the store is only ever replaced by a rename, so what it reads is whole either way.
uint32_t TakeLock(const std::string& store, bool exclusive, FileDescriptor& lock) {
    std::string path = store + ".lock";
    // A lock file replaced meanwhile (one that others could open) locks nothing: the one the name names is taken.
    for (int attempt = 0; attempt < 5; ++attempt) {
        lock.Reset(OpenPrivateLockFile(path));
        if (lock.Get() < 0)
            break;
        while (::flock(lock.Get(), exclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR)
                return Fail("lock", path, errno);
        }
        if (IsStillNamed(lock.Get(), path))
            return win32::kSuccess;
    }
    if (lock.Get() < 0) {
        const int err = errno;
        if (err == EINVAL) {
            // Something else in the lock file's place would let writers past each other.
            DebugOutput("Registry: lock file " + path + " refused: " + RegularFileErrorText(err));
            return win32::kAccessDenied;
        }
        return exclusive ? Fail("open the lock file", path, err) : win32::kSuccess;
    }
    return win32::kSuccess;
}

// Reads and parses the store; a missing store leaves `hive` empty (and `found`, when given, false).
uint32_t ReadStore(const std::string& path, RegistryHive& hive, bool* found = nullptr) {
    if (found)
        *found = false;
    FileDescriptor fd(OpenRegularFile(path, O_RDONLY | O_NOFOLLOW));
    if (fd.Get() < 0) {
        const int err = errno;
        if (err == ENOENT)
            return win32::kSuccess;
        if (err == ELOOP || err == EINVAL) {
            DebugOutput("Registry: store " + path + " refused: " +
                        (err == ELOOP ? std::string("it is a symbolic link") : RegularFileErrorText(err)));
            return win32::kAccessDenied;
        }
        return Fail("open", path, err);
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0)
        return Fail("examine", path, errno);
    if (!IsSafe(st, path, false))
        return win32::kAccessDenied;

    std::string text;
    if (!ReadWholeFile(fd.Get(), text))
        return Fail("read", path, errno);
    std::string error;
    if (!ParseRegistryText(text, hive, error)) {
        DebugOutput("Registry: store " + path + " is malformed (" + error + "); it is left unchanged");
        return win32::kInvalidData;
    }
    if (found)
        *found = true;
    return win32::kSuccess;
}

// The text of a file as it stands, when it is a regular file that can be read.
bool ReadText(const std::string& path, std::string& text) {
    FileDescriptor fd(OpenRegularFile(path, O_RDONLY | O_NOFOLLOW));
    return fd.Get() >= 0 && ReadWholeFile(fd.Get(), text);
}

// Replaces the store (or its published copy) by `text` through a temporary file beside it, so a crash leaves the
// old or the new file.
uint32_t WriteStore(const std::string& path, const std::string& text, mode_t mode) {
    std::vector<char> name(path.begin(), path.end());
    const std::string suffix = ".XXXXXX";
    name.insert(name.end(), suffix.begin(), suffix.end());
    name.push_back('\0');
    FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));  // mode 0600
    if (!fd)
        return Fail("create a temporary file beside", path, errno);
    const std::string temporary(name.data());

    uint32_t code = win32::kSuccess;
    if (!WriteAll(fd.Get(), text))
        code = Fail("write", temporary, errno);
    if (code == win32::kSuccess && ::fchmod(fd.Get(), mode) != 0)
        code = Fail("set the mode of", temporary, errno);
    if (code == win32::kSuccess && ::fsync(fd.Get()) != 0)
        code = Fail("flush", temporary, errno);
    if (code == win32::kSuccess && fd.Close() != 0)
        code = Fail("close", temporary, errno);
    if (code == win32::kSuccess && ::rename(temporary.c_str(), path.c_str()) != 0) {
        code = Fail("replace", path, errno);
    }
    if (code != win32::kSuccess) {
        ::unlink(temporary.c_str());
        return code;
    }
    // The rename itself must reach the disk before the change counts as made.
    FileDescriptor folder(::open(ParentFolder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() >= 0)
        ::fsync(folder.Get());
    return win32::kSuccess;
}

// Writes the store's new contents, its published copy first when that changes; a store that cannot be written puts
// the copy back as it was. Under the store's exclusive lock.
uint32_t WriteStoreAndCopy(const std::string& path, const RegistryHive& hive) {
    const std::string published = places::PublishedRegistry();
    const std::string copy = FormatRegistryText(PublishedPart(hive));
    std::string before;
    const bool hadCopy = ReadText(published, before);
    const bool publish = !hadCopy || before != copy;
    if (publish) {
        if (uint32_t code = WriteStore(published, copy, 0644))
            return code;
    }
    const uint32_t code = WriteStore(path, FormatRegistryText(hive), 0600);
    if (code != win32::kSuccess && publish) {
        if (hadCopy)
            WriteStore(published, before, 0644);
        else
            ::unlink(published.c_str());
    }
    return code;
}

}  // namespace

uint32_t LoadRegistryStore(std::shared_ptr<const RegistryHive>& hive) {
    const std::string path = places::RegistryStore();
    bool folderExists = false;
    uint32_t code = CheckFolder(ParentFolder(path), folderExists);
    if (code != win32::kSuccess)
        return code;
    auto loaded = std::make_shared<RegistryHive>();
    if (folderExists) {
        FileDescriptor lock;
        code = TakeLock(path, false, lock);
        if (code == win32::kSuccess)
            code = ReadStore(path, *loaded);
        if (code != win32::kSuccess)
            return code;
    }
    hive = std::move(loaded);
    return win32::kSuccess;
}

uint32_t UpdateRegistryStore(const RegistryChange& change, std::shared_ptr<const RegistryHive>* result) {
    const std::string path = places::RegistryStore();
    const std::string folder = ParentFolder(path);
    bool folderExists = false;
    uint32_t code = CheckFolder(folder, folderExists);
    if (code != win32::kSuccess)
        return code;

    auto hive = std::make_shared<RegistryHive>();
    FileDescriptor lock;
    if (folderExists) {
        code = TakeLock(path, true, lock);
        if (code == win32::kSuccess)
            code = ReadStore(path, *hive);
        if (code != win32::kSuccess)
            return code;
    }

    bool changed = false;
    code = change(*hive, changed);
    if (code != win32::kSuccess)
        return code;
    if (changed) {
        if (!folderExists) {
            // The first write makes the folder; the folder check then covers what mkdir left there.
            code = MakeFolders(folder);
            if (code == win32::kSuccess)
                code = CheckFolder(folder, folderExists);
            if (code == win32::kSuccess)
                code = TakeLock(path, true, lock);
            if (code != win32::kSuccess)
                return code;
            // Another process may have written the store meanwhile: apply the change to what it wrote.
            auto fresh = std::make_shared<RegistryHive>();
            code = ReadStore(path, *fresh);
            if (code == win32::kSuccess)
                code = change(*fresh, changed);
            if (code != win32::kSuccess)
                return code;
            hive = std::move(fresh);
        }
        if (changed)
            code = WriteStoreAndCopy(path, *hive);
        if (code != win32::kSuccess)
            return code;
    }
    if (result)
        *result = std::move(hive);
    return win32::kSuccess;
}

uint32_t LoadPublishedRegistry(std::shared_ptr<const RegistryHive>& hive) {
    const std::string path = places::PublishedRegistry();
    bool folderExists = false;
    uint32_t code = CheckFolder(ParentFolder(path), folderExists);
    if (code != win32::kSuccess)
        return code;
    if (!folderExists)
        return win32::kPathNotFound;
    auto loaded = std::make_shared<RegistryHive>();
    bool found = false;
    code = ReadStore(path, *loaded, &found);
    if (code != win32::kSuccess)
        return code;
    if (!found)
        return win32::kPathNotFound;
    hive = std::move(loaded);
    return win32::kSuccess;
}

uint32_t PublishRegistryStore() {
    const std::string path = places::RegistryStore();
    bool folderExists = false;
    uint32_t code = CheckFolder(ParentFolder(path), folderExists);
    if (code != win32::kSuccess || !folderExists)
        return code;
    FileDescriptor lock;
    RegistryHive hive;
    bool found = false;
    code = TakeLock(path, true, lock);
    if (code == win32::kSuccess)
        code = ReadStore(path, hive, &found);
    if (code != win32::kSuccess || !found)
        return code;
    const std::string published = places::PublishedRegistry();
    const std::string copy = FormatRegistryText(PublishedPart(hive));
    std::string before;
    if (ReadText(published, before) && before == copy)
        return win32::kSuccess;
    return WriteStore(published, copy, 0644);
}

}  // namespace platform
