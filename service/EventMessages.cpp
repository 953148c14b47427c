/*
 * Fills the event texts of kMessages with their insertion strings and takes the strings back out
 * of a filled text. Both directions go through Split, which cuts a text at each single-digit
 * placeholder. FormatEventMessage uses the first entry whose id and string count both match.
 * ParseEventMessage tries the id's entries in table order and keeps the first whose literals line
 * up with the text, so the table's order decides which text is read back when an id has more than
 * one.
 */
#include "service/EventMessages.h"

#include <algorithm>
#include <cstddef>

namespace {

struct EventMessage {
    uint32_t id;
    size_t strings;  // the insertion strings the text takes
    const char* text;
};

// No two placeholders stand side by side, so a filled text can be taken apart again. Where an id has texts for
// several counts, the one with more strings comes first: it is the more particular when a text is read back.
const EventMessage kMessages[] = {
    {kEventStarted, 1, "%1 started"},
    {kEventInstalled, 1, "%1 installed"},
    {kEventStopped, 1, "%1 stopped"},
    {kEventPaused, 1, "%1 paused"},
    {kEventContinued, 1, "%1 continued"},
    {kEventShutdown, 1, "%1 shut down with the system"},
    {kEventText, 1, "%1"},
    {kEventIntervalChanged, 1, "Status check interval changed to %1 ms"},
    {kEventManagerNotOpened, 1, "The service manager could not be opened: %1"},
    {kEventServiceNotOpened, 1, "The service could not be opened: %1"},
    {kEventNotRemoved, 1, "The service could not be removed: %1"},
    {kEventNotStarted, 1, "The service could not be started: %1"},
    {kEventNotStopped, 1, "The service could not be stopped: error %1"},
    {kEventNotContinued, 1, "The service could not be continued: %1"},
    {kEventNotPaused, 1, "The service could not be paused: %1"},
    {kEventStateNotReached, 3, "The service did not reach state %2: %1 The service reported: %3"},
    {kEventStateNotReached, 2, "The service did not reach state %2: %1"},
    {kEventStatusNotQueried, 1, "The service status could not be queried: %1"},
    {kEventStartFailed, 2, "%1 could not start: %2"},
    {kEventGatewayNoListen, 3, "The POP3 gateway cannot listen on %1 port %2: %3"},
    {kEventMailSetAside, 2,
     "Mailbox folders of another user were found in the drop folder, and the mail in them is served no more: %1. To "
     "bring it back, stop the service, give each folder to the service's user (chown -R %2: FOLDER) and move what a "
     "folder moved aside holds into the mailbox folder whose name it had."},
    {kEventOthersMailboxes, 2,
     "The configuration is the one user %2 wrote, and it keeps the mail of these accounts outside the drop folder: "
     "%1. That user chose those folders; a service that runs as root files mail there as root, and the account's "
     "POP3 client may delete mail files there. Check each with tarvik-config; once root saves the configuration "
     "anew, this is said no more."},
};

// A text in pieces: literal text, and the number (from 0) of the insertion string that follows each literal, or
// -1 after the last.
struct Piece {
    std::string literal;
    int string;
};

// Only '%' followed by one digit 1 to 9 is a placeholder, and its number becomes 0-based: "%1
// started" gives {"", 0} and {" started", -1}. Any other '%' stays in the literal.
std::vector<Piece> Split(const char* text) {
    std::vector<Piece> pieces;
    std::string literal;
    for (const char* p = text; *p; ++p) {
        if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
            pieces.push_back({literal, p[1] - '1'});
            literal.clear();
            ++p;
        } else {
            literal += *p;
        }
    }
    pieces.push_back({literal, -1});
    return pieces;
}

}  // namespace

std::string FormatEventMessage(uint32_t eventId, const std::vector<std::string>& strings) {
    for (const EventMessage& message : kMessages) {
        // Both id and count must match: kEventStateNotReached with two strings skips the
        // three-string entry and uses the one after it.
        if (message.id != eventId || message.strings != strings.size())
            continue;
        std::string out;
        for (const Piece& piece : Split(message.text)) {
            out += piece.literal;
            if (piece.string >= 0)
                out += strings[static_cast<size_t>(piece.string)];
        }
        return out;
    }
    // No entry fits: the strings "a", "b", "c" give "a | b | c", and no strings give an empty
    // text.
    std::string joined;
    for (size_t i = 0; i < strings.size(); ++i)
        joined += (i == 0 ? "" : " | ") + strings[i];
    return joined;
}

bool ParseEventMessage(uint32_t eventId, const std::string& text, std::vector<std::string>& strings) {
    for (const EventMessage& message : kMessages) {
        if (message.id != eventId)
            continue;
        const std::vector<Piece> pieces = Split(message.text);
        // Filled here and copied to `strings` only on success, so a failed parse leaves the
        // caller's vector as it was.
        std::vector<std::string> found(message.strings);
        size_t pos = 0;
        bool fits = text.compare(0, pieces.front().literal.size(), pieces.front().literal) == 0;
        if (fits)
            pos = pieces.front().literal.size();
        for (size_t i = 0; fits && i + 1 < pieces.size(); ++i) {
            // The string runs to the next literal: its first place, or the end of the text after the last string.
            const std::string& next = pieces[i + 1].literal;
            size_t end;
            // Before the last literal the string is bounded by the text's end rather than by a
            // search, so it may itself contain that literal: for "%1" alone (literals "" and "")
            // the whole text becomes the string.
            if (i + 2 == pieces.size())
                end =
                    text.size() >= pos + next.size() && text.compare(text.size() - next.size(), next.size(), next) == 0
                        ? text.size() - next.size()
                        : std::string::npos;
            else
                end = next.empty() ? std::string::npos : text.find(next, pos);
            // A literal that is not found fails the entry, and so does an empty literal between
            // two strings. end < pos catches a closing literal that would overlap text already
            // matched, as when the text is shorter than both literals together.
            if (end == std::string::npos || end < pos) {
                fits = false;
                break;
            }
            // For "The service did not reach state 4: timeout", the three-string entry fails
            // because it finds no " The service reported: ". The two-string entry then gives %2 =
            // "4" up to ": " and %1 = "timeout" up to the end.
            found[static_cast<size_t>(pieces[i].string)] = text.substr(pos, end - pos);
            pos = end + next.size();
        }
        if (fits) {
            strings = found;
            return true;
        }
    }
    return false;
}
