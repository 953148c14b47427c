/*
 * Reads and writes INI-style profile files in the manner of the Windows profile functions. Parse
 * splits the text into RawSection records whose Line entries keep blank lines and comments, so
 * Save can write untouched parts back as they were; the first record is headerless and holds the
 * lines before any header. The readers parse once into ProfileText and shape their results with
 * Pack as a fixed buffer would hold them. The writers load the records, edit them in place and
 * save the whole file through ReplaceFile.
 */
#include "platform/Profile.h"
#include "platform/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <optional>

#include "platform/AsciiCase.h"
#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/FullIo.h"
#include "platform/ReplaceFile.h"

namespace platform {

namespace {

// One line of the file as it is kept for writing back: blank lines and comments are kept so that a section we
// do not touch is written as it was.
struct Line {
    std::string key;                   // the whole text for a line without '='
    std::optional<std::string> value;  // none for a line without '='
    // A line without '=' still counts as an entry unless it is blank or a comment; for parsed
    // lines, which are trimmed, a comment's ';' is the key's first character.
    bool IsEntry() const { return value || (!key.empty() && key[0] != ';'); }
    // An entry is written back as key=value with no blanks around '=', so any spacing the original
    // file had there is not kept.
    std::string Text() const { return value ? key + "=" + *value : key; }
};

// One section with its lines in file order; the name is trimmed from the header but keeps its case
// for writing back.
struct RawSection {
    std::string name;
    bool header = false;  // false only for the lines before the first section header
    std::vector<Line> lines;
};

// Drops only spaces and tabs at both ends, since Parse has already split on CR and LF; an
// all-blank text gives an empty string.
std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

std::vector<RawSection> Parse(const std::string& text) {
    // Starts with one headerless section, so lines before the first header have a home; each
    // header pushes a new section and every other line goes to the last one.
    std::vector<RawSection> sections(1);
    // A known three-byte marker at the very start is skipped so that it does not become part of
    // the first line.
    size_t pos = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = Trim(text.substr(pos, end - pos));
        // Steps past the line end: two characters for CR LF, one for a lone CR or LF. At the
        // text's end this puts pos one past the size, which ends the loop.
        pos = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);

        size_t close;
        // A header needs only a leading '[' and some ']'; anything after the first ']' is ignored,
        // so "[a] x" names section "a". A '[' line without ']' is kept as an ordinary line.
        if (!line.empty() && line[0] == '[' && (close = line.find(']')) != std::string::npos) {
            RawSection section;
            section.name = Trim(line.substr(1, close - 1));
            section.header = true;
            sections.push_back(std::move(section));
            continue;
        }
        Line entry;
        size_t equals = line.find('=');
        // Blank lines, comments and lines without '=' keep their whole trimmed text in key and get
        // no value; ";a=b" stays a comment even though it holds '='.
        if (line.empty() || line[0] == ';' || equals == std::string::npos) {
            entry.key = line;
        } else {
            entry.key = Trim(line.substr(0, equals));
            entry.value = Trim(line.substr(equals + 1));
        }
        sections.back().lines.push_back(std::move(entry));
    }
    return sections;
}

bool Load(const std::string& path, std::vector<RawSection>& sections) {
    std::string text;
    // On failure ReadProfileFile has already set the last error, and `sections` is left untouched.
    if (!ReadProfileFile(path, text))
        return false;
    sections = Parse(text);
    return true;
}

// A missing file is an empty one for the writers.
std::vector<RawSection> LoadForChange(const std::string& path) {
    std::vector<RawSection> sections;
    // Resizing to one gives the same single headerless section that Parse returns for an empty
    // text, so the writers can rely on that shape.
    if (!Load(path, sections))
        sections.resize(1);
    return sections;
}

template <typename Sections>
auto FindSection(Sections& sections, const std::string& name) -> decltype(&sections.front()) {
    for (auto& section : sections)
        if (section.header && EqualNoCase(section.name, name))
            return &section;
    return nullptr;
}

RawSection& FindOrAppend(std::vector<RawSection>& sections, const std::string& name) {
    if (RawSection* found = FindSection(sections, name))
        return *found;
    // The appended section starts with no lines; Save puts a blank line before its header.
    RawSection section;
    section.name = name;
    section.header = true;
    sections.push_back(std::move(section));
    return sections.back();
}

bool Save(const std::string& path, const std::vector<RawSection>& sections) {
    std::string text;
    // Each header gets a blank line before it unless it is the first thing written or the text
    // already ends in one. Example: "[a]\nk=v\n" followed by section b becomes
    // "[a]\nk=v\n\n[b]\n". Every line ends in LF, whatever the file used before.
    for (const RawSection& section : sections) {
        if (section.header) {
            if (!text.empty() && (text.size() < 2 || text.compare(text.size() - 2, 2, "\n\n") != 0))
                text += "\n";
            text += "[" + section.name + "]\n";
        }
        for (const Line& line : section.lines)
            text += line.Text() + "\n";
    }

    // Keep the file's mode; a new file gets the ordinary one.
    mode_t mode = 0644;
    struct stat info;
    // stat follows a link, so the mode comes from the file it points to; only the permission bits
    // are kept.
    if (::stat(path.c_str(), &info) == 0)
        mode = info.st_mode & 07777;
    // ReplaceFile returns 0 on success or an errno value, which becomes the last error.
    if (int err = ReplaceFile(path, text, mode)) {
        SetLastErrorFromErrno(err);
        return false;
    }
    return true;
}

