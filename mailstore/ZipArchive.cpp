#include "mailstore/ZipArchive.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "foundation/Format.h"
#include "mailstore/ZipException.h"
#include "platform/FileDescriptor.h"

namespace qvArchive {

namespace {

// The data of one added file: the descriptor opened at add time, read from its start when libzip writes the
// entry, up to the size the file had then.
struct HeldFile {
    platform::FileDescriptor fd;
    uint64_t size = 0;
    time_t mtime = 0;
    uint64_t offset = 0;
    zip_error_t error;

    HeldFile() { zip_error_init(&error); }
    ~HeldFile() { zip_error_fini(&error); }
};

zip_int64_t HeldFileCallback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* file = static_cast<HeldFile*>(userdata);
    switch (command) {
        case ZIP_SOURCE_OPEN:
            file->offset = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            const uint64_t left = file->size - file->offset;
            const size_t want = static_cast<size_t>(std::min<uint64_t>(left, length));
            if (want == 0)
                return 0;
            ssize_t got;
            do {
                got = ::pread(file->fd.Get(), data, want, static_cast<off_t>(file->offset));
            } while (got < 0 && errno == EINTR);
            if (got < 0) {
                zip_error_set(&file->error, ZIP_ER_READ, errno);
                return -1;
            }
            if (got == 0) {
                // Shrunk since it was added: the entry would not hold what was counted.
                zip_error_set(&file->error, ZIP_ER_READ, EIO);
                return -1;
            }
            file->offset += static_cast<uint64_t>(got);
            return got;
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = file->size;
            st->mtime = file->mtime;
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&file->error, data, length);
        case ZIP_SOURCE_FREE:
            delete file;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&file->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// A relative entry name: '/'-separated parts, none empty, "." or "..", and no backslash, which some extractors
// take as a separator too.
bool IsRelativeEntryName(const std::string& name) {
    if (name.empty() || name.find('\\') != std::string::npos)
        return false;
    size_t start = 0;
    for (;;) {
        const size_t end = name.find('/', start);
        const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

// A name for the new archive while it is written, beside the archive in its folder.
std::string TemporaryName(const std::string& name) {
    static std::atomic<unsigned> counter{0};
    uint32_t random = 0;
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random))
        random = static_cast<uint32_t>(::getpid()) * 2654435761u;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x%04x", random, counter.fetch_add(1) & 0xFFFF);
    return "." + name + suffix;
}

}  // namespace

// The archive file as libzip sees it: a name in a folder held open. It is read through the descriptor it was opened
// by, and written to a new file in the same folder, made there (never through a link) for this write alone, which
// takes the name once it is whole and is read from then on. Neither the name nor what a link there leads to is ever
// opened again, so what others do to the name meanwhile changes nothing of the archive this object reads, writes
// and hands out.
struct ArchiveFile {
    platform::FileDescriptor folder;
    std::string name;
    platform::FileDescriptor read;   // the archive as it stands; not open while there is none
    platform::FileDescriptor write;  // the new archive while it is written
    std::string writeName;           // its name in the folder until it takes the archive's
    // The file that stood at the name when the archive was opened or created, by device and inode: a removal of an
    // archive left without entries takes only that file or the one this object wrote.
    bool original = false;
    dev_t originalDevice = 0;
    ino_t originalInode = 0;
    // The mode of the file that was there, given to the new archive; without one the new archive is made 0666
    // under the process's umask, as an archive made by name would be.
    bool keepMode = false;
    mode_t mode = 0600;
    uint64_t readOffset = 0;
    uint64_t writeOffset = 0;
    zip_error_t error;

    ArchiveFile() { zip_error_init(&error); }
    ~ArchiveFile() {
        DropWrite();
        zip_error_fini(&error);
    }
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    // Removes the new archive that has not taken the name (if any) and closes it.
    void DropWrite() {
        if (write && !writeName.empty())
            ::unlinkat(folder.Get(), writeName.c_str(), 0);
        write.Reset();
        writeName.clear();
    }

