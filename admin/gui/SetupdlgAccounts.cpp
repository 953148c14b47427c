#include "admin/gui/SetupdlgAccounts.h"

#include <QContextMenuEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "admin/core/AccountRules.h"
#include "admin/core/AdvancedSettings.h"
#include "admin/core/MasterConfig.h"
#include "admin/core/StringTable.h"
#include "admin/core/TarvikMvaneApp.h"
#include "admin/gui/AccountWizard.h"
#include "admin/gui/FolderBrowser.h"
#include "admin/gui/FolderEdit.h"
#include "admin/gui/QtText.h"
#include "admin/gui/WarningLabel.h"
#include "foundation/Format.h"

using admintext::LoadText;
using admintext::StringId;

// --- the fields of one account ---

CSetupdlgAccounts::CSetupdlgAccounts(CSetupdlgAccountsContainer& container, QWidget* parent)
    : QWidget(parent), m_Container(container) {}

bool CSetupdlgAccounts::OnInitDialog() {
    auto* grid = new QGridLayout(this);
    m_pSingle = new QRadioButton(Text(StringId::SingleAccount), this);
    m_pDomain = new QRadioButton(Text(StringId::DomainAccount), this);
    m_pSingle->setEnabled(false);
    m_pDomain->setEnabled(false);
    auto* types = new QHBoxLayout;
    types->addWidget(m_pSingle);
    types->addWidget(m_pDomain);
    types->addStretch(1);
    grid->addLayout(types, 0, 0, 1, 3);

    m_pAddressLabel = new QLabel(Text(StringId::EmailAddressLabel), this);
    m_pAddress = new QLineEdit(this);
    m_pAddressHint = new QLabel(Text(StringId::AddressIsLogin), this);
    m_pAddressHint->setWordWrap(true);
    m_pRefusal = NewWarningLabel(this);
    m_pRefusal->hide();
    m_pPasswordLabel = new QLabel(Text(StringId::PasswordLabel), this);
    m_pPassword = new QLineEdit(this);
    m_pPassword->setEchoMode(QLineEdit::Password);
    m_pPasswordRefusal = NewWarningLabel(this);
    m_pPasswordRefusal->hide();
    m_pFolderLabel = new QLabel(Text(StringId::AccountFolderLabel), this);
    // The folder is used exactly as typed: paths here are case-sensitive.
    m_pFolder = new QLineEdit(this);
    ShowFolderStart(m_pFolder);
    m_pSearch = new QPushButton(Text(StringId::ButtonSearch), this);
    grid->addWidget(m_pAddressLabel, 1, 0);
    grid->addWidget(m_pAddress, 1, 1, 1, 2);
    grid->addWidget(m_pAddressHint, 2, 1, 1, 2);
    grid->addWidget(m_pRefusal, 3, 1, 1, 2);
    grid->addWidget(m_pPasswordLabel, 4, 0);
    grid->addWidget(m_pPassword, 4, 1, 1, 2);
    grid->addWidget(m_pPasswordRefusal, 5, 1, 1, 2);
    grid->addWidget(m_pFolderLabel, 6, 0);
    grid->addWidget(m_pFolder, 6, 1);
    grid->addWidget(m_pSearch, 6, 2);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(7, 1);

    connect(m_pAddress, &QLineEdit::textChanged, this, &CSetupdlgAccounts::OnFieldChanged);
    connect(m_pPassword, &QLineEdit::textChanged, this, &CSetupdlgAccounts::OnFieldChanged);
    connect(m_pFolder, &QLineEdit::textChanged, this, &CSetupdlgAccounts::OnFieldChanged);
    connect(m_pSingle, &QRadioButton::clicked, this, &CSetupdlgAccounts::OnSingleAccount);
    connect(m_pDomain, &QRadioButton::clicked, this, &CSetupdlgAccounts::OnDomainAccount);
    connect(m_pSearch, &QPushButton::clicked, this, &CSetupdlgAccounts::OnBrowseAccountFolder);
    m_pPassword->installEventFilter(this);
    m_bInitialised = true;
    return true;
}

