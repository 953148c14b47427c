/*
 * Checks a POP3 password against what a PASS line can carry, names the problem found, and takes
 * the password out of a received PASS line. CheckPOP3Password tests its rules in a fixed order
 * (empty, then characters, then blanks at the ends, then length), so a password with several
 * problems reports only the first. PassLinePassword trims only blanks, which is the rule that
 * makes CheckPOP3Password reject blanks at the ends.
 */
#include "foundation/POP3Password.h"

namespace {

// What a command line may hold besides its CR LF.
bool IsLineCharacter(unsigned char c) {
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
}

}  // namespace

POP3PasswordProblem CheckPOP3Password(std::string_view password) {
    if (password.empty())
        return POP3PasswordProblem::Empty;
    for (const char c : password)
        if (!IsLineCharacter(static_cast<unsigned char>(c)))
            return POP3PasswordProblem::NotAscii;
    // front() and back() are safe because the empty case has returned. Only ' ' is tested, so a
    // TAB at either end passes, and PassLinePassword keeps it.
    if (password.front() == ' ' || password.back() == ' ')
        return POP3PasswordProblem::BlankAtAnEnd;
    if (password.size() > kPOP3MaxPassword)
        return POP3PasswordProblem::TooLong;
    return POP3PasswordProblem::None;
}

const char* POP3PasswordProblemText(POP3PasswordProblem problem) {
    switch (problem) {
        case POP3PasswordProblem::None:
            return "";
        case POP3PasswordProblem::Empty:
            return "it is empty";
        case POP3PasswordProblem::NotAscii:
            return "it holds a character outside printable ASCII (a letter such as \xC3\xA4, a control character or "
                   "a zero byte)";
        case POP3PasswordProblem::BlankAtAnEnd:
            return "it holds a blank at its start or end, which a PASS command does not carry";
        case POP3PasswordProblem::TooLong:
            // Ties the number written in the message to the constant, so changing the limit stops
            // the build until the text agrees.
            static_assert(kPOP3MaxPassword == 250, "the text names the number");
            return "it is longer than the 250 characters a PASS command carries";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

std::string_view PassLinePassword(std::string_view line) {
    const size_t wordEnd = line.find(' ');
    if (wordEnd == std::string_view::npos)
        return {};
    const size_t start = line.find_first_not_of(' ', wordEnd);
    if (start == std::string_view::npos)
        return {};
    const size_t end = line.find_last_not_of(' ');
    // For "PASS  a b  ", wordEnd is 4, start is 6, end is 8, which gives "a b". end is never npos
    // here, because start found a non-blank.
    return line.substr(start, end + 1 - start);
}
