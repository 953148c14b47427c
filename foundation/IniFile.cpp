/*
 * Keeps an INI file in memory as a list of sections, each with parallel key and value lists,
 * parsed through the platform profile functions. Load reads the file's text, and LoadText rebuilds
 * every section from it. FindSection and FindKey compare names in any case and return -1 when a
 * name is missing; the other lookups and changes build on them. SetValue, AddKey, RenameSection
 * and the list form of AddSection set m_Modified, which Write, WriteIfDirty or the destructor turn
 * into writes of each section. DeleteKey and DeleteSection change the file at once.
 */
#include "foundation/IniFile.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/AsciiCase.h"
#include "platform/FileDescriptor.h"
#include "platform/Profile.h"
#include "platform/RegularFile.h"

using platform::EqualNoCase;

CIniFile::CIniFile(const std::string& path) {
    Load(path);
}

// A changed object that was never written saves itself here, but the result is lost; call Write
// first to see it.
CIniFile::~CIniFile() {
    if (m_Modified)
        Write();
}

void CIniFile::SetPath(const std::string& path) {
    if (!path.empty())
        m_Path = path;
}

int CIniFile::Load(const std::string& path) {
    // An empty path keeps the stored one, so Load("") rereads the current file.
    SetPath(path);
    // A missing or unreadable file loads as an empty one.
    std::string text;
    if (!platform::ReadProfileFile(m_Path, text))
        text.clear();
    return LoadText(text);
}

int CIniFile::LoadText(const std::string& text) {
    // The flag is cleared and the old sections dropped first, so freshly loaded content counts as
    // unchanged.
    m_Modified = false;
    m_Sections.clear();

    const platform::ProfileText profile(text);
    std::vector<std::string> names;
    profile.SectionNames(kBufferSize, names);
    // The first element is there even for a file without sections, with an empty name.
    if (names.empty())
        names.emplace_back();

    int count = 0;
    for (const std::string& name : names) {
        Section section;
        section.name = name;
        std::vector<std::string> entries;
        count = static_cast<int>(profile.Section(name, kBufferSize, entries));
        for (const std::string& entry : entries) {
            size_t equals = entry.find('=');
            // An entry without '=' is kept whole under an empty key, and Write puts it back alone,
            // without '='.
            if (equals == std::string::npos) {
                section.keys.emplace_back();
                section.values.push_back(entry);
            } else {
                // The split is at the first '=', so later ones stay in the value: "a=b=c" gives
                // key "a" and value "b=c".
                section.keys.push_back(entry.substr(0, equals));
                section.values.push_back(entry.substr(equals + 1));
            }
        }
        m_Sections.push_back(std::move(section));
    }
    return count;
}

int CIniFile::Reload() {
    // Without a stored path nothing is read, and the sections stay as they were.
    return m_Path.empty() ? 0 : Load(m_Path);
}

int CIniFile::FindSection(const std::string& name) const {
    for (size_t i = 0; i < m_Sections.size(); ++i)
        if (EqualNoCase(m_Sections[i].name, name))
            return static_cast<int>(i);
    return -1;
}

int CIniFile::FindKey(int section, const std::string& key) const {
    // Callers can pass FindSection's -1 straight in and get -1 back, which GetValue, SetValue and
    // DeleteKey rely on.
    if (section < 0 || static_cast<size_t>(section) >= m_Sections.size())
        return -1;
    const std::vector<std::string>& keys = m_Sections[section].keys;
    for (size_t i = 0; i < keys.size(); ++i)
        if (EqualNoCase(keys[i], key))
            return static_cast<int>(i);
    return -1;
}

std::string CIniFile::GetValue(const std::string& section, const std::string& key) const {
    int s = FindSection(section);
    int k = FindKey(s, key);
    // k can be 0 or more only when s was found, so indexing with s stays in range.
    return k < 0 ? std::string() : m_Sections[s].values[k];
}

bool CIniFile::Write() {
    bool result = false;
    for (const Section& section : m_Sections) {
        std::vector<std::string> entries;
        for (size_t i = 0; i < section.keys.size(); ++i)
            entries.push_back(section.keys[i].empty() ? section.values[i] : section.keys[i] + "=" + section.values[i]);
        result = platform::WriteProfileSection(m_Path, section.name, entries);
    }
    // The flag is cleared whether or not the writes succeeded.
    m_Modified = false;
    return result;
}

