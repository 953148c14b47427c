// The send forms of CSMTPConnection: a composed message, a memory buffer sent in pieces, and a prepared message
// file streamed in 4096-byte chunks, never read whole. Each runs MAIL, RCPT, DATA and the end of data with its
// own recipients, checks and log texts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/Format.h"
#include "mailclient/SMTPConnection.h"
#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/FullIo.h"
#include "platform/RegularFile.h"

namespace qvEmailFramework {

// The log texts of one send form. A text whose first conversion is %d takes a number (and then the last reply);
// one whose first conversion is %s takes the last reply, or the address and the reply for a refusal. A null
// refusal text leaves refusals to SendRCPTForRecipient's own entry.
struct CSMTPConnection::SendTexts {
    // The path of the message file, for an open that fails or a file that is not a regular file.
    const char* openFailed;
    // Filled with the file's size when it reaches 4 GiB (0x100000000 bytes) or more.
    const char* tooLarge;
    const char* empty;
    // A prefix. SendMailFrom and the composed SendMessage append the refused address after it,
    // while the empty-sender checks log it alone.
    const char* noSender;
    const char* mailSend;
    const char* mailReply;
    // Formatted directly with the refused address and the server's reply text, not through
    // StepText.
    const char* refused;
    const char* noneAccepted;
    const char* dataSend;
    const char* dataReply;
    const char* chunkFailed;  // path, reason
    const char* endSend;
    const char* endReply;
};

namespace {

// Both the size of StreamFile's stack buffer and the most it reads and sends at once.
constexpr size_t kChunkSize = 4096;

// Pointers to the addresses of each list in turn, the form SendRecipients takes.
std::vector<CSMTPAddress*> AddressPointers(std::initializer_list<std::vector<CSMTPAddress>*> lists) {
    // The pointers aim into the given vectors, so those vectors must not grow or shrink while the
    // pointers are in use. The order of the lists becomes the order of the RCPT commands.
    std::vector<CSMTPAddress*> pointers;
    for (std::vector<CSMTPAddress>* list : lists)
        for (CSMTPAddress& address : *list)
            pointers.push_back(&address);
    return pointers;
}

// Used by the composed SendMessage only. It opens no message file and streams no chunks, so those
// texts are null, and noSender serves for every unsafe address.
const CSMTPConnection::SendTexts kComposedTexts = {
    nullptr,
    nullptr,
    nullptr,
    "CSMTPConnection::SendMessage, refused an address holding a line break or an angle bracket: ",
    "CSMTPConnection::SendMessage, Failed in call to send MAIL command: %d",
    "CSMTPConnection::SendMessage, An unexpected MAIL response was received: %s\n",
    nullptr,
    "CSMTPConnection::SendMessage, SendRCPTForRecipient no recipients accepted.",
    "CSMTPConnection::SendMessage, Failed in call to send MAIL command: %d",
    "CSMTPConnection::SendMessage, An unexpected DATA response was received: %s\n",
    nullptr,
    "CSMTPConnection::SendMessage, Failed in call to send end of message indicator: %d",
    "CSMTPConnection::SendMessage, An unexpected end of message response was received: %s\n",
};

// Used by the buffer form and by the file form that is given its recipients.
const CSMTPConnection::SendTexts kBufferTexts = {
    "CSMTPConnection::SendMessage, Could not open the file to send %s",
    " SendMessage, FILE_SIZE_TO_SEND_TOO_LARGE : %d",
    " SendMessage,SEND_ZERO_BYTE_MESSAGE: %d",
    " SendMessage,invalid sender: ",
    "CSMTPConnection::SendMessage, Failed in call to send MAIL command: %d",
    "CSMTPConnection::SendMessage, An unexpected MAIL response was received: %s\n",
    "CSMTPConnection::SendMessage, Failed in call to send SendRCPTForRecipient command: %s",
    "CSMTPConnection::SendMessage, SendRCPTForRecipient no recipients accepted.",
    "CSMTPConnection::SendMessage, Failed in call to send MAIL command: %d",
    "CSMTPConnection::SendMessage, An unexpected DATA response was received: %s\n",
    " SendMessage, An error occurred reading from the file to send %s : %s",
    "CSMTPConnection::SendMessage, Failed in call to send end of message indicator: %d",
    "CSMTPConnection::SendMessage, An unexpected end of message response was received: %s\n",
};

// Used by the file form that takes its recipients from the file's own To header.
const CSMTPConnection::SendTexts kFileByHeaderTexts = {
    " SendMessage, Could not open the file to send %s",
    " SendMessage, FILE_SIZE_TO_SEND_TOO_LARGE : %d",
    " SendMessage,SEND_ZERO_BYTE_MESSAGE: %d",
    " SendMessage,invalid sender: ",
    " SendMessage, Failed in call to send MAIL command : %d",
    " SendMessage, An unexpected MAIL command :%s",
    "CSMTPConnection::SendMessage, SendRCPTForRecipient %s not accepted err (%s).",
    "CSMTPConnection::SendMessage, SendRCPTForRecipient no recipients accepted.",
    " SendMessage, Failed in call to send DATA command : %s",
    " SendMessage, An unexpected DATA response  : %s",
    " SendMessage, An error occurred reading from the file to send %s : %s",
    " SendMessage, Failed in call to send end of message indicator : %s",
    " SendMessage, An unexpected  message response was received : %s",
};

// Used by both SendSingleMessage forms.
const CSMTPConnection::SendTexts kSingleTexts = {
    "CSMTPConnection::SendSingleMessage, Could not open the file to send %s",
    " SendSingleMessage, FILE_SIZE_TO_SEND_TOO_LARGE : %d",
    " SendSingleMessage,SEND_ZERO_BYTE_MESSAGE: %d",
    "CSMTPConnection::SendSingleMessage, From.m_sEmailAddress is empty",
    "CSMTPConnection::SendSingleMessage, Failed in call to send MAIL command: %d",
    "CSMTPConnection::SendSingleMessage, An unexpected MAIL response was received: %s\n",
    "CSMTPConnection::SendSingleMessage, Failed in call to send SendRCPTForRecipient command: %s",
    "CSMTPConnection::SendSingleMessage, SendRCPTForRecipient no recipients accepted.",
    "CSMTPConnection::SendSingleMessage, An unexpected DATA response was received: %s\n",
    "CSMTPConnection::SendSingleMessage, An unexpected DATA response was received: %s\n",
    " SendSingleMessage, An error occurred reading from the file to send %s : %s",
    "CSMTPConnection::SendSingleMessage, Failed in call to send end of message indicator: %d",
    "SendSingleMessage, An unexpected end of message response was received: %d:%s",
};

}  // namespace

// Builds the log text for a failed command step from the connection's last reply and error state.
std::string CSMTPConnection::StepText(const char* format) const {
    // Only the first '%' decides the arguments. A text whose first conversion is %s gets the last
    // reply text as its first argument.
    const char* conversion = std::strchr(format, '%');
    if (conversion && conversion[1] == 'd') {
        // A send failure reports the socket's error; a reply failure (%d:%s) the reply's code.
        int number =
            std::strstr(format, "%d:%s") ? m_nLastCommandResponseCode : static_cast<int>(platform::GetLastError());
        // The reply text is passed as well, so one argument list serves both "%d" and "%d:%s".
        // Example: "...: %d:%s" after a 554 reply gives "...: 554:" followed by the reply text.
        return Format(format, number, m_sLastCommandResponse.c_str());
    }
    return Format(format, m_sLastCommandResponse.c_str());
}

// Sends one command and reads its reply, logging the matching text. The result tells a send
// failure apart from a wrong or missing reply, so callers can set the error to match.
CSMTPConnection::StepResult CSMTPConnection::CommandStep(const std::string& command, bool logCommand, int expected,
                                                         const char* sendFailed, const char* replyFailed) {
    if (!SendCommand(command.data(), command.size(), logCommand)) {
        Log(StepText(sendFailed), LogLevel::Basic);
        return StepResult::SendFailed;
    }
    // Only the one expected code counts as success: 250 after MAIL or the end of data, 354 after
    // DATA.
    if (!ReadCommandResponse2(expected)) {
        Log(StepText(replyFailed), LogLevel::Basic);
        return StepResult::ReplyFailed;
    }
    return StepResult::Done;
}

// Used for MAIL, DATA and the end of data; the command itself is logged.
bool CSMTPConnection::EnvelopeStep(const std::string& command, int expected, const char* sendFailed,
                                   const char* replyFailed) {
    StepResult result = CommandStep(command, true, expected, sendFailed, replyFailed);
    // A reply that did not come in time keeps the time-out's code.
    if (result == StepResult::ReplyFailed && !m_bReplyTimedOut)
        platform::SetLastError(platform::win32::kBadCommand);
    // A send failure keeps whatever error the send left.
    return result == StepResult::Done;
}

// Checks the sender, then sends MAIL FROM. envelopeId is handed to FormMailFromCommand by
// reference, so a message's m_sDSNEnvelopeID can be filled there and reused on its next send; the
// file and buffer forms pass a fresh local one each time.
bool CSMTPConnection::SendMailFrom(const CSMTPAddress& from, int dsnNotify, int dsnReturn, std::string& envelopeId,
                                   const SendTexts& texts) {
    // A refusal here sets an invalid-parameter error and sends nothing; the address is logged
    // through HeaderValueText.
    if (!from.IsSafeForEnvelope()) {
        platform::SetLastError(platform::win32::kInvalidParameter);
        Log(Format("%s%s", texts.noSender, HeaderValueText(from.m_sEmailAddress).c_str()), LogLevel::Basic);
        return false;
    }
    // Only a note at Detail level; the send goes on without the DSN parameters.
    if (dsnNotify != -1 && !m_bServerSupportsDSN)
        Log("CSMTPConnection::SendMessage, the server offers no DSN: RET, ENVID and NOTIFY are left out",
            LogLevel::Detail);
    return EnvelopeStep(FormMailFromCommand(from.m_sEmailAddress, dsnNotify, dsnReturn, envelopeId), 250,
                        texts.mailSend, texts.mailReply);
}

// Sends one RCPT per address, in order, and counts the acceptances. The policy decides what a
// refusal does: Stop ends the send at once, Skip moves on, and Record also writes the outcome into
// the address object.
bool CSMTPConnection::SendRecipients(const std::vector<CSMTPAddress*>& recipients, int dsnNotify,
                                     const SendTexts& texts, RefusalPolicy policy) {
    int accepted = 0;
    for (CSMTPAddress* recipient : recipients) {
        if (SendRCPTForRecipient(dsnNotify, *recipient)) {
            ++accepted;
            continue;
        }
        if (texts.refused)
            Log(Format(texts.refused, recipient->m_sEmailAddress.c_str(), m_sLastCommandResponse.c_str()),
                LogLevel::Basic);
        // Stop returns without the no-recipients entry and without setting kBadCommand.
        if (policy == RefusalPolicy::Stop)
            return false;
        if (policy == RefusalPolicy::Record) {
            // A temporary refusal is kept as 800, to be tried again later; a lasting one with the server's reply.
            int code = m_nLastCommandResponseCode;
            bool temporary = code == 421 || code == 450 || code == 451 || code == 454;
            recipient->m_nDeliveryStatus = temporary ? 800 : code;
            recipient->m_sDeliveryStatusText = temporary ? std::string() : m_sLastCommandResponse;
        }
    }
    // Also reached with an empty list, so a file whose To header holds no address fails here,
    // after MAIL was already sent.
    if (accepted == 0) {
        platform::SetLastError(platform::win32::kBadCommand);
        Log(texts.noneAccepted, LogLevel::Basic);
        return false;
    }
    return true;
}

// DATA must be answered with 354 before any message text goes out.
bool CSMTPConnection::SendData(const SendTexts& texts) {
    return EnvelopeStep("DATA\r\n", 354, texts.dataSend, texts.dataReply);
}

bool CSMTPConnection::SendEnd(const SendTexts& texts) {
    // The CR LF before the dot ends any line the text left open, so the dot stands on its own
    // line.
    return EnvelopeStep("\r\n.\r\n", 250, texts.endSend, texts.endReply);
}

// --- a composed message ---

bool CSMTPConnection::SendBodyPieces(const std::vector<WirePiece>& pieces) {
    // Sends each piece in order and stops at the first failure; each text piece goes in one
    // SendCommand.
    for (const WirePiece& piece : pieces) {
        if (piece.file) {
            // An attachment goes out as it is encoded, a piece at a time, never held whole.
            std::string encoded;
            // The offset advances inside NextAttachmentPiece. The loop treats a false return as a
            // read failure and a true return with empty text as the end at fileSize.
            uint64_t offset = 0;
            bool read = true;
            while ((read = CSMTPBodyPart::NextAttachmentPiece(piece.file->Get(), offset, piece.fileSize, encoded)) &&
                   !encoded.empty()) {
                // Attachment text is never logged (the last argument is false).
                if (!SendCommand(encoded.data(), encoded.size(), false)) {
                    Log(StepText("CSMTPConnection::SendBodyPart, Failed in call to send body parts body: %d"),
                        LogLevel::Basic);
                    return false;
                }
            }
            if (!read) {
                Log("CSMTPConnection::SendBodyPart, the attachment could not be read: " + platform::ErrnoText(errno),
                    LogLevel::Basic);
                return false;
            }
            continue;
        }
        // Part headers are logged when short; bodies and closing boundaries never are.
        bool header = piece.kind == WirePiece::Kind::Header;
        if (SendCommand(piece.text.data(), piece.text.size(), header))
            continue;
        // The text is picked by the piece's kind, so the log tells whether a header, a body or a
        // closing footer failed.
        const char* text = header ? "CSMTPConnection::SendBodyPart, Failed in call to send body parts header: %d"
                           : piece.kind == WirePiece::Kind::Body
                               ? "CSMTPConnection::SendBodyPart, Failed in call to send body parts body: %d"
                               : "CSMTPConnection::SendBodyPart, Failed in call to send body parts footer: %d";
        Log(StepText(text), LogLevel::Basic);
        return false;
    }
    return true;
}

// Checks every address, forms the whole text, then runs MAIL, RCPT (refusals skipped), DATA,
// header, blank line, body and end of data; any failing step returns false at once.
bool CSMTPConnection::SendMessage(CSMTPMessage& message) {
    const SendTexts& texts = kComposedTexts;
    // To, then Cc, then Bcc: this is the RCPT order.
    std::vector<CSMTPAddress*> recipients = AddressPointers({&message.m_To, &message.m_CC, &message.m_BCC});
    // Nothing that could change a command or add a header line goes out.
    std::vector<const CSMTPAddress*> addresses(recipients.begin(), recipients.end());
    // The Reply-To address is checked too, though it gets no RCPT.
    addresses.push_back(&message.m_ReplyTo);
    for (const CSMTPAddress* address : addresses) {
        if (!address->IsSafeForEnvelope()) {
            platform::SetLastError(platform::win32::kInvalidParameter);
            Log(Format("%s%s", texts.noSender, HeaderValueText(address->m_sEmailAddress).c_str()), LogLevel::Basic);
            return false;
        }
    }
    // The whole text first, with the attachments opened: one that cannot be read fails the send before anything
    // is sent.
    const std::string header = message.FormHeader();
    // The first true asks for dot-stuffed text. The second hands attachments on as open files,
    // which SendBodyPieces encodes while sending.
    const std::vector<WirePiece> body = message.FormBody(true, true);

    // The From address is checked inside SendMailFrom, with the same log text.
    if (!SendMailFrom(message.m_From, message.m_nDSNNotify, message.m_nDSNReturnType, message.m_sDSNEnvelopeID,
                      texts) ||
        !SendRecipients(recipients, message.m_nDSNNotify, texts, RefusalPolicy::Skip) || !SendData(texts))
        return false;
    if (!SendCommand(header)) {
        Log(StepText("CSMTPConnection::SendMessage, Failed in call to send the header: %d"), LogLevel::Basic);
        return false;
    }
    if (!SendCommand("\r\n")) {
        Log(StepText("CSMTPConnection::SendMessage, Failed in call to send the header / body separator: %d"),
            LogLevel::Basic);
        return false;
    }
    // A single-part message forms one piece, the root's text, which is sent as it is; every other
    // shape goes through SendBodyPieces.
    if (body.size() == 1 && message.GetNumberOfBodyParts() == 0 && !message.GetMultipart()) {
        if (!SendCommand(body.front().text)) {
            Log(StepText("CSMTPConnection::SendMessage, Failed in call to send the header: %d"), LogLevel::Basic);
            return false;
        }
    } else if (!SendBodyPieces(body)) {
        return false;
    }
    return SendEnd(texts);
}

// --- a buffer ---

bool CSMTPConnection::SendMessage(const char* buffer, int length, const std::vector<CSMTPAddress>& recipients,
                                  const CSMTPAddress& from, int chunkSize, int dsnNotify, int dsnReturn) {
    // Sends a caller's ready message text from memory after MAIL, RCPT and DATA, in pieces of
    // chunkSize bytes.
    const SendTexts& texts = kBufferTexts;
    // SendRecipients takes non-const pointers, so it works on copies and the caller's list is
    // never written.
    std::vector<CSMTPAddress> copies(recipients);
    std::vector<CSMTPAddress*> targets = AddressPointers({&copies});
    std::string envelopeId;
    if (!SendMailFrom(from, dsnNotify, dsnReturn, envelopeId, texts) ||
        !SendRecipients(targets, dsnNotify, texts, RefusalPolicy::Skip) || !SendData(texts))
        return false;
    // A negative length counts as 0, and a chunkSize of 0 or less as one piece holding everything.
    // Example: length 10000 with chunkSize 4096 sends 4096, 4096 and 1808 bytes, reporting 4096,
    // 8192 and 10000 of 10000.
    const uint64_t total = length > 0 ? static_cast<uint64_t>(length) : 0;
    const uint64_t piece = chunkSize > 0 ? static_cast<uint64_t>(chunkSize) : total;
    uint64_t sent = 0;
    // The do-while runs at least once, so an empty buffer still calls OnSendProgress(0, 0) and
    // sends an empty piece.
    do {
        uint64_t size = std::min(piece, total - sent);
        // A false answer stops the send before the end-of-data line.
        if (!OnSendProgress(sent + size, total))
            return false;
        if (!SendCommand(buffer + sent, static_cast<size_t>(size), false)) {
            Log(StepText("CSMTPConnection::SendMessage, Failed in call to send the message: %d"), LogLevel::Basic);
            return false;
        }
        sent += size;
    } while (sent < total);
    return SendEnd(texts);
}

// --- prepared message files ---

bool CSMTPConnection::OpenMessageFile(const std::string& path, const SendTexts& texts, platform::FileDescriptor& file,
                                      uint64_t& size) {
    // Opens without following a final symbolic link and without taking a controlling terminal. A
    // failed fstat closes the file but keeps its errno for the report below.
    file.Reset(platform::OpenRegularFile(path, O_RDONLY | O_NOFOLLOW | O_NOCTTY));
    struct stat st {};
    if (file && ::fstat(file.Get(), &st) != 0) {
        int err = errno;
        file.Reset();
        errno = err;
    }
    if (!file) {
        // Anything but a regular file is refused as access denied.
        platform::SetLastErrorFromErrno(errno == EINVAL ? EACCES : errno);
        Log(Format(texts.openFailed, path.c_str()), LogLevel::Basic);
        return false;
    }
    // The size is fixed here. StreamFile sends exactly this many bytes, so later growth of the
    // file is not sent and shrinking fails the read.
    size = static_cast<uint64_t>(st.st_size);
    // Sizes of 4 GiB or more and empty files are refused; neither refusal sets a last error here.
    const char* refusal = size >= 0x100000000ull ? texts.tooLarge : size == 0 ? texts.empty : nullptr;
    if (refusal) {
        Log(Format(refusal, static_cast<int>(size)), LogLevel::Basic);
        file.Reset();
        return false;
    }
    return true;
}

// Reads and sends the file in pieces of kChunkSize, reporting progress before each read. Example:
// a 10000-byte file goes as 4096, 4096 and 1808 bytes.
bool CSMTPConnection::StreamFile(int fd, uint64_t size, const std::string& path, const SendTexts& texts) {
    char chunk[kChunkSize];
    uint64_t sent = 0;
    while (sent < size) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(kChunkSize, size - sent));
        if (!OnSendProgress(sent + want, size))
            return false;
        // Cleared first, so a short read that leaves errno at 0 is reported as the file ending
        // early rather than with an old error.
        errno = 0;
        size_t got = platform::ReadFully(fd, chunk, want);
        int err = errno;
        // A short read and a failed send share one log text. The reason is the read's errno text,
        // "The file ended early.", or the send's last-error text.
        if (got != want || !SendCommand(chunk, got, false)) {
            std::string reason = got != want ? (err != 0 ? platform::ErrnoText(err) : "The file ended early.")
                                             : platform::ErrorText(platform::GetLastError());
            Log(Format(texts.chunkFailed, path.c_str(), reason.c_str()), LogLevel::Basic);
            return false;
        }
        sent += got;
    }
    return true;
}

