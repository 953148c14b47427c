#pragma once
// What a POP3 password may hold: the one rule that the gateway's PASS, the service's configuration reader,
// tarvik-config and the administration program's account wizard and account page share, so that a password the
// tools accept is one a client can log in with, and one the gateway cannot take is refused where it is typed.
//
// A PASS line carries its password as the rest of the line after the command word and the blanks that follow it,
// without the blanks at the line's end: a password may hold blanks (RFC 1939's "PASS string"), and a client that
// pads the line still logs in. A command line is printable ASCII or TAB and at most kPOP3MaxCommandLine
// characters. So a password can be sent when it is 1 to kPOP3MaxPassword characters, each printable ASCII or TAB,
// and neither begins nor ends with a blank. A letter beyond ASCII, a control character or a zero byte cannot be.
//
// Works on its arguments only; any thread.
#include <string_view>

#include "foundation/POP3Limits.h"

enum class POP3PasswordProblem {
    None,          // a client can send it
    Empty,         // there is no password
    NotAscii,      // a character outside printable ASCII and TAB: a letter such as 'ä', a control character, a zero
    BlankAtAnEnd,  // a blank at its start or end, which the PASS line does not carry
    TooLong,       // longer than kPOP3MaxPassword
};

POP3PasswordProblem CheckPOP3Password(std::string_view password);

// Why a client cannot send the password, as a clause for the logs and tarvik-config ("it holds a blank at its
// start or end"); empty for None.
const char* POP3PasswordProblemText(POP3PasswordProblem problem);

// The password a PASS line carries: the rest of `line` after its command word (the text up to its first blank)
// and the blanks that follow it, without blanks at the end. Empty when there is none.
std::string_view PassLinePassword(std::string_view line);
