#pragma once
// The IIS metabase's one setting the system reads: the SMTP service's drop directory. It lives in the registry
// store as the value "DropDirectory" under HKEY_LOCAL_MACHINE "SYSTEM\Metabase\SMTPSVC\1".
#include <string>

namespace platform {

class Metabase {
  public:
    static constexpr const char* kSmtpServiceKey = "SYSTEM\\Metabase\\SMTPSVC\\1";
    static constexpr const char* kDropDirectoryValue = "DropDirectory";

    // The configured drop directory, else places::DefaultDropFolder(); always ending in '/'.
    static std::string DropDirectory();
};

}  // namespace platform
