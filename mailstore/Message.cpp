/*
 * Reads a mail file or a text into memory and parses it into a CMimePart tree held by m_pRoot.
 * TakeRootHeaders then copies the root's fields into the header list, the header block and the
 * summary strings. Serialize writes the tree back out, and ExtractBodyText gathers decoded text
 * from its leaf parts. Each open clears earlier content, so one object can be reused.
 */
#include "mailstore/Message.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/Codecs.h"
#include "foundation/Format.h"
#include "foundation/LogText.h"
#include "foundation/Logging.h"
#include "foundation/ServerConfig.h"
#include "foundation/StringSearch.h"
#include "platform/AsciiCase.h"
#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/FullIo.h"

namespace {

// An absent field gives an empty string rather than a null.
std::string ValueOf(const CMimePart* part, int kind) {
    const char* value = part->GetHeaderValueByKind(kind);
    return value ? std::string(value) : std::string();
}

using platform::EqualNoCase;

// Writes each field folded as the header block folds it, then the body. A multipart part follows
// with each child behind a "--boundary" line, and, only when it has children, a closing
// "--boundary--" line.
void SerializePart(const CMimePart& part, std::string& out) {
    for (const MimeHeaderField& field : part.GetHeaderFields()) {
        out += field.name;
        out += ": ";
        CMessage::AppendFoldedValue(out, field.value);
        out += "\r\n";
    }
    out.append(part.GetBody());
    if (part.GetBoundary().empty())
        return;
    // The depth of the tree is bounded by the parser, so recursion stays shallow.
    for (const auto& child : part.GetChildren()) {
        out += "\r\n--" + part.GetBoundary() + "\r\n";
        SerializePart(*child, out);
    }
    if (!part.GetChildren().empty())
        out += "\r\n--" + part.GetBoundary() + "--\r\n";
}

}  // namespace

bool ReadMailFileHeader(int fd, std::string& header, bool& whole) {
    char piece[16 * 1024];
    header.clear();
    whole = false;
    // Where the scan stands: at the start of a line, or just after a CR that starts one.
    bool lineStart = true;
    // Both flags live outside the read loop, so a line end split between two reads is still found.
    bool crAtStart = false;
    while (header.size() < kMimeMaxHeaderBytes) {
        const size_t want = std::min(sizeof piece, kMimeMaxHeaderBytes - header.size());
        ssize_t got;
        // pread at offset header.size() always reads from the file's start and leaves the
        // descriptor's offset untouched; EINTR repeats the read.
        do
            got = ::pread(fd, piece, want, static_cast<off_t>(header.size()));
        while (got < 0 && errno == EINTR);
        if (got < 0) {
            header.clear();
            return false;
        }
        if (got == 0) {
            whole = true;
            return true;
        }
        for (ssize_t i = 0; i < got; ++i) {
            const char c = piece[i];
            // The parser stops at a zero byte; the header ends at the empty line.
            if (c == '\0' || ((lineStart || crAtStart) && c == '\n')) {
                // For "A: b\r\n\r\nX", the LF after "b" sets lineStart, the CR after it sets
                // crAtStart, and the next LF ends the header as "A: b\r\n\r\n" with its LF kept; a
                // zero byte is left out.
                header.append(piece, static_cast<size_t>(c == '\0' ? i : i + 1));
                whole = true;
                return true;
            }
            crAtStart = lineStart && c == '\r';
            lineStart = c == '\n';
        }
        header.append(piece, static_cast<size_t>(got));
    }
    // As much as is read, and not one byte more: whole only when the file ends right there.
    char next = 0;
    // At the limit one more byte is probed: whole is true only when the file ends exactly there,
    // and the result is false on a read error, with the bytes already read kept.
    ssize_t got;
    do
        got = ::pread(fd, &next, 1, static_cast<off_t>(header.size()));
    while (got < 0 && errno == EINTR);
    whole = got == 0;
    return got >= 0;
}

CMessage::CMessage(const CServerConfig* config, CLogging* log) : m_pConfig(config), m_pLogging(log) {}

CMessage::~CMessage() {
    Clear();
}

void CMessage::Clear() {
    m_Destinations.clear();
    m_HeaderList.clear();
    m_pRoot.reset();
    m_BodyText.clear();
    m_HeaderText.clear();
    m_Size = 0;
}

