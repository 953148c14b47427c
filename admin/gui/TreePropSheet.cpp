/*
 * Runs a modal sheet that either puts its pages in a QTabWidget or, with tree navigation, mirrors
 * the nodes of a CPageTreeModel in a CTreeCtrlNew beside a page frame. Pages and pageless entries
 * share m_Entries, so an entry's index is its page index; once the sheet is created, each change
 * to them rebuilds the tree items from the model and quietly reselects the active page's node. A
 * change of tree selection goes to the model's DecideSelection, and the sheet then shows a page,
 * hides it for the placeholder, redirects, or puts the old item back; m_RefreshBlock keeps the
 * sheet's own selection changes out of that path. An application-wide event filter turns Ctrl+Tab,
 * Ctrl+PageUp/PageDown and, when pageless nodes are skipped, the tree's arrow keys into the
 * model's stepping. Apply runs CanApply on every created page before any OnApply.
 */
#include "admin/gui/TreePropSheet.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMetaObject>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "admin/core/StringTable.h"
#include "admin/gui/PropPageFrame.h"
#include "admin/gui/PropertyPage.h"
#include "admin/gui/QtText.h"
#include "admin/gui/TreeCtrlNew.h"

namespace TreePropSheet {

namespace {

// The user-interface kit's own text of a standard button, in the language of its loaded translation.
QString KitButtonText(QDialogButtonBox::StandardButton which) {
    // A temporary button box is built only to read the text the kit gives this standard button; it
    // is destroyed on return.
    QDialogButtonBox box(which);
    return box.button(which)->text();
}

}  // namespace

CTreePropSheet::CTreePropSheet(QWidget* parent) : QDialog(parent) {}

CTreePropSheet::CTreePropSheet(const QString& caption, QWidget* parent) : QDialog(parent) {
    setWindowTitle(caption);
}

CTreePropSheet::~CTreePropSheet() {
    // Set before the filter goes, so key events and selection signals arriving during teardown are
    // ignored by eventFilter and OnCurrentItemChanged.
    m_Destroying = true;
    qApp->removeEventFilter(this);
}

bool CTreePropSheet::SetNavigationStyle(bool treeNavigation, bool captionBar, bool treeImages) {
    if (m_Created)
        return false;
    m_TreeNavigation = treeNavigation;
    // The caption bar and image switches are only taken with tree navigation on; turning it off
    // leaves their earlier values.
    if (treeNavigation) {
        m_CaptionBar = captionBar;
        m_TreeImages = treeImages;
    }
    return true;
}

bool CTreePropSheet::SetPageTreeWidth(int width) {
    if (m_Created)
        return false;
    m_TreeWidth = width;
    return true;
}

QString CTreePropSheet::FormatPlaceholder(const QString& format, const QString& nodeText) const {
    return FromUtf8(TreePropSheet::FormatPlaceholder(format.toStdString(), nodeText.toStdString()));
}

int CTreePropSheet::GetPageTreeWidth() const {
    // Once created, the tree's fixed width plus the margin taken off in Create: the default 150
    // gives a tree 145 wide, reported as 150.
    return m_pPageTree ? m_pPageTree->width() + kTreeMargin : m_TreeWidth;
}

int CTreePropSheet::SetPlaceholderTextFormat(int flags) {
    if (!m_pFrame)
        return 0;
    const int previous = m_pFrame->GetMessageFormat();
    m_pFrame->SetMessageFormat(flags);
    return previous;
}

bool CTreePropSheet::SetDefaultNodeImages(const QList<QIcon>& images) {
    if (images.size() != 2)
        return false;
    m_DefaultImages = images;
    // Before creation the images are only stored; Create's RebuildPageTree picks them up.
    if (m_Created) {
        // The refill keeps the shown page's node selected.
        RebuildPageTree();
        SelectItemOfActivePage();
    }
    return true;
}

bool CTreePropSheet::SetDefaultNodeImages(const QPixmap& strip, int imageWidth) {
    // The strip must be exactly two images wide: a 32-pixel strip with imageWidth 16 splits into
    // columns 0–15 and 16–31. Any other strip also clears earlier defaults.
    if (strip.isNull() || imageWidth <= 0 || strip.width() != 2 * imageWidth) {
        m_DefaultImages.clear();
        return false;
    }
    m_DefaultImages = {QIcon(strip.copy(0, 0, imageWidth, strip.height())),
                       QIcon(strip.copy(imageWidth, 0, imageWidth, strip.height()))};
    return true;
}

// --- pages ---

void CTreePropSheet::AddPage(CPropertyPage* page) {
    if (!page)
        return;
    // Hidden after the move: a new parent hides a page but would show it again with itself.
    page->setParent(m_pFrame ? m_pFrame->GetFrameWindow() : static_cast<QWidget*>(this));
    page->hide();
    // A change to any page's modified flag makes UpdateApplyButton look at every page again.
    connect(page, &CPropertyPage::modifiedChanged, this, [this] { UpdateApplyButton(); });
    // The entry keeps its own copy of the caption and icon; the tree is built from these.
    m_Entries.push_back({page, page->Caption(), page->Icon()});
    // Tree updates are off while the tree is cleared and refilled, so it is not painted
    // part-built.
    if (m_Created && m_TreeNavigation) {
        m_pPageTree->setUpdatesEnabled(false);
        RebuildPageTree();
        SelectItemOfActivePage();
        m_pPageTree->setUpdatesEnabled(true);
    }
}

void CTreePropSheet::AddPagelessEntry(const QString& caption, const QIcon& icon) {
    // A null page marks the entry as pageless; it still counts in GetPageCount and takes an index.
    m_Entries.push_back({nullptr, caption, icon});
    if (m_Created && m_TreeNavigation) {
        RebuildPageTree();
        SelectItemOfActivePage();
    }
}

void CTreePropSheet::RemovePage(int index) {
    if (index < 0 || index >= GetPageCount())
        return;
    CPropertyPage* page = m_Entries[static_cast<size_t>(index)].page;
    // The active index follows the entries: active 3 and index 1 removed gives 2; removing the
    // active entry itself leaves none active.
    if (index == m_ActivePage)
        m_ActivePage = -1;
    else if (index < m_ActivePage)
        --m_ActivePage;
    m_Entries.erase(m_Entries.begin() + index);
    if (page) {
        // The enabled state goes with the page, so a later page at the same address starts
        // enabled.
        m_PageEnabled.erase(page);
        delete page;
    }
    if (m_Created && m_TreeNavigation) {
        RebuildPageTree();
        SelectItemOfActivePage();
    }
}

CPropertyPage* CTreePropSheet::GetPage(int index) const {
    if (index < 0 || index >= GetPageCount())
        return nullptr;
    return m_Entries[static_cast<size_t>(index)].page;
}

int CTreePropSheet::GetPageIndex(const CPropertyPage* page) const {
    // A null page returns -1 without searching, so pageless entries are never matched.
    for (size_t i = 0; page && i < m_Entries.size(); ++i)
        if (m_Entries[i].page == page)
            return static_cast<int>(i);
    return -1;
}

void CTreePropSheet::SetPageIcon(CPropertyPage* page, const QIcon& icon) {
    // A null icon is ignored; FreePageIcon takes an icon away.
    if (page && !icon.isNull())
        page->SetIcon(icon);
}

void CTreePropSheet::SetPageIcon(CPropertyPage* page, const QList<QIcon>& images, int index) {
    if (index >= 0 && index < images.size())
        SetPageIcon(page, images[index]);
}

bool CTreePropSheet::FreePageIcon(CPropertyPage* page) {
    if (!page || !page->HasIcon())
        return false;
    page->SetIcon(QIcon());
    return true;
}

bool CTreePropSheet::IsPageEnabled(const CPropertyPage* page) const {
    auto it = m_PageEnabled.find(page);
    // A page never set is enabled; only a stored false disables it.
    return it == m_PageEnabled.end() || it->second;
}

bool CTreePropSheet::SetPageEnabled(CPropertyPage* page, bool enable) {
    // Inserts true only when the page has no entry, so a page never set reports true as its
    // previous state.
    auto [it, inserted] = m_PageEnabled.emplace(page, true);
    const bool previous = it->second;
    if (enable) {
        it->second = true;
    } else {
        if (page == GetActivePage()) {
            ActivateNextPage();
            // The page could not be left (it refused, or no other page was reached): its state
            // stays as it was.
            if (page == GetActivePage())
                return previous;
        }
        m_PageEnabled[page] = false;
    }
    if (page)
        page->setEnabled(enable);
    // Recolours every node; before creation no items exist and nothing is painted.
    RecolourSubtree();
    return previous;
}

bool CTreePropSheet::SetActivePage(int index) {
    if (!m_Created) {
        // Only remembered: Create starts on this page, or on page 0 when it is negative.
        m_ActivePage = index;
        return true;
    }
    if (m_pTabs) {
        if (CPropertyPage* page = GetPage(index)) {
            m_pTabs->setCurrentWidget(page);
            // True only when the tab widget really switched; the currentChanged handler set up in
            // Create creates and activates the page.
            return m_pTabs->currentWidget() == page;
        }
        return false;
    }
    // When the shown page refuses to leave, the node selection and caption stay as they were.
    if (!ShowPage(index))
        return false;
    SelectItemOfActivePage();
    RefreshPageCaption();
    return true;
}

// --- layout ---

CTreeCtrlNew* CTreePropSheet::NewPageTree() {
    return new CTreeCtrlNew;
}

CPropPageFrame* CTreePropSheet::NewPageFrame() {
    return new CPropPageFrameDefault;
}

QSize CTreePropSheet::PageAreaSize() const {
    // A captionless page gives the base size, and each real page can only enlarge it, so the area
    // fits the largest page.
    QSize size = CPropertyPage(QString()).TemplateSize();
    for (const Entry& entry : m_Entries)
        if (entry.page)
            size = size.expandedTo(entry.page->TemplateSize());
    return size;
}

void CTreePropSheet::RelabelButtons() {
    using admintext::StringId;
    m_pFinish->setText(Text(StringId::ButtonFinish));
    m_pCancel->setText(Text(StringId::ButtonCancel));
    m_pApply->setText(Text(StringId::ButtonApply));
}

bool CTreePropSheet::Create() {
    if (m_Created)
        return true;
    // Set first, so that any later call, such as from showEvent, returns at once.
    m_Created = true;
    m_Destroying = false;

    auto* main = new QVBoxLayout(this);
    // The sheet has the size its pages ask for and cannot be resized.
    main->setSizeConstraint(QLayout::SetFixedSize);

    // Finish, Cancel and Apply at the bottom right; there is no Help.
    m_pFinish = new QPushButton(KitButtonText(QDialogButtonBox::Ok), this);
    m_pCancel = new QPushButton(KitButtonText(QDialogButtonBox::Cancel), this);
    m_pApply = new QPushButton(KitButtonText(QDialogButtonBox::Apply), this);
    m_pFinish->setDefault(true);
    // Stays disabled until UpdateApplyButton finds a modified page.
    m_pApply->setEnabled(false);
    connect(m_pFinish, &QPushButton::clicked, this, &CTreePropSheet::accept);
    connect(m_pCancel, &QPushButton::clicked, this, &CTreePropSheet::reject);
    connect(m_pApply, &QPushButton::clicked, this, [this] { ApplyPages(); });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_pFinish);
    buttons->addWidget(m_pCancel);
    buttons->addWidget(m_pApply);

