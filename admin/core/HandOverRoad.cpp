#include "admin/core/HandOverRoad.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "admin/core/AdminStartup.h"
#include "foundation/ConfiguredMailboxes.h"
#include "foundation/Format.h"
#include "foundation/XmlErrorText.h"
#include "osservices/Metabase.h"
#include "osservices/Registry.h"
#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/FullIo.h"
#include "platform/HandOver.h"
#include "platform/MachineRoot.h"
#include "platform/OwnedFolder.h"
#include "platform/PathText.h"
#include "platform/RegularFile.h"
#include "platform/ShellWord.h"
#include "platform/Xml.h"

namespace handoverroad {

namespace {

constexpr const char* kConfigName = "TarvikMailvane.config";
constexpr const char* kFilingRecords = ".filing";
// The largest configuration that is read for its accounts: far more than any holds.
constexpr size_t kMaxConfigSize = 64u << 20;

std::string LastName(const std::string& path) {
    const std::string bare = platform::WithoutSlash(path);
    return bare.substr(bare.rfind('/') + 1);
}

// One of the places, opened in the folder that holds it, which only root may change.
struct Place {
    std::string path;  // without a '/' at its end
    platform::FileDescriptor parent;
    int error = 0;        // why the folder that holds it could not be opened
    std::string refused;  // the folder on the way that another user may change, and why
};

Place Locate(const std::string& path) {
    Place place;
    place.path = platform::WithoutSlash(path);
    std::string refused;
    if (!platform::OpenThroughRootsFolders(platform::ParentFolder(place.path), place.parent, refused)) {
        place.error = errno;
        place.refused = platform::PrintableName(refused);
    }
    return place;
}

// The place itself as a folder, opened in its folder, never through a link.
platform::FileDescriptor OpenPlace(const Place& place) {
    if (!place.parent)
        return platform::FileDescriptor();
    return platform::FileDescriptor(
        ::openat(place.parent.Get(), LastName(place.path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The owner of the entry as it lies, links not followed; -1 when there is none.
long OwnerAt(const Place& place) {
    struct stat st {};
    if (!place.parent || ::fstatat(place.parent.Get(), LastName(place.path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    return static_cast<long>(st.st_uid);
}

class Road {
  public:
    Road(uid_t uid, gid_t gid, std::string user) : m_Uid(uid), m_Gid(gid), m_User(std::move(user)) {}

    Outcome Run() {
        const std::string settingsValue = adminstartup::ReadSettingsFolderValue();
        const Place settings =
            Locate(settingsValue.empty() ? platform::places::DefaultSettingsFolder() : settingsValue);
        const Place events = Locate(platform::places::EventLogFile());
        const Place drop = Locate(platform::Metabase::DropDirectory());

        // A folder on the way that another user may change ends the run before anything is changed: what lies
        // behind a name in it is whatever that user put there.
        bool refused = false;
        for (const Place* place : {&settings, &events, &drop}) {
            if (place->error == EPERM) {
                m_Outcome.lines.push_back(place->refused + ": nothing was handed over");
                refused = true;
            }
        }
        if (refused) {
            m_Outcome.status = 1;
            return std::move(m_Outcome);
        }

        // The configuration was another user's when its folder or the file was: that user wrote what it says.
        const long folderOwner = OwnerAt(settings);
        const bool othersFolder = folderOwner > 0 && static_cast<uid_t>(folderOwner) != m_Uid;
        const bool othersConfiguration = ConfigOwnedByAnother(settings) || othersFolder;
        if (othersFolder && m_FormerUser.empty())
            m_FormerUser = platform::UserName(static_cast<uid_t>(folderOwner));

        TakeBack(settings, false);
        KeepConfigurationPrivate(settings);
        TakeBack(events, false);
        // The drop folder's group stays: it is the mail server's.
        TakeBack(drop, true);

        platform::FileDescriptor dropFolder = OpenPlace(drop);
        const int dropError = drop.parent ? (dropFolder ? 0 : errno) : drop.error;
        std::vector<std::string> names{kFilingRecords};
        std::vector<ConfiguredMailbox> outside;
        ReadAccounts(settings, drop.path, names, outside);
        if (dropFolder && !SharedSafely(dropFolder, drop.path)) {
            dropFolder.Reset();
        } else if (dropFolder) {
            for (const std::string& name : names) {
                platform::TakeBackReport report;
                platform::TakeBackAt(dropFolder.Get(), name, drop.path + "/" + name, m_Uid, false, report);
                Say(report);
            }
            if (m_Uid != 0)
                Give(dropFolder, drop.path, names);
        } else if (dropError != ENOENT) {
            // A link in the drop folder's place is root's own doing (its folder above is root's): not followed.
            Fail(drop.path, dropError);
        }

        // The start and install as root name them too, while the configuration is the file that user wrote.
        if (m_Uid == 0 && othersConfiguration && m_Config.st_ino != 0)
            Mark(HandedBackMark(m_Config, m_FormerUser));
        if (m_Uid == 0 && othersConfiguration && !outside.empty()) {
            std::string list;
            for (const std::string& item : MailboxesOutside(outside, drop.path))
                list += (list.empty() ? "" : "; ") + platform::PrintableName(item);
            m_Outcome.lines.push_back(
                Format("WARNING: the configuration was another user's, and it keeps the mail of these accounts "
                       "outside the drop folder %s: %s. That user chose those folders; a service that runs as root "
                       "files mail there as root, and the account's POP3 client may delete mail files there. Check "
                       "each with tarvik-config before the first start as root.",
                       platform::PrintableName(drop.path).c_str(), list.c_str()));
        }
        // Going to a user, a mailbox folder outside the drop folder is not given: where it lies, the configuration
        // says, and the folders on its way are not this program's to judge. The step that gives it is said.
        if (m_Uid != 0) {
            for (const ConfiguredMailbox& mailbox : outside)
                m_Outcome.lines.push_back(Format(
                    "the mailbox folder %s of %s lies outside the drop folder: not given to user %s; give it "
                    "yourself once you have checked it (chown -R %s %s)",
                    platform::PrintableName(mailbox.folder).c_str(), platform::PrintableName(mailbox.address).c_str(),
                    m_User.c_str(), platform::ShellWord(m_User + ":").c_str(),
                    platform::ShellWord(platform::WithoutSlash(mailbox.folder)).c_str()));
        }
        return std::move(m_Outcome);
    }

  private:
    // The drop folder holds the mailbox folders: it must be root's or the new user's, and sticky where others
    // than its owner may write into it, or whoever may write there could have put any folder under a mailbox
    // folder's name.
    bool SharedSafely(const platform::FileDescriptor& dropFolder, const std::string& path) {
        struct stat st {};
        if (::fstat(dropFolder.Get(), &st) != 0) {
            Fail(path, errno);
            return false;
        }
        std::string why;
        if (st.st_uid != 0 && st.st_uid != m_Uid)
            why = "it belongs to user " + platform::UserName(st.st_uid);
        else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
            why = (st.st_mode & S_IWOTH) != 0 ? "others may write into it, and it is not sticky"
                                              : "its group may write into it, and it is not sticky";
        if (why.empty())
            return true;
        m_Outcome.status = 1;
        m_Outcome.lines.push_back(
            Format("the drop folder %s may be changed by a user other than its owner (%s): the filing records and "
                   "the mailbox folders in it were not handed over; make it sticky (chmod +t %s) and run again",
                   platform::PrintableName(path).c_str(), why.c_str(), platform::ShellWord(path).c_str()));
        return false;
    }

    bool ConfigOwnedByAnother(const Place& settings) {
        const platform::FileDescriptor folder = OpenPlace(settings);
        struct stat st {};
        if (!folder || ::fstatat(folder.Get(), kConfigName, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        if (st.st_uid == 0 || st.st_uid == m_Uid)
            return false;
        m_FormerUser = platform::UserName(st.st_uid);
        return true;
    }

    void Mark(const std::string& mark) {
        platform::Registry::Key key;
        uint32_t code = platform::Registry::CreateKey(platform::Registry::Root::LocalMachine,
                                                      adminstartup::kSettingsKey, platform::Registry::kSetValue, key);
        if (code == 0)
            code = key.SetString(kHandedBackValue, mark);
        if (code != 0)
            m_Outcome.lines.push_back(
                Format("the registry store cannot keep which configuration another user wrote: "
                       "%s",
                       platform::ErrorText(code).c_str()));
    }

    void TakeBack(const Place& place, bool ownerOnly) {
        if (!place.parent) {
            if (place.error != ENOENT)
                Fail(platform::ParentFolder(place.path), place.error);
            return;
        }
        platform::TakeBackReport report;
        platform::TakeBackAt(place.parent.Get(), LastName(place.path), place.path, m_Uid, ownerOnly, report);
        Say(report);
    }

    // The configuration holds the accounts' passwords: once it is root's, only root may read it, as every save writes
    // it, whatever the former user opened it to. One with a second name elsewhere is not changed.
    void KeepConfigurationPrivate(const Place& settings) {
        const platform::FileDescriptor folder = OpenPlace(settings);
        if (!folder)
            return;
        platform::FileDescriptor file(
            platform::OpenRegularFileAt(folder.Get(), kConfigName, O_RDONLY | O_NOFOLLOW | O_NOCTTY));
        struct stat st {};
        if (!file || ::fstat(file.Get(), &st) != 0 || st.st_uid != 0 || st.st_nlink != 1 ||
            (st.st_mode & (S_IRWXG | S_IRWXO)) == 0)
            return;
        if (::fchmod(file.Get(), st.st_mode & 07700 & ~(S_ISUID | S_ISGID)) != 0)
            Fail(settings.path + "/" + kConfigName, errno);
    }

    // The accounts' mailbox folders: the names of those inside the drop folder, and the others as "ADDRESS (FOLDER)".
    // The configuration is read through its folder, which is root's or the new user's by now; a link in its place
    // is not followed.
    void ReadAccounts(const Place& settings, const std::string& drop, std::vector<std::string>& names,
                      std::vector<ConfiguredMailbox>& outside) {
        const platform::FileDescriptor folder = OpenPlace(settings);
        if (!folder)
            return;
        platform::FileDescriptor file(
            platform::OpenRegularFileAt(folder.Get(), kConfigName, O_RDONLY | O_NOFOLLOW | O_NOCTTY));
        std::string text;
        platform::XmlDocument doc;
        // Why it cannot be read: the error of the open or the read, or what the parser found in a file that was read.
        std::string why;
        if (!file || !platform::ReadWholeFile(file.Get(), text, kMaxConfigSize)) {
            if (errno == ENOENT)
                return;
            why = std::strerror(errno);
        } else if (!doc.LoadMemory(text)) {
            why = "it is no XML: " + DescribeXMLParseError(doc.GetParseError());
        }
        if (!why.empty()) {
            m_Outcome.lines.push_back(Format("the configuration %s/%s cannot be read for its accounts (%s): only "
                                             "the filing records go with the drop folder",
                                             platform::PrintableName(settings.path).c_str(), kConfigName,
                                             platform::PrintableName(why).c_str()));
            return;
        }
        const std::vector<ConfiguredMailbox> mailboxes = ConfiguredMailboxes(doc, drop + "/");
        for (const ConfiguredMailbox& mailbox : mailboxes) {
            if (MailboxesOutside({mailbox}, drop).empty())
                names.push_back(LastName(mailbox.folder));
            else
                outside.push_back(mailbox);
        }
        struct stat st {};
        if (::fstat(file.Get(), &st) == 0)
            m_Config = st;
    }

    void Give(const platform::FileDescriptor& dropFolder, const std::string& drop,
              const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            std::vector<std::string> left;
            const int error =
                platform::GiveRootsFolderAt(dropFolder.Get(), name, m_Uid, m_Gid, drop + "/" + name, left);
            for (const std::string& entry : left)
                m_Outcome.lines.push_back("not given: " + platform::PrintableName(entry));
            if (error == ELOOP || error == ENOTDIR)
                m_Outcome.lines.push_back(
                    Format("%s is no folder, or a symbolic link: not given, nothing behind "
                           "it followed",
                           platform::PrintableName(drop + "/" + name).c_str()));
            else if (error != 0 && error != ENOENT)
                Fail(drop + "/" + name, error);
        }
        struct stat st {};
        if (::fstat(dropFolder.Get(), &st) == 0 && st.st_uid == 0 &&
            ::fchown(dropFolder.Get(), m_Uid, static_cast<gid_t>(-1)) != 0)
            Fail(drop, errno);
    }

    void Say(const platform::TakeBackReport& report) {
        for (const std::string& link : report.links)
            m_Outcome.lines.push_back(
                Format("%s is a symbolic link of another user: left as it is, nothing behind it "
                       "followed or changed; remove it (rm %s)",
                       platform::PrintableName(link).c_str(), platform::ShellWord(link).c_str()));
        for (const std::string& file : report.secondNames)
            m_Outcome.lines.push_back(
                Format("%s has a second name elsewhere: left to its owner", platform::PrintableName(file).c_str()));
        for (const std::string& folder : report.notEntered)
            m_Outcome.lines.push_back("not looked into: " + platform::PrintableName(folder));
        if (report.error != 0)
            m_Outcome.status = 1;
    }

    void Fail(const std::string& path, int error) {
        m_Outcome.status = 1;
        m_Outcome.lines.push_back(Format(
            "%s: %s", platform::PrintableName(path).c_str(),
            error == EPERM ? "it lies in a folder that a user other than root may change" : std::strerror(error)));
    }

    uid_t m_Uid;
    gid_t m_Gid;
    std::string m_User;        // the name the places go to
    std::string m_FormerUser;  // the user the configuration or its folder belonged to
    struct stat m_Config {};   // the configuration file as it was read
    Outcome m_Outcome;
};

}  // namespace

Outcome HandOverTo(const std::string& user) {
    Outcome outcome;
    if (::geteuid() != 0) {
        outcome.status = 1;
        outcome.lines.push_back("only root can hand the service's places over");
        return outcome;
    }
    const struct passwd* account = ::getpwnam(user.c_str());
    if (!account) {
        outcome.status = 1;
        outcome.lines.push_back("there is no user " + platform::PrintableName(user));
        return outcome;
    }
    return Road(account->pw_uid, account->pw_gid, account->pw_name).Run();
}

}  // namespace handoverroad
