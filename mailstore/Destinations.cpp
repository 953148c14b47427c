#include "mailstore/Destinations.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "foundation/AccountsManager.h"
#include "foundation/RecipientAddress.h"
#include "foundation/StringSearch.h"
#include "mailstore/MimePart.h"
#include "platform/AsciiCase.h"

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

using platform::EqualNoCase;

// A list of addresses in the order found, without duplicates (any case). The duplicate test costs the same however
// long the list is, so a field that names a great many addresses is read in time linear in its length.
class AddressList {
  public:
    explicit AddressList(std::vector<std::string>& list) : m_List(list) {
        for (const std::string& address : list)
            m_Seen.insert(Lower(address));
    }
    bool Contains(const std::string& address) const { return m_Seen.count(Lower(address)) != 0; }

    void Offer(const std::string& candidate) {
        std::string address = recipient::FilingAddress(candidate);
        if (address.empty())
            return;
        if (m_Seen.insert(Lower(address)).second)
            m_List.push_back(address);
    }

    // One pass over the value, split at `separator`: every piece offers its bare address.
    void SplitPass(const std::string& value, char separator) {
        size_t start = 0;
        for (size_t cut = value.find(separator); cut != std::string::npos; cut = value.find(separator, start)) {
            Offer(value.substr(start, cut - start));
            start = cut + 1;
        }
        Offer(value.substr(start));
    }

    void ParseHeader(const std::string& value) {
        SplitPass(value, ',');
        if (value.find(';') != std::string::npos)
            SplitPass(value, ';');
    }

  private:
    std::vector<std::string>& m_List;
    std::unordered_set<std::string> m_Seen;
};

// The address-like words "<word>@<domain>" of a Received value, each followed by "; ".
std::string ReceivedWords(const std::string& domain, const std::string& value) {
    const std::string pattern = Lower(std::string(TrimWhiteView("@" + domain)));
    const std::string text = Lower(value);
    std::string collected;
    auto isWhite = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1)) {
        size_t begin = at;
        while (begin > 0 && !isWhite(text[begin - 1]))
            --begin;
        size_t end = begin;
        while (end < text.size() && !isWhite(text[end]) && text[end] != ',' && text[end] != ';')
            ++end;
        collected += text.substr(begin, end - begin) + "; ";
    }
    return collected;
}

}  // namespace

const CAccounts* FindDestinationAccount(const CAccountsManager& accounts, const std::string& address) {
    size_t at = address.find('@');
    std::string domain = at == std::string::npos ? address : address.substr(at + 1);
    for (int i = 0; i < accounts.GetCount(); ++i) {
        const CAccounts* account = accounts.GetAt(i);
        if (!account || account->m_Address.empty())
            continue;
        if (account->m_DomainMatch ? EqualNoCase(domain, account->m_Address) : EqualNoCase(address, account->m_Address))
            return account;
    }
    return nullptr;
}

namespace {

// Turns the candidate addresses into destination records of the accounts they belong to.
int KeepAccountAddresses(const CAccountsManager& accounts, std::vector<std::string>& candidates,
                         std::vector<qvSpamScanFramework::_MessageDestinations>& destinations) {
    for (const std::string& address : candidates) {
        if (!FindDestinationAccount(accounts, address))
            continue;
        qvSpamScanFramework::_MessageDestinations record;
        record.Address = address;
        destinations.push_back(record);
    }
    candidates.clear();
    return destinations.empty() ? 0 : 1;
}

void ScanHeaders(const std::vector<MessageHeaderEntry>& headers, const std::string& receivedDomain,
                 std::vector<std::string>& candidates) {
    AddressList list(candidates);
    for (const MessageHeaderEntry& entry : headers) {
        if (!entry.Destination)
            continue;
        list.ParseHeader(EqualNoCase(entry.Name, "RECEIVED") ? ReceivedWords(receivedDomain, entry.Value)
                                                             : entry.Value);
    }
}

}  // namespace

std::string ParseDestinationHeader(const std::string& value, std::vector<std::string>& list) {
    AddressList(list).ParseHeader(value);
    return {};
}

void SplitAddressList(const std::string& value, std::vector<std::string>& list) {
    ParseDestinationHeader(value, list);
}

int ParseReceivedHeader(const std::string& domain, const std::string& value, std::vector<std::string>& list) {
    const std::string collected = ReceivedWords(domain, value);
    if (!collected.empty())
        SplitAddressList(collected, list);
    return 0;
}

