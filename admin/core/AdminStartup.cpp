#include "admin/core/AdminStartup.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>

#include "admin/core/StringTable.h"
#include "foundation/ConfigFormat.h"
#include "foundation/Format.h"
#include "foundation/Utility.h"
#include "osservices/Registry.h"
#include "platform/DebugOutput.h"
#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/FullIo.h"
#include "platform/MachineRoot.h"
#include "platform/OwnedFolder.h"
#include "platform/PathText.h"
#include "platform/ReplaceFile.h"

namespace adminstartup {

namespace {

std::function<void()> g_AfterWayCheck;

// The settings folder holds the configuration with the account passwords: no access for others.
constexpr mode_t kSettingsFolderMode = 0750;

void MakeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), kSettingsFolderMode) != 0 && errno != EEXIST)
        platform::DebugOutput(Format("Create folder %s failed: %s", path.c_str(), platform::ErrnoText(errno).c_str()));
}

// The folder itself when it exists, else the nearest folder above it that does (where it would be made). A
// folder that cannot be looked at is where the walk stops: that is the place the user cannot reach.
std::string ExistingFolderOf(std::string path) {
    while (!path.empty()) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 || errno != ENOENT)
            return path;
        while (!path.empty() && path.back() == '/')
            path.pop_back();
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            return ".";
        path.erase(slash + 1);
    }
    return ".";
}

}  // namespace

std::string ReadSettingsString(const char* valueName) {
    using platform::Registry;
    Registry::Key key;
    if (Registry::OpenKey(Registry::Root::LocalMachine, kSettingsKey, Registry::kRead | Registry::kWow64_64Key, key) !=
        0)
        return {};
    std::string text;
    if (key.QueryString(valueName, text) != 0)
        return {};
    return text;
}

std::string ReadSettingsFolderValue() {
    return ReadSettingsString(kSettingsValue);
}

uint32_t StoreSettingsFolder(const std::string& settingsFolder) {
    using platform::Registry;
    Registry::Key key;
    const uint32_t access = Registry::kRead | Registry::kCreateSubKey | Registry::kSetValue | Registry::kWow64_64Key;
    if (uint32_t result = Registry::CreateKey(Registry::Root::LocalMachine, kSettingsKey, access, key))
        return result;
    return key.SetString(kSettingsValue, settingsFolder);
}

platform::PathDistrust CheckSettingsFolderWay(const std::string& folder) {
    return platform::CheckSettingsFolderWay(folder);
}

std::string SettingsPathText(const platform::PathDistrust& distrust) {
    using admintext::FillText;
    using admintext::LoadText;
    using admintext::StringId;
    using Kind = platform::PathDistrust::Kind;
    switch (distrust.kind) {
        case Kind::None:
            return {};
        case Kind::NotAbsolute:
        case Kind::GoesUp:
            return FillText(LoadText(StringId::SettingsPathNotAbsolute), {distrust.folder});
        case Kind::Link:
            return FillText(LoadText(StringId::SettingsPathLink), {distrust.folder});
        case Kind::NotFolder:
            return FillText(LoadText(StringId::SettingsPathNotFolder), {distrust.folder});
        case Kind::OtherOwner:
            return FillText(LoadText(StringId::SettingsWayOfOtherUser),
                            {distrust.folder, platform::UserName(distrust.owner)});
        case Kind::OpenToOthers: {
            const std::string mode = Format("%04o", static_cast<unsigned>(distrust.mode));
            if (distrust.last)
                return FillText(LoadText(StringId::FolderOpenToOthers), {mode});
            return FillText(LoadText(StringId::SettingsWayOpen), {distrust.folder, mode});
        }
        case Kind::CannotOpen:
            return FillText(LoadText(StringId::SettingsPathCannotOpen),
                            {distrust.folder, platform::ErrnoText(distrust.error)});
    }
    return {};
}

void SetAfterWayCheckForTests(std::function<void()> hook) {
    g_AfterWayCheck = std::move(hook);
}