    // m_ActivePage is cleared so the first ShowPage finds no page to leave.
    const int start = m_ActivePage >= 0 ? m_ActivePage : 0;
    m_ActivePage = -1;

    if (!m_TreeNavigation) {
        // The ordinary tabbed sheet: a page is created when its tab is first shown.
        m_pTabs = new QTabWidget(this);
        for (const Entry& entry : m_Entries)
            if (entry.page)
                m_pTabs->addTab(entry.page, entry.icon, entry.caption);
        // Each change of tab creates the new page, activates it and records its index.
        const auto activateCurrent = [this] {
            auto* page = qobject_cast<CPropertyPage*>(m_pTabs->currentWidget());
            if (!page)
                return;
            page->Create();
            page->OnSetActive();
            m_ActivePage = GetPageIndex(page);
        };
        connect(m_pTabs, &QTabWidget::currentChanged, this, activateCurrent);
        m_pTabs->setMinimumSize(PageAreaSize());
        main->addWidget(m_pTabs);
        main->addLayout(buttons);
        if (CPropertyPage* page = GetPage(start))
            m_pTabs->setCurrentWidget(page);
        // Called directly because setCurrentWidget emits no currentChanged when the start page is
        // already the current tab.
        activateCurrent();
        return true;
    }

    // Raised while the tree is built so that selection changes it causes do not reach
    // OnCurrentItemChanged.
    ++m_RefreshBlock;
    // Only the tree layout takes its button texts from the string table; the tabbed sheet keeps
    // the kit's texts.
    RelabelButtons();

