/*
 * Holds each user-interface text of the administration program in English and German in one
 * constant table, found by its StringId. Checks at compile time require each id in kAllStringIds
 * to have a non-empty text in both languages, each id to stand in one row only, and the table to
 * have as many rows as kAllStringIds has entries. The language comes from the locale variables or
 * is set by the program, and is kept in one atomic that every thread shares; LoadText reads it on
 * each call. FillText then puts a caller's values into the "%s" places of a loaded text, in their
 * order.
 */
#include "admin/core/StringTable.h"

#include <atomic>
#include <cstdlib>

namespace admintext {

namespace {

// One table row: an id with its text in each language. The rows are constexpr, so lookups and
// checks on them can run at compile time.
struct Row {
    // The key FindRow compares, as an unsigned number. EveryRowIsOnce keeps it unique across the
    // table, so the first match is the only match.
    StringId id;
    // The English text, a string literal that lasts as long as the program. LoadText hands out
    // this pointer itself, so callers must not free it or write to it.
    const char* english;
    // The German text. HasBoth treats a null pointer here the same as an empty text, and the
    // static_asserts below reject both.
    const char* german;
};

// clang-format off
constexpr Row kTable[] = {
    {StringId::NoAccount,
     "No account is set up. Please add an account first.",
     "Es ist kein Konto eingerichtet. Bitte legen Sie zuerst ein Konto an."},
    {StringId::SmtpServerEmpty,
     "SMTP-Server is empty! Please set a default SMTP-server.",
     "SMTP-Server ist leer! Bitte legen Sie einen Standard-SMTP-Server fest."},
    {StringId::CaptionAccounts, "Settings::Accounts", "Einstellungen::Konten"},
    {StringId::CaptionSettings, "Settings", "Einstellungen"},
    {StringId::CaptionAdvanced, "Settings::Advanced", "Einstellungen::Erweitert"},
    {StringId::CaptionSupport, "Settings::Support", "Einstellungen::Support"},
    {StringId::CaptionUpdate, "Info::Update", "Info::Update"},
    {StringId::ButtonFinish, "Finish", "Fertig stellen"},
    {StringId::ButtonCancel, "Cancel", "Abbrechen"},
    {StringId::ButtonApply, "Apply", "\xC3\x9C" "bernehmen"},
    {StringId::Placeholder,
     "Please select a child item of '%s'.",
     "Bitte w\xC3\xA4hlen Sie einen Unterpunkt von '%s'."},
    {StringId::SheetTitle, "Tarvik Mailvane Freehold v%s", "Tarvik Mailvane Freehold v%s"},
    {StringId::ChangesNotSaved,
     "Your settings changes were not saved.",
     "Ihre \xC3\x84nderungen an den Einstellungen wurden nicht gespeichert."},
    {StringId::ConfigRenamed,
     "%s\nconfig file '%s' renamed to '%s'",
     "%s\nKonfigurationsdatei '%s' in '%s' umbenannt"},
    {StringId::ConfigNotRenamed,
     "%s\nconfig file '%s' could not be renamed to '%s': %s\n"
     "The file stays as it is and is not overwritten.",
     "%s\nKonfigurationsdatei '%s' konnte nicht in '%s' umbenannt werden: %s\n"
     "Die Datei bleibt unver\xC3\xA4ndert und wird nicht \xC3\xBC" "berschrieben."},
    {StringId::SaveFailed,
     "The settings could not be saved to '%s': %s",
     "Die Einstellungen konnten nicht in '%s' gespeichert werden: %s"},
    {StringId::SaveRefused,
     "The configuration file '%s' could not be read and could not be moved aside, so it is not overwritten.",
     "Die Konfigurationsdatei '%s' konnte weder gelesen noch beiseitegelegt werden und wird daher nicht "
     "\xC3\xBC" "berschrieben."},
    {StringId::NoRightsIntro,
     "As user '%s' this program cannot save the settings:",
     "Als Benutzer '%s' kann dieses Programm die Einstellungen nicht speichern:"},
    {StringId::NoRightsPlace,
     "%s (only user '%s' may write there)",
     "%s (nur Benutzer '%s' darf dort schreiben)"},
    {StringId::NoRightsAdvice,
     "Start the program as that user to change the settings.",
     "Starten Sie das Programm als dieser Benutzer, um die Einstellungen zu \xC3\xA4ndern."},
    {StringId::LogFolderRefused,
     "No log files or exception reports are written to the log folder: %s",
     "In den Protokollordner werden keine Protokolldateien und Ausnahmeberichte geschrieben: %s"},
    {StringId::LogFolderIsLink,
     "%s is a link or no folder.",
     "%s ist eine Verkn\xC3\xBCpfung oder kein Ordner."},
    {StringId::LogFolderOfOtherUser,
     "%s belongs to user '%s'.",
     "%s geh\xC3\xB6rt dem Benutzer '%s'."},
    {StringId::ConfigBusy,
     "another program is changing the configuration and holds its lock '%s'. Please try again in a moment.",
     "ein anderes Programm \xC3\xA4ndert gerade die Konfiguration und h\xC3\xA4lt ihre Sperre '%s'. Bitte versuchen "
     "Sie es gleich noch einmal."},
    {StringId::ConfigChanged,
     "The configuration file '%s' was changed by another program after this program read it.\n\n"
     "Yes: read it again and show what it holds now; the changes made here since the last save are lost.\n"
     "No: save the settings shown here over it; the other program's changes are lost.\n"
     "Cancel: save nothing now.",
     "Die Konfigurationsdatei '%s' wurde von einem anderen Programm ge\xC3\xA4ndert, nachdem dieses Programm sie "
     "gelesen hat.\n\n"
     "Ja: Datei neu einlesen und anzeigen, was sie jetzt enth\xC3\xA4lt; die hier seit dem letzten Speichern "
     "vorgenommenen \xC3\x84nderungen gehen verloren.\n"
     "Nein: Die hier gezeigten Einstellungen dar\xC3\xBC" "ber speichern; die \xC3\x84nderungen des anderen "
     "Programms gehen verloren.\n"
     "Abbrechen: Jetzt nichts speichern."},
    {StringId::ConfigReloadFailed,
     "The configuration file '%s' could not be read again: %s\nNothing was saved.",
     "Die Konfigurationsdatei '%s' konnte nicht erneut gelesen werden: %s\nEs wurde nichts gespeichert."},
    {StringId::ConfigUnreadable,
     "The configuration file cannot be read: %s",
     "Die Konfigurationsdatei kann nicht gelesen werden: %s"},
    // The setup sheets and the dialogs without a caller.
    {StringId::ButtonOk, "OK", "OK"},
    {StringId::SetupWizardTitle, "Tarvik Mailvane setup wizard", "Tarvik Mailvane Setup Assistent"},
    {StringId::WelcomeHeading, "Welcome to Tarvik Mailvane...", "Willkommen bei Tarvik Mailvane..."},
    {StringId::WelcomeText,
     "This wizard will support you setting up Tarvik Mailvane. Click \"Continue\" in order to begin the wizard.",
     "Dieser Assistent unterst\xC3\xBCtzt Sie beim Einrichten von Tarvik Mailvane. Klicken Sie auf \"Weiter\", "
     "um den Assistenten zu beginnen."},
    {StringId::AdministratorTitle, "Tarvik Mailvane Administrator", "Tarvik Mailvane Administrator"},
    {StringId::ExceptionReportTitle, "Exception report", "Ausnahmebericht"},
    {StringId::ExceptionReportEmail, "Your e-mail address:", "Ihre E-Mail-Adresse:"},
    {StringId::ExceptionReportDescription, "What were you doing?", "Was haben Sie gerade getan?"},
    {StringId::ExceptionReportSupportId, "Support ID:", "Support-ID:"},
    {StringId::ExceptionReportSupportAddress, "Support address:", "Support-Adresse:"},
    {StringId::ButtonSend, "Send", "Senden"},
    {StringId::ButtonExit, "Exit", "Beenden"},
    {StringId::ButtonSave, "Save", "Speichern"},
    {StringId::ButtonDebug, "Debug", "Debuggen"},
    {StringId::ExceptionDetailTitle, "Exception details", "Details der Ausnahme"},
    {StringId::ExceptionDetailList, "Modules:", "Module:"},
    {StringId::ExceptionDetailText, "Details:", "Details:"},
    {StringId::WizardCaption,
     "Tarvik Mailvane account wizard",
     "Tarvik Mailvane Konto-Assistent"},
    {StringId::SingleAccount,
     "Single account",
     "Einzelkonto"},
    {StringId::WizardWelcomeTitle,
     "This is the Tarvik Mailvane account wizard.",
     "Dies ist der Tarvik Mailvane Konto-Assistent."},
    {StringId::WizardWelcomeText,
     "It will help you to create a new account for receiving emails from a POP3-mailbox (single or domain).",
     "Er hilft Ihnen, ein neues Konto f\xC3\xBCr den Empfang von E-Mails aus einem POP3-Postfach anzulegen (Einzel- oder Dom\xC3\xA4nenkonto)."},
    {StringId::WizardAddressHint,
     "The recipient's e-mail address is also used as user name for POP3 login.",
     "Die E-Mail-Adresse des Empf\xC3\xA4ngers ist auch der Benutzername f\xC3\xBCr die POP3-Anmeldung."},
    {StringId::DomainAccount,
     "Domain account",
     "Dom\xC3\xA4nenkonto"},
    {StringId::DeleteAccountQuestion,
     "Wollen Sie dieses Konto wirklich l\xC3\xB6schen?",
     "Wollen Sie dieses Konto wirklich l\xC3\xB6schen?"},
    {StringId::ButtonDelete,
     "Delete",
     "L\xC3\xB6schen"},
    {StringId::PasswordLabel,
     "Password:",
     "Passwort:"},
    {StringId::ButtonNew,
     "New",
     "Neu"},
    {StringId::NewAccount,
     "New Account",
     "Neues Konto"},
    {StringId::UnsavedChangesQuestion,
     "There are unsaved configuration changes.\nSave settings before starting the service?",
     "Es gibt ungespeicherte \xC3\x84nderungen der Konfiguration.\nEinstellungen vor dem Start des Dienstes speichern?"},
    {StringId::WizardIntro,
     "Choose single account to receive e-mails for one address only. A domain account collects e-mails for all addresses of a domain.",
     "W\xC3\xA4hlen Sie ein Einzelkonto, um E-Mails nur f\xC3\xBCr eine Adresse zu empfangen. Ein Dom\xC3\xA4nenkonto sammelt die E-Mails aller Adressen einer Dom\xC3\xA4ne."},
    {StringId::NoAccountsQuestion,
     "There are no accounts configured. Try to start the service anyways?",
     "Es sind keine Konten eingerichtet. Den Dienst trotzdem starten?"},
    {StringId::ButtonSearch,
     "Search...",
     "Suchen..."},
    {StringId::InvalidPortQuestion,
     "The POP3 port %s is invalid. Try to start the service anyways?",
     "Der POP3-Port %s ist ung\xC3\xBCltig. Den Dienst trotzdem starten?"},
    {StringId::ServiceStatusLabel,
     "Service status:",
     "Dienststatus:"},
    {StringId::ServiceRunning,
     "Running",
     "L\xC3\xA4uft"},
    {StringId::ServiceStopped,
     "Stopped",
     "Beendet"},
    {StringId::AddressIsLogin,
     "recipient's e-mail address = login user name",
     "E-Mail-Adresse des Empf\xC3\xA4ngers = Anmeldename"},
    {StringId::DomainIsLogin,
     "recipient's domain = login user name",
     "Dom\xC3\xA4ne des Empf\xC3\xA4ngers = Anmeldename"},
    {StringId::AccountFolderLabel,
     "Account folder:",
     "Kontoordner:"},
    {StringId::WizardDomainHint,
     "The recipient's domain is also used as user name for POP3 login.",
     "Die Dom\xC3\xA4ne des Empf\xC3\xA4ngers ist auch der Benutzername f\xC3\xBCr die POP3-Anmeldung."},
    {StringId::ChooseSettingsFolder,
     "Choose Settings Folder",
     "Einstellungsordner w\xC3\xA4hlen"},
    {StringId::ChooseDropFolder,
     "Choose Email Drop Folder",
     "E-Mail-Ablageordner w\xC3\xA4hlen"},
    {StringId::ChooseAccountFolder,
     "Choose Account Folder",
     "Kontoordner w\xC3\xA4hlen"},
    {StringId::ConfigMoved,
     "Config was moved to new folder:",
     "Die Konfiguration wurde in den neuen Ordner verschoben:"},
    {StringId::ErrorSelectingFolder,
     "Error selecting folder",
     "Fehler bei der Ordnerauswahl"},
    {StringId::UseFollowingIp,
     "Use following IP:",
     "Folgende IP verwenden:"},
    {StringId::PortLabel,
     "Port:",
     "Port:"},
    {StringId::NoLocalhost,
     "(Cannot bind to localhost / 127.0.0.1)",
     "(Keine Bindung an localhost / 127.0.0.1 m\xC3\xB6glich)"},
    {StringId::DropFolderLabel,
     "Email drop folder:",
     "E-Mail-Ablageordner:"},
    {StringId::DropFolderHint,
     "Mailvane is monitoring this folder, moving eml files to their respective account folders.",
     "Mailvane \xC3\xBC" "berwacht diesen Ordner und verschiebt eml-Dateien in die Ordner ihrer Konten."},
    {StringId::SettingsPathHint,
     "Config files are saved here. Log files are created in the subfolder \"Logs\".",
     "Hier werden die Konfigurationsdateien gespeichert. Protokolldateien entstehen im Unterordner \"Logs\"."},
    {StringId::AdvancedSettingsTab,
     "Advanced Settings",
     "Erweiterte Einstellungen"},
    {StringId::SettingsPathLabel,
     "Settings path:",
     "Einstellungspfad:"},
    {StringId::DropFolderEmpty,
     "Path to drop folder is empty. Default path was set.",
     "Der Pfad zum Ablageordner ist leer. Der Standardpfad wurde eingesetzt."},
    {StringId::CreateFolderQuestion,
     "Path is not existing. Create folder now?",
     "Der Pfad existiert nicht. Ordner jetzt anlegen?"},
    {StringId::EmailAddressLabel,
     "E-Mail address:",
     "E-Mail-Adresse:"},
    {StringId::ButtonRestart,
     "Restart",
     "Neu starten"},
    {StringId::EmailOptionsGroup,
     "Email options ( PreParsed )",
     "E-Mail-Optionen ( PreParsed )"},
    {StringId::HeaderFieldsTab,
     "E-Mail Header Fields",
     "E-Mail-Kopfzeilen"},
    {StringId::ColumnActive,
     "Active",
     "Aktiv"},
    {StringId::ColumnFieldName,
     "Field name",
     "Feldname"},
    {StringId::AccountsRoot,
     "Accounts",
     "Konten"},
    {StringId::AccountSettingsTab,
     "Settings",
     "Einstellungen"},
    {StringId::DomainLabel,
     "Domain:",
     "Dom\xC3\xA4ne:"},
    {StringId::ServiceStatusFailed,
     "GetServiceStatus failed with error: %s",
     "GetServiceStatus fehlgeschlagen mit Fehler: %s"},
    {StringId::StartFailed,
     "Start service failed: %s",
     "Der Dienst konnte nicht gestartet werden: %s"},
    {StringId::StopFailed,
     "Stop service failed: %s",
     "Der Dienst konnte nicht beendet werden: %s"},
    {StringId::ButtonStart,
     "Start",
     "Starten"},
    {StringId::ButtonStop,
     "Stop",
     "Beenden"},
    {StringId::SaveFailedStartQuestion,
     "The settings were not saved. Start the service with the configuration file as it is?",
     "Die Einstellungen wurden nicht gespeichert. Den Dienst mit der Konfigurationsdatei starten, wie sie ist?"},
    {StringId::PasswordEmpty,
     "Password is empty",
     "Das Passwort ist leer"},
    {StringId::ConnectionCheck,
     "Connection Check",
     "Verbindung pr\xC3\xBC" "fen"},
    {StringId::AddressInUse,
     "An account for this address already exists.",
     "F\xC3\xBCr diese Adresse gibt es schon ein Konto."},
    {StringId::MailboxInUse,
     "The account '%s' already uses the mailbox folder of this address.",
     "Das Konto '%s' verwendet den Postfachordner dieser Adresse schon."},
    {StringId::PortNotValid,
     "The port '%s' is not a number from 1 to 65535.",
     "Der Port '%s' ist keine Zahl von 1 bis 65535."},
    {StringId::ConfigNotMoved,
     "The configuration could not be moved to the folder %s: %s\nThe settings folder stays %s.",
     "Die Konfiguration konnte nicht in den Ordner %s verschoben werden: %s\nDer Einstellungsordner bleibt %s."},
    {StringId::NoConfigToMove,
     "The settings folder is now %s. There was no configuration file to move.",
     "Der Einstellungsordner ist jetzt %s. Es gab keine Konfigurationsdatei zu verschieben."},
    {StringId::ConfigKeptAsOld,
     "The configuration file that was there before was kept as %s.",
     "Die Konfigurationsdatei, die dort schon lag, wurde als %s aufbewahrt."},
    {StringId::SettingsPathEmpty,
     "The settings path is empty; the settings folder stays %s.",
     "Der Einstellungspfad ist leer; der Einstellungsordner bleibt %s."},
    {StringId::FolderOfOtherUser,
     "the folder belongs to user '%s'; a settings folder must belong to root or to the service's user '%s'",
     "der Ordner geh\xC3\xB6rt dem Benutzer '%s'; ein Einstellungsordner muss root oder dem Benutzer des Dienstes "
     "'%s' geh\xC3\xB6ren"},
    {StringId::FolderOpenToOthers,
     "other users may write into the folder (mode %s); only its owner may write into a settings folder",
     "andere Benutzer d\xC3\xBCrfen in den Ordner schreiben (Modus %s); in einen Einstellungsordner darf nur sein "
     "Besitzer schreiben"},
    {StringId::SettingsWayOfOtherUser,
     "the folder %s on its way belongs to user '%s', who could put a folder of its own in the place of what lies "
     "below it; every folder above a settings folder must belong to root",
     "der Ordner %s auf dem Weg dorthin geh\xC3\xB6rt dem Benutzer '%s', der einen eigenen Ordner an die Stelle "
     "dessen setzen k\xC3\xB6nnte, was darunter liegt; jeder Ordner \xC3\xBC""ber einem Einstellungsordner muss root "
     "geh\xC3\xB6ren"},
    {StringId::SettingsWayOpen,
     "other users may write into the folder %s on its way (mode %s), which is not sticky, so they could put a "
     "folder of their own in the place of what lies below it",
     "andere Benutzer d\xC3\xBCrfen in den Ordner %s auf dem Weg dorthin schreiben (Modus %s), und er hat kein "
     "Sticky-Bit; sie k\xC3\xB6nnten also einen eigenen Ordner an die Stelle dessen setzen, was darunter liegt"},
    {StringId::SettingsPathLink,
     "%s is a symbolic link; a settings folder is taken only by a path without links",
     "%s ist ein symbolischer Link; ein Einstellungsordner wird nur \xC3\xBC""ber einen Pfad ohne Links angenommen"},
    {StringId::SettingsPathNotFolder,
     "%s is not a folder",
     "%s ist kein Ordner"},
    {StringId::SettingsPathNotAbsolute,
     "%s is not an absolute path without '..'",
     "%s ist kein absoluter Pfad ohne '..'"},
    {StringId::SettingsPathCannotOpen,
     "%s cannot be opened: %s",
     "%s kann nicht ge\xC3\xB6""ffnet werden: %s"},
    {StringId::SettingsFolderRefused,
     "The settings folder %s that the registry names is not used: %s.\nNothing was read or written there, and the "
     "program ends. Give every folder above it to root, writable by nobody else (or sticky), and start the program "
     "again.",
     "Der Einstellungsordner %s, den die Registrierung nennt, wird nicht verwendet: %s.\nDort wurde nichts gelesen "
     "oder geschrieben, und das Programm endet. \xC3\x9C""bergeben Sie jeden Ordner dar\xC3\xBC""ber an root, "
     "f\xC3\xBCr niemanden sonst beschreibbar (oder mit Sticky-Bit), und starten Sie das Programm erneut."},
    {StringId::SettingsFolderNotStored,
     "The settings folder %s could not be stored in the registry: %s",
     "Der Einstellungsordner %s konnte nicht in der Registrierung gespeichert werden: %s"},
    {StringId::ValueNotSavable,
     "the value of %s holds a character that the configuration file cannot hold (a control character, or text "
     "that is not UTF-8)",
     "der Wert von %s enth\xC3\xA4lt ein Zeichen, das die Konfigurationsdatei nicht aufnehmen kann (ein "
     "Steuerzeichen oder Text, der kein UTF-8 ist)"},
    {StringId::AccountItem,
     "'%s' of the account %s",
     "'%s' des Kontos %s"},
    {StringId::ConfigTooLarge,
     "the settings would make a file larger than %s MiB, which neither the service nor this program reads",
     "die Einstellungen erg\xC3\xA4" "ben eine Datei von mehr als %s MiB, die weder der Dienst noch dieses Programm "
     "liest"},
    {StringId::AddressNoFolder,
     "This address cannot name a mailbox folder: it holds a '/' or a control character, or it is '.' or '..'.",
     "Diese Adresse kann keinen Postfachordner benennen: Sie enth\xC3\xA4lt ein '/' oder ein Steuerzeichen, "
     "oder sie ist '.' oder '..'."},
    {StringId::AddressNotEmail,
     "The service files mail only for an e-mail address such as name@example.com; this is none.",
     "Der Dienst legt E-Mails nur f\xC3\xBCr eine E-Mail-Adresse wie name@example.com ab; dies ist keine."},
    {StringId::AddressIsList,
     "An account has one address; this is a list of addresses. Make one account for each of them.",
     "Ein Konto hat eine Adresse; dies ist eine Liste von Adressen. Legen Sie f\xC3\xBCr jede ein eigenes Konto an."},
    {StringId::ServicePaused,
     "Paused",
     "Angehalten"},
    {StringId::AddressBlank,
     "The address is only blanks. Enter the recipient's e-mail address.",
     "Die Adresse besteht nur aus Leerzeichen. Geben Sie die E-Mail-Adresse des Empf\xC3\xA4ngers ein."},
    {StringId::PasswordNotAscii,
     "No POP3 client can log in with this password: it holds a character outside printable ASCII (a letter such "
     "as \xC3\xA4, or a control character).",
     "Mit diesem Passwort kann sich kein POP3-Client anmelden: Es enth\xC3\xA4lt ein Zeichen au\xC3\x9F" "erhalb "
     "des druckbaren ASCII (einen Buchstaben wie \xC3\xA4 oder ein Steuerzeichen)."},
    {StringId::PasswordBlankAtEnd,
     "No POP3 client can log in with this password: it begins or ends with a blank.",
     "Mit diesem Passwort kann sich kein POP3-Client anmelden: Es beginnt oder endet mit einem Leerzeichen."},
    {StringId::PasswordTooLong,
     "No POP3 client can log in with this password: it is longer than %s characters.",
     "Mit diesem Passwort kann sich kein POP3-Client anmelden: Es ist l\xC3\xA4nger als %s Zeichen."},
    {StringId::ServiceNotInstalled,
     "The service is not installed. To install it, run as root:",
     "Der Dienst ist nicht installiert. F\xC3\xBChren Sie als root aus, um ihn zu installieren:"},
    {StringId::NotInstalledState,
     "Not installed",
     "Nicht installiert"},
    {StringId::ConfigWaiting,
     "Another program is changing the configuration and holds its lock '%s'. Waiting for it, at most %s seconds ...",
     "Ein anderes Programm \xC3\xA4ndert gerade die Konfiguration und h\xC3\xA4lt ihre Sperre '%s'. Es wird darauf "
     "gewartet, h\xC3\xB6" "chstens %s Sekunden ..."},
    {StringId::PortRefusedNoSave,
     "The port '%s' is not a number from 1 to 65535. Nothing was saved: correct the port, then apply again; the other "
     "changes stay here until then.",
     "Der Port '%s' ist keine Zahl von 1 bis 65535. Es wurde nichts gespeichert: Korrigieren Sie den Port und "
     "\xC3\xBC" "bernehmen Sie dann erneut; die \xC3\xBC" "brigen \xC3\x84nderungen bleiben bis dahin erhalten."},
    // The support page and the support report.
    {StringId::WarningFileLink, "%s\r\nfile://%s\r\n", "%s\r\nfile://%s\r\n"},
    {StringId::SupportErrorDescription, "Error description", "Fehlerbeschreibung"},
    {StringId::SupportGroup, "Error Report", "Fehlerbericht"},
    {StringId::SupportIdLabel, "SupportID", "SupportID"},
    {StringId::SupportFromLabel, "From E-Mail", "Von E-Mail"},
    {StringId::SupportWhenLabel, "When did the error occur", "Wann trat der Fehler auf"},
    {StringId::SupportNewLineHint, "(New line = CTRL + RETURN)", "(Zeilenschaltung = STRG+ENTER)"},
    {StringId::SupportSend, "Send", "Senden"},
    {StringId::SupportNotSent,
     "Error creating or sending the support report. See log files for further information.",
     "Fehler beim Erstellen oder Senden des Fehlerberichts. Weitere Informationen finden Sie in den "
     "Protokolldateien."},
    {StringId::WarningDeleted, "%s deleted on POP3/IMAP Server!\r\n", "%s auf dem POP3/IMAP-Server gel\xC3\xB6scht!\r\n"},
    {StringId::SupportInvalidAddress,
     "Please specify a valid email address.",
     "Bitte geben Sie eine g\xC3\xBCltige E-Mail-Adresse an."},
    {StringId::SupportXMailer, "Tarvik Mailvane Version : %s", "Tarvik Mailvane Version : %s"},
    {StringId::SupportNoTime,
     "Please enter when and/or how often the error occured!",
     "Bitte geben Sie an, wann und/oder wie oft der Fehler aufgetreten ist!"},
    {StringId::SupportNoDescription,
     "Please describe the error as detailled as possible!",
     "Bitte beschreiben Sie den Fehler so genau wie m\xC3\xB6glich!"},
    {StringId::SupportArchiveCreated, "Support Report Archive created", "Archiv des Fehlerberichts erstellt"},
    {StringId::SupportArchiveFailed,
     "Support Report cannot create archive",
     "Das Archiv des Fehlerberichts kann nicht erstellt werden"},
    {StringId::SupportMailSentTo, "E-Mail was sent to", "E-Mail wurde gesendet an"},
    {StringId::SupportSending, "Sending the support report ...", "Der Fehlerbericht wird gesendet ..."},
    // The update page.
    {StringId::UpdateCheckDaily, "Automatically check for updates daily", "Automatisch auf Updates pr\xC3\xBC" "fen"},
    {StringId::UpdateNotifyPostmaster, "Notify postmaster via e-mail", "Postmaster via E-Mail benachrichtigen"},
    {StringId::UpdateDownloadAutomatically,
     "Download available updates automatically",
     "Verf\xC3\xBCgbare Updates automatisch herunterladen"},
    {StringId::UpdateInstallAfterDownload,
     "Install updates after download",
     "Updates nach dem Download installieren"},
    {StringId::UpdateServiceGroup, "Mailvane Service", "Mailvane Dienst"},
    {StringId::UpdateListHeading,
     "Available Updates for Tarvik Mailvane :",
     "Verf\xC3\xBCgbare Updates f\xC3\xBCr Tarvik Mailvane :"},
    {StringId::UpdateDownloadStatus, "Download Status", "Downloadstatus"},
    {StringId::UpdateSearch, "Search Updates", "Suche Updates"},
    {StringId::UpdateDownloadInstall, "Download && Install  Updates", "Installiere Updates"},
    {StringId::UpdateOpenError, "Open connection error: %s", "Verbindungsfehler: %s"},
    {StringId::UpdateConnected, "Connected ...", "Verbunden ..."},
    {StringId::UpdateChecking, "Check for updates ...", "Suche nach Updates ..."},
    {StringId::UpdateNothingNew, "No new version available.", "Keine neue Version verf\xC3\xBC" "gbar."},
    {StringId::UpdateCompleted, "Update completed successfully.", "Update erfolgreich abgeschlossen."},
    {StringId::UpdateConnecting, "Connecting to server :", "Verbinde mit Server :"},
    {StringId::UpdateNoServer, "No update server is configured.", "Es ist kein Update-Server eingerichtet."},
    {StringId::UpdateListNotFetched,
     "The update list could not be fetched: %s",
     "Die Update-Liste konnte nicht geladen werden: %s"},
    {StringId::UpdateListRefused, "The update list was refused: %s", "Die Update-Liste wurde abgelehnt: %s"},
    {StringId::UpdateFailed,
     "The update failed. See the log files for further information.",
     "Das Update ist fehlgeschlagen. Weitere Informationen finden Sie in den Protokolldateien."},
};
// clang-format on

constexpr const Row* FindRow(unsigned number) {
    // Linear search that returns the first row whose id equals `number`, or nullptr when no row
    // has it. It is constexpr, so the static_asserts below can run it while the program compiles.
    // It takes an unsigned number rather than a StringId so that HasBothTexts can test a number
    // that names no enumerator.
    for (const Row& row : kTable)
        if (static_cast<unsigned>(row.id) == number)
            return &row;
    // No row has this number. LoadText turns this into an empty text, and HasBoth turns it into
    // false.
    return nullptr;
}

// True only when a row exists for `number` and both of its texts are non-null and non-empty. For
// example, a row with "Finish" and "" gives false, and so does a number that has no row.
constexpr bool HasBoth(unsigned number) {
    // Reuses FindRow, so this check and LoadText agree on which row a number names.
    const Row* row = FindRow(number);
    // The null checks come before the [0] reads, and && stops at the first false, so a null text
    // is never dereferenced.
    return row && row->english && row->german && row->english[0] != '\0' && row->german[0] != '\0';
}

// Compile-time check that every id listed in kAllStringIds has a row with both texts. An
// enumerator that is left out of kAllStringIds is not checked here.
constexpr bool EveryIdHasBothTexts() {
    // Converts each id to the same unsigned form that FindRow compares, so the check finds exactly
    // the row that LoadText would find.
    for (StringId id : kAllStringIds)
        if (!HasBoth(static_cast<unsigned>(id)))
            return false;
    // Each listed id passed. The static_assert below needs this true value, or the build stops.
    return true;
}

// Compile-time check that no id stands in two rows. It compares every pair once, so for n rows it
// makes n·(n−1)/2 comparisons, all paid while compiling.
constexpr bool EveryRowIsOnce() {
    // Starting j at i + 1 skips comparing a row with itself and comparing the same pair twice.
    for (size_t i = 0; i < std::size(kTable); ++i)
        for (size_t j = i + 1; j < std::size(kTable); ++j)
            if (kTable[i].id == kTable[j].id)
                return false;
    // No two rows share an id, so FindRow's first match is the only match for its number.
    return true;
}

// The build fails when an id in kAllStringIds has no row, or has a row with a missing or empty
// text. This is why LoadText's "" fallback cannot be reached for a listed id.
static_assert(EveryIdHasBothTexts(), "every StringId needs an English and a German text");
// Stops a second row for the same id. Without this check, the later row would be silently shadowed
// by FindRow's first match.
static_assert(EveryRowIsOnce(), "a number stands once in the table");
// Each listed id has a row (first assert) and rows are unique (second). So equal counts leave no
// room for a row outside kAllStringIds, provided kAllStringIds lists each id once.
static_assert(std::size(kTable) == std::size(kAllStringIds), "every row has its StringId in kAllStringIds");

// The language that LoadText(id) uses, English until SetLanguage is called. It is atomic so that
// one thread can switch the language while another loads texts without a data race.
std::atomic<UiLanguage> g_Language{UiLanguage::English};

}  // namespace

// Maps a POSIX locale name to a UI language by its part before any codeset or modifier. Only "de"
// and "de_DE" give German; any other territory, such as "de_AT" or "de_CH", gives English.
UiLanguage LanguageOfLocale(std::string_view localeName) {
    // language[_territory][.codeset][@modifier]
    const size_t cut = localeName.find_first_of(".@");
    // With neither '.' nor '@' present, cut is npos and substr keeps the whole name. For example,
    // "de_DE.UTF-8" becomes "de_DE", "de@euro" becomes "de", and "C" stays "C".
    std::string_view name = localeName.substr(0, cut);
    // An exact match is needed. "deu" or "DE" do not match and fall through to English.
    if (name == "de" || name == "de_DE")
        return UiLanguage::German;
    // An empty name, "C", "POSIX" and every other language all end here.
    return UiLanguage::English;
}

// Picks the language from the environment. It follows the usual precedence for message texts:
// LC_ALL overrides LC_MESSAGES, which overrides LANG.
UiLanguage LanguageFromEnvironment() {
    // The first variable that is set and non-empty decides, even if it names a non-German locale.
    // For example, LC_ALL=C with LANG=de_DE gives English.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        // getenv returns null for a variable that is not set. That case is skipped like an empty
        // value.
        const char* value = std::getenv(variable);
        // An empty value counts as unset, so an empty LC_ALL still lets LC_MESSAGES or LANG
        // decide.
        if (value && *value)
            return LanguageOfLocale(value);
    }
    // None of the three variables is set to a non-empty value.
    return UiLanguage::English;
}

