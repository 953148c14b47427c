#pragma once
// Two setup sheets the program carries without a caller: CPropSheetSetupDialog, a tree property sheet with its own
// window icon, and CPropSheetSetupWizard, a fixed-size wizard titled from the string table, with its welcome page
// CSetupwizWelcome. Both sheets open the product's web page (admin/core/ProductPage.h).
//
// User-interface thread only. The sheets own their pages, as their bases do.
#include <QIcon>
#include <QWizard>
#include <QWizardPage>

#include "admin/core/StringTable.h"
#include "admin/gui/TreePropSheet.h"

class QLabel;

class CPropSheetSetupDialog : public TreePropSheet::CTreePropSheet {
    Q_OBJECT

  public:
    CPropSheetSetupDialog();
    // `firstPage` is the page shown first.
    CPropSheetSetupDialog(admintext::StringId caption, QWidget* parent = nullptr, int firstPage = 0);
    CPropSheetSetupDialog(const QString& caption, QWidget* parent = nullptr, int firstPage = 0);

    // Opens the product's web page; false when the opener failed.
    virtual bool OpenProductPage();
    // The window icon the sheet sets when it is first shown.
    static QIcon SetupIcon();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    bool OnInitDialog();

    QIcon m_Icon;
    int m_FirstPage = 0;
    bool m_Initialised = false;
};

class CPropSheetSetupWizard : public QWizard {
    Q_OBJECT

  public:
    CPropSheetSetupWizard();
    // The caption is replaced by the wizard's title from the string table when the wizard is first shown.
    CPropSheetSetupWizard(const QString& caption, QWidget* parent = nullptr, int firstPage = 0);

    // Opens the product's web page; false when the opener failed. The two values were meant for the help system,
    // which this program does not have.
    virtual bool OpenProductPage(unsigned data, unsigned command);

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    bool OnInitDialog();

    int m_FirstPage = 0;
    bool m_Initialised = false;
};

// The wizard's welcome page: a heading and a text. Shown first, it offers only the way forward.
class CSetupwizWelcome : public QWizardPage {
    Q_OBJECT

  public:
    explicit CSetupwizWelcome(QWidget* parent = nullptr);

    void initializePage() override;
    QWizard* Sheet() const { return m_pSheet; }
    QLabel* HeadingLabel() const { return m_pHeading; }
    QLabel* TextLabel() const { return m_pText; }

  private:
    QWizard* m_pSheet = nullptr;
    QLabel* m_pHeading = nullptr;
    QLabel* m_pText = nullptr;
    QLabel* m_pPicture = nullptr;
};
