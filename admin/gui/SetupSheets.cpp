/*
 * Builds a tree property sheet, a wizard and the wizard's welcome page. Each sheet decides from
 * FirstShow on its own m_Initialised flag whether a show event needs the one-time steps, then
 * opens on the page firstPage names. The dialog sets its icon and the wizard its title and start
 * page, and the wizard then freezes its size.
 */
#include "admin/gui/SetupSheets.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

#include "admin/core/ProductPage.h"
#include "admin/gui/QtText.h"
#include "admin/gui/SpareDialogs.h"

namespace {

// The welcome page's size in dialog units.
constexpr int kWelcomeWidth = 260;
// Converted to pixels for the page, this pair becomes the welcome page's minimum size.
constexpr int kWelcomeHeight = 100;

}  // namespace

// --- CPropSheetSetupDialog ---

CPropSheetSetupDialog::CPropSheetSetupDialog() : CTreePropSheet() {}

CPropSheetSetupDialog::CPropSheetSetupDialog(admintext::StringId caption, QWidget* parent, int firstPage)
    : CTreePropSheet(Text(caption), parent), m_FirstPage(firstPage) {}

CPropSheetSetupDialog::CPropSheetSetupDialog(const QString& caption, QWidget* parent, int firstPage)
    : CTreePropSheet(caption, parent), m_FirstPage(firstPage) {}

QIcon CPropSheetSetupDialog::SetupIcon() {
    return QApplication::style()->standardIcon(QStyle::SP_DesktopIcon);
}

bool CPropSheetSetupDialog::OnInitDialog() {
    m_Icon = SetupIcon();
    setWindowIcon(m_Icon);
    return true;
}

// The one-time setup runs before the base handles the show.
void CPropSheetSetupDialog::showEvent(QShowEvent* event) {
    const bool first = FirstShow(m_Initialised);
    if (first)
        OnInitDialog();
    CTreePropSheet::showEvent(event);
    // A firstPage of 0 or less, or at or beyond the page count, leaves the page the base picks.
    if (first && m_FirstPage > 0 && m_FirstPage < GetPageCount())
        SetActivePage(m_FirstPage);
}

bool CPropSheetSetupDialog::OpenProductPage() {
    return admin::OpenProductPage();
}

// --- CPropSheetSetupWizard ---

CPropSheetSetupWizard::CPropSheetSetupWizard() : QWizard() {}

CPropSheetSetupWizard::CPropSheetSetupWizard(const QString& caption, QWidget* parent, int firstPage)
    : QWizard(parent), m_FirstPage(firstPage) {
    setWindowTitle(caption);
}

// firstPage indexes pageIds(), which lists the ids in ascending order, so it is not an id itself:
// with ids {3, 7, 9} and firstPage 1, the wizard starts at id 7.
bool CPropSheetSetupWizard::OnInitDialog() {
    setSizeGripEnabled(false);
    setWindowTitle(Text(admintext::StringId::SetupWizardTitle));
    const QList<int> ids = pageIds();
    if (m_FirstPage > 0 && m_FirstPage < ids.size())
        setStartId(ids[m_FirstPage]);
    return true;
}

void CPropSheetSetupWizard::showEvent(QShowEvent* event) {
    const bool first = FirstShow(m_Initialised);
    if (first)
        OnInitDialog();
    QWizard::showEvent(event);
    // The wizard cannot be resized: it keeps the size its pages gave it.
    if (first)
        setFixedSize(size());
}

// Both values are ignored.
bool CPropSheetSetupWizard::OpenProductPage(unsigned, unsigned) {
    return admin::OpenProductPage();
}

// --- CSetupwizWelcome ---

CSetupwizWelcome::CSetupwizWelcome(QWidget* parent) : QWizardPage(parent) {
    auto* layout = new QVBoxLayout(this);
    m_pHeading = new QLabel(this);
    QFont bold = m_pHeading->font();
    bold.setBold(true);
    // The heading is 1.4 times the label's point size: 10 pt becomes 14 pt.
    bold.setPointSizeF(bold.pointSizeF() * 1.4);
    m_pHeading->setFont(bold);
    m_pText = new QLabel(this);
    m_pText->setWordWrap(true);
    m_pPicture = new QLabel(this);
    // The picture keeps its row in the layout but stays hidden, since nothing here shows it.
    m_pPicture->hide();
    layout->addWidget(m_pHeading);
    // A gap of 8 vertical dialog units separates the heading from the text.
    layout->addSpacing(DialogUnitsToPixels(*this, 0, 8).height());
    layout->addWidget(m_pText);
    layout->addWidget(m_pPicture);
    // The stretch keeps the labels at the top when the page is taller than they are.
    layout->addStretch(1);
    setMinimumSize(DialogUnitsToPixels(*this, kWelcomeWidth, kWelcomeHeight));
}

// Shown first, the page has no way back and is not the last one: the wizard offers only Next.
void CSetupwizWelcome::initializePage() {
    // wizard() is null until the page belongs to a wizard; the pointer is kept for Sheet().
    m_pSheet = wizard();
    if (m_pSheet)
        m_pSheet->setWindowTitle(Text(admintext::StringId::SetupWizardTitle));
    m_pHeading->setText(Text(admintext::StringId::WelcomeHeading));
    m_pText->setText(Text(admintext::StringId::WelcomeText));
}
