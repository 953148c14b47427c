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
    NoAccount = 103,               // CheckAccountAndSmtpConfig without any account
    SmtpServerEmpty = 106,         // CheckAccountAndSmtpConfig without an SMTP server
    CaptionAccounts = 166,         // "Settings::Accounts"
    CaptionSettings = 169,         // "Settings"
    CaptionAdvanced = 181,         // "Settings::Advanced"
    CaptionSupport = 232,          // "Settings::Support"
    CaptionUpdate = 608,           // "Info::Update"
    ButtonFinish = 686,            // the sheet's OK button
    ButtonCancel = 687,            // the sheet's Cancel button
    ButtonApply = 688,             // the sheet's Apply button
    Placeholder = 30001,           // "Please select a child item of '%s'."
    SheetTitle = 30002,            // "Tarvik Mailvane Freehold v%s"
    ChangesNotSaved = 30003,       // the sheet was cancelled
    ConfigRenamed = 30004,         // an unreadable configuration was moved to its backup name
    ConfigNotRenamed = 30005,      // ... and could not be moved
    SaveFailed = 30006,            // the configuration could not be written
    SaveRefused = 30007,           // the unreadable configuration that stayed is not written over
    NoRightsIntro = 30008,         // start-up without the rights to save: first line
    NoRightsPlace = 30009,         // ... one line per place that cannot be written
    NoRightsAdvice = 30010,        // ... the last line
    LogFolderRefused = 30011,      // the log folder is not the program's to write into: why
    LogFolderIsLink = 30012,       // ... it is a link or no folder
    LogFolderOfOtherUser = 30013,  // ... it belongs to another user
    ConfigBusy = 30014,            // why a save failed: another program holds the configuration's lock
    ConfigChanged = 30015,         // the file changed since it was read: read it again, save over it, or neither
    ConfigReloadFailed = 30016,    // ... it could not be read again
    ConfigUnreadable = 30017,      // the configuration file cannot be read at all: why
    // clang-format off
    ButtonOk = 250,                 // the input box's OK button
    SetupWizardTitle = 562,         // the setup wizard's title
    WelcomeHeading = 606,           // the setup wizard's welcome page: heading
    WelcomeText = 607,              // ... and text
    AdministratorTitle = 697,       // the program's own message box without a caption
    ExceptionReportTitle = 30201,   // the exception report dialog: caption
    ExceptionReportEmail = 30202,   // ... its fields
    ExceptionReportDescription = 30203,
    ExceptionReportSupportId = 30204,
    ExceptionReportSupportAddress = 30205,
    ButtonSend = 30206,             // ... its buttons
    ButtonExit = 30207,
    ButtonSave = 30208,
    ButtonDebug = 30209,
    ExceptionDetailTitle = 30210,   // the exception detail dialog: caption
    ExceptionDetailList = 30211,    // ... the heading of its list
    ExceptionDetailText = 30212,    // ... the heading of its text
    // clang-format on
    // --- service page, account pages and wizard, advanced and receive pages, receiver fields ---
    WizardCaption = 90,            // "Tarvik Mailvane account wizard"
    SingleAccount = 92,            // radio button of the account type
    WizardWelcomeTitle = 116,      // the welcome page's first line
    WizardWelcomeText = 117,       // ... and its second
    WizardAddressHint = 129,       // the wizard's line above the address
    DomainAccount = 132,           // radio button of the account type
    DeleteAccountQuestion = 143,   // asked before an account is deleted
    ButtonDelete = 149,            // "Delete"
    PasswordLabel = 156,           // "Password:"
    ButtonNew = 167,               // "New"
    NewAccount = 175,              // "New Account"
    UnsavedChangesQuestion = 176,  // asked before a start with unsaved changes
    WizardIntro = 177,             // the wizard's first text
    NoAccountsQuestion = 187,      // asked before a start without accounts
    ButtonSearch = 192,            // "Search..."
    InvalidPortQuestion = 199,     // asked before a start with a port outside 1 to 65535
    ServiceStatusLabel = 214,      // "Service status:"
    ServiceRunning = 216,          // "Running"
    ServiceStopped = 218,          // "Stopped"
    AddressIsLogin = 221,          // the hint beside the account's address
    DomainIsLogin = 223,           // ... for a domain account
    AccountFolderLabel = 228,      // "Account folder:"
    WizardDomainHint = 231,        // the wizard's line above a domain
    ChooseSettingsFolder = 233,    // folder browser titles
    ChooseDropFolder = 235,
    ChooseAccountFolder = 238,
    ConfigMoved = 241,           // "Config was moved to new folder:"
    ErrorSelectingFolder = 243,  // a folder browser that gave no folder
    UseFollowingIp = 245,        // "Use following IP:"
    PortLabel = 247,             // "Port:"
    NoLocalhost = 249,           // the hint below the address list
    DropFolderLabel = 251,       // "Email drop folder:"
    DropFolderHint = 253,        // what the service does with the drop folder
    SettingsPathHint = 255,      // what lives in the settings folder
    AdvancedSettingsTab = 256,   // "Advanced Settings"
    SettingsPathLabel = 257,     // "Settings path:"
    DropFolderEmpty = 265,       // the drop folder was empty at apply
    CreateFolderQuestion = 267,  // a missing drop folder at apply
    EmailAddressLabel = 268,     // "E-Mail address:"
    ButtonRestart = 272,         // "Restart"
    EmailOptionsGroup = 287,     // the receiver fields' group box
    HeaderFieldsTab = 617,       // "E-Mail Header Fields"
    ColumnActive = 624,          // grid column captions
    ColumnFieldName = 626,
    AccountsRoot = 673,               // the account tree's root
    AccountSettingsTab = 712,         // the account fields' tab
    DomainLabel = 768,                // "Domain:"
    ServiceStatusFailed = 30101,      // "GetServiceStatus failed with error: %s"
    StartFailed = 30102,              // "Start service failed: %s"
    StopFailed = 30103,               // "Stop service failed: %s"
    ButtonStart = 30104,              // "Start"
    ButtonStop = 30105,               // "Stop"
    SaveFailedStartQuestion = 30106,  // the save before a start failed: start anyway?
    PasswordEmpty = 30107,            // "Password is empty"
    ConnectionCheck = 30108,          // the account menu's third entry
    AddressInUse = 30109,             // why the wizard refuses an address
    MailboxInUse = 30110,             // ... or its mailbox folder
    PortNotValid = 30111,             // the port field holds no port
    ConfigNotMoved = 30112,           // a new settings folder whose configuration could not be moved
    NoConfigToMove = 30113,           // a new settings folder with no configuration to take along
    ConfigKeptAsOld = 30114,          // the file that was in the new folder was kept under another name
    SettingsPathEmpty = 30115,        // the settings path field was emptied
    SettingsFolderNotStored = 30116,  // the new settings folder could not be stored in the registry
    ValueNotSavable = 30117,          // a value the configuration file cannot hold: which one
    AccountItem = 30118,              // ... when it is an account's
    ConfigTooLarge = 30119,           // the configuration would be larger than the readers take
    AddressNoFolder = 30120,          // why the wizard refuses an address: it cannot name a mailbox folder
    AddressNotEmail = 30121,          // ... or it is no e-mail address the service files mail for
    AddressIsList = 30122,            // ... or it is several addresses
    ServicePaused = 30123,            // the service page's state: "Paused"
    AddressBlank = 30140,             // why an address is refused: it is blanks only
    PasswordNotAscii = 30141,         // why a password is refused: a character a POP3 command cannot carry
    FolderOfOtherUser = 30160,        // why a settings folder is refused: it belongs to another user
    FolderOpenToOthers = 30161,       // ... or others may write into it
    SettingsWayOfOtherUser = 30162,   // ... a folder on its way belongs to another user
    SettingsWayOpen = 30163,          // ... others may write into a folder on its way, which is not sticky
    SettingsPathLink = 30164,         // ... a folder of the path is a symbolic link
    SettingsPathNotFolder = 30165,    // ... a name of the path is no folder
    SettingsPathNotAbsolute = 30166,  // ... the path does not start at '/', or goes through ".."
    SettingsPathCannotOpen = 30167,   // ... a folder of the path cannot be opened
    SettingsFolderRefused = 30168,    // the start refuses the settings folder that the registry names
    PasswordBlankAtEnd = 30142,       // ... a blank at its start or end
    PasswordTooLong = 30143,          // ... longer than a PASS command carries
    ServiceNotInstalled = 30144,      // the service page without an installed service: how to install it
    NotInstalledState = 30145,        // ... and its state
    ConfigWaiting = 30146,            // a save waits for the lock another program holds
    PortRefusedNoSave = 30147,        // the sheet's Apply refused a port before it saved anything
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
    SupportSending = 30305,  // shown while the report is being sent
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
    UpdateOpenError = 647,  // "Open connection error: %s", filled with the reason
    UpdateConnected = 648,
    UpdateChecking = 649,
    UpdateNothingNew = 650,
    UpdateCompleted = 651,
    UpdateConnecting = 676,        // "Connecting to server :", the host follows
    UpdateNoServer = 30301,        // no update server is configured
    UpdateListNotFetched = 30302,  // the update list could not be fetched: the reason
    UpdateListRefused = 30303,     // the update list was refused: the reason
    UpdateFailed = 30304,          // a download or an installation failed
};

