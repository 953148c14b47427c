/*
 * Fills in schedule defaults, derives an account's mailbox name from its address, wipes the
 * password when the account is destroyed, and searches the service list by type.
 */
#include "foundation/Accounts.h"

#include <string.h>

#include <algorithm>

void CAccountSchedule::SetDefaults(const std::string& timeOfDay) {
    m_Enabled = 1;
    m_Interval = "5";
    for (std::string& time : m_Times)
        time = timeOfDay;
    m_Mode = 1;
    std::fill(std::begin(m_Values), std::end(m_Values), 0);
    m_Days = "1";
}

std::string CAccounts::MailboxNameOf(const std::string& address) {
    std::string name = address;
    std::replace_if(
        name.begin(), name.end(), [](char c) { return c == '@' || c == '.'; }, '_');
    return name;
}

CAccounts::CAccounts(const std::string& address) : m_MailboxName(MailboxNameOf(address)) {}

CAccounts::~CAccounts() {
    // Zeroes only the password's current size() bytes before the string releases its memory.
    explicit_bzero(m_Password.data(), m_Password.size());
}

bool CAccounts::HasEmailService(int type) const {
    // An entry of the type with m_Enabled at 0 does not count.
    return std::any_of(m_Services.begin(), m_Services.end(),
                       [type](const _EmailService& s) { return s.m_Type == type && s.m_Enabled != 0; });
}
