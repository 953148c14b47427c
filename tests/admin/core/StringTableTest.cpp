/*
 * Tests the admin program's two-language string table. The header's enumeration is checked against
 * the id list, and each id must have an English and a German text. The cases also cover the global
 * language that LoadText uses when no language is given, how a locale or the environment picks the
 * language, and how FillText fills %s fields. Two tests change process-wide state (the current
 * language, locale variables) and put it back so the later tests see the original setting.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "admin/core/StringTable.h"

namespace {

using admintext::StringId;
using admintext::UiLanguage;

// Builds the path from TARVIK_SOURCE_DIR, which the build must define. If the file cannot be
// opened the result is empty, so the following find returns npos and the assert fails.
std::string ReadSource(const std::string& relative) {
    std::ifstream in(std::string(TARVIK_SOURCE_DIR) + "/" + relative);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every number the program can use is a StringId; the header's enumeration is read as text, so a number added
// there but forgotten in the list of ids (and so never checked) fails here.
TEST(StringTable, EveryNumberOfTheProgramHasBothLanguages) {
    const std::string header = ReadSource("admin/core/StringTable.h");
    const size_t begin = header.find("enum class StringId");
    // The first "};" after the enum's start closes its body. If begin is npos, this find also
    // returns npos and the next line stops the test.
    const size_t end = header.find("};", begin);
    ASSERT_NE(begin, std::string::npos);
    const std::string body = header.substr(begin, end - begin);
    std::set<unsigned> declared;
    // Only entries written as "Name = number," with an explicit number and a trailing comma are
    // counted. For example, "ButtonFinish = 3," puts 3 in group 2.
    const std::regex entry(R"((\w+)\s*=\s*(\d+),)");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), entry); it != std::sregex_iterator(); ++it)
        declared.insert(static_cast<unsigned>(std::stoul((*it)[2])));

    std::set<unsigned> listed;
    for (StringId id : admintext::kAllStringIds)
        listed.insert(static_cast<unsigned>(id));
    // Comparing sets catches numbers in either direction: declared but not listed, or listed but
    // not declared. Duplicates in the list collapse, so the next line also requires TableSize to
    // equal the number of distinct ids.
    EXPECT_EQ(declared, listed);
    EXPECT_EQ(admintext::TableSize(), listed.size());
    for (unsigned number : declared) {
        EXPECT_TRUE(admintext::HasBothTexts(number)) << number;
        EXPECT_STRNE(admintext::LoadText(static_cast<StringId>(number), UiLanguage::English), "") << number;
        EXPECT_STRNE(admintext::LoadText(static_cast<StringId>(number), UiLanguage::German), "") << number;
    }
    // An id with no entry is not an error: it reports false and loads an empty text.
    EXPECT_FALSE(admintext::HasBothTexts(4711));
    EXPECT_STREQ(admintext::LoadText(static_cast<StringId>(4711), UiLanguage::German), "");
}

TEST(StringTable, ButtonsAndCaptionsInBothLanguages) {
    const struct {
        StringId id;
        const char* english;
        const char* german;
    } cases[] = {
        {StringId::ButtonFinish, "Finish", "Fertig stellen"},
        {StringId::ButtonCancel, "Cancel", "Abbrechen"},
        {StringId::ButtonApply, "Apply",
         "\xC3\x9C"
         "bernehmen"},
        {StringId::CaptionSettings, "Settings", "Einstellungen"},
        {StringId::CaptionUpdate, "Info::Update", "Info::Update"},
        {StringId::Placeholder, "Please select a child item of '%s'.",
         "Bitte w\xC3\xA4hlen Sie einen Unterpunkt von '%s'."},
        // A stopped service and its Stop button in the words of the system's own service tools; "angehalten" is
        // a paused service.
        {StringId::ServiceRunning, "Running", "L\xC3\xA4uft"},
        {StringId::ServiceStopped, "Stopped", "Beendet"},
        {StringId::ButtonStop, "Stop", "Beenden"},
        {StringId::StopFailed, "Stop service failed: %s", "Der Dienst konnte nicht beendet werden: %s"},
        {StringId::UpdateDownloadStatus, "Download Status", "Downloadstatus"},
    };
    // STREQ compares the characters byte for byte, so the escaped German texts must match exactly.
    for (const auto& c : cases) {
        EXPECT_STREQ(admintext::LoadText(c.id, UiLanguage::English), c.english);
        EXPECT_STREQ(admintext::LoadText(c.id, UiLanguage::German), c.german);
    }
    // The program's language chooses.
    admintext::SetLanguage(UiLanguage::German);
    // Without a language argument, LoadText follows the last SetLanguage call. The test ends on
    // English so the tests after it start from that setting.
    EXPECT_STREQ(admintext::LoadText(StringId::ButtonFinish), "Fertig stellen");
    admintext::SetLanguage(UiLanguage::English);
    EXPECT_STREQ(admintext::LoadText(StringId::ButtonFinish), "Finish");
}

TEST(StringTable, TheLocaleChoosesGermanOnlyForGermany) {
    const struct {
        const char* locale;
        UiLanguage language;
    } cases[] = {
        {"de_DE.UTF-8", UiLanguage::German},  {"de_DE", UiLanguage::German},
        {"de_DE@euro", UiLanguage::German},   {"de", UiLanguage::German},
        {"de.UTF-8", UiLanguage::German},     {"de_AT.UTF-8", UiLanguage::English},
        {"en_US.UTF-8", UiLanguage::English}, {"fr_FR", UiLanguage::English},
        {"C", UiLanguage::English},           {"", UiLanguage::English},
        {"deu", UiLanguage::English},
    };
    // Only the language code "de", alone or with territory DE, selects German. "de_AT", the
    // three-letter "deu", "C" and the empty string all give English.
    for (const auto& c : cases)
        EXPECT_EQ(admintext::LanguageOfLocale(c.locale), c.language) << c.locale;
}

// Records each variable's value and whether it was set at all, so the end of the test can tell an
// unset variable from an empty one.
TEST(StringTable, EnvironmentOrderIsAllMessagesLang) {
    struct Saved {
        const char* name;
        std::string value;
        bool had;
    } saved[] = {{"LC_ALL", "", false}, {"LC_MESSAGES", "", false}, {"LANG", "", false}};
    for (Saved& s : saved)
        if (const char* v = ::getenv(s.name)) {
            s.value = v;
            s.had = true;
        }
    // Every call sets or unsets all three variables, so no value carries over from the previous
    // case. A null pointer means the variable is unset.
    auto set = [](const char* all, const char* messages, const char* lang) {
        for (auto [name, value] : {std::pair{"LC_ALL", all}, {"LC_MESSAGES", messages}, {"LANG", lang}}) {
            if (value)
                ::setenv(name, value, 1);
            else
                ::unsetenv(name);
        }
        return admintext::LanguageFromEnvironment();
    };
    EXPECT_EQ(set(nullptr, nullptr, "de_DE.UTF-8"), UiLanguage::German);
    // LC_ALL wins over LC_MESSAGES, which wins over LANG. The first non-empty one decides.
    EXPECT_EQ(set(nullptr, "en_US.UTF-8", "de_DE.UTF-8"), UiLanguage::English);
    EXPECT_EQ(set("de_DE.UTF-8", "en_US.UTF-8", nullptr), UiLanguage::German);
    EXPECT_EQ(set("", "", "de_DE.UTF-8"), UiLanguage::German);  // empty ones do not count
    EXPECT_EQ(set(nullptr, nullptr, nullptr), UiLanguage::English);
    // Restores the saved environment so other tests see the original locale variables.
    for (const Saved& s : saved) {
        if (s.had)
            ::setenv(s.name, s.value.c_str(), 1);
        else
            ::unsetenv(s.name);
    }
}

TEST(StringTable, FillTextTakesFieldsInOrderAndNothingElse) {
    using admintext::FillText;
    // Fields replace %s in order, and %% becomes a single %.
    EXPECT_EQ(FillText("a %s b %s c", {"1", "2"}), "a 1 b 2 c");
    EXPECT_EQ(FillText("100%% of '%s'", {"x"}), "100% of 'x'");
    EXPECT_EQ(FillText("%s and %s", {"only"}), "only and %s");  // no field left: stays as it is
    EXPECT_EQ(FillText("%s", {"%s %d %n"}), "%s %d %n");        // a field is never read as a format
    // An unknown specifier and a trailing lone % are copied unchanged, and the unused field is
    // ignored.
    EXPECT_EQ(FillText("%d%", {"x"}), "%d%");
}

}  // namespace
