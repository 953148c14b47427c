/*
 * Slows password guesses per client address. Each address with a recent failure has an entry in a
 * list ordered by last failure, found through a map. The entry holds a delay for the address,
 * delays for up to kNamesKept login names, and salted digests of recently refused login and
 * password pairs. Try is the only way in: under the lock it forgets quiet entries, decides whether
 * the guess waits, runs the caller's check, and records the failure or the login. Waiting is a
 * scoped count of guesses waiting at once, under the same lock.
 */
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

// A negative maximum delay becomes 0 and a zero capacity becomes 1. When getrandom fills fewer
// bytes than the salt holds, every byte is taken from std::random_device instead.
CPOP3LoginDelays::CPOP3LoginDelays(int maxDelayMs, std::chrono::milliseconds forgetAfter, size_t capacity)
    : m_MaxDelayMs(std::max(maxDelayMs, 0)), m_ForgetAfter(forgetAfter), m_Capacity(std::max<size_t>(capacity, 1)) {
    if (::getrandom(m_Salt.data(), m_Salt.size(), 0) != static_cast<ssize_t>(m_Salt.size())) {
        std::random_device device;
        for (uint8_t& byte : m_Salt)
            byte = static_cast<uint8_t>(device());
    }
}

// Hashes salt, login, a NUL byte and password with SHA-256; the NUL keeps login "ab" with password
// "c" apart from "a" with "bc". Any failing OpenSSL step, or a digest of another size, gives
// nullopt.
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

// Example: three failures give the first delay doubled twice, capped at the maximum; the loop
// stops once the cap is reached. No failures wait nothing.
long long CPOP3LoginDelays::AddressDelay(int failures) const {
    long long delay = failures > 0 ? std::min<long long>(kFirstDelayMs, m_MaxDelayMs) : 0;
    for (int i = 1; i < failures && delay < m_MaxDelayMs; i++)
        delay = Doubled(delay);
    return delay;
}

// Stopping at the first recent entry relies on FailedLocked moving each entry it touches to the
// back, which keeps the list ordered by last failure.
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

// Null for a login that has not failed here while the names are still judged apart; such a guess
// does not wait.
const CPOP3LoginDelays::Turns* CPOP3LoginDelays::TurnsOf(const Entry& entry, const std::string& login) {
    if (entry.m_AsAWhole)
        return &entry.m_Turns;
    for (const Name& name : entry.m_Names)
        if (name.m_Login == login)
            return &name.m_Turns;
    return nullptr;
}

// A known address moves to the back and its delay grows with its failure count. A new one first
// evicts the entry whose last failure is oldest when the table is full.
void CPOP3LoginDelays::FailedLocked(const std::string& address, const std::string& login,
                                    const std::optional<Digest>& pair, Clock::time_point now) {
    const long long first = std::min<long long>(kFirstDelayMs, m_MaxDelayMs);
    auto found = m_ByAddress.find(address);
    if (found != m_ByAddress.end()) {
        m_ByLastFailure.splice(m_ByLastFailure.end(), m_ByLastFailure, found->second);
        found->second->m_Turns.m_DelayMs = AddressDelay(++found->second->m_Failures);
    } else {
        if (m_ByAddress.size() >= m_Capacity) {
            m_ByAddress.erase(m_ByLastFailure.front().m_Address);
            m_ByLastFailure.pop_front();
        }
        Entry fresh;
        fresh.m_Address = address;
        fresh.m_Failures = 1;
        fresh.m_Turns = {AddressDelay(1), now};
        m_ByLastFailure.push_back(std::move(fresh));
        m_ByAddress.emplace(address, std::prev(m_ByLastFailure.end()));
    }
    Entry& entry = m_ByLastFailure.back();
    entry.m_LastFailure = now;
    auto name = std::find_if(entry.m_Names.begin(), entry.m_Names.end(),
                             [&](const Name& each) { return each.m_Login == login; });
    // A name that failed before doubles its own delay. A new name starts at the first delay while
    // fewer than kNamesKept are listed. Past that, only m_MoreFailed records it, and the address
    // is judged as a whole from then on.
    if (name != entry.m_Names.end()) {
        name->m_Turns = {Doubled(name->m_Turns.m_DelayMs), now};
        ++name->m_Failures;
    } else if (entry.m_Names.size() < kNamesKept) {
        entry.m_Names.push_back({login, {first, now}, 1});
    } else {
        entry.m_MoreFailed = true;
    }
    entry.m_AsAWhole = entry.m_Names.size() > kNamesApart || entry.m_MoreFailed;
    if (!pair)
        return;
    // The kept pairs are a queue of at most kPairsKept, the oldest dropped first.
    if (entry.m_Pairs.size() >= kPairsKept)
        entry.m_Pairs.erase(entry.m_Pairs.begin());
    entry.m_Pairs.push_back(*pair);
}

