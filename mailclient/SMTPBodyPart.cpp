/*
 * Produces the wire form of one node of an outgoing MIME tree and keeps that tree consistent when
 * parts are copied, added or removed. A part's header opens with its parent's boundary and names
 * its own boundary only when it has children, so where a part sits in the tree shapes its header.
 * An attachment is read either through its path or through a descriptor handed over open; its body
 * is Base64-encoded in pieces of whole lines read with pread. Text bodies are quoted-printable or
 * plain and are dot-stuffed on request, while Base64 bodies never are.
 */
#include "mailclient/SMTPBodyPart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "foundation/Utility.h"
#include "mailclient/SMTPException.h"
#include "platform/AsciiCase.h"
#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/RegularFile.h"

namespace qvEmailFramework {

namespace {

// The Base64 coder takes at most 0x1FFFFFFF bytes; a larger file is refused as too large.
constexpr uint64_t kLargestAttachment = 0x1FFFFFFF;

// Builds a new string from left to right; matches never overlap and inserted text is not searched
// again, so replacing "\r\n." by "\r\n.." in "a\r\n.b" gives "a\r\n..b" once.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    // Each match appends the text between the end of the previous match and this one, then the
    // replacement.
    for (size_t next; (next = text.find(from, at)) != std::string::npos; at = next + from.size())
        out.append(text, at, next - at).append(to);
    out.append(text, at, std::string::npos);
    text.swap(out);
}

}  // namespace

// Drops each CR and LF rather than replacing it, so "a\r\nb" becomes "ab".
std::string HeaderValueText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n')
            out.push_back(c);
    return out;
}

