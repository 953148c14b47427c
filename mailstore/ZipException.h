#pragma once
// CZipException: what the ZIP layer throws when the library or the file system fails on an archive as a whole
// (create, open, write at close). A file that cannot be added is no exception: AddNewFile answers false.
#include <stdexcept>
#include <string>

namespace qvArchive {

class CZipException : public std::runtime_error {
  public:
    // `code` is the library's error number (ZIP_ER_*), `systemError` the errno behind it (0 when none).
    CZipException(const std::string& what, int code, int systemError, std::string path)
        : std::runtime_error(what), m_Code(code), m_SystemError(systemError), m_Path(std::move(path)) {}

    int m_Code;
    int m_SystemError;
    std::string m_Path;
};

}  // namespace qvArchive
