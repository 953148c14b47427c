#pragma once
// Folder and path texts: a folder with its trailing '/', and a name joined under a folder.
#include <string>

namespace platform {

// The folder with a '/' at its end; an empty folder stays empty.
inline std::string WithSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

// `name` under `folder`, with one '/' between them unless the folder is empty or already ends in one.
inline std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

}  // namespace platform
