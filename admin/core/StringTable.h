#pragma once
// The administration program's string table: every text it shows, in English and in German under one number.
// The user-interface language is chosen once at start-up from the locale; any language but German gives English.
//
// Numbers below 30000 are the table's own numbers of the original program; texts that it wrote into the code
// instead (the sheet's placeholder and title, the start-up and save messages) have numbers from 30001 on, so that
// they exist in German too. A text is fetched by its StringId; every StringId has a row with both languages,
// which StringTable.cpp checks at compile time.
//
// Formats hold "%s" fields only; fill them with FillText, never with printf, so a text can never read an argument
// that is not there.
#include <initializer_list>
#include <string>
#include <string_view>

namespace admintext {

// The user-interface languages by their Windows language numbers, as the start-up's debug text shows them.
enum class UiLanguage : int { English = 1033, German = 1031 };

enum class StringId : unsigned {
    NoAccount = 103,           // CheckAccountAndSmtpConfig without any account
    SmtpServerEmpty = 106,     // CheckAccountAndSmtpConfig without an SMTP server
    CaptionAccounts = 166,     // "Settings::Accounts"
    CaptionSettings = 169,     // "Settings"
    CaptionAdvanced = 181,     // "Settings::Advanced"
    CaptionSupport = 232,      // "Settings::Support"
    CaptionUpdate = 608,       // "Info::Update"
    ButtonFinish = 686,        // the sheet's OK button
    ButtonCancel = 687,        // the sheet's Cancel button
    ButtonApply = 688,         // the sheet's Apply button
    Placeholder = 30001,       // "Please select a child item of '%s'."
    SheetTitle = 30002,        // "Tarvik Mailvane Freehold v%s"
    ChangesNotSaved = 30003,   // the sheet was cancelled
    ConfigRenamed = 30004,     // an unreadable configuration was moved to its backup name
    ConfigNotRenamed = 30005,  // ... and could not be moved
    SaveFailed = 30006,        // the configuration could not be written
    SaveRefused = 30007,       // the unreadable configuration that stayed is not written over
    NoRightsIntro = 30008,     // start-up without the rights to save: first line
    NoRightsPlace = 30009,     // ... one line per place that cannot be written
    NoRightsAdvice = 30010,    // ... the last line
    // The support page and the support report.
    WarningFileLink = 94,  // the warning mail of kind 2: a text and a link to a file
    SupportErrorDescription = 163,
    SupportGroup = 234,
    SupportIdLabel = 236,
    SupportFromLabel = 239,
    SupportWhenLabel = 240,
    SupportNewLineHint = 242,
    SupportSend = 244,
    SupportNotSent = 263,  // "Error creating or sending the support report. ..."
    WarningDeleted = 644,  // the warning mail of kind 4
    SupportInvalidAddress = 663,
    SupportXMailer = 682,  // "Tarvik Mailvane Version : %s"
    SupportNoTime = 705,
    SupportNoDescription = 706,
    SupportArchiveCreated = 740,
    SupportArchiveFailed = 741,
    SupportMailSentTo = 742,
    SupportSending = 30105,  // shown while the report is being sent
    // The update page.
    UpdateCheckDaily = 203,
    UpdateNotifyPostmaster = 207,
    UpdateDownloadAutomatically = 210,
    UpdateInstallAfterDownload = 212,
    UpdateServiceGroup = 261,
    UpdateListHeading = 609,
    UpdateDownloadStatus = 610,
    UpdateSearch = 611,
    UpdateDownloadInstall = 612,
    UpdateOpenError = 647,  // "Open connection error %s", filled with "1"
    UpdateConnected = 648,
    UpdateChecking = 649,
    UpdateNothingNew = 650,
    UpdateCompleted = 651,
    UpdateConnecting = 676,        // "Connecting to server :", the host follows
    UpdateNoServer = 30101,        // no update server is configured
    UpdateListNotFetched = 30102,  // the update list could not be fetched: the reason
    UpdateListRefused = 30103,     // the update list was refused: the reason
    UpdateFailed = 30104,          // a download or an installation failed
};

// Every StringId, for the checks of the table.
// clang-format off
inline constexpr StringId kAllStringIds[] = {
    StringId::NoAccount,       StringId::SmtpServerEmpty, StringId::CaptionAccounts,  StringId::CaptionSettings,
    StringId::CaptionAdvanced, StringId::CaptionSupport,  StringId::CaptionUpdate,    StringId::ButtonFinish,
    StringId::ButtonCancel,    StringId::ButtonApply,     StringId::Placeholder,      StringId::SheetTitle,
    StringId::ChangesNotSaved, StringId::ConfigRenamed,   StringId::ConfigNotRenamed, StringId::SaveFailed,
    StringId::SaveRefused,     StringId::NoRightsIntro,   StringId::NoRightsPlace,    StringId::NoRightsAdvice,
    StringId::WarningFileLink, StringId::SupportErrorDescription, StringId::SupportGroup, StringId::SupportIdLabel,
    StringId::SupportFromLabel, StringId::SupportWhenLabel, StringId::SupportNewLineHint, StringId::SupportSend,
    StringId::SupportNotSent, StringId::WarningDeleted, StringId::SupportInvalidAddress, StringId::SupportXMailer,
    StringId::SupportNoTime, StringId::SupportNoDescription, StringId::SupportArchiveCreated,
    StringId::SupportArchiveFailed, StringId::SupportMailSentTo, StringId::SupportSending,
    StringId::UpdateCheckDaily, StringId::UpdateNotifyPostmaster, StringId::UpdateDownloadAutomatically,
    StringId::UpdateInstallAfterDownload, StringId::UpdateServiceGroup, StringId::UpdateListHeading,
    StringId::UpdateDownloadStatus, StringId::UpdateSearch, StringId::UpdateDownloadInstall, StringId::UpdateOpenError,
    StringId::UpdateConnected, StringId::UpdateChecking, StringId::UpdateNothingNew, StringId::UpdateCompleted,
    StringId::UpdateConnecting, StringId::UpdateNoServer, StringId::UpdateListNotFetched, StringId::UpdateListRefused,
    StringId::UpdateFailed,
};
// clang-format on

// The language a locale name chooses ("de_DE.UTF-8", "de_DE@euro", "de"): German for German as spoken in
// Germany or without a territory, English for everything else, other German territories included.
UiLanguage LanguageOfLocale(std::string_view localeName);
// The language of the process's locale settings: LC_ALL, else LC_MESSAGES, else LANG (the first one set).
UiLanguage LanguageFromEnvironment();

// The program's language, chosen at start-up; English until then.
void SetLanguage(UiLanguage language);
UiLanguage GetLanguage();

// The text of a number in a language, or in the program's language; never null (an unknown number gives "").
const char* LoadText(StringId id, UiLanguage language);
const char* LoadText(StringId id);
// Whether the table holds the number with a text in both languages.
bool HasBothTexts(unsigned number);
// How many rows the table has.
size_t TableSize();

// The format with each "%s" replaced by the next field, in order, and "%%" by "%"; a "%s" without a field
// left stays as it is.
std::string FillText(std::string_view format, std::initializer_list<std::string_view> fields);

}  // namespace admintext
