/*
 * A tree widget whose right mouse button does nothing: right presses, releases and double clicks
 * are accepted before the base class sees them, so the selection never moves and the event goes no
 * further. Every row takes its height from the tree's item height through a delegate, and
 * SetItemHeight makes the view measure its rows again.
 */
#include "admin/gui/TreeCtrlNew.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QMouseEvent>
#include <QStyledItemDelegate>

namespace {

// Gives every row the tree's item height.
class RowHeightDelegate : public QStyledItemDelegate {
  public:
    // The delegate holds a reference to the tree, which is also its Qt parent, so the tree
    // outlives it.
    RowHeightDelegate(const CTreeCtrlNew& tree, QObject* parent) : QStyledItemDelegate(parent), m_Tree(tree) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        // A height of 0 or less, the default, keeps the style's own row height.
        if (m_Tree.GetItemHeight() > 0)
            size.setHeight(m_Tree.GetItemHeight());
        return size;
    }

  private:
    const CTreeCtrlNew& m_Tree;
};

}  // namespace

CTreeCtrlNew::CTreeCtrlNew(QWidget* parent) : QTreeWidget(parent) {
    setObjectName(QStringLiteral("PageTree"));
    setHeaderHidden(true);
    setColumnCount(1);
    setRootIsDecorated(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setContextMenuPolicy(Qt::NoContextMenu);
    setItemDelegate(new RowHeightDelegate(*this, this));
    setUniformRowHeights(true);
    setMouseTracking(true);  // the node under the mouse is tracked
}

CTreeCtrlNew::~CTreeCtrlNew() = default;

void CTreeCtrlNew::SetItemHeight(int height) {
    m_ItemHeight = height;
    // Makes the view ask the delegate for sizes again; without it the rows keep their old height
    // until the next layout.
    scheduleDelayedItemsLayout();
}

void CTreeCtrlNew::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        // Returning before the base class keeps QTreeWidget from selecting the item under the
        // cursor; accepting stops the event at the tree.
        event->accept();
        return;
    }
    QTreeWidget::mousePressEvent(event);
}

void CTreeCtrlNew::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    QTreeWidget::mouseReleaseEvent(event);
}

void CTreeCtrlNew::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    QTreeWidget::mouseDoubleClickEvent(event);
}

void CTreeCtrlNew::contextMenuEvent(QContextMenuEvent* event) {
    // Accepted without showing a menu, so the event stops at the tree.
    event->accept();
}
