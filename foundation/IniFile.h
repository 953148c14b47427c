#pragma once
// CIniFile: a whole INI file in memory, looked up by section and key. The updater reads the update list
// "updates.txt" with it. Reading follows the Windows profile functions: sections and keys are found in any case,
// lines starting with ';' are comments, blanks around names and values are dropped, and the list of section names
// and the text of each section are cut at 8192 bytes, as the profile functions cut them.
//
// The changing operations mark the object modified; the destructor then writes the sections back to the file.
#include <stdexcept>
#include <string>
#include <vector>

class CIniFile {
  public:
    struct Section {
        std::string name;
        // Parallel: keys[i] belongs to values[i], in file order.
        std::vector<std::string> keys;
        std::vector<std::string> values;
    };

    // Thrown by CreateFile when the file cannot be made.
    class FileException : public std::runtime_error {
      public:
        explicit FileException(const std::string& path) : std::runtime_error("access denied: " + path), m_Path(path) {}
        const std::string& Path() const { return m_Path; }

      private:
        std::string m_Path;
    };

    // The size of the buffers the profile functions fill: the section name list, and one section's text.
    static constexpr size_t kBufferSize = 8192;

    CIniFile() = default;
    explicit CIniFile(const std::string& path);
    virtual ~CIniFile();
    CIniFile(const CIniFile&) = delete;
    CIniFile& operator=(const CIniFile&) = delete;

    // Stores the path and (re)reads the file; returns the character count the last section read gave (0 for an
    // empty or missing file). A missing or unreadable file loads as one section with an empty name and no keys.
    // The file is read and parsed once.
    int Load(const std::string& path);
    // Loads from the whole text of a file, as Load loads a file that holds it; the stored path is kept. For bytes
    // already read and checked, such as a list whose signature was verified over them.
    int LoadText(const std::string& text);
    int Reload();
    // An empty path leaves the stored one unchanged.
    void SetPath(const std::string& path);
    const std::string& GetPath() const { return m_Path; }

    // The first section (key) whose name equals `name` in any case, or -1.
    int FindSection(const std::string& name) const;
    int FindKey(int section, const std::string& key) const;
    // The value, or an empty text when the section or the key is missing.
    std::string GetValue(const std::string& section, const std::string& key) const;

    // Writes every section into the file, each replacing the file's section of that name; clears the modified
    // flag. Returns the result of the last section written.
    bool Write();
    void WriteIfDirty();
    // Creates (empties) the file at the path; throws FileException when that fails.
    void CreateFile();
    // All keys and values of the section, and its index; -1 when the section is missing or has no keys.
    int GetSection(std::vector<std::string>& keys, std::vector<std::string>& values, const std::string& name) const;
    std::string GetSectionName(int index) const;
    int GetKeyCount(const std::string& section) const;
    // Replaces the value of an existing key; -1 when the section or key is missing.
    int SetValue(const std::string& section, const std::string& key, const std::string& value);
    // Appends the key, adding the section first when it is missing.
    void AddKey(const std::string& section, const std::string& key, const std::string& value);
    // Appends an empty section unless one of that name exists; returns the index of the section of that name.
    int AddSection(const std::string& name);
    int AddSection(const std::vector<std::string>& keys, const std::vector<std::string>& values,
                   const std::string& name);
    int RenameSection(const std::string& oldName, const std::string& newName);
    // Both delete in the file at once as well as from the object; -1 when missing.
    int DeleteKey(const std::string& section, const std::string& key);
    int DeleteSection(const std::string& name);

    bool IsModified() const { return m_Modified; }
    const std::vector<Section>& Sections() const { return m_Sections; }

  private:
    bool m_Modified = false;
    std::string m_Path;
    std::vector<Section> m_Sections;
};