void CSetupdlgAccounts::SetModified(bool flag) {
    if (!m_bInitialised)
        return;
    m_bModified = flag;
    // Only a change reaches the model: clearing it here would hide the other pages' changes from the next save.
    if (flag)
        m_Container.MarkModelModified();
}

void CSetupdlgAccounts::OnFieldChanged() {
    // Every difference from the loaded value counts, letter case included.
    if (m_pAddress->text().toStdString() != m_cstrUsername || m_pPassword->text().toStdString() != m_cstrPassword ||
        m_pFolder->text().toStdString() != m_DataFolder)
        SetModified(true);
    ShowAddressRefusal();
    ShowPasswordRefusal();
}

bool CSetupdlgAccounts::ShowAddressRefusal() {
    const admin::CAccounts* account = m_Container.Application().m_Config.FindAccount(m_ShownName);
    const std::string typed = m_pAddress->text().toStdString();
    // An account that is gone has nothing left to store.
    if (!account) {
        m_pRefusal->hide();
        return true;
    }
    // The address as loaded (one saved before this check existed, say) stays the account's until it is changed;
    // what the service makes of it is said all the same. An emptied field keeps it too.
    const bool changed = typed != m_cstrUsername && !typed.empty();
    const admin::AddressVerdict verdict =
        admin::CheckAccountAddress(m_Container.Application().m_Config, m_ShownName, changed ? typed : m_cstrUsername);
    const std::string reason = admin::AddressRefusalText(verdict);
    m_pRefusal->setText(FromUtf8(reason));
    m_pRefusal->setVisible(!reason.empty());
    return !changed || verdict.kind == admin::AddressVerdict::Kind::Free;
}

bool CSetupdlgAccounts::ShowPasswordRefusal() {
    // An account that is gone has nothing left to store.
    if (!m_Container.Application().m_Config.FindAccount(m_ShownName)) {
        m_pPasswordRefusal->hide();
        return true;
    }
    // As the address: the loaded password stays until it is changed, and an emptied field keeps it too.
    const std::string typed = m_pPassword->text().toStdString();
    const bool changed = typed != m_cstrPassword && !typed.empty();
    const std::string reason = admin::PasswordRefusalText(changed ? typed : m_cstrPassword);
    m_pPasswordRefusal->setText(FromUtf8(reason));
    m_pPasswordRefusal->setVisible(!reason.empty());
    return !changed || reason.empty();
}

bool CSetupdlgAccounts::CanStore() {
    const bool address = ShowAddressRefusal();
    const bool password = ShowPasswordRefusal();
    return address && password;
}

void CSetupdlgAccounts::FocusRefusedField() {
    if (!ShowAddressRefusal())
        m_pAddress->setFocus();
    else if (!ShowPasswordRefusal())
        m_pPassword->setFocus();
}

void CSetupdlgAccounts::OnSingleAccount() {
    m_pAddressHint->setText(Text(StringId::AddressIsLogin));
    m_pAddressLabel->setText(Text(StringId::EmailAddressLabel));
    if (m_pDomain->isChecked() != m_Domain)
        SetModified(true);
}

void CSetupdlgAccounts::OnDomainAccount() {
    m_pAddressHint->setText(Text(StringId::DomainIsLogin));
    m_pAddressLabel->setText(Text(StringId::DomainLabel));
    if (m_pDomain->isChecked() != m_Domain)
        SetModified(true);
}

bool CSetupdlgAccounts::eventFilter(QObject* watched, QEvent* event) {
    // The box is shown once the focus has moved on, not in the middle of the move.
    if (watched == m_pPassword && event->type() == QEvent::FocusOut)
        QTimer::singleShot(0, this, &CSetupdlgAccounts::OnKillFocusPassword);
    return QWidget::eventFilter(watched, event);
}

