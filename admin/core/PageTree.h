#pragma once
// The page tree of the settings sheet as a model without any window: how page captions become nodes, which icon
// each node shows, which nodes may be selected, where a selection goes when the user picks a node, and how the
// keyboard steps through the tree. The sheet (admin/gui) mirrors the nodes in its tree control and carries out
// what the model decides.
//
// A caption is a path of parts separated by "::". "\::" stands for a literal "::" and "\\" for one backslash; a
// "::" separates when an even number of backslashes stands right before it.
//
// Threads: the user-interface thread only. A model is owned by its sheet.
#include <functional>
#include <string>
#include <vector>

namespace TreePropSheet {

using NodeId = int;
inline constexpr NodeId kNoNode = -1;
// The invisible node above the first level; stands for "the root" where a start node is asked for.
inline constexpr NodeId kRootNode = 0;
inline constexpr int kNoPage = -1;

// Takes the first part of `path` off (unescaped) and leaves the rest in `path`. A separator at the very start
// gives an empty first part.
std::string TakeFirstPathPart(std::string& path);

// The placeholder text for a node without a page: the format's "%s" filled with the node's text.
std::string FormatPlaceholder(const std::string& format, const std::string& nodeText);

// The tab image index of each page, from whether each has an icon: the position of its icon among the icons of
// the pages before it, or -1 for a page without one.
std::vector<int> TabImageIndices(const std::vector<bool>& hasIcon);

struct PageTreeNode {
    std::string text;
    int page = kNoPage;  // index of the node's page in the sheet's page list, or kNoPage
    int image = -1;      // index into the tree image list, -1 for none
    NodeId parent = kNoNode;
    std::vector<NodeId> children;
};

// One entry of the sheet's page list as the tree sees it. An entry without a page gives its node no page: the
// sheet shows the placeholder for it.
struct PageTreeTab {
    std::string caption;
    int image = -1;  // the tab's image index
    bool hasPage = true;
};

// The tree image list's shape, for the images of the nodes.
struct PageTreeImages {
    bool treeImages = false;     // the tree shows an icon per node
    int imageCount = 0;          // images in the tree image list
    bool defaultImages = false;  // the list ends with the two default node images
};

// What a pick of a node comes to.
struct SelectionStep {
    enum class Kind {
        ActivatePage,     // show `page`; the node is selected when the page that is left lets go
        ShowPlaceholder,  // hide the shown page (when it lets go) and show the placeholder
        Redirect,         // keep the old selection and select `node` instead
        Refuse,           // keep the old selection
    };
    Kind kind = Kind::Refuse;
    int page = kNoPage;
    NodeId node = kNoNode;
};

class CPageTreeModel {
  public:
    CPageTreeModel();

    // Empties the tree and fills it from the tabs, in order. Two tabs with the same path share one node, which
    // keeps the later one's page.
    void Rebuild(const std::vector<PageTreeTab>& tabs, const PageTreeImages& images);
    void Clear();

    // The node of the path's last part below `parent`, inserting what is missing; new nodes for leading parts
    // get the first default image when `images` has default images (else image 0, as a tree gives a new item).
    NodeId InsertPagePath(std::string path, NodeId parent, const PageTreeImages& images);

    // Nodes. Every function takes kRootNode as "the root"; an unknown id gives kNoNode or an empty node.
    const PageTreeNode& Node(NodeId node) const;
    size_t NodeCount() const { return m_Nodes.size() - 1; }  // without the root
    NodeId Parent(NodeId node) const;                        // kNoNode for a first-level node
    NodeId FirstChild(NodeId node) const;
    NodeId LastChild(NodeId node) const;
    NodeId NextSibling(NodeId node) const;
    NodeId PrevSibling(NodeId node) const;
    NodeId FirstRoot() const { return FirstChild(kRootNode); }
    // The last node of the whole tree in pre-order.
    NodeId LastNode() const;
    // Every node in pre-order (a node before its children).
    std::vector<NodeId> PreOrder() const;
    // The path of texts from the first level down to the node, joined by "/", for messages and tests.
    std::string PathOf(NodeId node) const;

    // --- selection ---
    // A node without a page may be selected unless page-less nodes are skipped; a node with a page when the
    // page is enabled.
    bool CanSelectItem(NodeId node) const;
    // The first selectable node in pre-order among `start`'s descendants when it has children, else among its
    // following siblings and their descendants. kRootNode starts at the first root node.
    NodeId FindSelectableItem(NodeId start) const;
    // The page of that node; 0 when there is none (or it has no page).
    int FindSelectablePage(NodeId start) const;
    // The first node, in pre-order over `start`, its following siblings and their descendants, whose page is
    // `page`; kNoNode when `page` is not below `pageCount`.
    NodeId FindItemOfPage(int page, NodeId start, int pageCount) const;
    // The next (previous) selectable node from `from` in pre-order, wrapping at the end (start); kNoNode when
    // a full pass finds none.
    NodeId StepSelectionForward(NodeId from) const;
    NodeId StepSelectionBackward(NodeId from) const;
    // What a pick of `node` comes to.
    SelectionStep DecideSelection(NodeId node) const;
    // For the arrow keys with page-less nodes skipped: the nearest ancestor with a page, and the first node with a
    // page down the chain of first children (kNoNode when there is none).
    NodeId NearestAncestorWithPage(NodeId node) const;
    NodeId FirstChildChainWithPage(NodeId node) const;

    bool m_SkipPagelessNodes = false;
    // Whether a page is enabled; unset means every page is.
    std::function<bool(int page)> m_IsPageEnabled;

  private:
    bool Valid(NodeId node) const { return node > kRootNode && static_cast<size_t>(node) < m_Nodes.size(); }
    // The next node in pre-order; kNoNode after the last.
    NodeId PreOrderNext(NodeId node) const;
    // The same, wrapping to the first root node; kNoNode in an empty tree.
    NodeId NextInPreOrder(NodeId node) const;
    NodeId PrevInPreOrder(NodeId node) const;
    NodeId LastOfSubtree(NodeId node) const;
    NodeId NextOutsideSubtree(NodeId node) const;
    NodeId StepSelection(NodeId from, bool forward) const;

    std::vector<PageTreeNode> m_Nodes;  // [0] is the root
};

}  // namespace TreePropSheet
