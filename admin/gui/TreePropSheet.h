#pragma once
// TreePropSheet::CTreePropSheet: a modal property sheet whose tabs are replaced by a tree of pages. A page's
// caption is a path ("Settings::Accounts"); each part is a node, so pages group under common parents. Beside the
// tree a page frame draws a caption bar with the selected node's icon and text above the page, and a placeholder
// message when a node without a page is selected. With tree navigation off it is an ordinary tabbed sheet.
//
// What the tree holds, what may be selected and how the keyboard steps through it is decided by the page tree
// model (admin/core/PageTree.h); the sheet mirrors the model's nodes in its tree control and carries out what it
// decides. Pages are created (their controls built) when first shown; Apply and Finish apply the created pages
// in page order.
//
// The sheet owns its tree, its frame and the pages added to it. User-interface thread only.
#include <QDialog>
#include <QIcon>
#include <QList>
#include <functional>
#include <map>
#include <vector>

#include "admin/core/PageTree.h"

class CPropertyPage;
class CTreeCtrlNew;
class QPushButton;
class QTabWidget;
class QTreeWidgetItem;

namespace TreePropSheet {

class CPropPageFrame;

class CTreePropSheet : public QDialog {
    Q_OBJECT

  public:
    static constexpr int kDefaultTreeWidth = 150;
    static constexpr int kTreeMargin = 5;
    static constexpr int kTreeItemHeight = 27;

    explicit CTreePropSheet(QWidget* parent = nullptr);
    CTreePropSheet(const QString& caption, QWidget* parent = nullptr);
    ~CTreePropSheet() override;

    // --- configuration before the sheet is created: false and no change once it is ---
    bool SetNavigationStyle(bool treeNavigation, bool captionBar, bool treeImages);
    virtual bool SetPageTreeWidth(int width);
    // The placeholder of a node without a page: the format filled with the node's text.
    virtual QString FormatPlaceholder(const QString& format, const QString& nodeText) const;

    // --- settings ---
    // A format with one "%s" for the text of a selected node without a page.
    void SetPlaceholderText(const QString& format) { m_PlaceholderText = format; }
    // The frame's text flags; the previous ones (0 before the frame exists).
    int SetPlaceholderTextFormat(int flags);
    // Exactly two images: for nodes without a page and for pages without an icon; refills a created tree.
    bool SetDefaultNodeImages(const QList<QIcon>& images);
    // The same from a strip of images `imageWidth` wide.
    bool SetDefaultNodeImages(const QPixmap& strip, int imageWidth);
    // The icons of the tree image list, in order; the tree's nodes take them by their tab image index.
    void SetTreeImageIcons(const QList<QIcon>& icons) { m_TreeImageIcons = icons; }
    void SetExpandAllNodes(bool expand) { m_ExpandAll = expand; }
    bool GetExpandAllNodes() const { return m_ExpandAll; }
    void SetSkipPagelessNodes(bool skip) { m_Model.m_SkipPagelessNodes = skip; }
    bool GetSkipPagelessNodes() const { return m_Model.m_SkipPagelessNodes; }
    // Runs on Finish after every created page applied; false keeps the sheet open.
    void SetFinishHandler(std::function<bool()> handler) { m_FinishHandler = std::move(handler); }

    // --- pages ---
    // Adds a page at the end; the sheet owns it from now on.
    void AddPage(CPropertyPage* page);
    // Adds an entry without a page: its node shows the placeholder, with the icon given.
    void AddPagelessEntry(const QString& caption, const QIcon& icon = QIcon());
    // Removes and deletes a page.
    void RemovePage(int index);
    int GetPageCount() const { return static_cast<int>(m_Entries.size()); }
    CPropertyPage* GetPage(int index) const;
    int GetPageIndex(const CPropertyPage* page) const;
    // The page shown last (also while the placeholder is shown); -1 before any.
    int GetActiveIndex() const { return m_ActivePage; }
    CPropertyPage* GetActivePage() const { return GetPage(m_ActivePage); }
    // Shows a page and selects its node; false when the page that is left refuses.
    bool SetActivePage(int index);
    bool SetActivePage(CPropertyPage* page) { return SetActivePage(GetPageIndex(page)); }