void CSetupdlgAccounts::OnKillFocusPassword() {
    if (!m_pPassword->text().isEmpty() || !m_pPassword->isVisible())
        return;
    m_Container.MessageBoxes().Show(LoadText(StringId::PasswordEmpty), admin::MessageIcon::Information);
    m_pPassword->setText(FromUtf8(m_cstrPassword));
}

void CSetupdlgAccounts::ShowAccountFields(bool isRoot, const std::string& name) {
    for (QWidget* control :
         std::initializer_list<QWidget*>{m_pSingle, m_pDomain, m_pAddress, m_pPassword, m_pAddressLabel,
                                         m_pPasswordLabel, m_pAddressHint, m_pFolder, m_pSearch, m_pFolderLabel})
        control->setVisible(!isRoot);
    if (isRoot) {
        m_pRefusal->hide();
        m_pPasswordRefusal->hide();
    }
    if (!isRoot) {
        LoadAccount(name);
        m_bModified = false;
    }
    update();
}

int CSetupdlgAccounts::LoadAccount(const std::string& name) {
    m_ShownName = name;
    m_Domain = false;
    if (const admin::CAccounts* account = m_Container.Application().m_Config.FindAccount(name)) {
        m_DataFolder = account->m_DataFolder;
        m_cstrPassword = account->m_PWD;
        m_cstrUsername = account->m_UID;
    }
    // Filling one field after the other must not look like a change of the next one.
    const QSignalBlocker quietAddress(m_pAddress);
    const QSignalBlocker quietPassword(m_pPassword);
    const QSignalBlocker quietFolder(m_pFolder);
    m_pAddress->setText(FromUtf8(m_cstrUsername));
    m_pPassword->setText(FromUtf8(m_cstrPassword));
    m_pSingle->setEnabled(false);
    m_pDomain->setEnabled(false);
    m_pSingle->setChecked(true);
    m_pDomain->setChecked(false);
    m_pAddressHint->setText(Text(StringId::AddressIsLogin));
    m_pAddressLabel->setText(Text(StringId::EmailAddressLabel));
    m_pFolder->setText(FromUtf8(m_DataFolder));
    // Quiet, the field does not hear its own change: it is shown from the start here.
    m_pFolder->setCursorPosition(0);
    ShowAddressRefusal();
    ShowPasswordRefusal();
    return 1;
}

void CSetupdlgAccounts::SaveAccount() {
    CTarvikMvaneApp& app = m_Container.Application();
    // The root's node stands for no account, whatever its text.
    if (!m_Container.CurrentIsRoot()) {
        const std::string name = m_Container.CurrentAccountName();
        const admin::AccountFields fields{m_pAddress->text().toStdString(), m_pPassword->text().toStdString(),
                                          m_pFolder->text().toStdString()};
        if (admin::StoreAccountFields(app.m_Config, name, fields)) {
            const admin::CAccounts* account = app.m_Config.FindAccount(name);
            m_cstrUsername = account->m_UID;
            m_cstrPassword = account->m_PWD;
            m_DataFolder = account->m_DataFolder;
            app.m_NoConfiguration = 0;
        }
    }
    m_bModified = false;
}

void CSetupdlgAccounts::RunAccountWizard() {
    CTarvikMvaneApp& app = m_Container.Application();
    CPropSheetAccountWizard wizard(StringId::WizardCaption, window());
    auto* page = new CAccwizAccname(app.m_Config, &wizard);
    wizard.addPage(page);
    if (wizard.exec() != QDialog::Accepted)
        return;
    const admin::CAccounts& account = admin::AddAccountFromWizard(
        app.m_Config, {page->m_Address, page->m_Address2, page->m_Password, page->m_Domain});
    const std::string name = account.m_sAccountName;
    SetModified(true);
    if (m_bInitialised)
        m_Container.AddAccountItem(name);
}

