/*
 * Keeps the page tree as a flat vector of nodes. Index 0 is an invisible root, and each node lists
 * its children's ids in the order they were inserted. Rebuild clears the vector and inserts each
 * tab's caption path, so a node's id is its position and holds until the next Clear. The
 * navigation functions build pre-order walks from parent links and child lists. The selection
 * functions run those walks through CanSelectItem, which reads m_SkipPagelessNodes and
 * m_IsPageEnabled, to decide where a pick or a keyboard step lands.
 */
#include "admin/core/PageTree.h"

#include "admin/core/StringTable.h"

namespace TreePropSheet {

namespace {

// Every occurrence of `from`, left to right without overlap, replaced by `to`.
std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to) {
    std::string result;
    size_t start = 0;
    // `from` must not be empty, because an empty one is found again at `start` every time and the
    // loop never ends.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
        result.append(text, start, at - start).append(to);
        start = at + from.size();
    }
    return result.append(text, start, std::string::npos);
}

}  // namespace

std::string TakeFirstPathPart(std::string& path) {
    size_t separator = std::string::npos;
    // Searching again from at + 1 lets ":::" be tried at each colon.
    for (size_t at = path.find("::"); at != std::string::npos; at = path.find("::", at + 1)) {
        size_t backslashes = 0;
        // Counts the backslashes right before the "::". The `backslashes < at` test stops the
        // count at the start of the string. For example, "a\\::b" has two backslashes there, an
        // even count, so the part is "a\\", which unescapes to "a\", and "b" is left.
        while (backslashes < at && path[at - 1 - backslashes] == '\\')
            ++backslashes;
        if (backslashes % 2 == 0) {
            separator = at;
            break;
        }
    }
    std::string part;
    // With no separator the whole path is the last part. Clearing after the move leaves `path`
    // surely empty, which ends InsertPagePath's loop.
    if (separator == std::string::npos) {
        part = std::move(path);
        path.clear();
    } else {
        part = path.substr(0, separator);
        path.erase(0, separator + 2);
    }
    // For example, "c\::d" comes out as the single part "c::d".
    return ReplaceAll(ReplaceAll(part, "\\::", "::"), "\\\\", "\\");
}

std::string FormatPlaceholder(const std::string& format, const std::string& nodeText) {
    return admintext::FillText(format, {nodeText});
}

std::vector<int> TabImageIndices(const std::vector<bool>& hasIcon) {
    std::vector<int> indices;
    int next = 0;
    // Counts only the pages that have icons. For example, {true, false, true} gives {0, -1, 1}.
    for (bool icon : hasIcon)
        indices.push_back(icon ? next++ : -1);
    return indices;
}

CPageTreeModel::CPageTreeModel() {
    // Even an empty model keeps the root at index 0, which Valid, NodeCount and Node all rely on.
    Clear();
}

void CPageTreeModel::Clear() {
    m_Nodes.assign(1, PageTreeNode{});
}

NodeId CPageTreeModel::InsertPagePath(std::string path, NodeId parent, const PageTreeImages& images) {
    // An unknown parent inserts nothing.
    if (parent != kRootNode && !Valid(parent))
        return kNoNode;
    for (;;) {
        // An empty path still yields one empty part, so it finds or makes a node whose text is
        // empty.
        const std::string part = TakeFirstPathPart(path);
        NodeId found = kNoNode;
        // Children are matched by exact text. That is how "A::B" and "A::C" come to share the node
        // A.
        for (NodeId child : m_Nodes[static_cast<size_t>(parent)].children)
            if (m_Nodes[static_cast<size_t>(child)].text == part) {
                found = child;
                break;
            }
        if (found == kNoNode) {
            PageTreeNode node;
            node.text = part;
            node.parent = parent;
            // With 5 images and default images, a new node gets 3, the first default. Rebuild
            // later overwrites the image of each caption's last node.
            node.image = (images.treeImages && images.defaultImages) ? images.imageCount - 2 : 0;
            // Ids are indices, and the parent is reached by index after the push_back, so no
            // reference survives a reallocation.
            found = static_cast<NodeId>(m_Nodes.size());
            m_Nodes.push_back(std::move(node));
            m_Nodes[static_cast<size_t>(parent)].children.push_back(found);
        }
        if (path.empty())
            return found;
        parent = found;
    }
}

