#pragma once
// The Windows profile functions for INI files, on a file of our own parsing. The rules the callers rely on:
// - section and key names compare without regard to case (ASCII); the first section or key of a name wins;
// - blanks and tabs around section names, keys and values are dropped; lines end in LF, CR LF or CR;
// - a line whose first non-blank character is ';' is a comment; empty lines and comments are not entries;
// - a line without '=' is an entry with no key, given back as its whole text;
// - lines before the first section header belong to no section that a name can reach;
// - a list is returned as a buffer of a given size would hold it: each text with its zero, the list closed by
//   one more zero; when it does not fit, the text that overflows is cut so that it and the closing zero fill the
//   buffer, nothing follows it, and the count is the size less 2.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// The text of a whole profile file, parsed once; its readers answer as the file readers below answer for a file
// that holds this text. A caller that has the bytes already (say, bytes whose signature it has checked) reads them
// here, and reading every section of a file costs one parse.
class ProfileText {
  public:
    explicit ProfileText(const std::string& text);
    ~ProfileText();
    ProfileText(const ProfileText&) = delete;
    ProfileText& operator=(const ProfileText&) = delete;

    // As ProfileSectionNames.
    size_t SectionNames(size_t bufferSize, std::vector<std::string>& names) const;
    // As ProfileSection.
    size_t Section(const std::string& section, size_t bufferSize, std::vector<std::string>& entries) const;

  private:
    struct Parsed;
    std::unique_ptr<Parsed> m_Parsed;
};

// The whole text of the regular file at `path`; false, with the last error set, when it cannot be read
// (kAccessDenied for anything but a regular file).
bool ReadProfileFile(const std::string& path, std::string& text);

// GetPrivateProfileSectionNames: the names of the sections in file order (duplicates too). Returns the count of
// characters the buffer would hold without the closing zero; 0 for a missing or unreadable file.
size_t ProfileSectionNames(const std::string& path, size_t bufferSize, std::vector<std::string>& names);

// GetPrivateProfileSection: the entries of the first section of that name as "key=value" texts (or the bare text
// of a line without '='). The count as above; 0 for a missing section or file.
size_t ProfileSection(const std::string& path, const std::string& section, size_t bufferSize,
                      std::vector<std::string>& entries);

// WritePrivateProfileSection: replaces the entries of the section (appending the section when it is missing) by
// the given "key=value" texts. The file is written through a temporary file and a rename.
bool WriteProfileSection(const std::string& path, const std::string& section, const std::vector<std::string>& entries);

// WritePrivateProfileString: a null key deletes the whole section, a null value deletes the key; otherwise the
// value replaces that of the key or is appended to the section (which is appended when missing).
bool WriteProfileString(const std::string& path, const std::string& section, const char* key, const char* value);

}  // namespace platform