// Affects only later LoadText(id) calls. A text pointer that was loaded earlier still points to
// the old language's text.
void SetLanguage(UiLanguage language) {
    // The atomic store makes the new value visible to a GetLanguage call on another thread without
    // any further locking.
    g_Language.store(language);
}

// Returns the language last stored, or English when nothing has been stored yet.
UiLanguage GetLanguage() {
    return g_Language.load();
}

// Looks up the row for `id` and returns the text in `language`. It returns "" when no row exists,
// which the static_asserts rule out for every id in kAllStringIds. Any value of `language` other
// than German gets the English text.
const char* LoadText(StringId id, UiLanguage language) {
    // Uses the same unsigned conversion as the compile-time checks, so the row found here is one
    // those checks covered.
    const Row* row = FindRow(static_cast<unsigned>(id));
    // The empty literal means a caller never receives a null pointer, even for a number that has
    // no row.
    if (!row)
        return "";
    // The pointer refers to a literal in the static table, so it stays valid after the call and
    // after a language change.
    return language == UiLanguage::German ? row->german : row->english;
}

// Reads the shared language once, at this call. The result therefore follows whichever SetLanguage
// call happened before it.
const char* LoadText(StringId id) {
    // Delegates to the two-argument form, so both forms share one lookup and one fallback.
    return LoadText(id, GetLanguage());
}

