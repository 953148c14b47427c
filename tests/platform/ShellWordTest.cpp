/*
 * Checks that ShellWord turns any name into a single bash word on one line that bash reads back as
 * the same bytes, and that PrintableName escapes control bytes, DEL and backslash as \xHH. Each
 * quoted word is run through a real bash to prove the round trip.
 */
#include "platform/ShellWord.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

// What bash makes of `line`: the words it runs printf with, each ended by a NUL.
std::string WordsInBash(const std::string& line) {
    const std::string script = "/tmp/tarvik-shellword-" + std::to_string(::getpid()) + ".sh";
    FILE* file = std::fopen(script.c_str(), "w");
    if (!file)
        return "(no script)";
    // printf '%s\0' prints every word it receives followed by a NUL, showing exactly how bash
    // split and expanded the line; "%%" keeps fprintf from reading it as a format.
    std::fprintf(file, "printf '%%s\\0' %s\n", line.c_str());
    std::fclose(file);
    FILE* pipe = ::popen(("bash " + script).c_str(), "r");
    std::string out;
    char buffer[256];
    size_t n;
    while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    if (pipe)
        ::pclose(pipe);
    std::remove(script.c_str());
    return out;
}

TEST(ShellWord, EveryNameIsOneWordOnOneLineAndStaysTheSameName) {
    struct Case {
        std::string name;
        std::string word;  // as printed
    };
    // Safe names stay bare; others are single-quoted with an inner quote as '\''; control bytes
    // switch to $'...' where backslash and quote are escaped as well; an empty name or a leading
    // '=' is quoted too.
    const Case cases[] = {
        {"/var/spool/tarvikmailvane/drop", "/var/spool/tarvikmailvane/drop"},
        {"nobody:", "nobody:"},
        {"/home/q /etc", "'/home/q /etc'"},
        {"/x; rm -rf /", "'/x; rm -rf /'"},
        {"it's", "'it'\\''s'"},
        {"$(id)`id`*?[a]~", "'$(id)`id`*?[a]~'"},
        {"l\ntarvik-handover: all given back", "$'l\\x0Atarvik-handover: all given back'"},
        {"a\\b'c\x1b[31m", "$'a\\x5Cb\\x27c\\x1B[31m'"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"", "''"},
        {"=ls", "'=ls'"},
    };
    for (const Case& c : cases) {
        const std::string word = platform::ShellWord(c.name);
        EXPECT_EQ(word, c.word) << c.name;
        EXPECT_EQ(word.find('\n'), std::string::npos) << c.name;
        // Two copies joined by a space must come back as two separate words, each equal to the
        // name.
        EXPECT_EQ(WordsInBash(word + " " + word), c.name + '\0' + c.name + '\0') << word;
    }
}

TEST(ShellWord, APrintableNameHoldsNoControlCharacter) {
    EXPECT_EQ(platform::PrintableName("/var/q /etc"), "/var/q /etc");
    EXPECT_EQ(platform::PrintableName("l\ntarvik-handover: done\r\x7f\\"),
              "l\\x0Atarvik-handover: done\\x0D\\x7F\\x5C");
}

}  // namespace
