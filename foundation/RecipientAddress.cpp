#include "foundation/RecipientAddress.h"

#include "foundation/StringSearch.h"
#include "foundation/Utility.h"
#include "foundation/Validators.h"

namespace recipient {

std::string FilingAddress(const std::string& piece) {
    std::string address(TrimWhiteView(CUtility::ExtractEmailAddress(piece)));
    // The bare address holds no ';' (the extraction drops it), so a valid list here is one address.
    if (address.empty() || !validators::IsValidEmailList(address))
        return {};
    return address;
}

bool FilingCanMatch(const std::string& address) {
    // The filing cuts fields at these before it looks at an address.
    if (address.find_first_of(",;") != std::string::npos)
        return false;
    return !address.empty() && FilingAddress(address) == address;
}

}  // namespace recipient