// Escaping runs after the line breaks are removed, so a"b becomes a\"b.
std::string QuotedStringText(const std::string& text) {
    std::string out;
    for (char c : HeaderValueText(text)) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// The first line has no CR LF in front of it and is handled apart, so ".x\r\n.y" becomes
// "..x\r\n..y".
void DotStuffText(std::string& text) {
    if (!text.empty() && text[0] == '.')
        text.insert(text.begin(), '.');
    ReplaceAll(text, "\r\n.", "\r\n..");
}

// Each new part takes its own boundary from CUtility::GetUuidText; copies keep the source's
// boundary.
CSMTPBodyPart::CSMTPBodyPart() : m_sBoundary(CUtility::GetUuidText()) {}

// A copy stands alone until a tree takes it: the source's parent belongs to the source's tree, which may go first.
CSMTPBodyPart::CSMTPBodyPart(const CSMTPBodyPart& other) {
    // CopyFrom never touches m_pParentBodyPart, so a new copy keeps its default null parent.
    CopyFrom(other);
}

// The target stays where it is: it keeps its own parent, and so the tree it is part of.
CSMTPBodyPart& CSMTPBodyPart::operator=(const CSMTPBodyPart& other) {
    if (this != &other)
        CopyFrom(other);
    return *this;
}

CSMTPBodyPart::~CSMTPBodyPart() = default;

void CSMTPBodyPart::CopyFrom(const CSMTPBodyPart& other) {
    m_sFilename = other.m_sFilename;
    // The shared_ptr is copied, not the descriptor, so a part and its copies read through the same
    // open file.
    m_pFile = other.m_pFile;
    m_sText = other.m_sText;
    m_sTitle = other.m_sTitle;
    m_sContentType = other.m_sContentType;
    m_sCharset = other.m_sCharset;
    m_sContentBase = other.m_sContentBase;
    m_sContentID = other.m_sContentID;
    m_sContentLocation = other.m_sContentLocation;
    m_sBoundary = other.m_sBoundary;
    m_bQuotedPrintable = other.m_bQuotedPrintable;
    m_bBase64 = other.m_bBase64;
    m_nMaxAttachmentSize = other.m_nMaxAttachmentSize;
    // Copies first, so that a part copied from its own descendant still sees the source intact.
    std::vector<std::unique_ptr<CSMTPBodyPart>> children;
    for (const auto& child : other.m_ChildBodyParts) {
        // The copy constructor recurses, so the whole subtree is duplicated.
        children.push_back(std::make_unique<CSMTPBodyPart>(*child));
        children.back()->m_pParentBodyPart = this;
    }
    // After the swap, `children` holds the old subtree, which is destroyed only when the function
    // returns, once every copy has been made.
    m_ChildBodyParts.swap(children);
}

void CSMTPBodyPart::SetText(const std::string& text) {
    std::string normal = text;
    // Order matters: CR LF becomes LF first, then lone CR becomes LF, then every LF becomes CR LF;
    // "a\r\nb\rc" becomes "a\r\nb\r\nc". Converting lone CR first would turn each CR LF into two
    // line ends.
    ReplaceAll(normal, "\r\n", "\n");
    ReplaceAll(normal, "\r", "\n");
    ReplaceAll(normal, "\n", "\r\n");
    m_sText.swap(normal);
    // Resets the type, so a different content type has to be set after the text.
    m_sContentType = "text/plain";
}

void CSMTPBodyPart::SetContentID(const std::string& id) {
    m_sContentLocation.clear();
    m_sContentID = id;
}

void CSMTPBodyPart::SetContentLocation(const std::string& location) {
    m_sContentID.clear();
    m_sContentLocation = location;
}

bool CSMTPBodyPart::SetFilename(const std::string& path) {
    struct stat st {};
    // stat only proves that the path exists; whether it names a regular file is checked when the
    // file is opened for the body.
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return false;
    size_t slash = path.find_last_of('/');
    // The title is the part after the last '/', so "/tmp/a.pdf" gives "a.pdf".
    m_sTitle = slash == std::string::npos ? path : path.substr(slash + 1);
    m_sFilename = path;
    // Drops any descriptor handed over earlier, so the body is read by opening the path again.
    m_pFile.reset();
    m_sContentType = "application/octet-stream";
    return true;
}

bool CSMTPBodyPart::SetFilename(const std::string& path, platform::FileDescriptor file) {
    struct stat st {};
    if (path.empty() || !file || ::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    size_t slash = path.find_last_of('/');
    m_sTitle = slash == std::string::npos ? path : path.substr(slash + 1);
    m_sFilename = path;
    m_pFile = std::make_shared<const platform::FileDescriptor>(std::move(file));
    m_sContentType = "application/octet-stream";
    return true;
}

int CSMTPBodyPart::AddChildBodyPart(const CSMTPBodyPart& part) {
    // The argument is copied, so changing it later does not change the child.
    auto child = std::make_unique<CSMTPBodyPart>(part);
    child->m_pParentBodyPart = this;
    m_ChildBodyParts.push_back(std::move(child));
    return static_cast<int>(m_ChildBodyParts.size()) - 1;
}

CSMTPBodyPart* CSMTPBodyPart::GetChildBodyPart(int index) {
    if (index < 0 || index >= GetNumberOfChildBodyParts())
        throw std::out_of_range("body part index");
    return m_ChildBodyParts[static_cast<size_t>(index)].get();
}

void CSMTPBodyPart::RemoveChildBodyPart(int index) {
    if (index < 0 || index >= GetNumberOfChildBodyParts())
        throw std::out_of_range("body part index");
    // Destroys the child and its subtree, so pointers obtained for it dangle; the indices of later
    // children drop by one.
    m_ChildBodyParts.erase(m_ChildBodyParts.begin() + index);
}

CSMTPBodyPart* CSMTPBodyPart::FindFirstBodyPart(const std::string& contentType) {
    for (const auto& child : m_ChildBodyParts)
        if (platform::EqualNoCase(child->m_sContentType, contentType))
            return child.get();
    return nullptr;
}

std::string CSMTPBodyPart::GetHeader() const {
    const std::string parentBoundary = m_pParentBodyPart ? m_pParentBodyPart->m_sBoundary : std::string();
    const std::string type = HeaderValueText(m_sContentType);
    const bool children = !m_ChildBodyParts.empty();
    std::string header;
    // An attachment is always Base64 whatever m_bBase64 and m_bQuotedPrintable hold, and its
    // header opens with one extra blank line.
    if (!m_sFilename.empty()) {
        const std::string name = QuotedStringText(m_sTitle);
        header = "\r\n\r\n--" + parentBoundary + "\r\nContent-Type: " + type + "; name=\"" + name + "\"";
        if (children)
            header += "; Boundary=\"" + m_sBoundary + "\"";
        header +=
            "\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" + name + "\"\r\n";
    } else {
        header = "\r\n--" + parentBoundary + "\r\nContent-Type: " + type + "; charset=" + HeaderValueText(m_sCharset);
        if (children)
            header += "; Boundary=\"" + m_sBoundary + "\"";
        header += "\r\n";
        // Base64 is checked first, so with both flags set the text is Base64; with neither set, no
        // Content-Transfer-Encoding line is written.
        if (m_bBase64)
            header += "Content-Transfer-Encoding: base64\r\n";
        else if (m_bQuotedPrintable)
            header += "Content-Transfer-Encoding: quoted-printable\r\n";
    }
    if (!m_sContentBase.empty())
        header += "Content-Base: " + HeaderValueText(m_sContentBase) + "\r\n";
    if (!m_sContentID.empty())
        header += "Content-ID: " + HeaderValueText(m_sContentID) + "\r\n";
    if (!m_sContentLocation.empty())
        header += "Content-Location: " + HeaderValueText(m_sContentLocation) + "\r\n";
    header += "\r\n";
    return header;
}

platform::FileDescriptor CSMTPBodyPart::OpenAttachment(uint64_t* size) const {
    // A file handed over open is read through a descriptor of its own, which the reads below never move.
    platform::FileDescriptor file(m_pFile ? ::fcntl(m_pFile->Get(), F_DUPFD_CLOEXEC, 0)
                                          : platform::OpenRegularFile(m_sFilename, O_RDONLY));
    struct stat info {};
    if (!file || ::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        // Anything but a regular file is refused as access denied.
        int err = !file && errno != EINVAL ? errno : EACCES;
        ThrowSMTPException(static_cast<int>(platform::Win32FromErrno(err)), kFacilityWin32);
    }
    // 0x1FFFFFFF is 536870911 bytes, one byte short of 512 MiB.
    if (static_cast<uint64_t>(info.st_size) > kLargestAttachment)
        ThrowSMTPException(static_cast<int>(platform::win32::kFileTooLarge), kFacilityWin32);
    if (size)
        *size = static_cast<uint64_t>(info.st_size);
    return file;
}

bool CSMTPBodyPart::NextAttachmentPiece(int fd, uint64_t& offset, uint64_t size, std::string& piece) {
    // 57 bytes make one line of 76 characters; a piece of whole lines joins with the next as one text would.
    char bytes[57 * 64];
    // A piece is at most 3648 bytes, 64 lines of Base64; with size 5000 and offset 3648, want is
    // 1352, and at offset 5000 it is 0.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof bytes, size > offset ? size - offset : 0));
    size_t got = 0;
    while (got < want) {
        // Reads at offset + got, so a short read carries on where it stopped; EINTR retries
        // without losing data.
        const ssize_t n = ::pread(fd, bytes + got, want - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            // Shorter than when it was opened: what was counted cannot be sent.
            errno = EIO;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    offset += got;
    piece.clear();
    // Reaching `size` yields an empty piece with true, which GetBody reads as the end.
    if (got == 0)
        return true;
    CBase64Codec coder;
    coder.Encode(bytes, got, CBase64Codec::kLineBreaks);
    piece.assign(coder.GetBuffer(), coder.GetLength());
    return true;
}

std::string CSMTPBodyPart::GetBody(bool dotStuff) const {
    if (!m_sFilename.empty()) {
        uint64_t size = 0;
        platform::FileDescriptor file = OpenAttachment(&size);
        std::string body;
        uint64_t offset = 0;
        for (std::string piece;;) {
            if (!NextAttachmentPiece(file.Get(), offset, size, piece))
                ThrowSMTPException(static_cast<int>(platform::Win32FromErrno(errno)), kFacilityWin32);
            if (piece.empty())
                break;
            body += piece;
        }
        return body;
    }
    const std::string& text = m_sText;
    // The Base64 alphabet holds no period, so no line can need dot-stuffing.
    if (m_bBase64) {
        CBase64Codec coder;
        coder.Encode(text.data(), text.size(), CBase64Codec::kLineBreaks);
        return coder.GetString();
    }
    std::string body;
    if (m_bQuotedPrintable) {
        CQPCodec coder;
        coder.Encode(text.data(), text.size(), CQPCodec::kPlain);
        body = coder.GetString();
    } else {
        body = text;
    }
    // Stuffing runs on the encoded text, the lines as they go on the wire.
    if (dotStuff)
        DotStuffText(body);
    return body;
}

std::string CSMTPBodyPart::GetFooter() const {
    // The part's own boundary with a trailing "--" closes the list of its children.
    return "\r\n--" + m_sBoundary + "--";
}

}  // namespace qvEmailFramework
