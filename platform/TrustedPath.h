#pragma once
// Whether a folder that root's programs keep the configuration in (with every account's password) is reached only
// through folders nobody else can change. The path is walked from "/" one name at a time through the folders opened
// so far, never following a symbolic link: every folder on the way must belong to root (or to the user this process
// runs as) and, where group or others may write into it, be sticky, so that no other user can rename, remove or
// replace a name in it. A folder of another user on the way, or a link its owner made, would let that user put a
// folder of its own in the place of the one chosen at any later time.
//
// Any thread; nothing here keeps state.
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/FileDescriptor.h"

namespace platform {

// Why a path was refused; the folder named is the one that failed.
struct PathDistrust {
    enum class Kind {
        None,
        NotAbsolute,   // the path does not start at "/"
        GoesUp,        // it holds ".."
        Link,          // `folder` is a symbolic link
        NotFolder,     // `folder` is something else than a folder
        OtherOwner,    // `folder` belongs to `owner`
        OpenToOthers,  // group or others may write into `folder` (`mode`); on the way, it is not sticky
        CannotOpen,    // `folder` cannot be opened: `error`
    };
    Kind kind = Kind::None;
    std::string folder;
    bool last = false;  // the folder that failed is the chosen one itself, not one on its way
    uid_t owner = 0;
    mode_t mode = 0;
    int error = 0;

    explicit operator bool() const { return kind != Kind::None; }
};

// What the chosen folder itself may be.
struct LastFolderRule {
    // Its owners besides root and this process's user; with `anyOwner`, whoever (the folder's owner is the service's
    // user that the folder was given to). Either only where nobody but root may make a folder in the one above it
    // (in a sticky folder open to all, any user could have made it).
    std::vector<uid_t> owners;
    bool anyOwner = false;
    // When true, a folder that group or others may write into is refused even when it is sticky.
    bool privateFolder = true;
    // When true (and privateFolder false), the chosen folder's group may write into it even where it is not sticky:
    // a folder shared with the group of the program that fills it. Others still may not, unless it is sticky.
    bool groupMayWrite = false;
    // A missing last folder is made (mode 0750) in the folder above it, once that folder has passed.
    bool create = false;
    // A missing last folder is no refusal: `fd` stays closed and `missing` is set.
    bool missingIsFine = false;
};

struct TrustedFolder {
    FileDescriptor fd;  // the chosen folder, open, when it passed
    PathDistrust distrust;
    bool missing = false;  // with missingIsFine: the folder (or one on its way) is not there
};

// Walks `path` from "/" as described above and opens the chosen folder when every folder passes.
TrustedFolder OpenTrustedFolder(const std::string& path, const LastFolderRule& rule);

// The rule for a settings folder that the registry names, as every program checks it at its start: the way as
// above, no link at the folder either, and nobody but its owner may write into it unless it is sticky; its owner may
// be any user (the service's user it was given to). A folder that is not there is no refusal: nobody else can make it.
PathDistrust CheckSettingsFolderWay(const std::string& folder);
// That rule, for a caller that must also have the folder there (missingIsFine is true in it).
LastFolderRule SettingsFolderRule();

// The reason in words, naming the folder ("the folder /srv/x belongs to user mallory").
std::string PathDistrustText(const PathDistrust& distrust);

}  // namespace platform