void CMessage::AppendFoldedValue(std::string& out, std::string_view value) {
    constexpr size_t kWidth = 70;
    while (value.size() > kWidth) {
        size_t blank = value.substr(0, kWidth).rfind(' ');
        // Example: 100 characters whose last blank among the first 70 is at index 60 give 60
        // characters, CR LF TAB and the 39 after the blank; with no such blank, or one at index 0
        // or 1, the rest stays unfolded.
        if (blank == std::string_view::npos || blank <= 1)
            break;
        out.append(value.substr(0, blank));
        out += "\r\n\t";
        value.remove_prefix(blank + 1);
    }
    out.append(value);
}

int CMessage::Open(const char* path) {
    if (m_pRoot)
        Clear();
    if (!path)
        return OPEN_FAILED;
    // O_NONBLOCK keeps a FIFO planted in the folder from blocking the open; it has no effect on a regular file.
    platform::FileDescriptor fd(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    // code is a platform error number mapped from errno, or the out-of-memory code; zero means the
    // whole file was read.
    uint32_t code = 0;
    std::string text;
    if (!fd) {
        code = platform::Win32FromErrno(errno);
    } else {
        try {
            // An allocation failure while reading is reported like a read error.
            if (!platform::ReadWholeFile(fd.Get(), text))
                code = platform::Win32FromErrno(errno);
        } catch (const std::bad_alloc&) {
            code = platform::win32::kNotEnoughMemory;
        }
        fd.Reset();
    }
    if (code != 0) {
        platform::SetLastError(code);
        if (m_pLogging)
            m_pLogging->WriteOldLogEntry(LOG_SEND,
                                         Format("CMessage Open mail file %s  failed %s:", LogText(path).c_str(),
                                                platform::ErrorText(code).c_str()),
                                         LogLevel::Basic);
        return OPEN_FAILED;
    }
    return OpenFileText(std::move(text));
}

int CMessage::OpenFileText(std::string text) {
    if (m_pRoot)
        Clear();
    // m_Size counts every byte read, also those after a zero byte that Parse leaves out.
    m_Size = text.size();
    m_pRoot = std::make_unique<CMimePart>();
    m_pRoot->Parse(std::move(text));
    TakeRootHeaders(Source::File);
    return OPEN_OK;
}

int CMessage::OpenFromText(const char* text) {
    if (!text)
        return TEXT_FAILED;
    if (m_pRoot)
        Clear();
    m_pRoot = std::make_unique<CMimePart>();
    m_pRoot->ParseFromText(text);
    // Here the size is the root part's text length after parsing, not the length of the input.
    m_Size = m_pRoot->GetText().size();
    TakeRootHeaders(Source::Text);
    return TEXT_PARSED;
}

void CMessage::ParseText(const char* text) {
    if (!text)
        return;
    if (m_pRoot)
        Clear();
    m_pRoot = std::make_unique<CMimePart>();
    // TakeRootHeaders is not called, so the summary strings keep what an earlier parse set.
    m_pRoot->ParseBodyText(text);
    m_Size = m_pRoot->GetText().size();
}

// From a file, the list skips unknown kinds, Content-Type and X-TarvikAntispam and flags
// destinations by the configuration, while the header block takes every field. From a text, each
// field of known kind enters as a destination with its whole value.
void CMessage::TakeRootHeaders(Source source) {
    const CMimePart* root = m_pRoot.get();
    for (const MimeHeaderField& field : root->GetHeaderFields()) {
        if (source == Source::File) {
            if (field.kind != MIME_HEADER_OTHER && field.kind != MIME_HEADER_CONTENT_TYPE &&
                field.kind != MIME_HEADER_X_TARVIK_ANTISPAM) {
                // Without a configuration every flag is 0 and only the possibly shortened value is
                // kept.
                int destination = m_pConfig ? m_pConfig->IsDestinationHeader(field.name) : 0;
                // Every address of a destination field counts, however long the field.
                m_HeaderList.push_back(
                    {destination ? root->WholeValue(field) : field.value, field.name, destination, field.kind});
            }
            // The header block holds every field, also those the list leaves out.
            m_HeaderText += field.name;
            m_HeaderText += ": ";
            AppendFoldedValue(m_HeaderText, field.value);
            m_HeaderText += "\r\n";
        } else if (field.kind != MIME_HEADER_OTHER) {
            m_HeaderList.push_back({root->WholeValue(field), field.name, 1, field.kind});
        }
    }
    m_Subject = ValueOf(root, MIME_HEADER_SUBJECT);
    m_To = ValueOf(root, MIME_HEADER_TO);
    m_From = ValueOf(root, MIME_HEADER_FROM);
    m_MessageID = ValueOf(root, MIME_HEADER_MESSAGE_ID);
    m_ContentType = ValueOf(root, MIME_HEADER_CONTENT_TYPE);
    // Only a file sets Reply-To and Return-Path; a text parse leaves them as they were.
    if (source == Source::File) {
        m_ReplyTo = ValueOf(root, MIME_HEADER_REPLY_TO);
        m_ReturnPath = ValueOf(root, MIME_HEADER_RETURN_PATH);
    }
    m_TarvikRCPT = ValueOf(root, MIME_HEADER_X_TARVIK_RCPT);
    m_TarvikAntispam = ValueOf(root, MIME_HEADER_X_TARVIK_ANTISPAM);
    m_DomainKeySignature = ValueOf(root, MIME_HEADER_DOMAINKEY_SIGNATURE);
    MimeDateTime date;
    root->GetDate(&date);  // a failed parse still shows the fields it read
    m_DateText =
        Format("%d-%d-%d %d:%d:%d", date.wYear, date.wMonth, date.wDay, date.wHour, date.wMinute, date.wSecond);
}

size_t CMessage::Serialize(std::string& out) const {
    out.clear();
    if (m_pRoot)
        SerializePart(*m_pRoot, out);
    return out.size();
}

int CMessage::WriteToFile(const char* path) const {
    if (!path)
        return WRITE_FAILED;
    std::string text;
    Serialize(text);
    // An existing file is replaced, a symbolic link at the path is refused, and a new file is open
    // to its owner only.
    platform::FileDescriptor fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || !platform::WriteAll(fd.Get(), text))
        return WRITE_FAILED;
    return fd.Close() == 0 ? WRITE_OK : WRITE_FAILED;
}