    zip_int64_t Fail(int code, int systemError) {
        zip_error_set(&error, code, systemError);
        return -1;
    }
    // Notes the file that stands at the name as the archive is opened: its identity, and its mode for the new archive.
    void Remember(const struct stat& info) {
        original = true;
        originalDevice = info.st_dev;
        originalInode = info.st_ino;
        keepMode = true;
        mode = info.st_mode & 07777;
    }
    // Whether the name still stands for the file open as `fd`, or for the original file when `fd` is not open.
    bool Names(int fd) const {
        struct stat named {
        }, held{};
        if (::fstatat(folder.Get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        if (fd >= 0)
            return ::fstat(fd, &held) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
        return original && named.st_dev == originalDevice && named.st_ino == originalInode;
    }
};

namespace {

zip_int64_t ArchiveFileCallback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* file = static_cast<ArchiveFile*>(userdata);
    switch (command) {
        case ZIP_SOURCE_OPEN:
            if (!file->read)
                return file->Fail(ZIP_ER_OPEN, ENOENT);
            file->readOffset = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            ssize_t got;
            do {
                got = ::pread(file->read.Get(), data, length, static_cast<off_t>(file->readOffset));
            } while (got < 0 && errno == EINTR);
            if (got < 0)
                return file->Fail(ZIP_ER_READ, errno);
            file->readOffset += static_cast<uint64_t>(got);
            return got;
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            struct stat info {};
            if (!file->read)
                return file->Fail(ZIP_ER_READ, ENOENT);  // how libzip learns that there is no archive yet
            if (::fstat(file->read.Get(), &info) != 0)
                return file->Fail(ZIP_ER_READ, errno);
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = static_cast<zip_uint64_t>(info.st_size);
            st->mtime = info.st_mtime;
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_SEEK:
        case ZIP_SOURCE_SEEK_WRITE: {
            const bool writing = command == ZIP_SOURCE_SEEK_WRITE;
            const int fd = writing ? file->write.Get() : file->read.Get();
            struct stat info {};
            if (fd < 0 || ::fstat(fd, &info) != 0)
                return file->Fail(ZIP_ER_SEEK, fd < 0 ? EBADF : errno);
            const zip_int64_t offset =
                zip_source_seek_compute_offset(writing ? file->writeOffset : file->readOffset,
                                               static_cast<zip_uint64_t>(info.st_size), data, length, &file->error);
            if (offset < 0)
                return -1;
            (writing ? file->writeOffset : file->readOffset) = static_cast<uint64_t>(offset);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(file->readOffset);
        case ZIP_SOURCE_TELL_WRITE:
            return static_cast<zip_int64_t>(file->writeOffset);
        case ZIP_SOURCE_BEGIN_WRITE: {
            for (int attempt = 0; attempt < 100 && !file->write; ++attempt) {
                file->writeName = TemporaryName(file->name);
                file->write.Reset(::openat(file->folder.Get(), file->writeName.c_str(),
                                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                           file->keepMode ? 0600 : 0666));
                if (!file->write && errno != EEXIST)
                    break;
            }
            if (!file->write) {
                const int error = errno;
                file->writeName.clear();
                return file->Fail(ZIP_ER_TMPOPEN, error);
            }
            if (file->keepMode && ::fchmod(file->write.Get(), file->mode) != 0) {
                const int error = errno;
                file->DropWrite();
                return file->Fail(ZIP_ER_TMPOPEN, error);
            }
            file->writeOffset = 0;
            return 0;
        }
        case ZIP_SOURCE_WRITE: {
            const auto* bytes = static_cast<const char*>(data);
            for (zip_uint64_t done = 0; done < length;) {
                const ssize_t put = ::pwrite(file->write.Get(), bytes + done, length - done,
                                             static_cast<off_t>(file->writeOffset + done));
                if (put < 0 && errno == EINTR)
                    continue;
                if (put <= 0)
                    return file->Fail(ZIP_ER_WRITE, put < 0 ? errno : EIO);
                done += static_cast<zip_uint64_t>(put);
            }
            file->writeOffset += length;
            return static_cast<zip_int64_t>(length);
        }
        case ZIP_SOURCE_COMMIT_WRITE: {
            // Whole on disk before it takes the name; from here on it is the archive this object reads.
            if (::fsync(file->write.Get()) != 0 ||
                ::renameat(file->folder.Get(), file->writeName.c_str(), file->folder.Get(), file->name.c_str()) != 0)
                return file->Fail(ZIP_ER_RENAME, errno);
            ::fsync(file->folder.Get());
            file->read = std::move(file->write);
            file->writeName.clear();
            file->readOffset = 0;
            return 0;
        }
        case ZIP_SOURCE_ROLLBACK_WRITE:
            file->DropWrite();
            return 0;
        case ZIP_SOURCE_REMOVE:
            // An archive left without entries goes, when the name still stands for it.
            if (file->Names(file->read.Get()) && ::unlinkat(file->folder.Get(), file->name.c_str(), 0) != 0 &&
                errno != ENOENT)
                return file->Fail(ZIP_ER_REMOVE, errno);
            file->read.Reset();
            return 0;
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&file->error, data, length);
        case ZIP_SOURCE_FREE:
            return 0;  // the archive object owns the file
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_WRITABLE;
        default:
            return file->Fail(ZIP_ER_OPNOTSUPP, 0);
    }
}

std::string ZipErrorText(int code, int systemError) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    error.sys_err = systemError;
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

}  // namespace

CZipArchive::CZipArchive() = default;

CZipArchive::~CZipArchive() {
    if (m_Zip)
        zip_discard(m_Zip);
}

void CZipArchive::SetCommitHook(std::function<void()> hook) {
    m_CommitHook = std::move(hook);
}

void CZipArchive::SetAdvanced(int writeBuffer, int generalBuffer, int searchBuffer) {
    m_Buffers[0] = std::max(writeBuffer, 1024);
    m_Buffers[1] = std::max(generalBuffer, 1024);
    m_Buffers[2] = std::max(searchBuffer, 1024);
}

void CZipArchive::ThrowError(const std::string& what, int code, int systemError) const {
    throw CZipException(what + ": " + ZipErrorText(code, systemError), code, systemError, m_Path);
}

bool CZipArchive::Open(const std::string& path, int mode, int /*volumeSize*/) {
    if (m_Zip)
        return false;
    m_Path = path;
    m_File.reset();
    int flags;
    if (mode & zipSpanFlag)
        throw CZipException("spanned archives are not supported", ZIP_ER_OPNOTSUPP, 0, path);
    switch (mode) {
        case zipOpen:
            flags = 0;
            break;
        case zipOpenReadOnly:
            flags = ZIP_RDONLY;
            break;
        case zipCreate:
            flags = ZIP_CREATE | ZIP_TRUNCATE;
            break;
        default:
            throw CZipException("unknown open mode", ZIP_ER_INVAL, 0, path);
    }
    // The folder is taken as its path says; the archive in it only through the open folder, never through a link.
    const std::filesystem::path full(path);
    std::string folder = full.parent_path().string();
    if (folder.empty())
        folder = ".";
    auto file = std::make_unique<ArchiveFile>();
    file->name = full.filename().string();
    file->folder.Reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (file->name.empty() || file->name == "." || file->name == "..")
        throw CZipException("the archive's path names no file", ZIP_ER_INVAL, EINVAL, path);
    if (!file->folder) {
        if (errno == ENOENT || errno == ENOTDIR)
            throw CZipException("the archive's folder does not exist", ZIP_ER_OPEN, ENOENT, path);
        ThrowError("the archive's folder cannot be opened", ZIP_ER_OPEN, errno);
    }
    struct stat info {};
    if (mode == zipCreate) {
        // libzip writes the file only at the close; find out now whether it can be written at all.
        if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
            ThrowError("the archive's folder cannot be written", ZIP_ER_OPEN, errno);
        if (::fstatat(file->folder.Get(), file->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!S_ISREG(info.st_mode))
                throw CZipException("the archive's path is not a regular file", ZIP_ER_OPEN, EEXIST, path);
            file->Remember(info);
        }
    } else {
        file->read.Reset(
            ::openat(file->folder.Get(), file->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file->read)
            ThrowError("cannot open the archive", errno == ENOENT ? ZIP_ER_NOENT : ZIP_ER_OPEN, errno);
        if (::fstat(file->read.Get(), &info) != 0 || !S_ISREG(info.st_mode))
            throw CZipException("the archive's path is not a regular file", ZIP_ER_OPEN, EINVAL, path);
        file->Remember(info);
    }
    m_File = std::move(file);
    OpenSource(flags, "cannot open the archive");
    return true;
}

void CZipArchive::OpenSource(int flags, const char* what) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(ArchiveFileCallback, m_File.get(), &error);
    zip_t* archive = source ? zip_open_from_source(source, flags, &error) : nullptr;
    if (!archive) {
        if (source)
            zip_source_free(source);
        const int code = zip_error_code_zip(&error);
        const int systemError = zip_error_code_system(&error);
        zip_error_fini(&error);
        ThrowError(what, code, systemError);
    }
    zip_error_fini(&error);
    m_Zip = archive;
    m_HeldFiles = 0;
}

platform::FileDescriptor CZipArchive::ArchiveDescriptor() const {
    if (!m_File || !m_File->read)
        return platform::FileDescriptor();
    return platform::FileDescriptor(::fcntl(m_File->read.Get(), F_DUPFD_CLOEXEC, 0));
}

std::string CZipArchive::EntryName(const std::string& path, bool folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path full = fs::path(path).is_absolute() ? fs::path(path) : fs::absolute(path, ec);
    if (ec)
        return std::string();
    // On an absolute path the normal form leaves no ".." behind ("/.." is "/").
    std::string name = full.lexically_normal().generic_string();
    name.erase(0, name.find_first_not_of('/'));
    while (!name.empty() && name.back() == '/')
        name.pop_back();
    if (name.empty())
        return name;
    return folder ? name + "/" : name;
}

bool CZipArchive::AddNewFile(const std::string& path, int level, bool fullPath, int /*smartness*/,
                             unsigned long /*bufferSize*/, const std::string& entryPath) {
    if (!m_Zip)
        throw CZipException("no archive is open", ZIP_ER_INVAL, 0, path);
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
        return false;
    const bool folder = S_ISDIR(info.st_mode);
    if (!folder && !S_ISREG(info.st_mode))
        return false;

    const std::string& named = entryPath.empty() ? path : entryPath;
    std::string name = EntryName(named, folder);
    if (!fullPath && !name.empty()) {
        std::string base = std::filesystem::path(named).lexically_normal().filename().string();
        if (base.empty() || base == "." || base == "..")
            return false;
        name = folder ? base + "/" : base;
    }
    if (name.empty())
        return false;

    if (folder) {
        if (zip_name_locate(m_Zip, name.c_str(), 0) >= 0)
            return true;
        return zip_dir_add(m_Zip, name.c_str(), ZIP_FL_ENC_GUESS) >= 0;
    }
    return AddOpenFile(platform::FileDescriptor(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)),
                       name, level, false);
}

bool CZipArchive::AddOpenFile(platform::FileDescriptor fd, const std::string& entryName, int level) {
    return AddOpenFile(std::move(fd), entryName, level, true);
}

bool CZipArchive::AddOpenFile(platform::FileDescriptor fd, const std::string& name, int level, bool checkName) {
    // The held file owns the descriptor from here on, whatever happens.
    auto file = std::make_unique<HeldFile>();
    file->fd = std::move(fd);
    if (!m_Zip)
        throw CZipException("no archive is open", ZIP_ER_INVAL, 0, name);
    struct stat opened;
    if (!file->fd || (checkName && !IsRelativeEntryName(name)) || ::fstat(file->fd.Get(), &opened) != 0 ||
        !S_ISREG(opened.st_mode))
        return false;
    file->size = static_cast<uint64_t>(opened.st_size);
    file->mtime = opened.st_mtime;

    if (m_HeldFiles >= m_CommitLimit)
        Commit();
    zip_source_t* source = zip_source_function(m_Zip, HeldFileCallback, file.get());
    if (!source)
        return false;
    file.release();  // the source frees it
    if (!AddSource(source, name, level, 0))
        return false;
    ++m_HeldFiles;
    return true;
}

bool CZipArchive::AddData(const std::string& entryName, std::string bytes, time_t mtime, int level) {
    if (!m_Zip)
        throw CZipException("no archive is open", ZIP_ER_INVAL, 0, entryName);
    if (!IsRelativeEntryName(entryName))
        return false;
    // libzip reads the bytes at the close: it gets a copy of its own to free.
    void* copy = std::malloc(bytes.empty() ? 1 : bytes.size());
    if (!copy)
        return false;
    std::memcpy(copy, bytes.data(), bytes.size());
    zip_source_t* source = zip_source_buffer(m_Zip, copy, bytes.size(), 1);
    if (!source) {
        std::free(copy);
        return false;
    }
    return AddSource(source, entryName, level, mtime);
}

bool CZipArchive::AddFolderEntry(const std::string& entryName) {
    if (!m_Zip)
        throw CZipException("no archive is open", ZIP_ER_INVAL, 0, entryName);
    std::string name = entryName;
    while (!name.empty() && name.back() == '/')
        name.pop_back();
    if (!IsRelativeEntryName(name))
        return false;
    name += '/';
    if (zip_name_locate(m_Zip, name.c_str(), 0) >= 0)
        return true;
    return zip_dir_add(m_Zip, name.c_str(), ZIP_FL_ENC_GUESS) >= 0;
}

bool CZipArchive::AddSource(zip_source_t* source, const std::string& name, int level, time_t mtime) {
    const zip_int64_t index = zip_file_add(m_Zip, name.c_str(), source, ZIP_FL_ENC_GUESS);
    if (index < 0) {
        zip_source_free(source);
        return false;
    }
    const auto entry = static_cast<zip_uint64_t>(index);
    bool ok;
    if (level == 0)
        ok = zip_set_file_compression(m_Zip, entry, ZIP_CM_STORE, 0) == 0;
    else
        ok = zip_set_file_compression(m_Zip, entry, ZIP_CM_DEFLATE,
                                      level < 0 ? 0 : static_cast<zip_uint32_t>(std::min(level, 9))) == 0;
    if (ok && mtime != 0)
        ok = zip_file_set_mtime(m_Zip, entry, mtime, 0) == 0;
    if (ok && !m_Password.empty())
        ok = zip_file_set_encryption(m_Zip, entry, ZIP_EM_AES_256, m_Password.c_str()) == 0;
    if (!ok) {
        zip_delete(m_Zip, entry);
        return false;
    }
    return true;
}

bool CZipArchive::SetGlobalComment(const std::string& text, int /*codePage*/) {
    if (!m_Zip || text.size() > 0xFFFF)
        return false;
    return zip_set_archive_comment(m_Zip, text.data(), static_cast<zip_uint16_t>(text.size())) == 0;
}

void CZipArchive::SetPassword(const std::string& text, int /*codePage*/) {
    m_Password = text;
    if (m_Zip)
        zip_set_default_password(m_Zip, m_Password.empty() ? nullptr : m_Password.c_str());
}

void CZipArchive::QueueDelete(const std::string& path, bool folder) {
    m_Deletions.push_back({path, folder});
}

void CZipArchive::RunDeletions() {
    for (const Deletion& d : m_Deletions) {
        if (d.folder)
            ::rmdir(d.path.c_str());
        else
            ::unlink(d.path.c_str());
    }
    m_Deletions.clear();
}

// Writes what was added so far and goes on with the same archive, so that the held files can be let go.
void CZipArchive::Commit() {
    Close(false, false);
    if (m_CommitHook)
        m_CommitHook();
    // The archive just written, through the descriptor it was written by; its name is not looked at again.
    OpenSource(0, "cannot reopen the archive");
    if (!m_Password.empty())
        zip_set_default_password(m_Zip, m_Password.c_str());
}

void CZipArchive::Close(bool afterException, bool /*updateTimeStamp*/) {
    if (!m_Zip)
        return;
    zip_t* archive = m_Zip;
    m_Zip = nullptr;
    m_HeldFiles = 0;
    if (afterException) {
        zip_discard(archive);
        m_Deletions.clear();
        return;
    }
    if (zip_close(archive) == 0) {
        RunDeletions();
        return;
    }
    zip_error_t* error = zip_get_error(archive);
    const int code = zip_error_code_zip(error);
    const int systemError = zip_error_code_system(error);
    zip_discard(archive);
    m_Deletions.clear();
    ThrowError("cannot write the archive", code, systemError);
}

}  // namespace qvArchive