void CIniFile::WriteIfDirty() {
    if (m_Modified)
        Write();
}

void CIniFile::CreateFile() {
    // O_TRUNC empties an existing file; the mode 0644 applies only when the file is newly created.
    platform::FileDescriptor created(platform::OpenRegularFile(m_Path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!created)
        throw FileException(m_Path);
}

int CIniFile::GetSection(std::vector<std::string>& keys, std::vector<std::string>& values,
                         const std::string& name) const {
    keys.clear();
    values.clear();
    int s = FindSection(name);
    // A section that exists but has no keys is reported as -1, just like a missing one, with both
    // lists left empty.
    if (s < 0 || m_Sections[s].keys.empty())
        return -1;
    keys = m_Sections[s].keys;
    values = m_Sections[s].values;
    return s;
}

std::string CIniFile::GetSectionName(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= m_Sections.size())
        return std::string();
    return m_Sections[index].name;
}

int CIniFile::GetKeyCount(const std::string& section) const {
    int s = FindSection(section);
    return s < 0 ? 0 : static_cast<int>(m_Sections[s].keys.size());
}

int CIniFile::SetValue(const std::string& section, const std::string& key, const std::string& value) {
    int s = FindSection(section);
    int k = FindKey(s, key);
    // A missing key is not added here; AddKey does that.
    if (k < 0)
        return -1;
    m_Sections[s].values[k] = value;
    // Marked, so that the change is written back like any other.
    m_Modified = true;
    return k;
}

void CIniFile::AddKey(const std::string& section, const std::string& key, const std::string& value) {
    // An existing section is reused, and a repeated key is appended as a second entry, which
    // FindKey never reaches because it returns the first match.
    int s = AddSection(section);
    m_Sections[s].keys.push_back(key);
    m_Sections[s].values.push_back(value);
    m_Modified = true;
}

// This form leaves m_Modified as it is, so a section added alone is written only when something
// else marks the object.
int CIniFile::AddSection(const std::string& name) {
    int s = FindSection(name);
    if (s >= 0)
        return s;
    Section section;
    section.name = name;
    m_Sections.push_back(std::move(section));
    return static_cast<int>(m_Sections.size() - 1);
}

int CIniFile::AddSection(const std::vector<std::string>& keys, const std::vector<std::string>& values,
                         const std::string& name) {
    int s = FindSection(name);
    // When the section already exists, its index is returned and the given keys and values are
    // ignored.
    if (s >= 0)
        return s;
    Section section;
    section.name = name;
    section.keys = keys;
    section.values = values;
    // values is padded with empty texts or cut to the length of keys, which keeps the two lists
    // parallel.
    section.values.resize(section.keys.size());
    m_Sections.push_back(std::move(section));
    m_Modified = true;
    return static_cast<int>(m_Sections.size() - 1);
}

int CIniFile::RenameSection(const std::string& oldName, const std::string& newName) {
    int s = FindSection(oldName);
    if (s < 0)
        return -1;
    // Only the name in memory changes; the file sees the new name at the next Write.
    m_Sections[s].name = newName;
    m_Modified = true;
    return s;
}

int CIniFile::DeleteKey(const std::string& section, const std::string& key) {
    int s = FindSection(section);
    int k = FindKey(s, key);
    if (k < 0)
        return -1;
    // The key is removed in the file right away, so m_Modified is left unchanged.
    platform::WriteProfileString(m_Path, m_Sections[s].name, m_Sections[s].keys[k].c_str(), nullptr);
    // keys and values are erased at the same index so that they stay parallel.
    m_Sections[s].keys.erase(m_Sections[s].keys.begin() + k);
    m_Sections[s].values.erase(m_Sections[s].values.begin() + k);
    return k;
}

int CIniFile::DeleteSection(const std::string& name) {
    int s = FindSection(name);
    if (s < 0)
        return -1;
    // A null key removes the whole section from the file.
    platform::WriteProfileString(m_Path, m_Sections[s].name, nullptr, nullptr);
    m_Sections.erase(m_Sections.begin() + s);
    return s;
}
