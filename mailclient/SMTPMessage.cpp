/*
 * Builds outgoing mail messages and reads the envelope back from saved ones. CSMTPAddress splits
 * address text into a friendly name, an address and a domain. Free helpers fold header lines,
 * Q-encode subjects and strip HTML to text. CSMTPMessage keeps To, CC and BCC lists and a root
 * body part that becomes a multipart/mixed container. FormHeader writes the header block, and
 * FormBody flattens the part tree into header, body and footer pieces. SaveToFile joins the two
 * into one file, and LoadEnvelopeFromFile later takes back only that file's To values.
 */
#include "mailclient/SMTPMessage.h"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "foundation/Codecs.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/StringSearch.h"
#include "foundation/Utility.h"
#include "mailclient/EmailFramework.h"
#include "mailclient/SMTPException.h"
#include "platform/AsciiCase.h"
#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/FullIo.h"
#include "platform/RegularFile.h"
#include "platform/ReplaceFile.h"

namespace qvEmailFramework {

namespace {

// Root text of a container, written ahead of its child parts.
const char kPreamble[] = "This is a multi-part message in MIME format";

// Returns everything after the first '@', so "a@b@c" gives "b@c"; with no '@' the whole address
// comes back.
std::string DomainOf(const std::string& address) {
    size_t at = address.find('@');
    return at == std::string::npos ? address : address.substr(at + 1);
}

bool IsUtf8(const std::string& charset) {
    return platform::EqualNoCase(charset, "UTF-8");
}

// The charset passes through HeaderValueText before it names the encoded word.
std::string QWord(const std::string& bytes, const std::string& charset) {
    CQCodec coder;
    coder.Encode(bytes.data(), bytes.size(), HeaderValueText(charset).c_str());
    return coder.GetString();
}

// Maps the errno value to its Win32 code and throws; it never returns.
[[noreturn]] void ThrowFileError(int err) {
    ThrowSMTPException(static_cast<int>(platform::Win32FromErrno(err)), kFacilityWin32);
}

}  // namespace

// --- CSMTPAddress ---

CSMTPAddress::CSMTPAddress(const std::string& text) {
    // Parses text that may carry a name with an angle-bracket address; the domain comes from the
    // parsed address.
    m_sEmailAddress = CUtility::ExtractEmailAddressAndName(text, m_sFriendlyName);
    m_sDomain = DomainOf(m_sEmailAddress);
}

// Takes the address as given, without parsing, and derives only the domain.
CSMTPAddress::CSMTPAddress(const std::string& friendlyName, const std::string& address)
    : m_sFriendlyName(friendlyName), m_sEmailAddress(address), m_sDomain(DomainOf(address)) {}

// Members start default-constructed and are then filled by operator=, so a copy holds only the
// name, address, index and domain.
CSMTPAddress::CSMTPAddress(const CSMTPAddress& other) {
    *this = other;
}

CSMTPAddress& CSMTPAddress::operator=(const CSMTPAddress& other) {
    if (this == &other)
        return *this;
    std::string name;
    // The source address is parsed again; a name found inside it wins over other's friendly name.
    // The domain is copied, not derived anew.
    std::string address = CUtility::ExtractEmailAddressAndName(other.m_sEmailAddress, name);
    m_sFriendlyName = name.empty() ? other.m_sFriendlyName : name;
    m_sEmailAddress = address;
    m_nIndex = other.m_nIndex;
    m_sDomain = other.m_sDomain;
    return *this;
}

// Name Ann with ann@x gives Ann in double quotes, then <ann@x>; with no name, only the bare
// address.
std::string CSMTPAddress::FormatAddress() const {
    if (m_sFriendlyName.empty())
        return HeaderValueText(m_sEmailAddress);
    return "\"" + QuotedStringText(m_sFriendlyName) + "\" <" + HeaderValueText(m_sEmailAddress) + ">";
}

bool CSMTPAddress::IsSafeForEnvelope() const {
    // Any of these characters would end the command line or close the angle-bracketed path in MAIL
    // FROM.
    return m_sEmailAddress.find_first_of("\r\n<>") == std::string::npos;
}

// --- header helpers ---

std::string FoldHeaderLine(const std::string& line) {
    // A fold goes before a blank, which then starts the continuation line: unfolding gives the line back exactly.
    constexpr size_t kWidth = 78;
    std::string out;
    size_t start = 0;
    while (line.size() - start > kWidth) {
        // Searches back from byte 78 past start for a blank. In a 100-byte line whose only blank
        // is at 70, the first line holds 70 bytes and the second begins with that blank.
        size_t cut = line.find_last_of(" \t", start + kWidth);
        // After a fold, start sits on a blank that find_last_of could return again; the cut <=
        // start test forces a forward search so the loop advances.
        if (cut == std::string::npos || cut <= start) {
            cut = line.find_first_of(" \t", start + kWidth);
            // With no blank past the width either, the rest is appended unfolded, however long.
            if (cut == std::string::npos)
                break;
        }
        out.append(line, start, cut - start).append("\r\n");
        start = cut;
    }
    out.append(line, start, std::string::npos);
    return out;
}

// A subject longer than 78 bytes becomes several encoded words on continuation lines; shorter
// subjects become one word.
std::string EncodeSubjectHeader(const std::string& subject, const std::string& charset) {
    const bool utf8 = IsUtf8(charset);
    const std::string& text = subject;
    const long charsetLength = static_cast<long>(HeaderValueText(charset).size());
    std::string out = "Subject: ";
    size_t at = 0;
    bool first = true;
    while (text.size() - at > 78) {
        // The first piece takes 62 bytes less the charset name's length, later pieces 61 less.
        // With UTF-8 (5 bytes), a 150-byte subject gives words of 57 and 56 bytes; the last 37
        // bytes no longer exceed 78 and form the final word.
        long want = (first ? 62 : 61) - charsetLength;
        size_t piece = static_cast<size_t>(want < 1 ? 1 : want);
        piece = std::min(piece, text.size() - at);
        // Never inside a UTF-8 sequence: back to the start of the character the cut would split.
        if (utf8) {
            size_t cut = piece;
            while (cut > 0 && at + cut < text.size() && (static_cast<unsigned char>(text[at + cut]) & 0xC0) == 0x80)
                --cut;
            // Reached when the piece holds only continuation bytes, as when a long charset name
            // shrinks it to 1. The cut then moves forward past them so the loop still advances.
            if (cut == 0) {
                cut = piece;
                while (at + cut < text.size() && (static_cast<unsigned char>(text[at + cut]) & 0xC0) == 0x80)
                    ++cut;
            }
            piece = cut;
        }
        out += QWord(text.substr(at, piece), charset);
        at += piece;
        first = false;
        if (at < text.size())
            out += "\r\n ";
    }
    out += QWord(text.substr(at), charset);
    return out;
}

std::string EncodeHeaderWord(const std::string& text, const std::string& charset) {
    return QWord(text, charset);
}

// Uses the text between the <BODY ...> tag's '>' and </BODY when a </BODY exists, matched
// case-insensitively, and the whole input otherwise. It then removes every <...> span and trims
// blanks: "<body class=a>Hi <b>x</b></body>" gives "Hi x". Entities stay as written.
std::string HtmlToPlainText(const std::string& html) {
    std::string text = html;
    size_t end = FindNoCasePos(html, "</BODY");
    if (end != std::string::npos) {
        size_t body = FindNoCasePos(html, "<BODY");
        size_t start = 0;
        if (body != std::string::npos && body < end) {
            size_t close = html.find('>', body);
            if (close != std::string::npos && close < end)
                start = close + 1;
        }
        text = html.substr(start, end - start);
    }
    for (;;) {
        size_t open = text.find('<');
        if (open == std::string::npos)
            break;
        size_t close = text.find('>', open);
        // An unclosed '<' stops the stripping and stays in the text with everything after it.
        if (close == std::string::npos)
            break;
        text.erase(open, close - open + 1);
    }
    return std::string(TrimWhiteView(text));
}

// --- CSMTPMessage ---

CSMTPMessage::CSMTPMessage() {
    // The X-Mailer text comes from the build kind, the version text and the cached host name;
    // FormHeader writes it only when it is non-empty.
    FrameworkSettings settings = GetFrameworkSettings();
    const char* format =
        settings.build == FrameworkBuild::Admin ? "TarvikMail Gateway v.%s on %s" : "TarvikAntispam Gateway v.%s on %s";
    m_sXMailer = Format(format, settings.versionText.c_str(), GetCachedHostName().c_str());
}

// Any kind other than TO, CC or BCC gives nullptr, which callers turn into -1, 0 or out_of_range.
std::vector<CSMTPAddress>* CSMTPMessage::List(int kind) {
    switch (kind) {
        case TO:
            return &m_To;
        case CC:
            return &m_CC;
        case BCC:
            return &m_BCC;
        default:
            return nullptr;
    }
}

const std::vector<CSMTPAddress>* CSMTPMessage::List(int kind) const {
    return const_cast<CSMTPMessage*>(this)->List(kind);
}

int CSMTPMessage::AddRecipient(const CSMTPAddress& address, int kind) {
    std::vector<CSMTPAddress>* list = List(kind);
    if (!list)
        return -1;
    list->push_back(address);
    return static_cast<int>(list->size()) - 1;
}

// Adds every address that parses and returns whether any did.
bool CSMTPMessage::AddMultipleRecipients(const std::string& text, int kind) {
    std::vector<CSMTPAddress> found;
    ParseAddressList(text, found);
    for (const CSMTPAddress& address : found)
        AddRecipient(address, kind);
    return !found.empty();
}

// Clears the list, then splits on ',' or ';' outside double quotes. Each item is trimmed and kept
// only if it yields an address, and the new size is returned. In "\"Doe, J\" <j@x>; k@y" the
// quoted comma does not split, giving two addresses.
int CSMTPMessage::ParseAddressList(const std::string& text, std::vector<CSMTPAddress>& list) {
    list.clear();
    size_t itemStart = 0;
    bool quoted = false;
    for (size_t i = 0; i <= text.size(); ++i) {
        // A virtual '\0' past the end closes the last item through the separator branch.
        char c = i < text.size() ? text[i] : '\0';
        // With an unbalanced quote, only items before it are kept: a@x, followed by "b <b@y>,
        // gives just a@x.
        if (quoted) {
            if (c == '"')
                quoted = false;
            else if (c == '\0')
                break;  // an unbalanced quote: the open item goes with the rest
            continue;
        }
        if (c == '"') {
            quoted = true;
        } else if (c == ',' || c == ';' || c == '\0') {
            std::string item(TrimWhiteView(std::string_view(text).substr(itemStart, i - itemStart)));
            CSMTPAddress address(item);
            if (!address.m_sEmailAddress.empty())
                list.push_back(address);
            itemStart = i + 1;
            if (c == '\0')
                break;
        }
    }
    return static_cast<int>(list.size());
}

CSMTPAddress CSMTPMessage::GetRecipient(int index, int kind) const {
    const std::vector<CSMTPAddress>* list = List(kind);
    if (!list || index < 0 || static_cast<size_t>(index) >= list->size())
        throw std::out_of_range("recipient index");
    return (*list)[static_cast<size_t>(index)];
}

void CSMTPMessage::SetRecipient(int index, const CSMTPAddress& address, int kind) {
    std::vector<CSMTPAddress>* list = List(kind);
    // The store goes through operator=, so the address is parsed again.
    if (!list || index < 0 || static_cast<size_t>(index) >= list->size())
        throw std::out_of_range("recipient index");
    (*list)[static_cast<size_t>(index)] = address;
}

void CSMTPMessage::RemoveRecipient(int index, int kind) {
    std::vector<CSMTPAddress>* list = List(kind);
    if (!list || index < 0 || static_cast<size_t>(index) >= list->size())
        throw std::out_of_range("recipient index");
    list->erase(list->begin() + index);
}

int CSMTPMessage::GetNumberOfRecipients(int kind) const {
    const std::vector<CSMTPAddress>* list = List(kind);
    return list ? static_cast<int>(list->size()) : 0;
}

// Overwrites the root text with the preamble, which is why SetMultipart reads that text first.
void CSMTPMessage::MakeRootContainer() {
    m_RootPart.SetText(kPreamble);
    m_RootPart.SetContentType("multipart/mixed");
}

// Does nothing when the state is unchanged; otherwise it drops every child part. Switching on
// moves the former root text into a new plain child.
void CSMTPMessage::SetMultipart(bool multipart) {
    int value = multipart ? 1 : 0;
    if (m_bMultipart == value)
        return;
    m_bMultipart = value;
    while (m_RootPart.GetNumberOfChildBodyParts() > 0)
        m_RootPart.RemoveChildBodyPart(0);
    if (multipart) {
        std::string kept = m_RootPart.GetText();
        MakeRootContainer();
        if (!kept.empty())
            SetPlainTextBody(kept);
    }
}

// In a single-part message the text becomes the root text. In a multipart one, the first
// text/plain part is updated, or a new child with the root's charset is added.
void CSMTPMessage::SetPlainTextBody(const std::string& text) {
    if (!m_bMultipart) {
        m_RootPart.SetText(text);
        return;
    }
    if (CSMTPBodyPart* part = m_RootPart.FindFirstBodyPart("text/plain")) {
        part->SetText(text);
        return;
    }
    MakeRootContainer();
    CSMTPBodyPart part;
    part.SetCharset(m_RootPart.GetCharset());
    part.SetText(text);
    m_RootPart.AddChildBodyPart(part);
}

void CSMTPMessage::SetHtmlBody(const std::string& html, const std::string& contentBase) {
    // An existing text/html part is updated in place, and its content base is left as it was.
    if (CSMTPBodyPart* part = m_RootPart.FindFirstBodyPart("text/html")) {
        part->SetText(html);
        part->SetContentType("text/html");
        return;
    }
    MakeRootContainer();
    CSMTPBodyPart part;
    part.SetCharset(m_RootPart.GetCharset());
    part.SetText(html);
    part.SetContentType("text/html");
    part.SetContentBase(contentBase);
    m_RootPart.AddChildBodyPart(part);
    // Set directly rather than through SetMultipart, which would drop the children already
    // present.
    m_bMultipart = 1;
}

int CSMTPMessage::AddBodyPart(const CSMTPBodyPart& part) {
    // Turns the message into a container on the first call; after that it is a no-op and existing
    // parts stay.
    SetMultipart(true);
    return m_RootPart.AddChildBodyPart(part);
}

// Splits names on ',' or ';' with no quoting, trims them and skips blanks. Only parts whose
// SetFilename succeeds are added and counted, so "a.pdf; ;b.txt" adds at most two.
int CSMTPMessage::AddMultipleAttachments(const std::string& names) {
    int added = 0;
    size_t start = 0;
    for (size_t i = 0; i <= names.size(); ++i) {
        if (i < names.size() && names[i] != ',' && names[i] != ';')
            continue;
        std::string name(TrimWhiteView(std::string_view(names).substr(start, i - start)));
        start = i + 1;
        if (name.empty())
            continue;
        CSMTPBodyPart part;
        if (part.SetFilename(name)) {
            AddBodyPart(part);
            ++added;
        }
    }
    return added;
}

std::string CSMTPMessage::GetHtmlBody() const {
    CSMTPBodyPart& root = const_cast<CSMTPBodyPart&>(m_RootPart);
    // Only the first child is checked, so HTML held elsewhere, or no children, yields an empty
    // string.
    if (root.GetNumberOfChildBodyParts() > 0 && root.GetChildBodyPart(0)->GetContentType() == "text/html")
        return root.GetChildBodyPart(0)->GetText();
    return std::string();
}

std::string CSMTPMessage::GetCustomHeader(int index) const {
    if (index < 0 || index >= GetNumberOfCustomHeaders())
        throw std::out_of_range("custom header index");
    return m_CustomHeaders[static_cast<size_t>(index)];
}

void CSMTPMessage::RemoveCustomHeader(int index) {
    if (index < 0 || index >= GetNumberOfCustomHeaders())
        throw std::out_of_range("custom header index");
    m_CustomHeaders.erase(m_CustomHeaders.begin() + index);
}

// Builds the header block with CRLF after each line; the empty line after it is left to the
// caller, as in SaveToFile. BCC is never written, and To is written even with no address.
std::string CSMTPMessage::FormHeader() {
    std::string header = FoldHeaderLine("From: " + m_From.FormatAddress()) + "\r\n";
    // Each address after the first goes on its own continuation line.
    auto addressLine = [](const char* name, const std::vector<CSMTPAddress>& list) {
        std::string line = name;
        for (size_t i = 0; i < list.size(); ++i) {
            line += list[i].FormatAddress();
            if (i + 1 < list.size())
                line += ",\r\n ";
        }
        return line + "\r\n";
    };
    header += addressLine("To: ", m_To);
    if (!m_CC.empty())
        header += addressLine("Cc: ", m_CC);
    header += EncodeSubjectHeader(m_sSubject, m_RootPart.GetCharset()) + "\r\n";
    if (!m_sXMailer.empty())
        header += FoldHeaderLine("X-Mailer: " + HeaderValueText(m_sXMailer)) + "\r\n";
    const std::string type = HeaderValueText(m_RootPart.GetContentType());
    // A single-part message gets the root type plus its charset. A container with parts also names
    // the boundary, and an empty container gets no boundary.
    if (!m_bMultipart)
        header += "Content-Type: " + type + ";\r\n\tcharset=" + HeaderValueText(m_RootPart.GetCharset()) + "\r\n";
    else if (m_RootPart.GetNumberOfChildBodyParts() > 0)
        header += "MIME-Version: 1.0\r\nContent-Type: " + type + "; boundary=\"" + m_RootPart.GetBoundary() + "\"\r\n";
    else
        header += "MIME-Version: 1.0\r\nContent-Type: " + type + "\r\n";
    if (!m_ReplyTo.m_sEmailAddress.empty())
        header += "Reply-To: " + m_ReplyTo.FormatAddress() + "\r\n";
    header += FormDateHeader();
    // Maps 1 to X-Priority 5, 2 to 3 and 3 to 1; any other value writes no priority line.
    switch (m_nPriority) {
        case 1:
            header += "X-Priority: 5\r\n";
            break;
        case 2:
            header += "X-Priority: 3\r\n";
            break;
        case 3:
            header += "X-Priority: 1\r\n";
            break;
        default:
            break;
    }
    for (const std::string& line : m_CustomHeaders)
        header += HeaderValueText(line) + "\r\n";
    return header;
}

// Day and month names come from fixed English tables, not the locale.
std::string CSMTPMessage::FormDateHeader() {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    // The sign comes from the offset itself, so that zones less than an hour west of UTC read -00mm.
    long offset = local.tm_gmtoff / 60;
    // tm_gmtoff is in seconds: 19800 gives 330 minutes and "+0530".
    char sign = offset < 0 ? '-' : '+';
    long magnitude = offset < 0 ? -offset : offset;
    return Format("Date: %s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld\r\n", kDays[local.tm_wday], local.tm_mday,
                  kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, sign,
                  magnitude / 60, magnitude % 60);
}

namespace {

// Appends a part depth-first: its own header unless it is the root, whose header FormHeader
// writes, then its body and its children in order. A footer follows only when the part has
// children.
void CollectPart(const CSMTPBodyPart& part, bool isRoot, bool dotStuff, std::vector<WirePiece>& pieces,
                 bool openFiles = false) {
    if (!isRoot)
        pieces.push_back({WirePiece::Kind::Header, part.GetHeader(), nullptr});
    // With openFiles, an attachment goes in as an open descriptor plus its size instead of text;
    // the shared_ptr lets copies of the piece share that descriptor.
    if (openFiles && !part.GetFilename().empty()) {
        uint64_t size = 0;
        auto file = std::make_shared<platform::FileDescriptor>(part.OpenAttachment(&size));
        pieces.push_back({WirePiece::Kind::Body, {}, std::move(file), size});
    } else {
        pieces.push_back({WirePiece::Kind::Body, part.GetBody(dotStuff), nullptr});
    }
    CSMTPBodyPart& mutablePart = const_cast<CSMTPBodyPart&>(part);
    for (int i = 0; i < part.GetNumberOfChildBodyParts(); ++i)
        CollectPart(*mutablePart.GetChildBodyPart(i), false, dotStuff, pieces, openFiles);
    if (part.GetNumberOfChildBodyParts() > 0)
        pieces.push_back({WirePiece::Kind::Footer, part.GetFooter(), nullptr});
}

}  // namespace

std::vector<WirePiece> CSMTPMessage::FormBody(bool dotStuff, bool openFiles) const {
    std::vector<WirePiece> pieces;
    // A single-part message with no children gives one body piece, the root text, dot-stuffed when
    // asked.
    if (m_RootPart.GetNumberOfChildBodyParts() == 0 && !m_bMultipart) {
        std::string text = m_RootPart.GetText();
        if (dotStuff)
            DotStuffText(text);
        pieces.push_back({WirePiece::Kind::Body, std::move(text), nullptr});
    } else {
        CollectPart(m_RootPart, true, dotStuff, pieces, openFiles);
    }
    return pieces;
}

// Writes the header, a blank line and every body piece, without dot-stuffing, through
// platform::ReplaceFile with mode 0600. A nonzero result is treated as an errno value and thrown,
// so this never returns false.
bool CSMTPMessage::SaveToFile(const std::string& path) {
    std::string content = FormHeader() + "\r\n";
    for (const WirePiece& piece : FormBody(false))
        content += piece.text;
    int rc = platform::ReplaceFile(path, content, 0600);
    if (rc != 0)
        ThrowFileError(rc);
    return true;
}

// Writes one part and its subtree to fd. A failed footer write throws kTextBodyPartFooter; any
// other failed write throws the errno mapped to Win32.
bool CSMTPMessage::WriteBodyPartToFile(int fd, const CSMTPBodyPart& part, bool isRoot) {
    std::vector<WirePiece> pieces;
    CollectPart(part, isRoot, false, pieces);
    for (const WirePiece& piece : pieces) {
        if (platform::WriteAll(fd, piece.text))
            continue;
        if (piece.kind == WirePiece::Kind::Footer)
            ThrowSMTPException(kTextBodyPartFooter, kFacilityResource);
        ThrowFileError(errno);
    }
    return true;
}

namespace {

// The longest header, header line and To value that the envelope takes: far past any real recipient list, and a
// file that holds more is not read on.
constexpr size_t kEnvelopeLimit = 1024 * 1024;

enum class HeaderLine { Line, End, TooLong };

// The next line with its line end; TooLong once more than `limit` bytes come before a line end.
HeaderLine ReadHeaderLine(FILE* file, std::string& line, size_t limit) {
    line.clear();
    for (int c; (c = ::getc_unlocked(file)) != EOF;) {
        // The newline test comes before the size test, so limit bytes plus '\n' is still a Line;
        // TooLong comes on byte limit+1 without one. A last line lacking '\n' is also a Line.
        line.push_back(static_cast<char>(c));
        if (c == '\n')
            return HeaderLine::Line;
        if (line.size() > limit)
            return HeaderLine::TooLong;
    }
    return line.empty() ? HeaderLine::End : HeaderLine::Line;
}

}  // namespace

// Reads only the header of a saved message file and returns its To values. Every failure is logged
// and yields a single blank rather than an empty string.
std::string CSMTPMessage::LoadEnvelopeFromFile(const std::string& path) {
    platform::FileDescriptor fd(platform::OpenRegularFile(path, O_RDONLY));
    // The FILE is made only when the open succeeded, with fclose as its deleter.
    std::unique_ptr<FILE, int (*)(FILE*)> file(fd ? ::fdopen(fd.Get(), "rb") : nullptr, &std::fclose);
    if (!file) {
        FrameworkLog(
            LOG_RECEIVE,
            Format("could not open mail file: \"%s\" %s ", path.c_str(), platform::RegularFileErrorText(errno).c_str()),
            LogLevel::Basic);
        return " ";
    }
    fd.Release();  // the stream owns it now
    auto refuse = [&path](const char* what) {
        FrameworkLog(
            LOG_RECEIVE,
            Format("mail file %s longer than %d bytes: \"%s\" ", what, static_cast<int>(kEnvelopeLimit), path.c_str()),
            LogLevel::Basic);
        return std::string(" ");
    };
    // Only the To value is kept (several To headers joined by ";", folded lines unfolded); the header ends at
    // the first empty line.
    std::string to;
    bool seenTo = false;
    bool inTo = false;
    std::string text;
    size_t headerSize = 0;
    for (;;) {
        HeaderLine read = ReadHeaderLine(file.get(), text, kEnvelopeLimit);
        if (read == HeaderLine::TooLong)
            return refuse("header line");
        if (read == HeaderLine::End)
            break;
        // headerSize adds up every line read, so many short lines still hit the 1 MiB limit.
        headerSize += text.size();
        if (headerSize > kEnvelopeLimit)
            return refuse("header");
        std::string_view trimmed = TrimWhiteView(text);
        // A line of only blanks or a bare CRLF ends the header; the body is never read.
        if (trimmed.empty())
            break;
        // A continuation line adds one space and its trimmed text, but only inside a To header.
        if (text[0] == ' ' || text[0] == '\t') {
            if (inTo)
                to.append(" ").append(trimmed);
        } else {
            size_t colon = text.find(':');
            std::string name(colon == std::string::npos ? std::string_view()
                                                        : TrimWhiteView(std::string_view(text).substr(0, colon)));
            // A line without a colon gets an empty name and so ends any To header.
            inTo = platform::EqualNoCase(name, "TO");
            if (inTo) {
                if (seenTo)
                    to.append(";");
                // For example, "To: a@x,", then " b@y", then "To: c@z" gives "a@x, b@y;c@z", which
                // ParseAddressList splits at ','/';'.
                to.append(TrimWhiteView(std::string_view(text).substr(colon + 1)));
                seenTo = true;
            }
        }
        if (to.size() > kEnvelopeLimit)
            return refuse("To header");
    }
    return to.empty() ? std::string(" ") : to;
}

}  // namespace qvEmailFramework
