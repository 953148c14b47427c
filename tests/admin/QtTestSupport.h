#pragma once
// Helpers of the administration program's Qt tests.
#include <QStringList>
#include <QTreeWidget>

namespace admintest {

// The node reached from the tree's top by the texts of its path, one per level; null when a part is missing.
inline QTreeWidgetItem* FindTreeItem(QTreeWidget* tree, const QStringList& parts) {
    QTreeWidgetItem* parent = tree->invisibleRootItem();
    QTreeWidgetItem* found = nullptr;
    for (const QString& part : parts) {
        found = nullptr;
        for (int i = 0; i < parent->childCount(); ++i)
            if (parent->child(i)->text(0) == part)
                found = parent->child(i);
        if (!found)
            return nullptr;
        parent = found;
    }
    return found;
}

}  // namespace admintest