namespace {

bool IsEnvelopeField(const std::string& name) {
    return EqualNoCase(name, "x-sender") || EqualNoCase(name, "x-receiver");
}

// The recipients the mail server accepted: the x-receiver lines of the block of x-sender and x-receiver lines it
// writes ahead of the message. The block ends at the first other field (the drop writer ends it with its own
// Received field), so an X-Receiver field that comes with the message never widens the envelope.
template <typename Field, typename NameOf, typename ValueOf>
std::vector<std::string> EnvelopeRecipients(const std::vector<Field>& fields, NameOf name, ValueOf value) {
    std::vector<std::string> envelope;
    AddressList list(envelope);
    for (const Field& field : fields) {
        if (!IsEnvelopeField(name(field)))
            break;
        if (EqualNoCase(name(field), "x-receiver"))
            list.ParseHeader(value(field));
    }
    return envelope;
}

// "X-Tarvik-RCPT" comes with the message, so any sender can write it. Where the drop file carries the mail
// server's envelope, only the addresses the server accepted are taken from it; the others could steer a message
// into any mailbox. Only addresses of accounts count: a field that names none leaves the decision to the rules.
std::vector<std::string> TrustedRcptAddresses(const CAccountsManager& accounts, const std::string& rcpt,
                                              const std::vector<std::string>& envelope) {
    std::vector<std::string> named;
    ParseDestinationHeader(rcpt, named);
    std::vector<std::string> accepted = envelope;
    AddressList server(accepted);
    std::vector<std::string> kept;
    for (const std::string& address : named)
        if ((envelope.empty() || server.Contains(address)) && FindDestinationAccount(accounts, address))
            kept.push_back(address);
    return kept;
}

std::vector<std::string> Candidates(const CAccountsManager& accounts, const std::vector<MessageHeaderEntry>& headers,
                                    const std::string* rcpt, const std::vector<std::string>& envelope,
                                    const std::string& receivedDomain) {
    std::vector<std::string> candidates;
    if (rcpt && !rcpt->empty())
        candidates = TrustedRcptAddresses(accounts, *rcpt, envelope);
    // Without a usable "X-Tarvik-RCPT" the destination rules decide.
    if (candidates.empty())
        ScanHeaders(headers, receivedDomain, candidates);
    // The mail server's envelope may name recipients the sender does not know of (an alias, a copy the server
    // keeps): whatever the header says, each of them gets the message.
    AddressList list(candidates);
    for (const std::string& address : envelope)
        list.Offer(address);
    return candidates;
}

}  // namespace

int CollectDestinations(const CAccountsManager& accounts, CMessage* message, size_t* named) {
    if (named)
        *named = 0;
    if (!message)
        return 0;
    const CMimePart* root = message->GetRootPart();
    std::vector<std::string> envelope;
    std::string rcpt;
    const MimeHeaderField* rcptField = nullptr;
    if (root) {
        envelope = EnvelopeRecipients(
            root->GetHeaderFields(), [](const MimeHeaderField& f) -> const std::string& { return f.name; },
            [root](const MimeHeaderField& f) { return root->WholeValue(f); });
        rcptField = root->FindHeaderByKind(MIME_HEADER_X_TARVIK_RCPT);
        if (rcptField)
            rcpt = root->WholeValue(*rcptField);
    }
    std::vector<std::string> candidates =
        Candidates(accounts, message->m_HeaderList, rcptField ? &rcpt : nullptr, envelope, std::string());
    if (named)
        *named = candidates.size();
    return KeepAccountAddresses(accounts, candidates, message->m_Destinations);
}

std::vector<EnvelopeLine> EnvelopeLinesOf(const CMessage& message) {
    std::vector<EnvelopeLine> lines;
    const CMimePart* root = message.GetRootPart();
    if (!root)
        return lines;
    // The block EnvelopeRecipients reads: the leading x-sender and x-receiver fields, up to the first other one.
    for (const MimeHeaderField& field : root->GetHeaderFields()) {
        if (!IsEnvelopeField(field.name) || field.rawStart == std::string::npos || field.rawEnd == std::string::npos)
            break;
        EnvelopeLine line;
        line.start = field.rawStart;
        line.end = field.rawEnd;
        line.receiver = EqualNoCase(field.name, "x-receiver");
        if (line.receiver)
            AddressList(line.addresses).ParseHeader(root->WholeValue(field));
        lines.push_back(std::move(line));
    }
    return lines;
}

int CollectRecordDestinations(const CAccountsManager& accounts, const std::vector<MessageHeaderEntry>& headers,
                              const std::string& tarvikRcpt, const std::string& receivedDomain,
                              std::vector<qvSpamScanFramework::_MessageDestinations>& destinations) {
    const std::vector<std::string> envelope = EnvelopeRecipients(
        headers, [](const MessageHeaderEntry& e) -> const std::string& { return e.Name; },
        [](const MessageHeaderEntry& e) -> const std::string& { return e.Value; });
    std::vector<std::string> candidates = Candidates(accounts, headers, &tarvikRcpt, envelope, receivedDomain);
    return KeepAccountAddresses(accounts, candidates, destinations);
}