    // The frame where the tabs would be, with a caption bar as high as a tab.
    m_pFrame = NewPageFrame();
    m_pFrame->Create(this);
    m_pFrame->SetCaptionVisible(m_CaptionBar);
    int captionHeight = 0;
    {
        // A throwaway tab bar with one empty tab measures the style's tab height, which the
        // caption bar copies.
        QTabBar measure;
        measure.addTab(QString());
        captionHeight = measure.tabRect(0).height();
    }
    m_pFrame->SetCaptionBarHeight(captionHeight);
    QSize area = PageAreaSize();
    // With the caption bar the frame grows by its height plus one pixel: pages of 400×300 and a
    // tab 25 high give 400×326.
    if (m_CaptionBar)
        area.rheight() += captionHeight + 1;
    m_pFrame->GetFrameWindow()->setMinimumSize(area);
    // Pages added before the frame existed were parented to the sheet; they move into the frame
    // window.
    for (const Entry& entry : m_Entries)
        if (entry.page)
            entry.page->setParent(m_pFrame->GetFrameWindow());

    m_pPageTree = NewPageTree();
    m_pPageTree->setParent(this);
    // The margin comes off the tree and goes back as the layout's spacing, so tree plus gap equals
    // m_TreeWidth.
    m_pPageTree->setFixedWidth(m_TreeWidth - kTreeMargin);
    m_pPageTree->SetItemHeight(kTreeItemHeight);
    m_pPageTree->setIconSize(QSize(CPropPageFrameDefault::kIconSize, CPropPageFrameDefault::kIconSize));
    m_pPageTree->installEventFilter(this);
    connect(m_pPageTree, &QTreeWidget::currentItemChanged, this, &CTreePropSheet::OnCurrentItemChanged);

