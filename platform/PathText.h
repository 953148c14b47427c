#pragma once
// Folder and path texts: a folder with its trailing '/', a name joined under a folder, and the folder above a path.
#include <string>

namespace platform {

// The folder with a '/' at its end; an empty folder stays empty.
inline std::string WithSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

// The path without the '/'s at its end ("/" stays "/").
inline std::string WithoutSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// `name` under `folder`, with one '/' between them unless the folder is empty or already ends in one.
inline std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

// The folder that holds `path`, without a '/' at its end: "/" for a name in the root, "." for a bare name.
inline std::string ParentFolder(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace platform
