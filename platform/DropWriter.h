#pragma once
// The drop delivery of the SMTP side. A mail transfer agent pipes one message to tarvik-dropwriter, which writes it
// as one .eml file into the drop folder in the form the drop processing reads: an "x-sender: " line, one
// "x-receiver: " line per envelope recipient, a "Received: " trace field of its own that ends that envelope block,
// then the message with CR LF line ends. The file appears under its final name only when it is complete and on
// disk, and never replaces another file. It takes the drop folder's group, through which the service reads it.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// What the drop processing reads of a drop file's header: beyond this many fields, or this many bytes (with the empty
// line that ends the header), it keeps the file unfiled.
constexpr size_t kDropMaxHeaderFields = 4096;
constexpr size_t kDropMaxHeaderBytes = 4 * 1024 * 1024;
// The most recipients one delivery takes. With the sender's line and the trace field they leave thousands of fields
// for the message's own header; an agent hands over fewer per delivery (its recipient limit per pipe delivery).
constexpr size_t kDropMaxRecipients = 1000;

// Exit statuses as a mail transfer agent reads them (sysexits): a usage or data error bounces the message, a
// temporary failure keeps it queued for another try.
namespace dropexit {
constexpr int kOk = 0;
constexpr int kUsage = 64;      // EX_USAGE
constexpr int kDataError = 65;  // EX_DATAERR
constexpr int kTempFail = 75;   // EX_TEMPFAIL
}  // namespace dropexit

// An envelope address as the agent hands it over, without one pair of enclosing angle brackets ("<a@b>" → "a@b",
// "<>" → "").
std::string BareEnvelopeAddress(std::string_view address);

// Why an envelope address cannot go into the drop file, or empty when it can. The sender may be empty (the null
// sender of a bounce). A recipient must be non-empty and free of the characters the drop processing reads as
// structure (white space, quotes, brackets, comments, list separators), since those would make it file the
// message for another address than the one given. Neither may hold a control character, which would end the line.
std::string CheckDropSender(std::string_view sender);
std::string CheckDropRecipient(std::string_view recipient);

// The envelope lines that head a drop file, each ending in CR LF, and the trace field that ends them, which names
// the drop writer and the local time `when` (RFC 5322 form). The null sender is written as "<>". The trace field
// keeps a message whose own first field is an x-receiver line from lengthening the envelope.
std::string DropEnvelopeLines(const std::string& sender, const std::vector<std::string>& recipients, time_t when);

// Turns the line ends of a message that streams through in pieces into CR LF: a bare LF becomes CR LF, a CR LF
// stays, a lone CR stays as it is. A CR at the end of one piece is paired with an LF at the start of the next.
class CrLfConverter {
  public:
    void Convert(std::string_view piece, std::string& out);

  private:
    bool m_LastWasCr = false;
};

// "<32 upper-case hex digits>.eml" from 16 random bytes.
std::string DropFileName(const unsigned char (&random)[16]);

struct DropRequest {
    std::string folder;                   // the drop folder, with or without a trailing '/'
    std::string sender;                   // bare (see BareEnvelopeAddress), checked by the caller
    std::vector<std::string> recipients;  // bare, checked by the caller
    int inputFd = 0;                      // the message
    time_t when = 0;                      // the time the trace field names; 0: now
    // Asked after each piece and when a read or write is interrupted by a signal; true abandons the delivery.
    std::function<bool()> cancelled;
    // Fills 16 bytes for a file name; getrandom when empty. Tests set it to force name collisions.
    std::function<bool(unsigned char (&)[16])> random;
};

struct DropResult {
    int exitCode = dropexit::kOk;
    std::string error;  // what went wrong, for stderr; empty on success
    std::string path;   // the file written, on success
};

// Writes the drop file. On any failure nothing is left in the folder. More than kDropMaxRecipients recipients are a
// temporary failure: the agent keeps the message and can hand it over in smaller deliveries, as it does when a
// server answers that it takes no more recipients. A header that would hold more than kDropMaxHeaderFields fields
// or kDropMaxHeaderBytes bytes is a data error: no delivery would ever be read whole. A file that cannot be given
// the drop folder's group is a temporary failure: the service could not read it.
DropResult WriteDropFile(const DropRequest& request);

// The program: `[--drop DIR] [--] SENDER RCPT...` (arguments without the program name), message on `inputFd`.
// Without --drop the default drop folder is used.
DropResult RunDropWriter(const std::vector<std::string>& args, int inputFd, std::function<bool()> cancelled = {});

// The usage text.
std::string DropWriterUsage();

}  // namespace platform
