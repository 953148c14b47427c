// What a POP3 password may hold, and what a PASS line carries: the two must agree, so that every password the
// tools accept is one the gateway reads back from a client's PASS line.
#include "foundation/POP3Password.h"

#include <gtest/gtest.h>

#include <string>

TEST(POP3Password, WhatAClientCanSend) {
    const struct {
        std::string password;
        POP3PasswordProblem problem;
    } cases[] = {
        {"s3cret", POP3PasswordProblem::None},
        {"two words", POP3PasswordProblem::None},
        {"a  b\tc!~", POP3PasswordProblem::None},  // runs of blanks and a TAB inside are part of it
        {"\tpw", POP3PasswordProblem::None},       // a TAB is no blank: a PASS line keeps it
        {std::string(kPOP3MaxPassword, 'y'), POP3PasswordProblem::None},
        {"", POP3PasswordProblem::Empty},
        {"p\xC3\xA4sswort", POP3PasswordProblem::NotAscii},
        {std::string("a\0b", 3), POP3PasswordProblem::NotAscii},
        {"bell\a", POP3PasswordProblem::NotAscii},
        {"del\x7f", POP3PasswordProblem::NotAscii},
        {" lead", POP3PasswordProblem::BlankAtAnEnd},
        {"trail ", POP3PasswordProblem::BlankAtAnEnd},
        {" ", POP3PasswordProblem::BlankAtAnEnd},
        {std::string(kPOP3MaxPassword + 1, 'x'), POP3PasswordProblem::TooLong},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckPOP3Password(c.password), c.problem) << c.password;
        EXPECT_EQ(*POP3PasswordProblemText(c.problem) == '\0', c.problem == POP3PasswordProblem::None);
        // Every password that can be sent comes back whole from the line a client sends for it.
        if (c.problem == POP3PasswordProblem::None) {
            EXPECT_EQ(PassLinePassword("PASS " + c.password), c.password);
        }
    }
}

TEST(POP3Password, APassLineCarriesTheRestOfTheLine) {
    const struct {
        const char* line;
        const char* password;
    } cases[] = {
        {"PASS secret", "secret"},
        {"PASS two words", "two words"},
        {"pass  two  words  ", "two  words"},  // the blanks after the word and at the end are the line's
        {"PASS a\tb", "a\tb"},
        {"PASS", ""},
        {"PASS   ", ""},
        {"PASS\tsecret", ""},  // no blank after the command word: no argument
    };
    for (const auto& c : cases)
        EXPECT_EQ(PassLinePassword(c.line), c.password) << c.line;
}