std::string FindSettingsFolder(bool make, platform::PathDistrust* refused) {
    std::string folder = ReadSettingsFolderValue();
    const std::string registryFolder = folder;
    if (!folder.empty()) {
        // A folder reached through a folder that another user may change is not used at all: that user could have
        // put any configuration there, or take what is saved.
        folder = platform::WithSlash(folder);
        const platform::PathDistrust distrust = CheckSettingsFolderWay(folder);
        if (refused)
            *refused = distrust;
        if (distrust) {
            platform::DebugOutput(Format(" registry special folder %s refused: %s", folder.c_str(),
                                         platform::PathDistrustText(distrust).c_str()));
            return folder;
        }
    }
    const std::string common = platform::places::CommonAppData();
    if (folder.empty() && !common.empty()) {
        // Below a fresh machine root the common folder itself may be missing; it is the system's, open to read.
        std::error_code ec;
        if (make)
            std::filesystem::create_directories(common, ec);
        const std::string quorvel = common + "quorvel";
        if (make && !CUtility::DirectoryExists(quorvel))
            MakeFolder(quorvel);
        folder = quorvel + "/tarvikmailvane/";
        platform::DebugOutput(Format(" Create special folder %s", folder.c_str()));
    }
    folder = platform::WithSlash(folder);
    platform::DebugOutput(Format(" Get registry special folder %s", folder.c_str()));
    if (g_AfterWayCheck)
        g_AfterWayCheck();
    if (make && !folder.empty() && !CUtility::DirectoryExists(folder))
        MakeFolder(folder);
    // In a folder where others may make folders too (a sticky folder open to all), another user may have made the
    // folder since the look above, before it was made here or seen there: the folder there now is looked at again.
    // Where the folder above it is there, so must the folder be: one that went meanwhile could come back as another
    // user's at any moment.
    if (make && !registryFolder.empty()) {
        const platform::TrustedFolder now = platform::OpenTrustedFolder(folder, platform::SettingsFolderRule());
        platform::PathDistrust distrust = now.distrust;
        const std::string bare = folder.substr(0, folder.find_last_not_of('/') + 1);
        const std::string above = bare.substr(0, bare.rfind('/') + 1);
        if (!distrust && now.missing && CUtility::DirectoryExists(above)) {
            distrust.kind = platform::PathDistrust::Kind::CannotOpen;
            distrust.folder = bare;
            distrust.last = true;
            distrust.error = ENOENT;
        }
        if (refused)
            *refused = distrust;
        if (distrust)
            platform::DebugOutput(Format(" registry special folder %s refused: %s", folder.c_str(),
                                         platform::PathDistrustText(distrust).c_str()));
    }
    platform::DebugOutput(Format(" setting special folder %s", folder.c_str()));
    return folder;
}

int MoveFileNoReplace(const std::string& source, const std::string& target) {
    const auto folderOf = [](const std::string& path) {
        const size_t slash = path.rfind('/');
        return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    };
    int result = ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (result != 0 && errno == EINVAL) {
        // A file system without the no-replace rename: a hard link never replaces a name either.
        result = ::link(source.c_str(), target.c_str());
        if (result == 0 && ::unlink(source.c_str()) != 0) {
            const int error = errno;
            ::unlink(target.c_str());
            return error;
        }
    }
    if (result != 0 && errno == EXDEV) {
        // Another file system: a whole copy under a temporary name, linked to the target (which never replaces a
        // name), then the original goes.
        platform::FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!in.IsOpen())
            return errno;
        struct stat st {};
        std::string content;
        if (::fstat(in.Get(), &st) != 0 || !platform::ReadWholeFile(in.Get(), content))
            return errno ? errno : EIO;
        std::string temporary;
        if (int error = platform::WriteTemporaryBeside(target, content, st.st_mode & 07777, temporary))
            return error;
        result = ::link(temporary.c_str(), target.c_str());
        const int linkError = errno;
        ::unlink(temporary.c_str());
        if (result != 0)
            return linkError;
        if (::unlink(source.c_str()) != 0) {
            const int error = errno;
            ::unlink(target.c_str());
            return error;
        }
    }
    if (result != 0)
        return errno;
    platform::SyncFolder(folderOf(target));
    if (folderOf(source) != folderOf(target))
        platform::SyncFolder(folderOf(source));
    return 0;
}

BackupOutcome MoveConfigToBackup(const std::string& settingsFolder, time_t now) {
    BackupOutcome outcome;
    struct tm local {};
    localtime_r(&now, &local);
    char stamp[64] = {};
    strftime(stamp, sizeof stamp, configformat::kBackupTimeFormat, &local);
    const std::string source = configformat::ConfigFilePath(settingsFolder);

    for (int attempt = 1; attempt <= 100; ++attempt) {
        outcome.backupPath =
            attempt == 1 ? Format(configformat::kBackupFileNameFormat, settingsFolder.c_str(), stamp)
                         : Format("%sTarvikMailvane_backup_%s_%d.config", settingsFolder.c_str(), stamp, attempt);
        outcome.error = MoveFileNoReplace(source, outcome.backupPath);
        if (outcome.error == 0) {
            outcome.moved = true;
            return outcome;
        }
        if (outcome.error != EEXIST)
            return outcome;
    }
    return outcome;
}

std::string UserName(uid_t uid) {
    return platform::UserName(uid);
}

std::vector<UnwritablePlace> FindUnwritablePlaces(const std::string& settingsFolder) {
    std::vector<UnwritablePlace> places;
    // The registry store is replaced through a file beside it, so its folder must be writable.
    std::string store = platform::places::RegistryStore();
    store.erase(store.rfind('/') + 1);
    for (const std::string& place : {settingsFolder, store}) {
        if (place.empty())
            continue;
        const std::string existing = ExistingFolderOf(place);
        if (::access(existing.c_str(), W_OK | X_OK) == 0)
            continue;
        if (!places.empty() && places.back().path == existing)
            continue;
        // The owner of a folder that cannot even be looked at is the owner of the first folder above it that can.
        std::string owned = existing;
        struct stat st {};
        while (::stat(owned.c_str(), &st) != 0 && owned.size() > 1) {
            owned.pop_back();
            owned.erase(owned.rfind('/') + 1);
        }
        places.push_back({existing, UserName(st.st_uid)});
    }
    return places;
}

std::string NormalizeVersionText(std::string text) {
    std::replace(text.begin(), text.end(), ',', '.');
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

std::string AdminVersionText() {
    return NormalizeVersionText(TARVIK_FILE_VERSION_TEXT);
}

}  // namespace adminstartup