// Runs the compile-time check at run time for any number, including numbers that name no
// enumerator. For such a number, or for a row with a missing text, it returns false.
bool HasBothTexts(unsigned number) {
    // Shares HasBoth with the static_asserts, so the run-time answer matches what the build
    // accepted.
    return HasBoth(number);
}

// The number of rows in the table. The static_assert above makes this equal to the number of
// entries in kAllStringIds.
size_t TableSize() {
    // std::size on the array is a compile-time constant, so this call does no counting.
    return std::size(kTable);
}

// Builds a text from `format`. Each "%s" takes the next field in order, and "%%" becomes one '%'.
// A "%s" with no field left stays as "%s", any other '%' sequence is copied as is, and extra
// fields are dropped. For example, "Port %s is %s%%" with {"70000"} gives "Port 70000 is %s%".
std::string FillText(std::string_view format, std::initializer_list<std::string_view> fields) {
    // Fields are appended as they are, and only the format is scanned. So a field that holds "%s"
    // or "%%" is never expanded.
    std::string text;
    // Only a starting size for the buffer. The string still grows when the inserted fields make it
    // longer than the format.
    text.reserve(format.size());
    // Walks the fields once, in order, so the first "%s" gets the first field and so on.
    auto next = fields.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        // A '%' in the last position has no following character. It falls through and is copied as
        // a plain '%'.
        if (format[i] == '%' && i + 1 < format.size()) {
            // Checked before "%s", so "%%s" gives "%s" as text and uses no field.
            if (format[i + 1] == '%') {
                text += '%';
                // Skips the second '%' so that it is not read again as the start of a new
                // sequence.
                ++i;
                continue;
            }
            // When the fields have run out, this test fails. The '%' is then copied below, and the
            // 's' follows on the next turn of the loop.
            if (format[i + 1] == 's' && next != fields.end()) {
                text += *next++;
                // Skips the 's' that belongs to the replaced sequence.
                ++i;
                continue;
            }
        }
        // Copies ordinary characters. It also copies a '%' that is not followed by '%' or by a
        // usable "%s".
        text += format[i];
    }
    // A format with no '%' comes back as an unchanged copy, whatever fields were given.
    return text;
}

}  // namespace admintext