void CPageTreeModel::Rebuild(const std::vector<PageTreeTab>& tabs, const PageTreeImages& images) {
    Clear();
    for (size_t i = 0; i < tabs.size(); ++i) {
        // A tab's index in `tabs` becomes its node's page number.
        const NodeId node = InsertPagePath(tabs[i].caption, kRootNode, images);
        if (node == kNoNode)
            continue;
        PageTreeNode& entry = m_Nodes[static_cast<size_t>(node)];
        // A tab without a page keeps the page that an earlier tab with the same path gave the
        // node.
        if (tabs[i].hasPage)
            entry.page = static_cast<int>(i);
        if (images.treeImages) {
            // An image outside the list falls back to the last default image. For example, tab
            // image 7 with 5 images gives 4, or -1 without default images.
            if (tabs[i].image >= 0 && tabs[i].image < images.imageCount)
                entry.image = tabs[i].image;
            else
                entry.image = images.defaultImages ? images.imageCount - 1 : -1;
        } else {
            entry.image = -1;
        }
    }
}

const PageTreeNode& CPageTreeModel::Node(NodeId node) const {
    // Unknown ids get this shared empty node, so callers see no children instead of indexing out
    // of range.
    static const PageTreeNode kNone;
    if (node != kRootNode && !Valid(node))
        return kNone;
    return m_Nodes[static_cast<size_t>(node)];
}

NodeId CPageTreeModel::Parent(NodeId node) const {
    if (!Valid(node))
        return kNoNode;
    const NodeId parent = m_Nodes[static_cast<size_t>(node)].parent;
    // A first-level node reports kNoNode rather than the root, so upward walks stop before the
    // root.
    return parent == kRootNode ? kNoNode : parent;
}

NodeId CPageTreeModel::FirstChild(NodeId node) const {
    const auto& children = Node(node).children;
    return children.empty() ? kNoNode : children.front();
}

NodeId CPageTreeModel::LastChild(NodeId node) const {
    const auto& children = Node(node).children;
    return children.empty() ? kNoNode : children.back();
}

NodeId CPageTreeModel::NextSibling(NodeId node) const {
    if (!Valid(node))
        return kNoNode;
    // For a first-level node, the parent field is 0, so its siblings are the root's children.
    const auto& siblings = m_Nodes[static_cast<size_t>(m_Nodes[static_cast<size_t>(node)].parent)].children;
    for (size_t i = 0; i + 1 < siblings.size(); ++i)
        if (siblings[i] == node)
            return siblings[i + 1];
    return kNoNode;
}

NodeId CPageTreeModel::PrevSibling(NodeId node) const {
    if (!Valid(node))
        return kNoNode;
    const auto& siblings = m_Nodes[static_cast<size_t>(m_Nodes[static_cast<size_t>(node)].parent)].children;
    for (size_t i = 1; i < siblings.size(); ++i)
        if (siblings[i] == node)
            return siblings[i - 1];
    return kNoNode;
}

NodeId CPageTreeModel::LastOfSubtree(NodeId node) const {
    while (LastChild(node) != kNoNode)
        node = LastChild(node);
    return node;
}

NodeId CPageTreeModel::LastNode() const {
    const NodeId last = LastChild(kRootNode);
    return last == kNoNode ? kNoNode : LastOfSubtree(last);
}

NodeId CPageTreeModel::NextOutsideSubtree(NodeId node) const {
    // Climbs from `node` until an ancestor has a next sibling. A kNoNode start returns kNoNode,
    // which the searches below take to mean the end of the tree.
    for (NodeId n = node; n != kNoNode; n = Parent(n))
        if (NodeId next = NextSibling(n); next != kNoNode)
            return next;
    return kNoNode;
}

NodeId CPageTreeModel::PreOrderNext(NodeId node) const {
    if (NodeId child = FirstChild(node); child != kNoNode)
        return child;
    return NextOutsideSubtree(node);
}

NodeId CPageTreeModel::NextInPreOrder(NodeId node) const {
    if (NodeId next = PreOrderNext(node); next != kNoNode)
        return next;
    return FirstRoot();
}

NodeId CPageTreeModel::PrevInPreOrder(NodeId node) const {
    // Going back lands on the previous sibling's deepest last descendant, else on the parent. The
    // first root wraps to the tree's last node.
    if (NodeId prev = PrevSibling(node); prev != kNoNode)
        return LastOfSubtree(prev);
    if (NodeId parent = Parent(node); parent != kNoNode)
        return parent;
    return LastNode();
}

std::vector<NodeId> CPageTreeModel::PreOrder() const {
    std::vector<NodeId> order;
    for (NodeId n = FirstRoot(); n != kNoNode; n = PreOrderNext(n))
        order.push_back(n);
    return order;
}

