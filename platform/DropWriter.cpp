#include "platform/DropWriter.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/FileDescriptor.h"
#include "platform/HexDigit.h"
#include "platform/MachineRoot.h"
#include "platform/PathText.h"

namespace platform {

namespace {

constexpr size_t kPieceSize = 64 * 1024;
constexpr int kNameAttempts = 64;
constexpr mode_t kDropFileMode = 0640;  // the service reads drop files through the group

bool IsControl(char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

// An address fit for an error message: control characters would garble the agent's log.
std::string Printable(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (IsControl(c))
            c = '?';
    return out;
}

std::string SystemText(int err) {
    return std::strerror(err);
}

DropResult Failure(int exitCode, std::string error) {
    DropResult result;
    result.exitCode = exitCode;
    result.error = std::move(error);
    return result;
}

bool SystemRandom(unsigned char (&bytes)[16]) {
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// Holds the descriptors and the temporary name of one delivery; whatever it still holds at the end is given back
// and removed, so a failed delivery leaves nothing behind.
class DeliveryState {
  public:
    ~DeliveryState() {
        m_FileFd.Reset();
        if (!m_TempName.empty())
            ::unlinkat(m_DirFd.Get(), m_TempName.c_str(), 0);
    }
    FileDescriptor m_DirFd;
    FileDescriptor m_FileFd;
    std::string m_TempName;
};

// Writes all of `data`; false with errno set on failure or when cancelled (errno EINTR).
bool WriteAll(int fd, std::string_view data, const std::function<bool()>& cancelled) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR && !(cancelled && cancelled()))
                continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Gives the temporary file its final name without replacing an existing file. RENAME_NOREPLACE where the file
// system has it, else a hard link (which fails on an existing name) and the removal of the temporary name.
// Returns 0, or the errno of the failure (EEXIST when the name is taken).
int PlaceUnderName(int dirFd, const std::string& tempName, const std::string& finalName) {
    if (::renameat2(dirFd, tempName.c_str(), dirFd, finalName.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
        return err;
    if (::linkat(dirFd, tempName.c_str(), dirFd, finalName.c_str(), 0) != 0)
        return errno;
    ::unlinkat(dirFd, tempName.c_str(), 0);
    return 0;
}

// The date of a trace field (RFC 5322 date-time) in local time; the names are English whatever the locale.
std::string TraceDate(time_t when) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm local {};
    if (!::localtime_r(&when, &local))
        return {};
    char zone[8] = {};
    ::strftime(zone, sizeof zone, "%z", &local);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %s", kDays[local.tm_wday % 7], local.tm_mday,
                  kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, zone);
    return text;
}

// Counts the fields of a message's header as its bytes stream through (with CR LF line ends): every line of the
// header that is no continuation line, which is at least as many as the drop processing can find in it; and the
// header's bytes, with the empty line that ends it.
class HeaderFieldCounter {
  public:
    void Feed(std::string_view piece) {
        for (size_t i = 0; i < piece.size() && m_InHeader; ++i) {
            const char c = piece[i];
            ++m_Bytes;
            if (m_AtLineStart) {
                m_AtLineStart = false;
                if (c == '\r') {
                    m_CrAtLineStart = true;
                    continue;
                }
                if (c == '\n' || c == ' ' || c == '\t')
                    m_InHeader = c != '\n';
                else
                    ++m_Fields;
            } else if (m_CrAtLineStart) {
                m_CrAtLineStart = false;
                if (c == '\n') {
                    m_InHeader = false;  // the empty line
                    continue;
                }
                ++m_Fields;  // a line that begins with a lone CR
            }
            if (c == '\n')
                m_AtLineStart = true;
        }
    }
    size_t Fields() const { return m_Fields; }
    size_t Bytes() const { return m_Bytes; }

  private:
    size_t m_Bytes = 0;
    bool m_InHeader = true;
    bool m_AtLineStart = true;
    bool m_CrAtLineStart = false;
    size_t m_Fields = 0;
};

}  // namespace

std::string BareEnvelopeAddress(std::string_view address) {
    if (address.size() >= 2 && address.front() == '<' && address.back() == '>')
        address = address.substr(1, address.size() - 2);
    return std::string(address);
}

std::string CheckDropSender(std::string_view sender) {
    for (char c : sender)
        if (IsControl(c))
            return "it holds a control character";
    return {};
}

std::string CheckDropRecipient(std::string_view recipient) {
    if (recipient.empty())
        return "it is empty";
    for (char c : recipient) {
        if (IsControl(c))
            return "it holds a control character";
        // The drop processing splits header values at ',' and ';' and takes what stands in angle brackets, so
        // these (and the quoting and comment characters around them) would name another recipient.
        if (std::strchr(" \"(),;<>\\", c))
            return std::string("it holds the character '") + c + "'";
    }
    return {};
}

std::string DropEnvelopeLines(const std::string& sender, const std::vector<std::string>& recipients, time_t when) {
    std::string lines = "x-sender: " + (sender.empty() ? std::string("<>") : sender) + "\r\n";
    for (const std::string& recipient : recipients)
        lines += "x-receiver: " + recipient + "\r\n";
    return lines + "Received: by tarvik-dropwriter; " + TraceDate(when) + "\r\n";
}

void CrLfConverter::Convert(std::string_view piece, std::string& out) {
    out.reserve(out.size() + piece.size() + piece.size() / 32);
    for (char c : piece) {
        if (c == '\n' && !m_LastWasCr)
            out += '\r';
        out += c;
        m_LastWasCr = c == '\r';
    }
}

std::string DropFileName(const unsigned char (&random)[16]) {
    std::string name;
    name.reserve(36);
    AppendHex(name, random, sizeof random, true);
    return name + ".eml";
}

DropResult WriteDropFile(const DropRequest& request) {
    const std::function<bool()>& cancelled = request.cancelled;
    auto nextName = [&](std::string& name) {
        unsigned char bytes[16];
        bool ok = request.random ? request.random(bytes) : SystemRandom(bytes);
        if (ok)
            name = DropFileName(bytes);
        return ok;
    };

    DeliveryState state;
    if (request.folder.empty())
        return Failure(dropexit::kTempFail, "no drop folder");
    if (request.recipients.size() > kDropMaxRecipients)
        return Failure(dropexit::kTempFail, "too many recipients: " + std::to_string(request.recipients.size()) +
                                                " given, at most " + std::to_string(kDropMaxRecipients) +
                                                " per delivery");
    const std::string folder = WithSlash(request.folder);

    state.m_DirFd.Reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!state.m_DirFd) {
        int err = errno;
        return Failure(dropexit::kTempFail, "cannot open the drop folder " + folder + ": " + SystemText(err));
    }

