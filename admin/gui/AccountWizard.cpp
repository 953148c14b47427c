/*
 * Builds the account wizard and its pages. The wizard fixes its size the first time it is shown,
 * to the size its pages ask for. The address and password page builds its controls at construction
 * and checks the fields again on every keystroke through the account rules. It turns Finish on or
 * off through completeChanged, and shows the first refusal reason below the fields. Finish checks
 * once more, copies the answers into public members and marks the configuration modified. The
 * welcome page is two wrapped labels and nothing else.
 */
#include "admin/gui/AccountWizard.h"

#include <QDesktopServices>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QUrl>
#include <QVBoxLayout>

#include "admin/core/AccountRules.h"
#include "admin/core/MasterConfig.h"
#include "admin/core/StringTable.h"
#include "admin/gui/QtText.h"
#include "admin/gui/WarningLabel.h"

using admintext::StringId;

namespace {

// The product's web page.
constexpr const char* kProductPage = "https://www.tarvik-mailvane.example/";

}  // namespace

// --- the wizard ---

CPropSheetAccountWizard::CPropSheetAccountWizard(const QString& caption, QWidget* parent, int firstPage)
    : QWizard(parent) {
    setWindowTitle(caption);
    setWizardStyle(QWizard::ClassicStyle);
    // Neither the first page nor the last one gets a Back button; with a single page there is no
    // Back at all.
    setOptions(QWizard::NoBackButtonOnStartPage | QWizard::NoBackButtonOnLastPage);
    // The sheet's own word, not the toolkit's: a German administrator knows "Fertig stellen" from the system's
    // wizards, and the settings sheet says the same.
    setButtonText(QWizard::FinishButton, Text(StringId::ButtonFinish));
    // Only a positive id replaces the start page; the default 0 leaves QWizard's own choice, the
    // page with the lowest id.
    if (firstPage > 0)
        setStartId(firstPage);
}

// Looks the caption up in the string table once, then hands it to the text constructor.
CPropSheetAccountWizard::CPropSheetAccountWizard(admintext::StringId caption, QWidget* parent, int firstPage)
    : CPropSheetAccountWizard(Text(caption), parent, firstPage) {}

void CPropSheetAccountWizard::showEvent(QShowEvent* event) {
    // Runs only on the first show, so the fixed size is taken once, before QWizard shows the
    // window; later shows keep that size.
    if (!m_Initialised)
        OnInitDialog();
    QWizard::showEvent(event);
}

void CPropSheetAccountWizard::OnInitDialog() {
    m_Initialised = true;
    setSizeGripEnabled(false);
    // adjustSize takes the size from the pages' size hints. setFixedSize then sets the minimum and
    // maximum to it, so the window cannot be resized, which is why the grip is off.
    adjustSize();
    setFixedSize(size());
}

void CPropSheetAccountWizard::OpenProductPage(int, int) {
    QDesktopServices::openUrl(QUrl(QString::fromLatin1(kProductPage)));
}

// --- the address and password page ---

CAccwizAccname::CAccwizAccname(CMasterConfig& config, QWidget* parent) : QWizardPage(parent), m_Config(config) {
    // Builds the controls at construction, so they exist before QWizard calls initializePage,
    // which reads them.
    OnInitDialog();
}