// The file is opened and sized before MAIL, so a missing, empty or too large file sends no
// command. The steps then run in order and stop at the first false; dsnNotify goes on MAIL and
// recipientNotify on each RCPT.
bool CSMTPConnection::SendFile(const std::string& path, const std::vector<CSMTPAddress*>& recipients,
                               const CSMTPAddress& from, int dsnNotify, int recipientNotify, int dsnReturn,
                               const SendTexts& texts, RefusalPolicy policy) {
    platform::FileDescriptor file;
    uint64_t size = 0;
    // Local, so every file send starts without an envelope ID.
    std::string envelopeId;
    return OpenMessageFile(path, texts, file, size) && SendMailFrom(from, dsnNotify, dsnReturn, envelopeId, texts) &&
           SendRecipients(recipients, recipientNotify, texts, policy) && SendData(texts) &&
           StreamFile(file.Get(), size, path, texts) && SendEnd(texts);
}

bool CSMTPConnection::SendMessage(const std::string& path, const CSMTPAddress& from, int dsnNotify, int dsnReturn) {
    // An empty sender is refused before the file is read, and the log carries only the prefix.
    if (from.m_sEmailAddress.empty()) {
        Log(kFileByHeaderTexts.noSender, LogLevel::Basic);
        return false;
    }
    std::vector<CSMTPAddress> recipients;
    // The file's header is read here for its To value, and the file is opened again in SendFile. A
    // blank value yields no recipients, and the send fails after MAIL with "no recipients
    // accepted".
    CSMTPMessage::ParseAddressList(CSMTPMessage::LoadEnvelopeFromFile(path), recipients);
    return SendFile(path, AddressPointers({&recipients}), from, dsnNotify, dsnNotify, dsnReturn, kFileByHeaderTexts,
                    RefusalPolicy::Skip);
}

