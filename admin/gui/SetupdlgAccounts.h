#pragma once
// The page "Settings::Accounts": on the left a tree with the root "Accounts" and one node per account, with a "New
// Account" button; on the right one tab with the fields of the account the tree shows. The page owns the list
// operations (new through the account wizard, delete, switching the shown account, apply); the fields dialog loads
// an account into its fields and stores them back. Both work on the model's account list; the file is written by
// the shared apply. The rules themselves are in admin/core/AccountRules.h.
//
// User-interface thread only. The sheet owns the page; the page owns its tree and the fields dialog.
#include <QTreeWidget>
#include <string>

#include "admin/gui/ExtResizablePropertyPageNew.h"

class CSetupdlgAccountsContainer;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QRadioButton;
class QTabWidget;

// The fields of the shown account.
class CSetupdlgAccounts : public QWidget {
    Q_OBJECT

  public:
    CSetupdlgAccounts(CSetupdlgAccountsContainer& container, QWidget* parent);

    bool OnInitDialog();
    bool IsInitialised() const { return m_bInitialised; }

    // Fills the fields from the account with that mailbox name (any case); with no such account the loaded values
    // stay. Returns 1.
    int LoadAccount(const std::string& name);
    // Stores the fields into the account the page shows, and clears the modified flag.
    void SaveAccount();
    // Whether the fields may be stored: an address that was changed must be one the service can use and no other
    // account has, a password that was changed one a POP3 client can send (the wizard's checks); the reason for a
    // refusal stands below the field. An address or password as it was loaded is kept, and a problem the service
    // has with it is shown all the same.
    bool CanStore();
    // Puts the focus on the field whose value is refused, the address first.
    void FocusRefusedField();
    // The root hides the fields; an account shows and loads them.
    void ShowAccountFields(bool isRoot, const std::string& name);
    // The account wizard, then the new account.
    void RunAccountWizard();
    // A change: the dialog's flag, and (for a change) the model's and the page's.
    void SetModified(bool flag);
    bool IsModified() const { return m_bModified; }

    QLineEdit* AddressEdit() const { return m_pAddress; }
    QLineEdit* PasswordEdit() const { return m_pPassword; }
    QLineEdit* FolderEdit() const { return m_pFolder; }
    QPushButton* SearchButton() const { return m_pSearch; }
    QRadioButton* SingleButton() const { return m_pSingle; }
    QRadioButton* DomainButton() const { return m_pDomain; }
    QLabel* RefusalLabel() const { return m_pRefusal; }
    QLabel* PasswordRefusalLabel() const { return m_pPasswordRefusal; }

    void OnBrowseAccountFolder();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void OnFieldChanged();
    // Shows why the address in the field is refused (nothing when it is not); true when it may be stored.
    bool ShowAddressRefusal();
    // The same for the password.
    bool ShowPasswordRefusal();
    void OnSingleAccount();
    void OnDomainAccount();
    void OnKillFocusPassword();

    CSetupdlgAccountsContainer& m_Container;
    // The shown account and the values loaded with it.
    std::string m_ShownName;
    std::string m_DataFolder;
    std::string m_cstrUsername;
    std::string m_cstrPassword;
    bool m_Domain = false;
    bool m_bModified = false;
    bool m_bInitialised = false;

    QRadioButton* m_pSingle = nullptr;
    QRadioButton* m_pDomain = nullptr;
    QLabel* m_pAddressLabel = nullptr;
    QLineEdit* m_pAddress = nullptr;
    QLabel* m_pAddressHint = nullptr;
    QLabel* m_pRefusal = nullptr;  // why the address is refused, or what the service makes of a stored one
    QLabel* m_pPasswordLabel = nullptr;
    QLineEdit* m_pPassword = nullptr;
    QLabel* m_pPasswordRefusal = nullptr;  // why the password is refused, or what a client makes of a stored one
    QLabel* m_pFolderLabel = nullptr;
    QLineEdit* m_pFolder = nullptr;
    QPushButton* m_pSearch = nullptr;
};

// The account tree: its context menu belongs to the page. Whichever way a node is selected (a left or right click,
// the keys), the page shows it: the highlighted account is the one shown and acted on.
class CAccountTree : public QTreeWidget {
    Q_OBJECT

  public:
    explicit CAccountTree(CSetupdlgAccountsContainer& container, QWidget* parent);

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    CSetupdlgAccountsContainer& m_Container;
};

class CSetupdlgAccountsContainer : public CExtResizablePropertyPageNew {
    Q_OBJECT

  public:
    CSetupdlgAccountsContainer(CTarvikMvaneApp& app, admin::CMessageBoxes& boxes, const QString& caption = QString(),
                               QWidget* parent = nullptr);
    ~CSetupdlgAccountsContainer() override;

    bool OnInitDialog() override;
    bool OnApply() override;
    bool OnKillActive() override;
    QSize TemplateSize() const override;

    void OnAccountSelChanged();
    // The context menu at a point of the tree's viewport.
    void OnContextMenu(const QPoint& point);
    // The menu of the root (New) or of an account (Delete, Connection Check).
    QMenu* BuildContextMenu(bool root);
    void OnNewAccount();
    void OnDeleteAccount();
    // A node for the account, last under the root, selected.
    void AddAccountItem(const std::string& name);

    // Whether the shown node may be left: the root always, an account when its fields are unchanged or may be
    // stored; otherwise the reason stands below the refused field, which gets the focus.
    bool CanLeaveAccount();

    // The node shown last: its text, and whether it is the root.
    const std::string& CurrentAccountName() const { return m_CurrentName; }
    bool CurrentIsRoot() const { return m_CurrentIsRoot; }

    CTarvikMvaneApp& Application() const { return App(); }
    admin::CMessageBoxes& MessageBoxes() const { return Boxes(); }
    QTreeWidget* Tree() const { return m_pTree; }
    QTreeWidgetItem* RootItem() const { return m_pRoot; }
    QPushButton* NewAccountButton() const { return m_pNewAccount; }
    QTabWidget* Tabs() const { return m_pTabs; }
    CSetupdlgAccounts* Fields() const { return m_pFields; }

  private:
    CAccountTree* m_pTree = nullptr;
    QTreeWidgetItem* m_pRoot = nullptr;
    QPushButton* m_pNewAccount = nullptr;
    QTabWidget* m_pTabs = nullptr;
    CSetupdlgAccounts* m_pFields = nullptr;
    std::string m_CurrentName;
    bool m_CurrentIsRoot = true;
    bool m_bInitialised = false;
};