    auto* body = new QHBoxLayout;
    body->setSpacing(kTreeMargin);
    body->addWidget(m_pPageTree);
    body->addWidget(m_pFrame->GetFrameWindow(), 1);
    main->addLayout(body);
    main->addLayout(buttons);

    // Ctrl+Tab and its companions reach the sheet from whichever of its controls has the focus.
    qApp->installEventFilter(this);

    RebuildPageTree();
    if (m_ExpandAll)
        m_pPageTree->expandAll();
    // Lowered before the first selection, so SelectNode goes through OnCurrentItemChanged and the
    // page is really shown.
    --m_RefreshBlock;

    // The start page's node; an entry without a page shows its placeholder.
    NodeId first = m_Model.FindItemOfPage(start, kRootNode, GetPageCount());
    if (first == kNoNode)
        first =
            m_Model.CanSelectItem(m_Model.FirstRoot()) ? m_Model.FirstRoot() : m_Model.FindSelectableItem(kRootNode);
    if (first != kNoNode)
        SelectNode(first);
    return true;
}

void CTreePropSheet::showEvent(QShowEvent* event) {
    // Builds the sheet on first show; later shows return at once from Create.
    Create();
    QDialog::showEvent(event);
}

// --- the tree ---

QTreeWidgetItem* CTreePropSheet::ItemOfNode(NodeId node) const {
    // Ids at or below kRootNode, or past the table, have no item and give null.
    if (node <= kRootNode || static_cast<size_t>(node) >= m_Items.size())
        return nullptr;
    return m_Items[static_cast<size_t>(node)];
}