bool CSMTPConnection::SendMessage(const std::string& path, const std::vector<CSMTPAddress>& recipients,
                                  const CSMTPAddress& from, int dsnNotify, int dsnReturn) {
    // Copies, as in the buffer form, so the caller's list stays unwritten; no empty-sender check
    // is made here.
    std::vector<CSMTPAddress> copies(recipients);
    std::vector<CSMTPAddress*> targets = AddressPointers({&copies});
    return SendFile(path, targets, from, dsnNotify, dsnNotify, dsnReturn, kBufferTexts, RefusalPolicy::Skip);
}

bool CSMTPConnection::SingleMessageAllowed(const CSMTPAddress& from) {
    // Only the single-message forms check the connection here, before anything else.
    if (!m_bConnected) {
        Log(" SendSingleMessage, Must be connected before send a message", LogLevel::Basic);
        return false;
    }
    if (from.m_sEmailAddress.empty()) {
        Log(kSingleTexts.noSender, LogLevel::Basic);
        return false;
    }
    return true;
}

bool CSMTPConnection::SendSingleMessage(const std::string& path, const CSMTPAddress& recipient,
                                        const CSMTPAddress& from, int dsnNotify, int dsnReturn) {
    // A copy, since SendRecipients needs a non-const pointer. With Stop, a refusal of this one
    // address ends the send.
    CSMTPAddress target(recipient);
    return SingleMessageAllowed(from) &&
           SendFile(path, {&target}, from, dsnNotify, dsnNotify, dsnReturn, kSingleTexts, RefusalPolicy::Stop);
}

// Record writes each refused recipient's code and reply text into the message's own To, Cc and Bcc
// entries, where the caller can read them after the send; temporary refusals read 800.
bool CSMTPConnection::SendSingleMessage(const std::string& path, CSMTPMessage& message, const CSMTPAddress& from,
                                        int dsnNotify, int dsnReturn) {
    if (!SingleMessageAllowed(from))
        return false;
    // Each recipient goes with the message's own notify option; MAIL with the one given.
    return SendFile(path, AddressPointers({&message.m_To, &message.m_CC, &message.m_BCC}), from, dsnNotify,
                    message.m_nDSNNotify, dsnReturn, kSingleTexts, RefusalPolicy::Record);
}

}  // namespace qvEmailFramework
