#pragma once
// The destination addresses of a message: from its "X-Tarvik-RCPT" field when that names an account, or else from
// the header fields that the destination rules name (To, Cc, Bcc and the x-receiver lines of the drop file). Where
// the drop file carries the mail server's envelope (the leading block of x-sender and x-receiver lines), every
// envelope recipient is a destination whatever the header says, and "X-Tarvik-RCPT" names only addresses of that
// envelope. Every address of a field counts, however long the field. Only addresses that equal an account's
// address (or, for a domain account, whose domain equals it) become destinations.
#include <string>
#include <vector>

#include "mailstore/Message.h"

class CAccounts;
class CServerConfig;
class CAccountsManager;

// Appends the destinations of the message to its destination list; 1 when the list is non-empty afterwards,
// 0 otherwise or for a null message. `named` (when given) receives how many recipient addresses the message names,
// those of no account included.
int CollectDestinations(const CAccountsManager& accounts, CMessage* message, size_t* named = nullptr);

// The account a destination address belongs to: the first, in configuration order, whose address equals it (or, for
// a domain account, whose domain equals its domain); null when none does. Filing copies into this account's folder.
const CAccounts* FindDestinationAccount(const CAccountsManager& accounts, const std::string& address);

// One line of the mail server's envelope in a drop file (the leading block of x-sender and x-receiver lines): where
// it lies in the file and, for an x-receiver line, the recipients it names.
struct EnvelopeLine {
    size_t start = 0;                    // where the line (with its continuation lines) begins in the file
    size_t end = 0;                      // where the line after it begins
    bool receiver = false;               // an x-receiver line; else an x-sender line
    std::vector<std::string> addresses;  // the addresses an x-receiver line names
};
// The envelope lines of a message opened from a drop file's text, in file order; none when it has no envelope.
std::vector<EnvelopeLine> EnvelopeLinesOf(const CMessage& message);

// The same for a header list of another layout, with the domain of the Received scan given; nothing in the
// service calls it.
int CollectRecordDestinations(const CAccountsManager& accounts, const std::vector<MessageHeaderEntry>& headers,
                              const std::string& tarvikRcpt, const std::string& receivedDomain,
                              std::vector<qvSpamScanFramework::_MessageDestinations>& destinations);

// Adds the valid addresses of one header value to the list (no duplicates, any case); returns an empty text.
std::string ParseDestinationHeader(const std::string& value, std::vector<std::string>& list);
// The same splitting, for the Received scan.
void SplitAddressList(const std::string& value, std::vector<std::string>& list);
// Adds the address-like words "<word>@<domain>" of a Received value to the list; returns 0.
int ParseReceivedHeader(const std::string& domain, const std::string& value, std::vector<std::string>& list);