NodeId CTreePropSheet::NodeOfItem(const QTreeWidgetItem* item) const {
    // RebuildPageTree stores each item's node id in its UserRole data; a null item gives kNoNode.
    return item ? item->data(0, Qt::UserRole).toInt() : kNoNode;
}

void CTreePropSheet::RebuildPageTree() {
    if (!m_Created || !m_pPageTree)
        return;
    // clear() moves the current item, which would otherwise run the selection logic on items being
    // destroyed.
    ++m_RefreshBlock;
    m_pPageTree->clear();
    m_Items.clear();

    m_TreeImageList.clear();
    // The custom icons come first and the two defaults are appended after them: with 3 custom
    // icons the defaults are at 3 and 4. The model is told the count and whether the defaults
    // exist.
    if (m_TreeImages) {
        m_TreeImageList = m_TreeImageIcons;
        if (m_DefaultImages.size() == 2)
            m_TreeImageList << m_DefaultImages[0] << m_DefaultImages[1];
    }
    std::vector<bool> hasIcon;
    for (const Entry& entry : m_Entries)
        hasIcon.push_back(!entry.icon.isNull());
    const std::vector<int> tabImages = TabImageIndices(hasIcon);
    std::vector<PageTreeTab> tabs;
    for (size_t i = 0; i < m_Entries.size(); ++i)
        tabs.push_back({m_Entries[i].caption.toStdString(), tabImages[i], m_Entries[i].page != nullptr});
    // The model asks the sheet for a page's enabled state by page index.
    m_Model.m_IsPageEnabled = [this](int page) { return IsPageEnabled(GetPage(page)); };
    m_Model.Rebuild(tabs, {m_TreeImages, static_cast<int>(m_TreeImageList.size()), m_DefaultImages.size() == 2});

    // One slot per node plus one, so node ids index the table directly.
    m_Items.assign(m_Model.NodeCount() + 1, nullptr);
    // Pre-order puts every parent before its children, so ItemOfNode(parent) is already filled
    // when a child is made.
    for (NodeId node : m_Model.PreOrder()) {
        const PageTreeNode& entry = m_Model.Node(node);
        const NodeId parent = m_Model.Parent(node);
        QTreeWidgetItem* parentItem = parent == kNoNode ? m_pPageTree->invisibleRootItem() : ItemOfNode(parent);
        auto* item = new QTreeWidgetItem(parentItem, QStringList(FromUtf8(entry.text)));
        item->setData(0, Qt::UserRole, node);
        if (m_TreeImages && entry.image >= 0 && entry.image < m_TreeImageList.size())
            item->setIcon(0, m_TreeImageList[entry.image]);
        m_Items[static_cast<size_t>(node)] = item;
        // A node with a page opens its parent; top-level nodes have no parent to open.
        if (m_ExpandParents && entry.page != kNoPage && parentItem != m_pPageTree->invisibleRootItem())
            parentItem->setExpanded(true);
    }
    // Run after every item exists so disabled pages show greyed.
    RecolourSubtree();
    --m_RefreshBlock;
}

void CTreePropSheet::RecolourTreeItem(NodeId node) {
    QTreeWidgetItem* item = ItemOfNode(node);
    const int page = m_Model.Node(node).page;
    // Pageless nodes keep the default colour.
    if (!item || page == kNoPage)
        return;
    // An empty brush puts back the default colour; a disabled page takes the palette's disabled
    // text colour.
    item->setForeground(0,
                        IsPageEnabled(GetPage(page)) ? QBrush() : palette().brush(QPalette::Disabled, QPalette::Text));
}

