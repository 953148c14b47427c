#pragma once
// tagINFOVERSION: one entry of the update list, or one installed file of the inventory the list is compared with.
#include <string>

struct tagINFOVERSION {
    std::string m_Version;   // list: "Version" without blanks; installed: the file version, four dotted numbers
    std::string m_FileName;  // list: the part of "Filename" after its last '/'; installed: relative to the program
                             // folder. A '\' in it names a subfolder of the program folder.
    std::string m_Title;
    int m_ToDownload = 0;  // 1 when read from the list; 0 once the installed file is found current
    int m_ZipPacked = 0;   // 1 unless "Filename" contains ".xml": the server holds the file zipped
    std::string m_State;   // "Added"; "Downloaded" once the download arrived and matched its digest
    std::string m_Description;
    std::string m_MD5;         // the installed file's digest, 32 hex digits
    std::string m_ServerPath;  // the part of "Filename" before its last '/'
    std::string m_ServerLink;  // the server folder that holds the zip of the entry; may be empty
    double m_Size = 0.0;
    int m_Priority = 0;    // 0 is high priority
    std::string m_SHA256;  // list only: the digest of the object to download, 64 hex digits
};

inline constexpr const char* kUpdateStateAdded = "Added";
inline constexpr const char* kUpdateStateDownloaded = "Downloaded";
