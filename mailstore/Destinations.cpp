#include "mailstore/Destinations.h"

#include <algorithm>
#include <cctype>

#include "foundation/AccountsManager.h"
#include "foundation/StringSearch.h"
#include "foundation/Utility.h"
#include "mailstore/MimePart.h"
#include "platform/AsciiCase.h"

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

using platform::EqualNoCase;

void OfferAddress(const std::string& candidate, std::vector<std::string>& list) {
    std::string address(TrimWhiteView(CUtility::ExtractEmailAddress(candidate)));
    if (address.empty())
        return;
    CUtility utility;
    if (!utility.IsValidEmailList(address))
        return;
    if (CUtility::StringArrayContainsNoCase(address, list))
        return;
    list.push_back(address);
}

// One pass over the value, split at `separator`: every piece offers its bare address.
void SplitPass(const std::string& value, char separator, std::vector<std::string>& list) {
    size_t start = 0;
    for (size_t cut = value.find(separator); cut != std::string::npos; cut = value.find(separator, start)) {
        OfferAddress(value.substr(start, cut - start), list);
        start = cut + 1;
    }
    OfferAddress(value.substr(start), list);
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
    for (const MessageHeaderEntry& entry : headers) {
        if (!entry.Destination)
            continue;
        if (EqualNoCase(entry.Name, "RECEIVED"))
            ParseReceivedHeader(receivedDomain, entry.Value, candidates);
        else
            ParseDestinationHeader(entry.Value, candidates);
    }
}

}  // namespace

std::string ParseDestinationHeader(const std::string& value, std::vector<std::string>& list) {
    SplitPass(value, ',', list);
    if (value.find(';') != std::string::npos)
        SplitPass(value, ';', list);
    return {};
}

void SplitAddressList(const std::string& value, std::vector<std::string>& list) {
    ParseDestinationHeader(value, list);
}

int ParseReceivedHeader(const std::string& domain, const std::string& value, std::vector<std::string>& list) {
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
    if (!collected.empty())
        SplitAddressList(collected, list);
    return 0;
}

namespace {

// The recipients the mail server accepted: the x-receiver lines it wrote ahead of the message.
std::vector<std::string> EnvelopeRecipients(const std::vector<MessageHeaderEntry>& headers) {
    std::vector<std::string> envelope;
    for (const MessageHeaderEntry& entry : headers)
        if (EqualNoCase(entry.Name, "x-receiver"))
            ParseDestinationHeader(entry.Value, envelope);
    return envelope;
}

// "X-Tarvik-RCPT" comes with the message, so any sender can write it. Where the drop file carries the mail
// server's envelope, only the addresses the server accepted are taken from it; the others could steer a message
// into any mailbox.
std::vector<std::string> TrustedRcptAddresses(const std::string& rcpt, const std::vector<MessageHeaderEntry>& headers) {
    std::vector<std::string> named;
    ParseDestinationHeader(rcpt, named);
    std::vector<std::string> envelope = EnvelopeRecipients(headers);
    if (envelope.empty())
        return named;
    std::vector<std::string> kept;
    for (const std::string& address : named)
        if (CUtility::StringArrayContainsNoCase(address, envelope))
            kept.push_back(address);
    return kept;
}

std::vector<std::string> Candidates(const std::vector<MessageHeaderEntry>& headers, const char* rcpt,
                                    const std::string& receivedDomain) {
    std::vector<std::string> candidates;
    if (rcpt && *rcpt)
        candidates = TrustedRcptAddresses(rcpt, headers);
    // Without a usable "X-Tarvik-RCPT" the destination rules decide.
    if (candidates.empty())
        ScanHeaders(headers, receivedDomain, candidates);
    return candidates;
}

}  // namespace

int CollectDestinations(const CAccountsManager& accounts, CMessage* message) {
    if (!message)
        return 0;
    const CMimePart* root = message->GetRootPart();
    const char* rcpt = root ? root->GetHeaderValueByKind(MIME_HEADER_X_TARVIK_RCPT) : nullptr;
    std::vector<std::string> candidates = Candidates(message->m_HeaderList, rcpt, std::string());
    return KeepAccountAddresses(accounts, candidates, message->m_Destinations);
}

int CollectRecordDestinations(const CAccountsManager& accounts, const std::vector<MessageHeaderEntry>& headers,
                              const std::string& tarvikRcpt, const std::string& receivedDomain,
                              std::vector<qvSpamScanFramework::_MessageDestinations>& destinations) {
    std::vector<std::string> candidates = Candidates(headers, tarvikRcpt.c_str(), receivedDomain);
    return KeepAccountAddresses(accounts, candidates, destinations);
}
