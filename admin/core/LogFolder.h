#pragma once
// The administration program's log folder: "Logs" in the settings folder, as the program may write into it. The
// settings folder may belong to the service's user (the service under a user of its own), and so may its Logs; that
// user could put a link in the place of Logs, and the program, run as root, would write its files wherever the link
// leads. So the folder is opened without following a link and taken only when it belongs to root, to the user the
// program runs as, or to the settings folder's owner; the log writer then reaches it through the open descriptor
// ("/proc/self/fd/<n>"), so a name changed afterwards leads nowhere else. What root makes there (the folder itself,
// the day's files) is the folder owner's, as root's command line makes it (logfile::GiveToFolderOwner), so the
// service goes on writing its logs. A folder that is refused gets nothing.
//
// Threads: Use runs on the user-interface thread (it opens the folder again when the settings folder changed);
// Path may be read by any thread. Every folder handed out stays open until the object goes, so a path once given
// never comes to name another file.
#include <mutex>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"

namespace admin {

// What came of opening a log folder.
struct LogFolderOpening {
    enum class Refusal { None, Link, OtherUser };
    platform::FileDescriptor fd;  // open when the folder was taken
    std::string folder;           // its path
    Refusal refusal = Refusal::None;
    std::string owner;  // the other user, by name
    std::string error;  // why it could not be had at all (reached, made or opened), for the debugger output
};
// Opens "Logs" of `settingsFolder` (ending in '/'), making it (mode 0750, the settings folder owner's) when it is
// missing, without following a link; refused when it is a link or no folder, or belongs to another user than root,
// this one or the settings folder's owner.
LogFolderOpening OpenLogFolder(const std::string& settingsFolder);

class CLogFolder {
  public:
    // The folder's path for the log writer when the program may write into it, else "" (the reason then stands in
    // Refusal). Opened anew only when `settingsFolder` differs from the last one's.
    std::string Use(const std::string& settingsFolder);
    // What the last Use gave.
    std::string Path() const;
    // Why the last folder was refused (a link, no folder, another user's), in the program's language; "" when it
    // was taken or could not be had for want of rights, which the start-up says on its own.
    std::string Refusal() const;

  private:
    mutable std::mutex m_Mutex;
    bool m_Opened = false;
    std::string m_SettingsFolder;  // the one the last Use was for
    std::string m_Path;
    LogFolderOpening::Refusal m_Refusal = LogFolderOpening::Refusal::None;
    std::string m_RefusedFolder;
    std::string m_Owner;
    std::vector<platform::FileDescriptor> m_Folders;  // every folder handed out
};

}  // namespace admin
