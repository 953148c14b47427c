#pragma once
// The road of one mail: a file in the store (drop) folder is parsed, its destinations are collected, and it is
// copied under its own name into the data folder of every account it is addressed to. The drop file goes only
// when every one of those accounts holds the message.
#include <mutex>
#include <string>

class CServerConfig;
class CAccountsManager;
class CLogging;

class CMailFileProcessor {
  public:
    // The store folder is the configuration's (ends in '/'). All three objects must outlive the processor.
    CMailFileProcessor(const CServerConfig& config, const CAccountsManager& accounts, CLogging* log);

    // Handles the file at the full path. Returns 1 when the file was not handled at all (wrong folder, empty
    // path, unreadable file), else 0 whatever the delivery's outcome. Calls are serialised, so the watcher and the
    // sweep never file one message twice.
    int ProcessFile(const std::string& path);
    // The same for a drop file the caller holds open for reading (`fd`, read from its start); -1 opens the path.
    int ProcessFile(const std::string& path, int fd);

    // Copies are written as files of no name and named once whole; where the file system cannot do that, they go
    // through a temporary name instead, as they do when this is false.
    bool m_NamelessCopies = true;

  private:
    enum class CopyResult { Copied, AlreadyThere, Failed };
    // Copies the drop file's bytes into the folder (ends in '/', made when missing) under the drop file's name,
    // never replacing an existing file. An existing file with the same bytes counts as the message already
    // delivered.
    CopyResult CopyIntoFolder(const std::string& content, const std::string& path, const std::string& folder,
                              const std::string& name);
    void Log(const std::string& text);

    const CServerConfig& m_Config;
    const CAccountsManager& m_Accounts;
    CLogging* m_pLogging;
    std::mutex m_Mutex;
};
