#pragma once
// The account wizard: one page that asks for the recipient's e-mail address (also the POP3 user name) and the POP3
// password, and allows Finish only when both are there, the service can use the address and no account has it or
// its mailbox yet, and a POP3 client can send the password (admin/core/AccountRules.h); the reason for a refused
// address or password shows below the fields. The account
// page runs it modally and makes the account from its answers. A welcome page exists too; the program does not put it
// into the wizard.
//
// User-interface thread only. The wizard owns its pages; whoever runs it owns the wizard (a local object).
#include <QWizard>
#include <QWizardPage>
#include <string>

#include "admin/core/StringTable.h"

class CMasterConfig;
class QLabel;
class QLineEdit;
class QRadioButton;

class CPropSheetAccountWizard : public QWizard {
    Q_OBJECT

  public:
    // The caption as a text or as a number of the string table; the wizard starts at `firstPage`.
    explicit CPropSheetAccountWizard(const QString& caption = QString(), QWidget* parent = nullptr, int firstPage = 0);
    explicit CPropSheetAccountWizard(admintext::StringId caption, QWidget* parent = nullptr, int firstPage = 0);

    // Opens the product's web page. Nothing in the program calls it.
    virtual void OpenProductPage(int data, int command);

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    // The wizard has a fixed size: the size its page asks for.
    void OnInitDialog();
    bool m_Initialised = false;
};

// The page that asks for the address and the password.
class CAccwizAccname : public QWizardPage {
    Q_OBJECT

  public:
    // `config` is where the existing accounts are looked up and whose modified flag Finish sets.
    explicit CAccwizAccname(CMasterConfig& config, QWidget* parent = nullptr);

    // Decides whether Finish is allowed and says why not when the address is refused.
    bool ValidateInput();

    // QWizardPage: the page's activation, Finish's state, and Finish itself.
    void initializePage() override;
    bool isComplete() const override { return m_FinishEnabled; }
    bool validatePage() override;

    // The answers, read by the caller after Finish.
    std::string m_Address;   // the typed address
    std::string m_Address2;  // its second copy
    std::string m_Password;
    bool m_Domain = false;  // the domain choice: always false, the choice is disabled

    QLineEdit* AddressEdit() const { return m_pAddress; }
    QLineEdit* PasswordEdit() const { return m_pPassword; }
    QRadioButton* SingleButton() const { return m_pSingle; }
    QRadioButton* DomainButton() const { return m_pDomain; }
    QLabel* RefusalLabel() const { return m_pRefusal; }

  private:
    void OnInitDialog();
    void OnSingleAccount();
    void OnDomainAccount();

    CMasterConfig& m_Config;
    bool m_FinishEnabled = false;
    QLabel* m_pIntro = nullptr;  // the account types
    QRadioButton* m_pSingle = nullptr;
    QRadioButton* m_pDomain = nullptr;
    QLabel* m_pHint = nullptr;  // what the address is for
    QLabel* m_pAddressLabel = nullptr;
    QLineEdit* m_pAddress = nullptr;
    QLabel* m_pPasswordLabel = nullptr;
    QLineEdit* m_pPassword = nullptr;
    QLabel* m_pRefusal = nullptr;  // why Finish is not allowed: the address's reason, else the password's
};

// The welcome page of the wizard; the program never shows it.
class CAccwizWelcome : public QWizardPage {
    Q_OBJECT

  public:
    explicit CAccwizWelcome(QWidget* parent = nullptr);

  private:
    QLabel* m_pTitle = nullptr;
    QLabel* m_pText = nullptr;
};