    // The temporary file carries a dot-name that does not end in .eml, so the drop processing passes it over.
    for (int attempt = 0; !state.m_FileFd; ++attempt) {
        std::string name;
        if (!nextName(name))
            return Failure(dropexit::kTempFail, "cannot get random bytes: " + SystemText(errno));
        std::string tempName = "." + name.substr(0, 32) + ".tmp";
        int fd = ::openat(state.m_DirFd.Get(), tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          kDropFileMode);
        if (fd >= 0) {
            state.m_FileFd.Reset(fd);
            state.m_TempName = tempName;
            break;
        }
        int err = errno;
        if (err != EEXIST || attempt + 1 >= kNameAttempts)
            return Failure(dropexit::kTempFail, "cannot create a file in " + folder + ": " + SystemText(err));
    }
    // The service reads drop files through the drop folder's group. A folder that is not setgid gives a new file the
    // writer's own group, which the service's user need not be in.
    struct stat folderInfo {};
    struct stat fileInfo {};
    if (::fstat(state.m_DirFd.Get(), &folderInfo) != 0 || ::fstat(state.m_FileFd.Get(), &fileInfo) != 0)
        return Failure(dropexit::kTempFail, "cannot look at the drop file: " + SystemText(errno));
    if (fileInfo.st_gid != folderInfo.st_gid &&
        ::fchown(state.m_FileFd.Get(), static_cast<uid_t>(-1), folderInfo.st_gid) != 0)
        return Failure(dropexit::kTempFail, "cannot give the drop file the group " + std::to_string(folderInfo.st_gid) +
                                                " of the drop folder " + folder + " (" + SystemText(errno) +
                                                "); make the drop folder setgid or put this user into its group");
    // The mode must not depend on the agent's umask.
    if (::fchmod(state.m_FileFd.Get(), kDropFileMode) != 0)
        return Failure(dropexit::kTempFail, "cannot set the mode of the drop file: " + SystemText(errno));

    const time_t when = request.when ? request.when : ::time(nullptr);
    const std::string envelope = DropEnvelopeLines(request.sender, request.recipients, when);
    if (!WriteAll(state.m_FileFd.Get(), envelope, cancelled))
        return Failure(dropexit::kTempFail, "cannot write the drop file: " + SystemText(errno));

