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

  private:
    enum class CopyResult { Copied, AlreadyThere, Failed };
    // Copies the drop file into the folder under the same name, through a temporary name, never replacing an
    // existing file. An existing file with the same bytes counts as the message already delivered.
    CopyResult CopyIntoFolder(int sourceFd, const std::string& path, const std::string& folder,
                              const std::string& target);
    void Log(const std::string& text);

    const CServerConfig& m_Config;
    const CAccountsManager& m_Accounts;
    CLogging* m_pLogging;
    std::mutex m_Mutex;
};
