#pragma once
// CTreeCtrlNew: the page tree of the settings sheet. A right click neither selects a node nor reaches the tree or
// its parent, and every row has the same height. (Qt paints widgets through a back buffer already, so the tree
// draws without flicker as it is.)
//
// Created and owned by the sheet. User-interface thread only.
#include <QTreeWidget>

class CTreeCtrlNew : public QTreeWidget {
  public:
    explicit CTreeCtrlNew(QWidget* parent = nullptr);
    ~CTreeCtrlNew() override;

    // The height of every row, in pixels.
    void SetItemHeight(int height);
    int GetItemHeight() const { return m_ItemHeight; }

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    int m_ItemHeight = 0;
};