void CTreePropSheet::RecolourSubtree() {
    for (NodeId node : m_Model.PreOrder())
        RecolourTreeItem(node);
}

void CTreePropSheet::SetCurrentQuietly(QTreeWidgetItem* item) {
    // A counter, so a block raised inside another, such as within RebuildPageTree, lasts until the
    // outermost one ends.
    ++m_RefreshBlock;
    m_pPageTree->setCurrentItem(item);
    --m_RefreshBlock;
}

void CTreePropSheet::SelectNode(NodeId node) {
    // Unlike SetCurrentQuietly, this runs OnCurrentItemChanged, so the model decides and the page
    // is shown.
    if (QTreeWidgetItem* item = ItemOfNode(node); item && m_pPageTree)
        m_pPageTree->setCurrentItem(item);
}

void CTreePropSheet::SelectItemOfPage(int index) {
    const NodeId node = m_Model.FindItemOfPage(index, kRootNode, GetPageCount());
    // Moves only the highlight; the callers have already shown the page.
    if (node != kNoNode)
        SetCurrentQuietly(ItemOfNode(node));
}

void CTreePropSheet::SelectItemOfActivePage() {
    if (m_ActivePage >= 0 && m_ActivePage < GetPageCount())
        SelectItemOfPage(m_ActivePage);
}

// The tree has moved its selection to `current`; what the model decides either stands or the old selection
// comes back.
void CTreePropSheet::OnCurrentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous) {
    // Ignored while blocked, during teardown, or when the selection is cleared.
    if (m_RefreshBlock > 0 || m_Destroying || !current)
        return;
    const SelectionStep step = m_Model.DecideSelection(NodeOfItem(current));
    bool allowed = false;
    switch (step.kind) {
        case SelectionStep::Kind::ActivatePage:
            // Blocked so that selection changes made while the page activates do not come back
            // into this handler.
            ++m_RefreshBlock;
            allowed = ShowPage(step.page);
            --m_RefreshBlock;
            break;
        case SelectionStep::Kind::ShowPlaceholder:
            allowed = HideActivePage();
            break;
        case SelectionStep::Kind::Redirect:
            // The old item comes back quietly, then the target is selected normally, which runs
            // this handler again for it; the early return leaves the caption to that second run.
            SetCurrentQuietly(previous);
            SelectNode(step.node);
            m_pPageTree->setFocus();
            return;
        case SelectionStep::Kind::Refuse:
            break;
    }
    // On refusal the old item comes back quietly and the shown page stays.
    if (!allowed)
        SetCurrentQuietly(previous);
    else
        RefreshPageCaption();
    m_pPageTree->setFocus();
}

bool CTreePropSheet::ShowPage(int index) {
    CPropertyPage* page = GetPage(index);
    if (!page)
        return false;
    CPropertyPage* leaving = GetActivePage();
    // The leaving page is asked only when it is a different page and visible; with the placeholder
    // shown there is nothing to ask.
    if (leaving && leaving != page && !leaving->isHidden() && !leaving->OnKillActive())
        return false;
    if (m_pFrame && page->parentWidget() != m_pFrame->GetFrameWindow())
        page->setParent(m_pFrame->GetFrameWindow());
    // The new page is created before the old one is hidden, so a page that fails to build still
    // leaves something shown.
    page->Create();
    if (leaving && leaving != page)
        leaving->hide();
    page->OnSetActive();
    if (m_pFrame)
        page->setGeometry(m_pFrame->GetMessageArea());
    page->show();
    page->raise();
    m_ActivePage = index;
    return true;
}

bool CTreePropSheet::HideActivePage() {
    CPropertyPage* page = GetActivePage();
    // Nothing shown means nothing to leave: success.
    if (!page || page->isHidden())
        return true;
    if (!page->OnKillActive())
        return false;
    page->hide();
    return true;
}