// Fills `out` with what a buffer of `size` characters would hold; returns the count of characters without the
// closing zero.
size_t Pack(const std::vector<std::string>& texts, size_t size, std::vector<std::string>& out) {
    out.clear();
    // Below 2 there is no room for both a text's zero and the closing zero, so nothing is given.
    if (size < 2)
        return 0;
    size_t used = 0;
    for (const std::string& text : texts) {
        // A text fits when it, its zero and the list's closing zero fit. Example: size 8 with "ab"
        // and "cde": "ab" uses 3, then 3+3+2=8 fits, so used becomes 7.
        if (used + text.size() + 1 + 1 <= size) {
            out.push_back(text);
            used += text.size() + 1;
            continue;
        }
        // The text that overflows is cut to leave room for its own zero and the closing zero, and
        // nothing after it is looked at. Example: size 6 with "ab" and "cdef": keep is 6-2-3=1,
        // giving "c", and the count is 4.
        size_t keep = size - 2 - used;
        if (keep > 0)
            out.push_back(text.substr(0, keep));
        return size - 2;
    }
    return used;
}

}  // namespace

bool ReadProfileFile(const std::string& path, std::string& text) {
    // OpenRegularFile refuses anything but a regular file and never waits on a FIFO; the errno
    // left by the failed open or read becomes the last error.
    FileDescriptor fd(OpenRegularFile(path, O_RDONLY));
    if (fd.Get() < 0 || !ReadWholeFile(fd.Get(), text)) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

struct ProfileText::Parsed {
    std::vector<RawSection> sections;
};

// The text is parsed once here; the readers only walk m_Parsed.
ProfileText::ProfileText(const std::string& text) : m_Parsed(std::make_unique<Parsed>(Parsed{Parse(text)})) {}

ProfileText::~ProfileText() = default;

size_t ProfileText::SectionNames(size_t bufferSize, std::vector<std::string>& names) const {
    std::vector<std::string> all;
    // Headers with an empty name, such as "[]", are skipped, while duplicate names are all listed.
    for (const RawSection& section : m_Parsed->sections)
        if (section.header && !section.name.empty())
            all.push_back(section.name);
    return Pack(all, bufferSize, names);
}

size_t ProfileText::Section(const std::string& name, size_t bufferSize, std::vector<std::string>& entries) const {
    entries.clear();
    // An empty name matches no section, not even the headerless first one.
    if (name.empty())
        return 0;
    const RawSection* section = FindSection(m_Parsed->sections, name);
    if (!section)
        return 0;
    std::vector<std::string> texts;
    // Blank lines and comments are left out; lines without '=' appear as their whole text.
    for (const Line& line : section->lines)
        if (line.IsEntry())
            texts.push_back(line.Text());
    return Pack(texts, bufferSize, entries);
}

size_t ProfileSectionNames(const std::string& path, size_t bufferSize, std::vector<std::string>& names) {
    names.clear();
    std::string text;
    // A missing or unreadable file gives 0 and an empty list.
    if (!ReadProfileFile(path, text))
        return 0;
    return ProfileText(text).SectionNames(bufferSize, names);
}

size_t ProfileSection(const std::string& path, const std::string& name, size_t bufferSize,
                      std::vector<std::string>& entries) {
    entries.clear();
    std::string text;
    if (name.empty() || !ReadProfileFile(path, text))
        return 0;
    return ProfileText(text).Section(name, bufferSize, entries);
}

bool WriteProfileSection(const std::string& path, const std::string& name, const std::vector<std::string>& entries) {
    if (name.empty())
        return false;
    std::vector<RawSection> sections = LoadForChange(path);
    RawSection& section = FindOrAppend(sections, name);
    // The section's old lines go, comments and blank lines included; a missing section is appended
    // at the end of the file.
    section.lines.clear();
    for (const std::string& text : entries) {
        Line line;
        size_t equals = text.find('=');
        // Texts are split at the first '=' without trimming; Parse trims them when the file is
        // read again.
        if (equals == std::string::npos) {
            line.key = text;
        } else {
            line.key = text.substr(0, equals);
            line.value = text.substr(equals + 1);
        }
        section.lines.push_back(std::move(line));
    }
    return Save(path, sections);
}

bool WriteProfileString(const std::string& path, const std::string& name, const char* key, const char* value) {
    if (name.empty())
        return false;
    std::vector<RawSection> sections = LoadForChange(path);
    // A null key removes only the first section of that name, with all its lines; when there is
    // none, nothing is written and the call still succeeds.
    if (!key) {
        for (auto it = sections.begin(); it != sections.end(); ++it)
            if (it->header && EqualNoCase(it->name, name)) {
                sections.erase(it);
                return Save(path, sections);
            }
        return true;
    }
    if (!value) {
        RawSection* section = FindSection(sections, name);
        if (!section)
            return true;
        for (auto it = section->lines.begin(); it != section->lines.end(); ++it)
            if (it->value && EqualNoCase(it->key, key)) {
                section->lines.erase(it);
                return Save(path, sections);
            }
        return true;
    }
    RawSection& section = FindOrAppend(sections, name);
    for (Line& line : section.lines)
        if (line.value && EqualNoCase(line.key, key)) {
            line.value = value;
            return Save(path, sections);
        }
    // A new key goes after the section's last line that is not blank, so the blank line before the next section
    // stays where it is.
    auto at = section.lines.end();
    // Steps back over trailing blank lines (no value, empty key) and stops at a comment or an
    // entry. Example: with lines k=v, blank, blank, the new key goes right after k=v.
    while (at != section.lines.begin() && !std::prev(at)->value && std::prev(at)->key.empty())
        --at;
    Line line;
    line.key = key;
    line.value = value;
    section.lines.insert(at, std::move(line));
    return Save(path, sections);
}

}  // namespace platform