    // The sender's line, the recipients' lines and the trace field come before the message's own fields.
    const size_t envelopeFields = request.recipients.size() + 2;
    HeaderFieldCounter fields;
    CrLfConverter converter;
    std::string in(kPieceSize, '\0');
    std::string out;
    bool first = true;
    for (;;) {
        if (cancelled && cancelled())
            return Failure(dropexit::kTempFail, "delivery interrupted");
        ssize_t n = ::read(request.inputFd, in.data(), in.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;  // the cancel test above decides
            return Failure(dropexit::kTempFail, "cannot read the message: " + SystemText(errno));
        }
        if (n == 0)
            break;
        std::string_view piece(in.data(), static_cast<size_t>(n));
        // A first line that begins with white space would be read as a continuation of the last x-receiver
        // line and change its address.
        if (first && (piece.front() == ' ' || piece.front() == '\t'))
            return Failure(dropexit::kDataError, "the message begins with white space, not with a header field");
        first = false;
        out.clear();
        converter.Convert(piece, out);
        fields.Feed(out);
        if (envelopeFields + fields.Fields() > kDropMaxHeaderFields)
            return Failure(dropexit::kDataError,
                           "the message's header holds more fields than the drop processing reads (" +
                               std::to_string(kDropMaxHeaderFields) + " with the envelope lines)");
        if (envelope.size() + fields.Bytes() > kDropMaxHeaderBytes)
            return Failure(dropexit::kDataError, "the message's header is longer than the drop processing reads (" +
                                                     std::to_string(kDropMaxHeaderBytes) +
                                                     " bytes with the envelope lines)");
        if (!WriteAll(state.m_FileFd.Get(), out, cancelled))
            return Failure(dropexit::kTempFail, "cannot write the drop file: " + SystemText(errno));
    }

    if (::fsync(state.m_FileFd.Get()) != 0)
        return Failure(dropexit::kTempFail, "cannot flush the drop file: " + SystemText(errno));
    if (state.m_FileFd.Close() != 0)
        return Failure(dropexit::kTempFail, "cannot close the drop file: " + SystemText(errno));

    std::string finalName;
    for (int attempt = 0;; ++attempt) {
        if (!nextName(finalName))
            return Failure(dropexit::kTempFail, "cannot get random bytes: " + SystemText(errno));
        int err = PlaceUnderName(state.m_DirFd.Get(), state.m_TempName, finalName);
        if (err == 0)
            break;
        if (err != EEXIST || attempt + 1 >= kNameAttempts)
            return Failure(dropexit::kTempFail, "cannot name the drop file in " + folder + ": " + SystemText(err));
    }
    state.m_TempName.clear();

    // Until the folder is on disk the name may be lost in a crash; the agent must then keep the message. A file
    // system that cannot sync a folder (EINVAL) has nothing more to give.
    if (::fsync(state.m_DirFd.Get()) != 0 && errno != EINVAL) {
        int err = errno;
        ::unlinkat(state.m_DirFd.Get(), finalName.c_str(), 0);
        return Failure(dropexit::kTempFail, "cannot flush the drop folder " + folder + ": " + SystemText(err));
    }

    DropResult result;
    result.path = folder + finalName;
    return result;
}

std::string DropWriterUsage() {
    return "usage: tarvik-dropwriter [--drop DIR] [--] SENDER RCPT...\n"
           "Reads one message from standard input and writes it into the drop folder for every RCPT.\n"
           "SENDER may be empty or <> for the null sender. Put -- before the addresses when they come from mail.\n";
}

DropResult RunDropWriter(const std::vector<std::string>& args, int inputFd, std::function<bool()> cancelled) {
    std::string folder;
    bool haveFolder = false;
    size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--drop") {
            if (i + 1 >= args.size())
                return Failure(dropexit::kUsage, "--drop needs a folder");
            folder = args[i + 1];
            haveFolder = true;
            i += 2;
            continue;
        }
        if (arg.rfind("--drop=", 0) == 0) {
            folder = arg.substr(7);
            haveFolder = true;
            ++i;
            continue;
        }
        if (arg.size() > 1 && arg[0] == '-')
            return Failure(dropexit::kUsage, "unknown option " + Printable(arg));
        break;
    }
    if (haveFolder && folder.empty())
        return Failure(dropexit::kUsage, "--drop needs a folder");
    if (i >= args.size())
        return Failure(dropexit::kUsage, "no sender given");
    if (i + 1 >= args.size())
        return Failure(dropexit::kUsage, "no recipient given");

    DropRequest request;
    request.sender = BareEnvelopeAddress(args[i]);
    if (std::string why = CheckDropSender(request.sender); !why.empty())
        return Failure(dropexit::kUsage, "bad sender address \"" + Printable(args[i]) + "\": " + why);
    for (++i; i < args.size(); ++i) {
        std::string recipient = BareEnvelopeAddress(args[i]);
        if (std::string why = CheckDropRecipient(recipient); !why.empty())
            return Failure(dropexit::kUsage, "bad recipient address \"" + Printable(args[i]) + "\": " + why);
        request.recipients.push_back(std::move(recipient));
    }
    request.folder = haveFolder ? folder : places::DefaultDropFolder();
    request.inputFd = inputFd;
    request.cancelled = std::move(cancelled);
    return WriteDropFile(request);
}

}  // namespace platform
