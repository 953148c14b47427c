#pragma once
// The page "Settings::Advanced": a tab with the POP3 gateway's address and port, the drop folder and the settings
// folder (CSetupdlgAdvanced), and a tab with the recipient header fields (CSubDlgReceiverFields, with its grid
// CCustGridWnd). Its apply takes both tabs into the model (admin/core/AdvancedSettings.h says in which order)
// and saves. The folder browsers change the model at once; the settings folder, chosen or typed, takes the
// configuration along.
//
// User-interface thread only. The sheet owns the page; the page owns its tabs.
#include <QTableWidget>
#include <string>
#include <vector>

#include "admin/core/AdvancedSettings.h"
#include "admin/gui/ExtResizablePropertyPageNew.h"

class CSetupdlgReceive;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

// The first tab: address, port and the two folders.
class CSetupdlgAdvanced : public QWidget {
    Q_OBJECT

  public:
    CSetupdlgAdvanced(CSetupdlgReceive& page, QWidget* parent);

    bool OnInitDialog();
    bool IsInitialised() const { return m_bInitialised; }
    // Fills the address list; true when there is an address.
    bool ListLocalAddresses();
    // A change marks the model and the page modified (once the dialog is initialised).
    void SetModified(bool flag);

    void OnBrowseDropFolder();
    void OnBrowseSettingsFolder();

    const std::vector<std::string>& Addresses() const { return m_Addresses; }
    QComboBox* AddressList() const { return m_pAddresses; }
    QLineEdit* PortEdit() const { return m_pPort; }
    QLineEdit* DropFolderEdit() const { return m_pDropFolder; }
    QLineEdit* SettingsFolderEdit() const { return m_pSettingsFolder; }
    QPushButton* DropFolderSearch() const { return m_pDropSearch; }
    QPushButton* SettingsFolderSearch() const { return m_pSettingsSearch; }

  private:
    CSetupdlgReceive& m_Page;
    std::vector<std::string> m_Addresses;  // as shown in the list
    bool m_bInitialised = false;

    QComboBox* m_pAddresses = nullptr;
    QLineEdit* m_pPort = nullptr;
    QLineEdit* m_pDropFolder = nullptr;
    QPushButton* m_pDropSearch = nullptr;
    QLineEdit* m_pSettingsFolder = nullptr;
    QPushButton* m_pSettingsSearch = nullptr;
};

// The grid of the recipient header fields: a tick per row and the field's name, read-only for the built-in fields.
class CCustGridWnd : public QTableWidget {
    Q_OBJECT

  public:
    explicit CCustGridWnd(QWidget* parent = nullptr);
};

// The second tab: the grid with its Delete button (New is there, and always disabled).
class CSubDlgReceiverFields : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kDialogId = 765;

    CSubDlgReceiverFields(CSetupdlgReceive& page, QWidget* parent);

    bool OnInitDialog();
    bool IsInitialised() const { return m_bInitialised; }
    // One row per entry of the model's list.
    void FillGrid();
    void OnDeleteField();
    void SetModified(bool flag);

    // The rows as the apply reads them.
    std::vector<admin::HeaderFieldRow> Rows() const;
    CCustGridWnd* Grid() const { return m_pGrid; }
    QPushButton* NewButton() const { return m_pNew; }
    QPushButton* DeleteButton() const { return m_pDelete; }

  private:
    CSetupdlgReceive& m_Page;
    bool m_bInitialised = false;
    QGroupBox* m_pGroup = nullptr;
    CCustGridWnd* m_pGrid = nullptr;
    QPushButton* m_pNew = nullptr;
    QPushButton* m_pDelete = nullptr;
};

class CSetupdlgReceive : public CExtResizablePropertyPageNew {
    Q_OBJECT

  public:
    CSetupdlgReceive(CTarvikMvaneApp& app, admin::CMessageBoxes& boxes, const QString& caption = QString(),
                     QWidget* parent = nullptr);
    ~CSetupdlgReceive() override;

    bool OnInitDialog() override;
    // A port field that holds no port stops the sheet's Apply before anything is saved (said, the field shown).
    bool CanApply() override;
    bool OnApply() override;
    QSize TemplateSize() const override;

    CTarvikMvaneApp& Application() const { return App(); }
    admin::CMessageBoxes& MessageBoxes() const { return Boxes(); }
    QTabWidget* Tabs() const { return m_pTabs; }
    CSetupdlgAdvanced* Advanced() const { return m_pAdvanced; }
    CSubDlgReceiverFields* ReceiverFields() const { return m_pReceiverFields; }

  private:
    QTabWidget* m_pTabs = nullptr;
    CSetupdlgAdvanced* m_pAdvanced = nullptr;
    CSubDlgReceiverFields* m_pReceiverFields = nullptr;
    bool m_bInitialised = false;
};
