#pragma once
// The one rule of which recipient addresses the filing takes, and so of which account addresses it can ever match.
// The filing splits a recipient field at ',' and at ';', takes the bare address of each piece and keeps it only when
// it is one e-mail address; an account receives a message only when its address equals (in any case) one of the
// addresses kept. The service files by this rule, and the administration program asks it before an address becomes
// an account's, so that no account is made that could never receive mail.
//
// Stateless; any thread.
#include <string>

namespace recipient {

// The address the filing takes from one piece of a recipient field: its bare address (CUtility::ExtractEmailAddress,
// without white space at its ends) when that is one e-mail address (validators::IsValidEmailList), else "".
std::string FilingAddress(const std::string& piece);

// Whether the filing can match an account with this address: a recipient field naming it gives exactly it. A list of
// addresses, an address with blanks, brackets or quotes around it, or no e-mail address at all, never does.
bool FilingCanMatch(const std::string& address);

}  // namespace recipient