void CSetupdlgAccounts::OnBrowseAccountFolder() {
    CTarvikMvaneApp& app = m_Container.Application();
    const FolderChoice choice = BrowseForFolder(this, Text(StringId::ChooseAccountFolder), m_pFolder->text());
    if (!choice.chosen) {
        admin::ReportFolderNotChosen(app, m_Container.MessageBoxes(), m_DataFolder, choice.error);
        return;
    }
    std::string folder = choice.folder;
    if (!admin::AdoptChosenFolder(folder, m_DataFolder))
        return;
    app.WriteAdminLogEntry(Format("Account folder of %s changed to %s", m_ShownName.c_str(), folder.c_str()));
    m_DataFolder = folder;
    m_pFolder->setText(FromUtf8(folder));
    // The folder equals the loaded one now; the account still has to take it when it is stored.
    SetModified(true);
}

// --- the account tree ---

CAccountTree::CAccountTree(CSetupdlgAccountsContainer& container, QWidget* parent)
    : QTreeWidget(parent), m_Container(container) {
    setHeaderHidden(true);
    setColumnCount(1);
    setRootIsDecorated(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
}

void CAccountTree::contextMenuEvent(QContextMenuEvent* event) {
    m_Container.OnContextMenu(event->pos());
    event->accept();
}

// --- the page ---

CSetupdlgAccountsContainer::CSetupdlgAccountsContainer(CTarvikMvaneApp& app, admin::CMessageBoxes& boxes,
                                                       const QString& caption, QWidget* parent)
    : CExtResizablePropertyPageNew(app, boxes, caption, parent) {}

CSetupdlgAccountsContainer::~CSetupdlgAccountsContainer() = default;

QSize CSetupdlgAccountsContainer::TemplateSize() const {
    return QSize(560, 340);
}

bool CSetupdlgAccountsContainer::OnInitDialog() {
    auto* layout = new QHBoxLayout(this);
    auto* left = new QVBoxLayout;
    m_pTree = new CAccountTree(*this, this);
    // The fields get the room; the tree is as wide as a mailbox name usually is.
    m_pTree->setFixedWidth(190);
    m_pNewAccount = new QPushButton(Text(StringId::NewAccount), this);
    left->addWidget(m_pTree, 1);
    left->addWidget(m_pNewAccount);
    layout->addLayout(left);

    m_pTabs = new QTabWidget(this);
    m_pFields = new CSetupdlgAccounts(*this, m_pTabs);
    if (!m_pFields->OnInitDialog())
        return true;
    m_pTabs->addTab(m_pFields, Text(StringId::AccountSettingsTab));
    m_pTabs->setCurrentIndex(0);
    layout->addWidget(m_pTabs, 1);
    connect(m_pNewAccount, &QPushButton::clicked, this, &CSetupdlgAccountsContainer::OnNewAccount);

    m_pTree->clear();
    m_pRoot = new QTreeWidgetItem(m_pTree, QStringList(Text(StringId::AccountsRoot)));
    connect(m_pTree, &QTreeWidget::currentItemChanged, this, [this] { OnAccountSelChanged(); });
    QTreeWidgetItem* last = nullptr;
    for (const auto& account : App().m_Config.m_Accounts)
        last = new QTreeWidgetItem(m_pRoot, QStringList(FromUtf8(account->m_sAccountName)));
    m_pRoot->setExpanded(true);
    if (last)
        m_pTree->setCurrentItem(last);
    m_bInitialised = true;
    // With no account the wizard opens as soon as the page is shown.
    if (App().m_Config.m_Accounts.empty())
        QTimer::singleShot(0, this, &CSetupdlgAccountsContainer::OnNewAccount);
    return true;
}

bool CSetupdlgAccountsContainer::CanLeaveAccount() {
    if (m_CurrentIsRoot || !m_pFields->IsModified() || m_pFields->CanStore())
        return true;
    m_pFields->FocusRefusedField();
    return false;
}

void CSetupdlgAccountsContainer::OnAccountSelChanged() {
    // Every selection shows its account, a right click's too: edits and Delete go to the account highlighted.
    QTreeWidgetItem* item = m_pTree->currentItem();
    if (!item)
        return;
    // An account whose changed address is refused stays shown, its node selected, until the address is mended.
    if (!CanLeaveAccount()) {
        for (int i = 0; i < m_pRoot->childCount(); ++i) {
            if (m_pRoot->child(i)->text(0).toStdString() == m_CurrentName) {
                const QSignalBlocker quiet(m_pTree);
                m_pTree->setCurrentItem(m_pRoot->child(i));
                break;
            }
        }
        return;
    }
    if (m_pFields->IsModified())
        m_pFields->SaveAccount();
    m_CurrentName = item->text(0).toStdString();
    m_CurrentIsRoot = item == m_pRoot;
    m_pTabs->setTabEnabled(0, !m_CurrentIsRoot);
    m_pFields->ShowAccountFields(m_CurrentIsRoot, m_CurrentName);
}

QMenu* CSetupdlgAccountsContainer::BuildContextMenu(bool root) {
    auto* menu = new QMenu(this);
    if (root) {
        connect(menu->addAction(Text(StringId::ButtonNew)), &QAction::triggered, this,
                &CSetupdlgAccountsContainer::OnNewAccount);
    } else {
        connect(menu->addAction(Text(StringId::ButtonDelete)), &QAction::triggered, this,
                &CSetupdlgAccountsContainer::OnDeleteAccount);
        // Nothing answers this entry yet.
        menu->addAction(Text(StringId::ConnectionCheck));
    }
    return menu;
}

void CSetupdlgAccountsContainer::OnContextMenu(const QPoint& point) {
    QTreeWidgetItem* item = m_pTree->itemAt(point);
    if (!item)
        return;
    m_pTree->setCurrentItem(item);
    QMenu* menu = BuildContextMenu(item == m_pRoot);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(m_pTree->viewport()->mapToGlobal(point));
}

void CSetupdlgAccountsContainer::OnNewAccount() {
    // The new account's node is selected afterwards, which the shown account must allow.
    if (!CanLeaveAccount())
        return;
    m_pFields->RunAccountWizard();
}

void CSetupdlgAccountsContainer::AddAccountItem(const std::string& name) {
    auto* item = new QTreeWidgetItem(m_pRoot, QStringList(FromUtf8(name)));
    m_pRoot->setExpanded(true);
    m_pTree->setCurrentItem(item);
}

void CSetupdlgAccountsContainer::OnDeleteAccount() {
    const admin::MessageAnswer answer = Boxes().Show(LoadText(StringId::DeleteAccountQuestion),
                                                     admin::MessageIcon::Question, admin::MessageButtons::YesNo);
    QTreeWidgetItem* item = m_pTree->currentItem();
    if (answer == admin::MessageAnswer::Yes && item && item != m_pRoot) {
        admin::DeleteAccount(App().m_Config, item->text(0).toStdString());
        {
            // The neighbour the tree picks meanwhile is not shown.
            const QSignalBlocker quiet(m_pTree);
            delete item;
        }
        MarkModelModified();
    }
    // The root is selected in either case, as a selection would be: the tree may have moved to it already.
    {
        const QSignalBlocker quiet(m_pTree);
        m_pTree->setCurrentItem(m_pRoot);
    }
    OnAccountSelChanged();
}

bool CSetupdlgAccountsContainer::OnApply() {
    if (!m_bInitialised)
        return false;
    DoDataExchange();
    if (!CanLeaveAccount())
        return false;
    if (m_pFields->IsModified())
        m_pFields->SaveAccount();
    App().m_Config.m_bModified = 1;
    return CExtResizablePropertyPageNew::OnApply();
}

bool CSetupdlgAccountsContainer::OnKillActive() {
    if (m_pFields && !CanLeaveAccount())
        return false;
    if (m_pFields && m_pFields->IsModified())
        m_pFields->SaveAccount();
    return CExtResizablePropertyPageNew::OnKillActive();
}
