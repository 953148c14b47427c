/*
 * Builds the advanced settings page and its two tabs, then applies them. The page's OnInitDialog
 * creates the first tab (address list, port and the two folders) and then the header-field grid;
 * each tab fills its controls from the app's configuration before it sets its own initialised
 * flag, so the fill never marks the model modified. After that, each edit goes through the tab's
 * SetModified to the page's MarkModelModified. On Apply, CanApply first refuses a port text that
 * does not parse. OnApply then gathers both tabs into an AdvancedApplyInput, passes it to
 * ApplyAdvancedSettings, writes the resulting folders back into their fields, and calls the base
 * apply only on success.
 */
#include "admin/gui/SetupdlgReceive.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include "admin/core/MasterConfig.h"
#include "admin/core/StringTable.h"
#include "admin/core/TarvikMvaneApp.h"
#include "admin/gui/FolderBrowser.h"
#include "admin/gui/FolderEdit.h"
#include "admin/gui/QtText.h"

using admintext::FillText;
using admintext::LoadText;
using admintext::StringId;

namespace {

// A label with the string table's text for the id, word-wrapped so a long hint takes several lines
// within the columns it spans.
QLabel* WrappedLabel(StringId id, QWidget* parent) {
    auto* label = new QLabel(Text(id), parent);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// --- the first tab ---

CSetupdlgAdvanced::CSetupdlgAdvanced(CSetupdlgReceive& page, QWidget* parent) : QWidget(parent), m_Page(page) {}

// The grid has three columns: labels in column 0, the fields in column 1, the Search buttons in
// column 2, and hints spanning columns 1 to 2 under their field. Row 6 takes all spare height, so
// rows 0 to 5 stay packed at the top.
bool CSetupdlgAdvanced::OnInitDialog() {
    CTarvikMvaneApp& app = m_Page.Application();
    auto* grid = new QGridLayout(this);
    m_pAddresses = new QComboBox(this);
    m_pAddresses->setEditable(false);
    m_pAddresses->setMinimumContentsLength(15);
    m_pPort = new QLineEdit(this);
    m_pPort->setMaximumWidth(80);
    m_pDropFolder = new QLineEdit(this);
    m_pDropSearch = new QPushButton(Text(StringId::ButtonSearch), this);
    m_pSettingsFolder = new QLineEdit(this);
    m_pSettingsSearch = new QPushButton(Text(StringId::ButtonSearch), this);
    ShowFolderStart(m_pDropFolder);
    ShowFolderStart(m_pSettingsFolder);

    auto* addressRow = new QHBoxLayout;
    addressRow->addWidget(m_pAddresses, 1);
    addressRow->addSpacing(12);
    addressRow->addWidget(new QLabel(Text(StringId::PortLabel), this));
    addressRow->addSpacing(4);
    addressRow->addWidget(m_pPort);
    grid->addWidget(new QLabel(Text(StringId::UseFollowingIp), this), 0, 0);
    grid->addLayout(addressRow, 0, 1, 1, 2);
    grid->addWidget(WrappedLabel(StringId::NoLocalhost, this), 1, 1, 1, 2);
    grid->addWidget(new QLabel(Text(StringId::DropFolderLabel), this), 2, 0);
    grid->addWidget(m_pDropFolder, 2, 1);
    grid->addWidget(m_pDropSearch, 2, 2);
    grid->addWidget(WrappedLabel(StringId::DropFolderHint, this), 3, 1, 1, 2);
    grid->addWidget(new QLabel(Text(StringId::SettingsPathLabel), this), 4, 0);
    grid->addWidget(m_pSettingsFolder, 4, 1);
    grid->addWidget(m_pSettingsSearch, 4, 2);
    grid->addWidget(WrappedLabel(StringId::SettingsPathHint, this), 5, 1, 1, 2);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(6, 1);
    grid->setVerticalSpacing(8);

    // Its result is not checked; the list goes on to the merge below whatever it holds.
    ListLocalAddresses();
    // The configured address stays what the page shows and applies, also when no interface has it.
    m_Addresses = admin::BindAddressEntries(std::move(m_Addresses), app.m_Config.m_ServerIP);
    for (const std::string& address : m_Addresses)
        m_pAddresses->addItem(FromUtf8(address));
    // The items were added in the order of m_Addresses, so an index into that vector is also the
    // combo box's index.
    m_pAddresses->setCurrentIndex(admin::BindAddressSelection(m_Addresses, app.m_Config.m_ServerIP));
    m_pDropFolder->setText(FromUtf8(app.m_Config.m_StoreFolder));
    m_pSettingsFolder->setText(FromUtf8(app.m_SettingsFolder));
    m_pPort->setText(QString::number(app.m_Config.m_ServerPort));

    // The signals are connected only after the fields are filled, so the setText and
    // setCurrentIndex calls above emit nothing into SetModified.
    connect(m_pAddresses, &QComboBox::currentIndexChanged, this, [this] { SetModified(true); });
    for (QLineEdit* edit : {m_pPort, m_pDropFolder, m_pSettingsFolder})
        connect(edit, &QLineEdit::textChanged, this, [this] { SetModified(true); });
    connect(m_pDropSearch, &QPushButton::clicked, this, &CSetupdlgAdvanced::OnBrowseDropFolder);
    connect(m_pSettingsSearch, &QPushButton::clicked, this, &CSetupdlgAdvanced::OnBrowseSettingsFolder);
    m_bInitialised = true;
    return true;
}

bool CSetupdlgAdvanced::ListLocalAddresses() {
    m_Addresses = admin::ListLocalAddresses();
    return !m_Addresses.empty();
}

// Only a change after initialisation reaches the page; a false flag does nothing, so this never
// clears the modified state.
void CSetupdlgAdvanced::SetModified(bool flag) {
    if (m_bInitialised && flag)
        m_Page.MarkModelModified();
}

// A cancelled or failed choice is reported with the current store folder and the chooser's error,
// and the field is left alone. On success the field is reloaded from the configuration rather than
// from the raw choice, so it shows what AdoptDropFolder left there. That setText also fires
// textChanged, which marks the page modified.
void CSetupdlgAdvanced::OnBrowseDropFolder() {
    CTarvikMvaneApp& app = m_Page.Application();
    const FolderChoice choice =
        BrowseForFolder(this, Text(StringId::ChooseDropFolder), FromUtf8(app.m_Config.m_StoreFolder));
    if (!choice.chosen) {
        admin::ReportFolderNotChosen(app, m_Page.MessageBoxes(), app.m_Config.m_StoreFolder, choice.error);
        return;
    }
    if (admin::AdoptDropFolder(app, choice.folder))
        m_pDropFolder->setText(FromUtf8(app.m_Config.m_StoreFolder));
}

// The field changes only when the move reports Moved or NothingToMove, and then shows move.folder;
// any other kind leaves the field as it was. As with the drop folder, setText marks the page
// modified.
void CSetupdlgAdvanced::OnBrowseSettingsFolder() {
    CTarvikMvaneApp& app = m_Page.Application();
    const FolderChoice choice =
        BrowseForFolder(this, Text(StringId::ChooseSettingsFolder), FromUtf8(app.m_SettingsFolder));
    if (!choice.chosen) {
        admin::ReportFolderNotChosen(app, m_Page.MessageBoxes(), app.m_SettingsFolder, choice.error);
        return;
    }
    const admin::SettingsFolderMove move = admin::MoveSettingsFolder(app, m_Page.MessageBoxes(), choice.folder);
    if (move.kind == admin::SettingsFolderMove::Kind::Moved ||
        move.kind == admin::SettingsFolderMove::Kind::NothingToMove)
        m_pSettingsFolder->setText(FromUtf8(move.folder));
}

// --- the grid ---

CCustGridWnd::CCustGridWnd(QWidget* parent) : QTableWidget(parent) {}

// --- the second tab ---

CSubDlgReceiverFields::CSubDlgReceiverFields(CSetupdlgReceive& page, QWidget* parent) : QWidget(parent), m_Page(page) {}

// New is disabled and connected to nothing; only Delete acts. Column 0 holds the Active tick and
// column 1 the name.
bool CSubDlgReceiverFields::OnInitDialog() {
    auto* layout = new QVBoxLayout(this);
    m_pGroup = new QGroupBox(Text(StringId::EmailOptionsGroup), this);
    layout->addWidget(m_pGroup);
    auto* inside = new QHBoxLayout(m_pGroup);
    m_pGrid = new CCustGridWnd(m_pGroup);
    m_pNew = new QPushButton(Text(StringId::ButtonNew), m_pGroup);
    m_pDelete = new QPushButton(Text(StringId::ButtonDelete), m_pGroup);
    m_pNew->setEnabled(false);
    auto* buttons = new QVBoxLayout;
    buttons->addWidget(m_pNew);
    buttons->addWidget(m_pDelete);
    buttons->addStretch(1);
    inside->addWidget(m_pGrid, 1);
    inside->addLayout(buttons);
    connect(m_pDelete, &QPushButton::clicked, this, &CSubDlgReceiverFields::OnDeleteField);

    // An edited cell or tick changes the page; filling the grid is quiet.
    connect(m_pGrid, &QTableWidget::itemChanged, this, [this] { SetModified(true); });
    m_pGrid->setColumnCount(2);
    m_pGrid->setHorizontalHeaderLabels({Text(StringId::ColumnActive), Text(StringId::ColumnFieldName)});
    QFont bold = m_pGrid->horizontalHeader()->font();
    bold.setBold(true);
    m_pGrid->horizontalHeader()->setFont(bold);
    m_pGrid->setColumnWidth(0, 60);
    m_pGrid->setColumnWidth(1, 250);
    m_pGrid->horizontalHeader()->setStretchLastSection(true);
    m_pGrid->verticalHeader()->hide();
    m_pGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    // The grid is filled before m_bInitialised is set, so even an unblocked signal would not mark
    // the page modified.
    FillGrid();
    m_bInitialised = true;
    return true;
}

// The blocker holds itemChanged back while the items are created and released when the function
// returns, so filling is not an edit. setRowCount first sizes the grid to the list: with three
// fields there are exactly three rows, and any extra old rows are dropped. A field with BuiltIn
// other than 0 gets a tick that can be toggled but a name cell without ItemIsEditable.
void CSubDlgReceiverFields::FillGrid() {
    const QSignalBlocker quiet(m_pGrid);
    const auto& fields = m_Page.Application().m_Config.m_PreparsedFields;
    m_pGrid->setRowCount(static_cast<int>(fields.size()));
    for (size_t j = 0; j < fields.size(); ++j) {
        const int row = static_cast<int>(j);
        auto* check = new QTableWidgetItem;
        check->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        check->setCheckState(fields[j].Active ? Qt::Checked : Qt::Unchecked);
        m_pGrid->setItem(row, 0, check);
        auto* name = new QTableWidgetItem(FromUtf8(fields[j].Name));
        Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        // A built-in field keeps its name.
        if (fields[j].BuiltIn == 0)
            flags |= Qt::ItemIsEditable;
        name->setFlags(flags);
        m_pGrid->setItem(row, 1, name);
    }
}

// The grid row and the model entry at the same index are removed together, which keeps grid rows
// and m_PreparsedFields aligned. No current row (-1), a row past the list, or a built-in field
// leaves both untouched. The model list changes at once, not at apply, and SetModified(true) runs
// in every case.
void CSubDlgReceiverFields::OnDeleteField() {
    auto& fields = m_Page.Application().m_Config.m_PreparsedFields;
    const int row = m_pGrid->currentRow();
    if (row >= 0 && static_cast<size_t>(row) < fields.size() && fields[static_cast<size_t>(row)].BuiltIn == 0) {
        m_pGrid->removeRow(row);
        fields.erase(fields.begin() + row);
    }
    SetModified(true);
}

void CSubDlgReceiverFields::SetModified(bool flag) {
    if (m_bInitialised && flag)
        m_Page.MarkModelModified();
}

// Reads the grid, not the model, so edited names and ticks are what apply sees. A missing item
// gives an unticked row or an empty name. For example, a ticked row named X-To becomes {true,
// "X-To"}.
std::vector<admin::HeaderFieldRow> CSubDlgReceiverFields::Rows() const {
    std::vector<admin::HeaderFieldRow> rows;
    for (int row = 0; row < m_pGrid->rowCount(); ++row) {
        const QTableWidgetItem* check = m_pGrid->item(row, 0);
        const QTableWidgetItem* name = m_pGrid->item(row, 1);
        rows.push_back({check && check->checkState() == Qt::Checked, name ? name->text().toStdString() : ""});
    }
    return rows;
}

// --- the page ---

CSetupdlgReceive::CSetupdlgReceive(CTarvikMvaneApp& app, admin::CMessageBoxes& boxes, const QString& caption,
                                   QWidget* parent)
    : CExtResizablePropertyPageNew(app, boxes, caption, parent) {}

CSetupdlgReceive::~CSetupdlgReceive() = default;

QSize CSetupdlgReceive::TemplateSize() const {
    return QSize(580, 340);
}

// Should a tab's initialisation return false, the page still returns true but leaves
// m_bInitialised unset. The later tabs are then not built, CanApply lets everything through, and
// OnApply returns false.
bool CSetupdlgReceive::OnInitDialog() {
    auto* layout = new QVBoxLayout(this);
    m_pTabs = new QTabWidget(this);
    layout->addWidget(m_pTabs);
    m_pAdvanced = new CSetupdlgAdvanced(*this, m_pTabs);
    if (!m_pAdvanced->OnInitDialog())
        return true;
    m_pTabs->addTab(m_pAdvanced, Text(StringId::AdvancedSettingsTab));
    m_pTabs->setCurrentIndex(0);
    m_pReceiverFields = new CSubDlgReceiverFields(*this, m_pTabs);
    if (!m_pReceiverFields->OnInitDialog())
        return true;
    m_pTabs->addTab(m_pReceiverFields, Text(StringId::HeaderFieldsTab));
    DoDataExchange();
    m_bInitialised = true;
    return true;
}

// Before initialisation there is no port field to check. The port text is refused when
// ParsePortText rejects it: the warning quotes the text, the first tab comes to the front and the
// port field gets the focus.
bool CSetupdlgReceive::CanApply() {
    if (!m_bInitialised)
        return true;
    const std::string port = m_pAdvanced->PortEdit()->text().toStdString();
    if (admin::ParsePortText(port))
        return true;
    Boxes().Show(FillText(LoadText(StringId::PortRefusedNoSave), {port}), admin::MessageIcon::Warning);
    m_pTabs->setCurrentWidget(m_pAdvanced);
    m_pAdvanced->PortEdit()->setFocus();
    return false;
}

// The selection is an index into Addresses(), which matches the combo box order. Both folder
// fields are rewritten from the outcome even when it fails, so they show what the apply left in
// the configuration. A failure brings the first tab forward with the port focused and skips the
// base apply.
bool CSetupdlgReceive::OnApply() {
    if (!m_bInitialised)
        return false;
    DoDataExchange();
    admin::AdvancedApplyInput in;
    in.headerRows = m_pReceiverFields->Rows();
    in.addresses = m_pAdvanced->Addresses();
    in.selection = m_pAdvanced->AddressList()->currentIndex();
    in.dropFolder = m_pAdvanced->DropFolderEdit()->text().toStdString();
    in.port = m_pAdvanced->PortEdit()->text().toStdString();
    in.settingsFolder = m_pAdvanced->SettingsFolderEdit()->text().toStdString();
    const admin::AdvancedApplyOutcome out = admin::ApplyAdvancedSettings(App(), Boxes(), in);
    m_pAdvanced->DropFolderEdit()->setText(FromUtf8(out.dropFolder));
    m_pAdvanced->SettingsFolderEdit()->setText(FromUtf8(out.settingsFolder));
    if (!out.ok) {
        m_pTabs->setCurrentWidget(m_pAdvanced);
        m_pAdvanced->PortEdit()->setFocus();
        return false;
    }
    return CExtResizablePropertyPageNew::OnApply();
}