void CTreePropSheet::RefreshPageCaption() {
    if (!m_pFrame || !m_pPageTree)
        return;
    CPropertyPage* page = GetActivePage();
    const bool pageShown = page && !page->isHidden();
    const NodeId node = NodeOfItem(m_pPageTree->currentItem());
    if (node == kNoNode)
        return;
    const PageTreeNode& entry = m_Model.Node(node);
    const QString text = FromUtf8(entry.text);
    // The placeholder text is set only when no page is shown.
    if (!pageShown)
        m_pFrame->SetMessageText(FormatPlaceholder(m_PlaceholderText, text));
    if (!m_pFrame->IsCaptionVisible())
        return;
    QIcon icon;
    // With tree images the caption shows the node's image; otherwise only a shown page's own icon,
    // so the placeholder has none.
    if (m_TreeImages) {
        if (entry.image >= 0 && entry.image < m_TreeImageList.size())
            icon = m_TreeImageList[entry.image];
    } else if (pageShown && entry.page != kNoPage) {
        icon = m_Entries[static_cast<size_t>(entry.page)].icon;
    }
    m_pFrame->SetCaptionTextAndIcon(text, icon);
}

// --- keyboard ---

void CTreePropSheet::ActivateNextPage() {
    if (!m_Created || m_Entries.empty())
        return;
    if (m_pPageTree) {
        // The model chooses the next node; SelectNode then runs the normal selection path, which
        // may refuse.
        const NodeId next = m_Model.StepSelectionForward(NodeOfItem(m_pPageTree->currentItem()));
        if (next != kNoNode)
            SelectNode(next);
        return;
    }
    if (m_pTabs && m_pTabs->count() > 0)
        m_pTabs->setCurrentIndex((m_pTabs->currentIndex() + 1) % m_pTabs->count());
}

void CTreePropSheet::ActivatePreviousPage() {
    if (!m_Created || m_Entries.empty())
        return;
    if (m_pPageTree) {
        const NodeId previous = m_Model.StepSelectionBackward(NodeOfItem(m_pPageTree->currentItem()));
        if (previous != kNoNode)
            SelectNode(previous);
        return;
    }
    if (m_pTabs && m_pTabs->count() > 0)
        m_pTabs->setCurrentIndex((m_pTabs->currentIndex() + m_pTabs->count() - 1) % m_pTabs->count());
}

bool CTreePropSheet::HandleNavigationKey(QKeyEvent* key) {
    if (!(key->modifiers() & Qt::ControlModifier))
        return false;
    switch (key->key()) {
        case Qt::Key_Tab:
            if (key->modifiers() & Qt::ShiftModifier)
                ActivatePreviousPage();
            else
                ActivateNextPage();
            return true;
        // Ctrl+Shift+Tab may arrive as Backtab, so it goes backward like Shift+Tab.
        case Qt::Key_Backtab:
        case Qt::Key_PageUp:
            ActivatePreviousPage();
            return true;
        case Qt::Key_PageDown:
            ActivateNextPage();
            return true;
        default:
            // Every other Ctrl key goes on to the control that has the focus (Ctrl+C in an edit field).
            return false;
    }
}

bool CTreePropSheet::HandleTreeArrowKey(QKeyEvent* key) {
    const int code = key->key();
    if (code != Qt::Key_Up && code != Qt::Key_Down && code != Qt::Key_Left && code != Qt::Key_Right)
        return false;
    QTreeWidgetItem* item = m_pPageTree->currentItem();
    const NodeId node = NodeOfItem(item);
    // With no current item the arrow is consumed and nothing happens.
    if (node == kNoNode)
        return true;
    switch (code) {
        case Qt::Key_Up:
            ActivatePreviousPage();
            break;
        case Qt::Key_Down:
            ActivateNextPage();
            break;
        case Qt::Key_Left:
            // Left closes an open node, otherwise moves up to the nearest ancestor with a page;
            // Right opens a closed node, otherwise moves down to the first child chain with a
            // page.
            if (item->isExpanded())
                item->setExpanded(false);
            else if (NodeId up = m_Model.NearestAncestorWithPage(node); up != kNoNode)
                SelectNode(up);
            break;
        case Qt::Key_Right:
            if (!item->isExpanded())
                item->setExpanded(true);
            else if (NodeId down = m_Model.FirstChildChainWithPage(node); down != kNoNode)
                SelectNode(down);
            break;
    }
    return true;
}