// Example: an address with five failures, two of them by this login, keeps three, and its delay is
// computed again for three. Erasing the entry comes last because `entry` refers into the list.
void CPOP3LoginDelays::LoggedInLocked(Entry& entry, const std::string& login) {
    auto& names = entry.m_Names;
    auto name = std::find_if(names.begin(), names.end(), [&](const Name& each) { return each.m_Login == login; });
    if (name != names.end()) {
        // Its typos are no guesses: the address is left as they found it. Those of the names that never log in stay.
        entry.m_Failures = std::max(entry.m_Failures - name->m_Failures, 0);
        entry.m_Turns.m_DelayMs = AddressDelay(entry.m_Failures);
        names.erase(name);
    }
    entry.m_AsAWhole = names.size() > kNamesApart || entry.m_MoreFailed;
    if (names.empty() && !entry.m_MoreFailed)
        EraseLocked(entry.m_Address);
}

void CPOP3LoginDelays::EraseLocked(const std::string& address) {
    auto found = m_ByAddress.find(address);
    if (found == m_ByAddress.end())
        return;
    m_ByLastFailure.erase(found->second);
    m_ByAddress.erase(found);
}

// check runs while m_Mutex is held, so all checks run one at a time and check must not call back
// into this object. The result is either checked with an outcome, or unchecked with retryAt saying
// when to ask again.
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
        if (attempt.outcome != Outcome::LoggedIn)
            FailedLocked(address, login, DigestOf(login, password), now);
        return attempt;
    }
    const std::optional<Digest> pair = DigestOf(login, password);
    // A pair already refused here is checked at once, and refusing it again adds no failure.
    if (pair && std::find(entry->m_Pairs.begin(), entry->m_Pairs.end(), *pair) != entry->m_Pairs.end()) {
        // Its fate is known already to whoever sent it: checking it again teaches nothing.
        attempt.checked = true;
        attempt.outcome = check();
        if (attempt.outcome != Outcome::LoggedIn)
            return attempt;
    } else {
        if (const Turns* turns = TurnsOf(*entry, login)) {
            const std::chrono::milliseconds delay(turns->m_DelayMs);
            // A guess waits its delay after its own arrival and after the last check on the same
            // turns. Example: a delay of 2000 ms, arrival at t and a last check at t+1000 give due
            // t+3000; a last check at t-500 gives t+2000.
            Clock::time_point due = std::max(arrival + delay, turns->m_LastCheck + delay);
            // A name nobody guesses waits the address's turn, but not behind every guess that waits ahead of it.
            const bool failedHere = std::any_of(entry->m_Names.begin(), entry->m_Names.end(),
                                                [&](const Name& name) { return name.m_Login == login; });
            // This happens only when the address is judged as a whole: such a login waits at most
            // the maximum delay after its arrival.
            if (!failedHere)
                due = std::min(due, arrival + std::chrono::milliseconds(m_MaxDelayMs));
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
        // A maildrop in use is refused as a wrong password is, so that the address cannot tell them apart.
        if (attempt.outcome != Outcome::LoggedIn) {
            // Splicing the entry within the list keeps `entry` valid.
            FailedLocked(address, login, pair, now);
            return attempt;
        }
    }
    // Logged in: the failures of this login name here are forgotten, and the address with them once no other name
    // has failed here.
    LoggedInLocked(*entry, login);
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

// A limit below 1 counts as 1. A name or address already at its limit leaves this waiter out (m_In
// stays false) and counts nothing. Looking up before operator[] keeps a refusal from adding empty
// records. m_NameFull tells whether the name's limit was the one met.
CPOP3LoginDelays::Waiting::Waiting(CPOP3LoginDelays& delays, std::string address, std::string name, int mostPerName,
                                   int mostPerAddress)
    : m_Delays(delays), m_Address(std::move(address)), m_Name(std::move(name)) {
    std::lock_guard<std::mutex> lock(m_Delays.m_Mutex);
    auto found = m_Delays.m_Waiting.find(m_Address);
    const int all = found == m_Delays.m_Waiting.end() ? 0 : found->second.m_All;
    int forName = 0;
    if (found != m_Delays.m_Waiting.end()) {
        auto named = found->second.m_ByName.find(m_Name);
        forName = named == found->second.m_ByName.end() ? 0 : named->second;
    }
    m_NameFull = forName >= std::max(mostPerName, 1);
    if (m_NameFull || all >= std::max(mostPerAddress, 1))
        return;
    WaitingAt& at = m_Delays.m_Waiting[m_Address];
    ++at.m_All;
    ++at.m_ByName[m_Name];
    m_In = true;
}

// Only an admitted waiter is counted down. Counts that reach zero are removed, and the address's
// record goes once its last waiter leaves.
CPOP3LoginDelays::Waiting::~Waiting() {
    if (!m_In)
        return;
    std::lock_guard<std::mutex> lock(m_Delays.m_Mutex);
    auto found = m_Delays.m_Waiting.find(m_Address);
    if (found == m_Delays.m_Waiting.end())
        return;
    WaitingAt& at = found->second;
    auto named = at.m_ByName.find(m_Name);
    if (named != at.m_ByName.end() && --named->second <= 0)
        at.m_ByName.erase(named);
    if (--at.m_All <= 0)
        m_Delays.m_Waiting.erase(found);
}