size_t CMessage::ExtractBodyText(std::string& out, bool html) const {
    out.clear();
    if (!m_pRoot)
        return 0;
    // A stack replaces recursion: children go on in reverse so the first is popped first and text
    // comes out in document order. Only leaf parts add text.
    std::vector<const CMimePart*> pending{m_pRoot.get()};
    while (!pending.empty()) {
        // Asked once per part taken from the stack; text gathered so far is kept.
        if (m_StopTest && m_StopTest())
            break;
        const CMimePart* part = pending.back();
        pending.pop_back();
        if (!part->GetChildren().empty()) {
            for (auto it = part->GetChildren().rbegin(); it != part->GetChildren().rend(); ++it)
                pending.push_back(it->get());
            continue;
        }
        const char* type = part->GetHeaderValueByKind(MIME_HEADER_CONTENT_TYPE);
        // A leaf without Content-Type counts as text; one whose type holds no "text/" is skipped.
        if (type && FindNoCasePos(type, "text/") == std::string_view::npos)
            continue;
        std::string_view body = part->GetBody();
        // The empty line that ends the header.
        if (body.substr(0, 2) == "\r\n")
            body.remove_prefix(2);
        else if (body.substr(0, 1) == "\n")
            body.remove_prefix(1);
        std::string text(body);
        const char* encoding = part->GetHeaderValue("Content-Transfer-Encoding");
        if (encoding && EqualNoCase(encoding, "quoted-printable")) {
            CQPCodec codec;
            codec.Decode(text.data(), text.size(), CQPCodec::kPlain);  // a bad escape keeps what came before it
            text = codec.GetString();
        } else if (encoding && EqualNoCase(encoding, "base64")) {
            CBase64Codec codec;
            codec.Decode(text.data(), text.size());
            text = codec.GetString();
        }
        if (html && type && FindNoCasePos(type, "text/html") != std::string_view::npos) {
            // The zero byte makes the buffer a C string for StripHtmlTags; strlen then cuts the
            // string at its first zero byte.
            text.push_back('\0');
            StripHtmlTags(text.data(), text.size());
            text.resize(std::strlen(text.c_str()));
        }
        out += text;
    }
    return out.size();
}

size_t CMessage::GetBodyText(std::string& out, bool html) {
    ExtractBodyText(m_BodyText, html);
    out = m_BodyText;
    return out.size();
}
