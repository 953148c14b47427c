// The send forms of CSMTPConnection for messages already in their wire form: a memory buffer sent in pieces, and
// a prepared message file streamed in 4096-byte chunks, never read whole. Each runs MAIL, RCPT, DATA and the end of
// data as a composed message does, with its own recipients, checks and log texts.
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

namespace qvEmailFramework {

// The log texts of one send form. A text whose first conversion is %d takes a number (and then the last reply);
// one whose first conversion is %s takes the last reply, or the address and the reply for a refusal.
struct CSMTPConnection::SendTexts {
    // Logged with the path alone, after OpenMessageFile has set the platform last error from
    // errno.
    const char* openFailed;
    const char* badSize;
    // tooLarge and empty both take the file size, cast to int, as their one conversion.
    const char* tooLarge;
    const char* empty;
    // SendMailFrom appends the address, passed through HeaderValueText, when the envelope check
    // fails. The path forms log this text alone when the sender is empty.
    const char* noSender;
    const char* mailSend;
    const char* mailReply;
    // Formatted directly rather than through StepText: the recipient address first, then the
    // server's last reply.
    const char* refused;
    const char* noneAccepted;
    const char* dataSend;
    const char* dataReply;
    const char* chunkFailed;  // path, reason
    const char* endSend;
    const char* endReply;
};

namespace {

// Size of StreamFile's stack buffer, so it bounds both each read from the file and each
// SendCommand of file data.
constexpr size_t kChunkSize = 4096;

// Formats a step's text by the kind of its first conversion.
std::string StepText(const char* format, int number, const std::string& text) {
    // Only the first '%' is inspected. With kBuffer.mailSend and a last error of 32, the text ends
    // ": 32". With kFileByHeader.dataSend, whose first conversion is %s, only the last reply is
    // passed.
    const char* conversion = std::strchr(format, '%');
    if (conversion && conversion[1] == 'd')
        return Format(format, number, text.c_str());
    return Format(format, text.c_str());
}

}  // namespace

namespace sendtexts {

const CSMTPConnection::SendTexts kBuffer = {
    "CSMTPConnection::SendMessage, Could not open the file to send %s",
    " SendMessage, invalid file size : %d",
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

const CSMTPConnection::SendTexts kFileByHeader = {
    " SendMessage, Could not open the file to send %s",
    " SendMessage, invalid file size : %d",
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

const CSMTPConnection::SendTexts kSingle = {
    "CSMTPConnection::SendSingleMessage, Could not open the file to send %s",
    " SendSingleMessage, invalid file size : %d",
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

}  // namespace sendtexts

// Runs the MAIL step for every send form and opens the transaction that RCPT, DATA and the end
// marker continue. It refuses an address unfit for the envelope, sends the command built from the
// sender and DSN values, and needs a 250 reply. Each failure logs the form's own text and returns
// false.
bool CSMTPConnection::SendMailFrom(const CSMTPAddress& from, int dsnNotify, int dsnReturn, std::string& envelopeId,
                                   const SendTexts& texts) {
    // Any CR, LF, '<' or '>' in the address fails here, before anything reaches the server.
    if (!from.IsSafeForEnvelope()) {
        platform::SetLastError(platform::win32::kInvalidParameter);
        Log(Format("%s%s", texts.noSender, HeaderValueText(from.m_sEmailAddress).c_str()), 1);
        return false;
    }
    // This is only a level-2 log line; FormMailFromCommand still receives the same DSN arguments.
    if (dsnNotify != -1 && !m_bServerSupportsDSN)
        Log("CSMTPConnection::SendMessage, the server offers no DSN: RET, ENVID and NOTIFY are left out", 2);
    if (!SendCommand(FormMailFromCommand(from.m_sEmailAddress, dsnNotify, dsnReturn, envelopeId))) {
        // The number logged is whatever platform last error SendCommand left behind.
        Log(StepText(texts.mailSend, static_cast<int>(platform::GetLastError()), m_sLastCommandResponse), 1);
        return false;
    }
    // Any reply other than 250 is a refusal. kBadCommand replaces the error left by the read, and
    // the logged number is the server's reply code.
    if (!ReadCommandResponse2(250)) {
        platform::SetLastError(platform::win32::kBadCommand);
        Log(StepText(texts.mailReply, m_nLastCommandResponseCode, m_sLastCommandResponse), 1);
        return false;
    }
    return true;
}

bool CSMTPConnection::SendData(const SendTexts& texts) {
    if (!SendCommand("DATA\r\n")) {
        Log(StepText(texts.dataSend, static_cast<int>(platform::GetLastError()), m_sLastCommandResponse), 1);
        return false;
    }
    // Message bytes may only follow a 354 reply.
    if (!ReadCommandResponse2(354)) {
        platform::SetLastError(platform::win32::kBadCommand);
        Log(StepText(texts.dataReply, m_nLastCommandResponseCode, m_sLastCommandResponse), 1);
        return false;
    }
    return true;
}

bool CSMTPConnection::SendEnd(const SendTexts& texts) {
    // The leading CRLF ends the last message line before the lone dot, so a message that already
    // ends in CRLF gains one empty line before the terminator.
    if (!SendCommand("\r\n.\r\n")) {
        Log(StepText(texts.endSend, static_cast<int>(platform::GetLastError()), m_sLastCommandResponse), 1);
        return false;
    }
    if (!ReadCommandResponse2(250)) {
        platform::SetLastError(platform::win32::kBadCommand);
        Log(StepText(texts.endReply, m_nLastCommandResponseCode, m_sLastCommandResponse), 1);
        return false;
    }
    return true;
}

// Sends a prepared buffer: MAIL, one RCPT per address, DATA, then the buffer in chunkSize pieces
// and the end marker. A refused recipient is logged and skipped; the send stops before DATA only
// when no recipient is accepted.
bool CSMTPConnection::SendMessage(const char* buffer, int length, const std::vector<CSMTPAddress>& recipients,
                                  const CSMTPAddress& from, int chunkSize, int dsnNotify, int dsnReturn) {
    const SendTexts& texts = sendtexts::kBuffer;
    std::string envelopeId;
    if (!SendMailFrom(from, dsnNotify, dsnReturn, envelopeId, texts))
        return false;
    int accepted = 0;
    for (const CSMTPAddress& recipient : recipients) {
        if (SendRCPTForRecipient(dsnNotify, recipient))
            ++accepted;
        else
            Log(Format(texts.refused, recipient.m_sEmailAddress.c_str(), m_sLastCommandResponse.c_str()), 1);
    }
    if (accepted == 0) {
        platform::SetLastError(platform::win32::kBadCommand);
        Log(texts.noneAccepted, 1);
        return false;
    }
    if (!SendData(texts))
        return false;
    const uint64_t total = length > 0 ? static_cast<uint64_t>(length) : 0;
    // A negative length counts as empty, and a chunkSize of zero or less sends the whole buffer as
    // one piece.
    const uint64_t piece = chunkSize > 0 ? static_cast<uint64_t>(chunkSize) : total;
    uint64_t sent = 0;
    // This is a do-while, so an empty buffer still makes one zero-byte send and one progress call
    // of 0 of 0. With length 10000 and chunkSize 4096, the pieces are 4096, 4096 and 1808 bytes,
    // reported as 4096, 8192 and 10000 of 10000.
    do {
        uint64_t size = std::min(piece, total - sent);
        // A false return ends the send here, after DATA was accepted and without the end marker.
        if (!OnSendProgress(sent + size, total))
            return false;
        // The piece goes out unchanged; nothing in this form dot-stuffs the data or converts line
        // ends.
        if (!SendCommand(buffer + sent, static_cast<size_t>(size), false)) {
            Log(Format("CSMTPConnection::SendMessage, Failed in call to send the message: %d",
                       static_cast<int>(platform::GetLastError())),
                1);
            return false;
        }
        sent += size;
    } while (sent < total);
    return SendEnd(texts);
}

// Opens and checks the message file before any command is sent, so a bad file fails without
// starting a transaction. On success the caller owns fd, and size holds the byte count. On failure
// fd is -1 and any descriptor opened here has been closed.
bool CSMTPConnection::OpenMessageFile(const std::string& path, const SendTexts& texts, int& fd, uint64_t& size) {
    // O_NOFOLLOW makes the open fail when the last path element is a symbolic link. O_CLOEXEC
    // keeps the descriptor out of child processes.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        // A directory, FIFO or other non-regular file is reported as EACCES. The value is saved
        // before close so that close cannot change the errno used below.
        int err = S_ISREG(st.st_mode) ? errno : EACCES;
        ::close(fd);
        fd = -1;
        errno = err;
    }
    if (fd < 0) {
        platform::SetLastErrorFromErrno(errno);
        Log(Format(texts.openFailed, path.c_str()), 1);
        return false;
    }
    size = static_cast<uint64_t>(st.st_size);
    // Sizes of 2^32 bytes and more go to tooLarge, and zero goes to empty. These refusals only
    // log; they set no platform last error here.
    const char* refusal = size >= 0x100000000ull ? texts.tooLarge : size == 0 ? texts.empty : nullptr;
    if (refusal) {
        Log(Format(refusal, static_cast<int>(size)), 1);
        ::close(fd);
        fd = -1;
        return false;
    }
    return true;
}

// Streams size bytes between DATA and the end marker. Each loop reports progress, reads one full
// chunk, then sends it. A progress refusal, a short read or a failed send returns false with the
// end marker unsent.
bool CSMTPConnection::StreamFile(int fd, uint64_t size, const std::string& path, const SendTexts& texts) {
    char chunk[kChunkSize];
    uint64_t sent = 0;
    while (sent < size) {
        // For example, a 10000-byte file goes out as 4096, 4096 and 1808 bytes.
        size_t want = static_cast<size_t>(std::min<uint64_t>(kChunkSize, size - sent));
        if (!OnSendProgress(sent + want, size))
            return false;
        size_t got = platform::ReadFully(fd, chunk, want);
        // errno is taken straight after the read, before SendCommand can overwrite it.
        int err = errno;
        if (got != want || !SendCommand(chunk, got, false)) {
            // A short read with errno set logs that error. A short read with errno 0 means the
            // file held fewer bytes than fstat reported. A full read whose send failed logs the
            // text of the platform last error.
            std::string reason =
                got != want ? (got < want && err != 0 ? platform::ErrnoText(err) : std::string("The file ended early."))
                            : platform::ErrorText(platform::GetLastError());
            Log(Format(texts.chunkFailed, path.c_str(), reason.c_str()), 1);
            return false;
        }
        sent += got;
    }
    return true;
}

// Shared body of the file forms that take ready recipients: check the file, MAIL, one RCPT each,
// then DATA, the streamed file and the end marker. failOnRefusal decides whether one refused
// recipient ends the send.
bool CSMTPConnection::SendFileToRecipients(const std::string& path, const std::vector<CSMTPAddress>& recipients,
                                           const CSMTPAddress& from, int dsnNotify, int dsnReturn,
                                           const SendTexts& texts, bool failOnRefusal) {
    int rawFd = -1;
    uint64_t size = 0;
    if (!OpenMessageFile(path, texts, rawFd, size))
        return false;
    // From here the wrapper closes the descriptor on every return, including the early ones after
    // MAIL or RCPT.
    platform::FileDescriptor file(rawFd);
    std::string envelopeId;
    if (!SendMailFrom(from, dsnNotify, dsnReturn, envelopeId, texts))
        return false;
    int accepted = 0;
    for (const CSMTPAddress& recipient : recipients) {
        if (SendRCPTForRecipient(dsnNotify, recipient)) {
            ++accepted;
            continue;
        }
        Log(Format(texts.refused, recipient.m_sEmailAddress.c_str(), m_sLastCommandResponse.c_str()), 1);
        // With failOnRefusal, the send returns right after the refused recipient's log line, and
        // later recipients are never offered.
        if (failOnRefusal)
            return false;
    }
    if (accepted == 0) {
        platform::SetLastError(platform::win32::kBadCommand);
        Log(texts.noneAccepted, 1);
        return false;
    }
    // Short-circuits in protocol order: the file streams only after a 354 reply, and the end
    // marker goes out only after every byte was sent.
    return SendData(texts) && StreamFile(file.Get(), size, path, texts) && SendEnd(texts);
}

// Sends a prepared file to the addresses in its own To headers; Cc and other headers are not read.
// The file is read once for the envelope, then opened again to stream it.
bool CSMTPConnection::SendMessage(const std::string& path, const CSMTPAddress& from, int dsnNotify, int dsnReturn) {
    const SendTexts& texts = sendtexts::kFileByHeader;
    // An empty sender is refused before the file is touched, with no platform last error set.
    if (from.m_sEmailAddress.empty()) {
        Log(texts.noSender, 1);
        return false;
    }
    std::vector<CSMTPAddress> recipients;
    // If no address parses from the To text, the send ends with noneAccepted once MAIL has gone
    // out.
    CSMTPMessage::ParseAddressList(CSMTPMessage::LoadEnvelopeFromFile(path), recipients);
    return SendFileToRecipients(path, recipients, from, dsnNotify, dsnReturn, texts, false);
}

bool CSMTPConnection::SendMessage(const std::string& path, const std::vector<CSMTPAddress>& recipients,
                                  const CSMTPAddress& from, int dsnNotify, int dsnReturn) {
    // Uses the buffer form's texts, and refused recipients are logged and skipped.
    return SendFileToRecipients(path, recipients, from, dsnNotify, dsnReturn, sendtexts::kBuffer, false);
}

bool CSMTPConnection::SendSingleMessage(const std::string& path, const CSMTPAddress& recipient,
                                        const CSMTPAddress& from, int dsnNotify, int dsnReturn) {
    const SendTexts& texts = sendtexts::kSingle;
    // Unlike the SendMessage forms, both SendSingleMessage forms check m_bConnected first.
    if (!m_bConnected) {
        Log(" SendSingleMessage, Must be connected before send a message", 1);
        return false;
    }
    if (from.m_sEmailAddress.empty()) {
        Log(texts.noSender, 1);
        return false;
    }
    // With one recipient and failOnRefusal, a refusal logs the refused text and returns before
    // noneAccepted is reached.
    return SendFileToRecipients(path, {recipient}, from, dsnNotify, dsnReturn, texts, true);
}

// Sends a prepared file to the message's To, CC and BCC lists, in that order, and does not stop on
// a refusal. Each refusal's outcome is written into that recipient's delivery status fields;
// accepted recipients are left unchanged.
bool CSMTPConnection::SendSingleMessage(const std::string& path, CSMTPMessage& message, const CSMTPAddress& from,
                                        int dsnNotify, int dsnReturn) {
    const SendTexts& texts = sendtexts::kSingle;
    if (!m_bConnected) {
        Log(" SendSingleMessage, Must be connected before send a message", 1);
        return false;
    }
    if (from.m_sEmailAddress.empty()) {
        Log(texts.noSender, 1);
        return false;
    }
    int rawFd = -1;
    uint64_t size = 0;
    if (!OpenMessageFile(path, texts, rawFd, size))
        return false;
    platform::FileDescriptor file(rawFd);
    std::string envelopeId;
    if (!SendMailFrom(from, dsnNotify, dsnReturn, envelopeId, texts))
        return false;
    int accepted = 0;
    for (auto* list : {&message.m_To, &message.m_CC, &message.m_BCC}) {
        for (CSMTPAddress& recipient : *list) {
            // RCPT uses the message's own m_nDSNNotify, while MAIL above used the dsnNotify
            // argument.
            if (SendRCPTForRecipient(message.m_nDSNNotify, recipient)) {
                ++accepted;
                continue;
            }
            Log(Format(texts.refused, recipient.m_sEmailAddress.c_str(), m_sLastCommandResponse.c_str()), 1);
            // A temporary refusal is kept as 800, to be tried again later; a lasting one with the server's reply.
            int code = m_nLastCommandResponseCode;
            // For example, a 550 reply stores 550 with the reply text, and a 451 stores 800 with
            // empty text.
            if (code == 421 || code == 450 || code == 451 || code == 454) {
                recipient.m_nDeliveryStatus = 800;
                recipient.m_sDeliveryStatusText.clear();
            } else {
                recipient.m_nDeliveryStatus = code;
                recipient.m_sDeliveryStatusText = m_sLastCommandResponse;
            }
        }
    }
    if (accepted == 0) {
        platform::SetLastError(platform::win32::kBadCommand);
        Log(texts.noneAccepted, 1);
        return false;
    }
    return SendData(texts) && StreamFile(file.Get(), size, path, texts) && SendEnd(texts);
}

}  // namespace qvEmailFramework