bool CTreePropSheet::eventFilter(QObject* watched, QEvent* event) {
    // Only key presses, and none during teardown.
    if (event->type() != QEvent::KeyPress || m_Destroying)
        return QDialog::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    auto* widget = qobject_cast<QWidget*>(watched);
    // Keys of widgets outside the sheet go on unchanged.
    if (!widget || (widget != this && !isAncestorOf(widget)))
        return QDialog::eventFilter(watched, event);
    if (HandleNavigationKey(key))
        return true;
    // The tree's own arrow handling is replaced only when pageless nodes are skipped and Ctrl is
    // not held.
    if (watched == m_pPageTree && m_Model.m_SkipPagelessNodes && !(key->modifiers() & Qt::ControlModifier) &&
        HandleTreeArrowKey(key))
        return true;
    return QDialog::eventFilter(watched, event);
}

// --- the buttons ---

void CTreePropSheet::UpdateApplyButton() {
    if (!m_pApply)
        return;
    bool modified = false;
    for (const Entry& entry : m_Entries)
        modified = modified || (entry.page && entry.page->IsModified());
    m_pApply->setEnabled(modified);
}

bool CTreePropSheet::ApplyPages() {
    // A sheet that is ending applies nothing.
    if (m_Ending)
        return false;
    CPropertyPage* active = GetActivePage();
    // The shown page is asked to leave first, so its input is checked like a page change.
    if (active && !active->isHidden() && !active->OnKillActive())
        return false;
    // Every page saves the whole configuration: one whose input cannot be taken stops the Apply before the first
    // save, so that an Apply is saved whole or not at all.
    for (size_t i = 0; i < m_Entries.size(); ++i) {
        CPropertyPage* page = m_Entries[i].page;
        if (page && page->IsCreated() && !page->CanApply()) {
            // m_Ending is read again because EndSheetLater may have been called while the pages
            // were checked.
            if (!m_Ending)
                SetActivePage(static_cast<int>(i));
            return false;
        }
    }
    for (size_t i = 0; i < m_Entries.size(); ++i) {
        CPropertyPage* page = m_Entries[i].page;
        if (!page || !page->IsCreated())
            continue;
        if (!page->OnApply()) {
            // A sheet that is ending keeps its pages as they are: leaving one would store what it shows. A save that
            // failed (or was not wanted) has nothing to show on the page that ran it: the user stays where he is.
            if (!page->TakeSaveFailure() && !m_Ending)
                SetActivePage(static_cast<int>(i));
            return false;
        }
    }
    // After a full save the pages' modified flags decide the Apply button again.
    UpdateApplyButton();
    return true;
}

void CTreePropSheet::accept() {
    if (!ApplyPages())
        return;
    // Runs only after every created page applied; false keeps the sheet open.
    if (m_FinishHandler && !m_FinishHandler())
        return;
    // Set before closing so selection signals raised while closing are ignored.
    m_Destroying = true;
    QDialog::accept();
}

void CTreePropSheet::EndSheetLater(int result) {
    m_Ending = true;
    // Queued, so the dialog closes only after the current event, perhaps an Apply in progress,
    // returns to the loop; m_Ending meanwhile makes ApplyPages refuse.
    QMetaObject::invokeMethod(
        this,
        [this, result] {
            m_Destroying = true;
            QDialog::done(result);
        },
        Qt::QueuedConnection);
}

void CTreePropSheet::reject() {
    // Only pages that were created get OnCancel.
    for (const Entry& entry : m_Entries)
        if (entry.page && entry.page->IsCreated())
            entry.page->OnCancel();
    m_Destroying = true;
    QDialog::reject();
}

}  // namespace TreePropSheet