void CAccwizAccname::OnInitDialog() {
    setTitle(Text(StringId::WizardCaption));
    auto* layout = new QVBoxLayout(this);
    m_pIntro = new QLabel(Text(StringId::WizardIntro), this);
    m_pIntro->setWordWrap(true);
    m_pIntro->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_pIntro);

    m_pSingle = new QRadioButton(Text(StringId::SingleAccount), this);
    m_pDomain = new QRadioButton(Text(StringId::DomainAccount), this);
    // Single is checked and both choices are disabled, so neither clicked handler can fire. The
    // hint and the label keep their single-account texts.
    m_pSingle->setChecked(true);
    m_pDomain->setChecked(false);
    m_pSingle->setEnabled(false);
    m_pDomain->setEnabled(false);
    connect(m_pSingle, &QRadioButton::clicked, this, &CAccwizAccname::OnSingleAccount);
    connect(m_pDomain, &QRadioButton::clicked, this, &CAccwizAccname::OnDomainAccount);
    auto* types = new QHBoxLayout;
    types->addWidget(m_pSingle);
    types->addWidget(m_pDomain);
    types->addStretch(1);
    layout->addLayout(types);

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);

    m_pHint = new QLabel(Text(StringId::WizardAddressHint), this);
    m_pHint->setWordWrap(true);
    layout->addWidget(m_pHint);

    auto* fields = new QGridLayout;
    m_pAddressLabel = new QLabel(Text(StringId::EmailAddressLabel), this);
    m_pAddress = new QLineEdit(this);
    m_pPasswordLabel = new QLabel(Text(StringId::PasswordLabel), this);
    m_pPassword = new QLineEdit(this);
    m_pPassword->setEchoMode(QLineEdit::Password);
    // The buddies send each label's mnemonic to its field.
    m_pAddressLabel->setBuddy(m_pAddress);
    m_pPasswordLabel->setBuddy(m_pPassword);
    fields->addWidget(m_pAddressLabel, 0, 0);
    fields->addWidget(m_pAddress, 0, 1);
    fields->addWidget(m_pPasswordLabel, 1, 0);
    fields->addWidget(m_pPassword, 1, 1);
    fields->setColumnStretch(1, 1);
    layout->addLayout(fields);

    m_pRefusal = NewWarningLabel(this);
    // Room for the longest reason, so the wizard's fixed size never cuts it.
    m_pRefusal->setMinimumHeight(3 * m_pRefusal->fontMetrics().lineSpacing());
    layout->addWidget(m_pRefusal);
    layout->addStretch(1);

    // Each change in either field checks the page again, so Finish and the reason follow the
    // typing.
    connect(m_pAddress, &QLineEdit::textChanged, this, [this] { ValidateInput(); });
    connect(m_pPassword, &QLineEdit::textChanged, this, [this] { ValidateInput(); });
}

void CAccwizAccname::OnSingleAccount() {
    m_pHint->setText(Text(StringId::WizardAddressHint));
    m_pAddressLabel->setText(Text(StringId::EmailAddressLabel));
}

// Swaps the hint and the field label to their domain texts. OnSingleAccount swaps them back.
void CAccwizAccname::OnDomainAccount() {
    m_pHint->setText(Text(StringId::WizardDomainHint));
    m_pAddressLabel->setText(Text(StringId::DomainLabel));
}

bool CAccwizAccname::ValidateInput() {
    const std::string typed = m_pAddress->text().toStdString();
    // Both answer members get the text on every check, not only on Finish.
    m_Address = m_Address2 = typed;
    const admin::AddressVerdict verdict = admin::CheckNewAccountAddress(m_Config, typed);
    m_Password = m_pPassword->text().toStdString();
    // A password no POP3 client can send would make an account nobody can fetch mail from.
    const std::string passwordRefusal = admin::PasswordRefusalText(m_Password);
    // Finish needs all three: an address of Kind::Free, a non-empty password, and no refusal text
    // for the password. For example, a free address with an empty password gives false.
    const bool ok = verdict.kind == admin::AddressVerdict::Kind::Free && !m_Password.empty() && passwordRefusal.empty();
    // The address's reason first; the password's when the address is fine.
    const std::string addressRefusal = admin::AddressRefusalText(verdict);
    m_pRefusal->setText(FromUtf8(addressRefusal.empty() ? passwordRefusal : addressRefusal));
    // completeChanged goes out only when the state flips, and after m_FinishEnabled is set.
    // isComplete returns that member, so QWizard reads the new value when it updates the button.
    if (ok != m_FinishEnabled) {
        m_FinishEnabled = ok;
        emit completeChanged();
    }
    return ok;
}

void CAccwizAccname::initializePage() {
    // Runs when the page comes up, so with both fields empty Finish starts off and the label shows
    // the current reason.
    ValidateInput();
}

// QWizard calls this on Finish; returning false keeps the wizard open on this page.
bool CAccwizAccname::validatePage() {
    // Finish: the answers as they stand now.
    if (!ValidateInput())
        return false;
    m_Domain = m_pDomain->isChecked();
    m_Password = m_pPassword->text().toStdString();
    m_Address = m_Address2 = m_pAddress->text().toStdString();
    // The configuration is marked for the next save only after Finish is accepted.
    m_Config.m_bModified = 1;
    return true;
}

// --- the welcome page ---

CAccwizWelcome::CAccwizWelcome(QWidget* parent) : QWizardPage(parent) {
    // Only the title and the text, stacked, with the stretch below them.
    auto* layout = new QVBoxLayout(this);
    m_pTitle = new QLabel(Text(StringId::WizardWelcomeTitle), this);
    m_pText = new QLabel(Text(StringId::WizardWelcomeText), this);
    m_pTitle->setWordWrap(true);
    m_pText->setWordWrap(true);
    layout->addWidget(m_pTitle);
    layout->addWidget(m_pText);
    layout->addStretch(1);
}
