#include "mailstore/POP3LoginDelays.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>

namespace {

struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

CPOP3LoginDelays::CPOP3LoginDelays(int maxDelayMs, std::chrono::milliseconds forgetAfter, size_t capacity)
    : m_MaxDelayMs(std::max(maxDelayMs, 0)), m_ForgetAfter(forgetAfter), m_Capacity(std::max<size_t>(capacity, 1)) {
    if (::getrandom(m_Salt.data(), m_Salt.size(), 0) != static_cast<ssize_t>(m_Salt.size())) {
        std::random_device device;
        for (uint8_t& byte : m_Salt)
            byte = static_cast<uint8_t>(device());
    }
}

std::optional<CPOP3LoginDelays::Digest> CPOP3LoginDelays::DigestOf(const std::string& login,
                                                                   const std::string& password) const {
    Digest digest{};
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    unsigned int size = 0;
    const char separator = '\0';
    const bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx.get(), m_Salt.data(), m_Salt.size()) == 1 &&
                    EVP_DigestUpdate(ctx.get(), login.data(), login.size()) == 1 &&
                    EVP_DigestUpdate(ctx.get(), &separator, 1) == 1 &&
                    EVP_DigestUpdate(ctx.get(), password.data(), password.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) == 1 && size == digest.size();
    // Without a digest the pair is neither remembered nor taken for one seen before.
    if (!ok)
        return std::nullopt;
    return digest;
}

long long CPOP3LoginDelays::Doubled(long long delayMs) const {
    return std::min(delayMs * 2, m_MaxDelayMs);
}

void CPOP3LoginDelays::ForgetQuietLocked(Clock::time_point now) {
    while (!m_ByLastFailure.empty() && now - m_ByLastFailure.front().m_LastFailure >= m_ForgetAfter) {
        m_ByAddress.erase(m_ByLastFailure.front().m_Address);
        m_ByLastFailure.pop_front();
    }
}

CPOP3LoginDelays::Entry* CPOP3LoginDelays::FindLocked(const std::string& address) {
    auto found = m_ByAddress.find(address);
    return found == m_ByAddress.end() ? nullptr : &*found->second;
}

const CPOP3LoginDelays::Entry* CPOP3LoginDelays::FindLocked(const std::string& address) const {
    auto found = m_ByAddress.find(address);
    return found == m_ByAddress.end() ? nullptr : &*found->second;
}

const CPOP3LoginDelays::Turns* CPOP3LoginDelays::TurnsOf(const Entry& entry, const std::string& login) {
    if (entry.m_AsAWhole)
        return &entry.m_Turns;
    for (const Name& name : entry.m_Names)
        if (name.m_Login == login)
            return &name.m_Turns;
    return nullptr;
}

void CPOP3LoginDelays::FailedLocked(const std::string& address, const std::string& login,
                                    const std::optional<Digest>& pair, Clock::time_point now) {
    const long long first = std::min<long long>(kFirstDelayMs, m_MaxDelayMs);
    auto found = m_ByAddress.find(address);
    if (found != m_ByAddress.end()) {
        m_ByLastFailure.splice(m_ByLastFailure.end(), m_ByLastFailure, found->second);
        found->second->m_Turns.m_DelayMs = Doubled(found->second->m_Turns.m_DelayMs);
    } else {
        if (m_ByAddress.size() >= m_Capacity) {
            m_ByAddress.erase(m_ByLastFailure.front().m_Address);
            m_ByLastFailure.pop_front();
        }
        Entry fresh;
        fresh.m_Address = address;
        fresh.m_Turns = {first, now};
        m_ByLastFailure.push_back(std::move(fresh));
        m_ByAddress.emplace(address, std::prev(m_ByLastFailure.end()));
    }
    Entry& entry = m_ByLastFailure.back();
    entry.m_LastFailure = now;
    auto name = std::find_if(entry.m_Names.begin(), entry.m_Names.end(),
                             [&](const Name& each) { return each.m_Login == login; });
    if (name != entry.m_Names.end())
        name->m_Turns = {Doubled(name->m_Turns.m_DelayMs), now};
    else if (entry.m_Names.size() < kNamesKept)
        entry.m_Names.push_back({login, {first, now}});
    else
        entry.m_MoreFailed = true;
    if (entry.m_Names.size() > kNamesApart || entry.m_MoreFailed)
        entry.m_AsAWhole = true;
    if (!pair)
        return;
    if (entry.m_Pairs.size() >= kPairsKept)
        entry.m_Pairs.erase(entry.m_Pairs.begin());
    entry.m_Pairs.push_back(*pair);
}

void CPOP3LoginDelays::EraseLocked(const std::string& address) {
    auto found = m_ByAddress.find(address);
    if (found == m_ByAddress.end())
        return;
    m_ByLastFailure.erase(found->second);
    m_ByAddress.erase(found);
}

CPOP3LoginDelays::Attempt CPOP3LoginDelays::Try(const std::string& address, const std::string& login,
                                                const std::string& password, Clock::time_point arrival,
                                                Clock::time_point now, const std::function<Outcome()>& check) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    ForgetQuietLocked(now);
    Entry* entry = FindLocked(address);
    Attempt attempt;
    if (!entry) {
        // The usual case: nothing has failed here lately, and there is nothing to wait for.
        attempt.checked = true;
        attempt.outcome = check();
        if (attempt.outcome == Outcome::Refused)
            FailedLocked(address, login, DigestOf(login, password), now);
        return attempt;
    }
    const std::optional<Digest> pair = DigestOf(login, password);
    if (pair && std::find(entry->m_Pairs.begin(), entry->m_Pairs.end(), *pair) != entry->m_Pairs.end()) {
        // Its fate is known already to whoever sent it: checking it again teaches nothing.
        attempt.checked = true;
        attempt.outcome = check();
        if (attempt.outcome != Outcome::LoggedIn)
            return attempt;
    } else {
        if (const Turns* turns = TurnsOf(*entry, login)) {
            const std::chrono::milliseconds delay(turns->m_DelayMs);
            const Clock::time_point due = std::max(arrival + delay, turns->m_LastCheck + delay);
            if (due > now) {
                attempt.retryAt = due;
                return attempt;
            }
        }
        attempt.checked = true;
        attempt.outcome = check();
        entry->m_Turns.m_LastCheck = std::max(entry->m_Turns.m_LastCheck, now);
        for (Name& name : entry->m_Names)
            if (name.m_Login == login)
                name.m_Turns.m_LastCheck = std::max(name.m_Turns.m_LastCheck, now);
        if (attempt.outcome == Outcome::Refused) {
            FailedLocked(address, login, pair, now);
            return attempt;
        }
        if (attempt.outcome == Outcome::InUse)
            return attempt;
    }
    // Logged in: the failures of this login name here are forgotten, and the address with them once no other name
    // has failed here and it was never slowed as a whole.
    auto& names = entry->m_Names;
    names.erase(std::remove_if(names.begin(), names.end(), [&](const Name& name) { return name.m_Login == login; }),
                names.end());
    if (names.empty() && !entry->m_MoreFailed && !entry->m_AsAWhole)
        EraseLocked(address);
    return attempt;
}

int CPOP3LoginDelays::GetDelayMs(const std::string& address, const std::string& login) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    const Entry* entry = FindLocked(address);
    const Turns* turns = entry ? TurnsOf(*entry, login) : nullptr;
    return turns ? static_cast<int>(turns->m_DelayMs) : 0;
}

size_t CPOP3LoginDelays::GetCount() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_ByAddress.size();
}