std::string CPageTreeModel::PathOf(NodeId node) const {
    std::string path;
    for (NodeId n = node; Valid(n); n = Parent(n))
        path = Node(n).text + (path.empty() ? "" : "/") + path;
    return path;
}

bool CPageTreeModel::CanSelectItem(NodeId node) const {
    if (!Valid(node))
        return false;
    const int page = m_Nodes[static_cast<size_t>(node)].page;
    if (page == kNoPage)
        return !m_SkipPagelessNodes;
    return !m_IsPageEnabled || m_IsPageEnabled(page);
}

NodeId CPageTreeModel::FindSelectableItem(NodeId start) const {
    if (start == kRootNode)
        start = FirstRoot();
    if (!Valid(start))
        return kNoNode;
    // The search ends where the subtree of `start` ends (children), or where its parent's subtree ends.
    const bool below = FirstChild(start) != kNoNode;
    // With A(B, C) followed by D: from A the search covers B and C and stops at D. From B it
    // covers C and stops at D. From D the end is kNoNode, so the search runs to the end of the
    // tree.
    const NodeId end = below ? NextOutsideSubtree(start) : NextOutsideSubtree(Parent(start));
    NodeId n = below ? FirstChild(start) : NextSibling(start);
    for (; n != kNoNode && n != end; n = PreOrderNext(n))
        if (CanSelectItem(n))
            return n;
    return kNoNode;
}

int CPageTreeModel::FindSelectablePage(NodeId start) const {
    const NodeId node = FindSelectableItem(start);
    return node == kNoNode || Node(node).page == kNoPage ? 0 : Node(node).page;
}

NodeId CPageTreeModel::FindItemOfPage(int page, NodeId start, int pageCount) const {
    if (page < 0 || page >= pageCount)
        return kNoNode;
    if (start == kRootNode)
        start = FirstRoot();
    if (!Valid(start))
        return kNoNode;
    // Unlike FindSelectableItem, this search tests `start` itself first.
    const NodeId end = NextOutsideSubtree(Parent(start));
    for (NodeId n = start; n != kNoNode && n != end; n = PreOrderNext(n))
        if (m_Nodes[static_cast<size_t>(n)].page == page)
            return n;
    return kNoNode;
}

NodeId CPageTreeModel::StepSelection(NodeId from, bool forward) const {
    if (!Valid(from))
        return kNoNode;
    // One full pass at most: with nothing selectable the walk would never end.
    for (size_t step = 0; step < NodeCount(); ++step) {
        from = forward ? NextInPreOrder(from) : PrevInPreOrder(from);
        if (from == kNoNode)
            return kNoNode;
        if (CanSelectItem(from))
            return from;
    }
    return kNoNode;
}

NodeId CPageTreeModel::StepSelectionForward(NodeId from) const {
    return StepSelection(from, true);
}

NodeId CPageTreeModel::StepSelectionBackward(NodeId from) const {
    return StepSelection(from, false);
}

// An invalid node yields the default Refuse with no page and no node.
SelectionStep CPageTreeModel::DecideSelection(NodeId node) const {
    SelectionStep step;
    if (!Valid(node))
        return step;
    if (CanSelectItem(node)) {
        const int page = m_Nodes[static_cast<size_t>(node)].page;
        step.kind = page == kNoPage ? SelectionStep::Kind::ShowPlaceholder : SelectionStep::Kind::ActivatePage;
        step.page = page;
        return step;
    }
    // An unselectable node redirects to the first selectable node below it, or after it within its
    // parent's subtree.
    step.node = FindSelectableItem(node);
    step.kind = step.node == kNoNode ? SelectionStep::Kind::Refuse : SelectionStep::Kind::Redirect;
    return step;
}

NodeId CPageTreeModel::NearestAncestorWithPage(NodeId node) const {
    // Starts at the parent, so `node`'s own page is ignored.
    for (NodeId n = Parent(node); n != kNoNode; n = Parent(n))
        if (m_Nodes[static_cast<size_t>(n)].page != kNoPage)
            return n;
    return kNoNode;
}

NodeId CPageTreeModel::FirstChildChainWithPage(NodeId node) const {
    for (NodeId n = FirstChild(node); n != kNoNode; n = FirstChild(n))
        if (m_Nodes[static_cast<size_t>(n)].page != kNoPage)
            return n;
    return kNoNode;
}

}  // namespace TreePropSheet