    static void SetPageIcon(CPropertyPage* page, const QIcon& icon);
    static void SetPageIcon(CPropertyPage* page, const QList<QIcon>& images, int index);
    // Takes the page's icon away; false when it had none.
    static bool FreePageIcon(CPropertyPage* page);

    bool IsPageEnabled(const CPropertyPage* page) const;
    // The previous state. Disabling the shown page moves to the next page first; when it is still the shown one
    // afterwards, nothing changes.
    bool SetPageEnabled(CPropertyPage* page, bool enable);

    // --- reading ---
    CTreeCtrlNew* GetPageTree() const { return m_pPageTree; }
    CPropPageFrame* GetPageFrame() const { return m_TreeNavigation ? m_pFrame : nullptr; }
    bool IsTreeNavigation() const { return m_TreeNavigation; }
    int GetPageTreeWidth() const;
    const CPageTreeModel& GetModel() const { return m_Model; }
    QTreeWidgetItem* ItemOfNode(NodeId node) const;
    NodeId NodeOfItem(const QTreeWidgetItem* item) const;
    QPushButton* FinishButton() const { return m_pFinish; }
    QPushButton* CancelButton() const { return m_pCancel; }
    QPushButton* ApplyButton() const { return m_pApply; }

    // Builds the layout, the tree and the frame; done when the sheet is first shown.
    bool Create();
    bool IsCreated() const { return m_Created; }

    // --- navigation ---
    void ActivateNextPage();
    void ActivatePreviousPage();
    // Selects a node as a click would.
    void SelectNode(NodeId node);

    // Apply: applies the created pages; false when one refuses (it is then shown).
    bool ApplyPages();
    // Closes the sheet with `result` as exec's result once the event loop comes back to it, neither applying nor
    // cancelling its pages, for an owner that shows the sheet anew (QDialog::Accepted and Rejected are Finish's and
    // Cancel's). Meanwhile no page is applied or left: an Apply running now stops where it is.
    void EndSheetLater(int result);
    bool IsEnding() const { return m_Ending; }

  protected:
    virtual CTreeCtrlNew* NewPageTree();
    virtual CPropPageFrame* NewPageFrame();
    virtual void RecolourTreeItem(NodeId node);

    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  public slots:
    void accept() override;
    void reject() override;

  private:
    struct Entry {
        CPropertyPage* page = nullptr;  // null for an entry without a page
        QString caption;
        QIcon icon;
    };

    void RebuildPageTree();
    void SelectItemOfPage(int index);
    void SelectItemOfActivePage();
    void RefreshPageCaption();
    // The page work of a selection: show the page (creating it first), or hide the shown one.
    bool ShowPage(int index);
    bool HideActivePage();
    void OnCurrentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    void SetCurrentQuietly(QTreeWidgetItem* item);
    void RecolourSubtree();
    bool HandleNavigationKey(QKeyEvent* key);
    bool HandleTreeArrowKey(QKeyEvent* key);
    void RelabelButtons();
    void UpdateApplyButton();
    QSize PageAreaSize() const;

    // Switches and state.
    bool m_TreeNavigation = false;
    bool m_ExpandParents = true;
    bool m_Destroying = false;
    bool m_Ending = false;  // EndSheetLater was called
    bool m_CaptionBar = false;
    bool m_TreeImages = false;
    bool m_ExpandAll = true;
    bool m_Created = false;
    int m_RefreshBlock = 0;
    int m_TreeWidth = kDefaultTreeWidth;
    QString m_PlaceholderText;
    QList<QIcon> m_TreeImageIcons;
    QList<QIcon> m_TreeImageList;  // as filled by RebuildPageTree
    QList<QIcon> m_DefaultImages;
    std::map<const CPropertyPage*, bool> m_PageEnabled;
    std::function<bool()> m_FinishHandler;

    std::vector<Entry> m_Entries;
    int m_ActivePage = -1;
    CPageTreeModel m_Model;
    std::vector<QTreeWidgetItem*> m_Items;  // by node id

    CTreeCtrlNew* m_pPageTree = nullptr;
    CPropPageFrame* m_pFrame = nullptr;
    QTabWidget* m_pTabs = nullptr;  // with tree navigation off
    QPushButton* m_pFinish = nullptr;
    QPushButton* m_pCancel = nullptr;
    QPushButton* m_pApply = nullptr;
};

}  // namespace TreePropSheet