// Every StringId, for the checks of the table.
// clang-format off
inline constexpr StringId kAllStringIds[] = {
    StringId::NoAccount,       StringId::SmtpServerEmpty, StringId::CaptionAccounts,  StringId::CaptionSettings,
    StringId::CaptionAdvanced, StringId::CaptionSupport,  StringId::CaptionUpdate,    StringId::ButtonFinish,
    StringId::ButtonCancel,    StringId::ButtonApply,     StringId::Placeholder,      StringId::SheetTitle,
    StringId::ChangesNotSaved, StringId::ConfigRenamed,   StringId::ConfigNotRenamed, StringId::SaveFailed,
    StringId::SaveRefused,     StringId::NoRightsIntro,   StringId::NoRightsPlace,    StringId::NoRightsAdvice,
    StringId::LogFolderRefused, StringId::LogFolderIsLink, StringId::LogFolderOfOtherUser,
    StringId::ConfigBusy, StringId::ConfigChanged, StringId::ConfigReloadFailed, StringId::ConfigUnreadable,
    StringId::ButtonOk, StringId::SetupWizardTitle, StringId::WelcomeHeading, StringId::WelcomeText,
    StringId::AdministratorTitle, StringId::ExceptionReportTitle, StringId::ExceptionReportEmail,
    StringId::ExceptionReportDescription, StringId::ExceptionReportSupportId, StringId::ExceptionReportSupportAddress,
    StringId::ButtonSend, StringId::ButtonExit, StringId::ButtonSave, StringId::ButtonDebug,
    StringId::ExceptionDetailTitle, StringId::ExceptionDetailList, StringId::ExceptionDetailText,
    StringId::WizardCaption,
    StringId::SingleAccount,
    StringId::WizardWelcomeTitle,
    StringId::WizardWelcomeText,
    StringId::WizardAddressHint,
    StringId::DomainAccount,
    StringId::DeleteAccountQuestion,
    StringId::ButtonDelete,
    StringId::PasswordLabel,
    StringId::ButtonNew,
    StringId::NewAccount,
    StringId::UnsavedChangesQuestion,
    StringId::WizardIntro,
    StringId::NoAccountsQuestion,
    StringId::ButtonSearch,
    StringId::InvalidPortQuestion,
    StringId::ServiceStatusLabel,
    StringId::ServiceRunning,
    StringId::ServiceStopped,
    StringId::AddressIsLogin,
    StringId::DomainIsLogin,
    StringId::AccountFolderLabel,
    StringId::WizardDomainHint,
    StringId::ChooseSettingsFolder,
    StringId::ChooseDropFolder,
    StringId::ChooseAccountFolder,
    StringId::ConfigMoved,
    StringId::ErrorSelectingFolder,
    StringId::UseFollowingIp,
    StringId::PortLabel,
    StringId::NoLocalhost,
    StringId::DropFolderLabel,
    StringId::DropFolderHint,
    StringId::SettingsPathHint,
    StringId::AdvancedSettingsTab,
    StringId::SettingsPathLabel,
    StringId::DropFolderEmpty,
    StringId::CreateFolderQuestion,
    StringId::EmailAddressLabel,
    StringId::ButtonRestart,
    StringId::EmailOptionsGroup,
    StringId::HeaderFieldsTab,
    StringId::ColumnActive,
    StringId::ColumnFieldName,
    StringId::AccountsRoot,
    StringId::AccountSettingsTab,
    StringId::DomainLabel,
    StringId::ServiceStatusFailed,
    StringId::StartFailed,
    StringId::StopFailed,
    StringId::ButtonStart,
    StringId::ButtonStop,
    StringId::SaveFailedStartQuestion,
    StringId::PasswordEmpty,
    StringId::ConnectionCheck,
    StringId::AddressInUse,
    StringId::MailboxInUse,
    StringId::PortNotValid,
    StringId::ConfigNotMoved,
    StringId::NoConfigToMove,
    StringId::ConfigKeptAsOld,
    StringId::SettingsPathEmpty,
    StringId::SettingsFolderNotStored,
    StringId::ValueNotSavable,
    StringId::AccountItem,
    StringId::ConfigTooLarge,
    StringId::AddressNoFolder,
    StringId::AddressNotEmail,
    StringId::AddressIsList,
    StringId::ServicePaused,
    StringId::AddressBlank,
    StringId::PasswordNotAscii,
    StringId::FolderOfOtherUser,
    StringId::FolderOpenToOthers,
    StringId::SettingsWayOfOtherUser,
    StringId::SettingsWayOpen,
    StringId::SettingsPathLink,
    StringId::SettingsPathNotFolder,
    StringId::SettingsPathNotAbsolute,
    StringId::SettingsPathCannotOpen,
    StringId::SettingsFolderRefused,
    StringId::PasswordBlankAtEnd,
    StringId::PasswordTooLong,
    StringId::ServiceNotInstalled,
    StringId::NotInstalledState,
    StringId::ConfigWaiting,
    StringId::PortRefusedNoSave,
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
