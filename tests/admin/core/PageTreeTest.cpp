/*
 * Tests for the page tree model behind a property sheet. Tab captions are split at unescaped "::"
 * into nested nodes, and each node gets a page (its caption's position), an image, or no page at
 * all. The helpers Dump, Tabs and ByPath turn a model into compact text, build tab lists from
 * captions and find nodes by their '/'-joined path, so each table-driven test can compare whole
 * trees or selection results as strings. Selection tests set m_SkipPagelessNodes and
 * m_IsPageEnabled on a freshly built settings tree before stepping, deciding or searching, because
 * those two fields decide which nodes count as selectable.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "admin/core/PageTree.h"

namespace {

using namespace TreePropSheet;

// The tree as text: "text[page](children)", siblings joined by ','; a node without a page shows no [].
std::string Dump(const CPageTreeModel& model, NodeId first) {
    std::string text;
    // Walks one sibling chain from first and recurses into each node's first child, so a whole
    // subtree lands inside its parent's parentheses; the empty-caption case expects FirstRoot of
    // an empty model to end this loop at once and give "".
    for (NodeId n = first; n != kNoNode; n = model.NextSibling(n)) {
        if (!text.empty())
            text += ",";
        const PageTreeNode& node = model.Node(n);
        text += node.text;
        if (node.page != kNoPage)
            text += "[" + std::to_string(node.page) + "]";
        if (model.FirstChild(n) != kNoNode)
            text += "(" + Dump(model, model.FirstChild(n)) + ")";
    }
    return text;
}

// Each caption becomes a tab with a page, and its image index equals its position; Rebuild also
// numbers pages by position, so {"A::B","A::C","A"} dumps as A[2](B[0],C[1]).
std::vector<PageTreeTab> Tabs(const std::vector<std::string>& captions) {
    std::vector<PageTreeTab> tabs;
    for (const std::string& caption : captions)
        tabs.push_back({caption, static_cast<int>(tabs.size()), true});
    return tabs;
}

// The settings sheet's tree: Settings[0](Accounts[1],Advanced[2],Support[3]),Info(Update[4]).
CPageTreeModel SettingsTree() {
    CPageTreeModel model;
    // The options {true, 5, false} mean tree images on, five images and no default images,
    // matching the option order the NodeImages test uses.
    model.Rebuild(Tabs({"Settings", "Settings::Accounts", "Settings::Advanced", "Settings::Support", "Info::Update"}),
                  {true, 5, false});
    return model;
}

NodeId ByPath(const CPageTreeModel& model, const std::string& path) {
    // A linear pre-order search comparing each node's full '/'-joined path, not its own text.
    for (NodeId n : model.PreOrder())
        if (model.PathOf(n) == path)
            return n;
    return kNoNode;
}

TEST(PageTreePaths, FirstPartAndEscapes) {
    // bs holds a single backslash character, so the escape cases below count backslashes exactly.
    const std::string bs = "\\";
    const struct {
        std::string path;
        std::string part;
        std::string rest;
    } cases[] = {
        {"Settings", "Settings", ""},
        {"Settings::Accounts", "Settings", "Accounts"},
        {"A::B::C", "A", "B::C"},
        {"A" + bs + "::B", "A::B", ""},                      // one backslash escapes the separator
        {"A" + bs + bs + "::B", "A" + bs, "B"},              // two: a backslash, then the separator
        {"A" + bs + bs + bs + "::B", "A" + bs + "::B", ""},  // three: a backslash and a literal "::"
        {"A" + bs + "::B::C", "A::B", "C"},                  // the search goes on after an escaped one
        {"::B", "", "B"},                                    // a separator at the start: an empty part
        {"A:B", "A:B", ""},
        {"A" + bs + bs + "B", "A" + bs + "B", ""},  // "\\" is one backslash anywhere
        {"A:::B", "A", ":B"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        // TakeFirstPathPart consumes its argument in place, so each case works on a copy and
        // checks both the returned part and what remains.
        std::string path = c.path;
        EXPECT_EQ(TakeFirstPathPart(path), c.part) << c.path;
        EXPECT_EQ(path, c.rest) << c.path;
    }
}

TEST(PageTreeBuild, CaptionsMakeTheTree) {
    const std::string bs = "\\";
    const struct {
        std::vector<std::string> captions;
        std::string tree;
    } cases[] = {
        {{"Settings", "Settings::Accounts", "Settings::Advanced", "Settings::Support", "Info::Update"},
         "Settings[0](Accounts[1],Advanced[2],Support[3]),Info(Update[4])"},
        {{"A::B", "A::C", "A"}, "A[2](B[0],C[1])"},             // a later caption finds the node and gives it its page
        {{"Settings", "settings"}, "Settings[0],settings[1]"},  // case-sensitive
        {{"A" + bs + "::B"}, "A::B[0]"},
        {{"A" + bs + bs + "::B"}, "A" + bs + "(B[0])"},
        {{"A" + bs + bs + bs + "::B"}, "A" + bs + "::B[0]"},
        {{"X", "X"}, "X[1]"},  // two pages with one path share the node; the later one keeps it
        {{"A::B::C", "A::D"}, "A(B(C[0]),D[1])"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        // A fresh model per case, so no node from an earlier case can leak into this one; {} gives
        // the default options.
        CPageTreeModel model;
        model.Rebuild(Tabs(c.captions), {});
        EXPECT_EQ(Dump(model, model.FirstRoot()), c.tree);
    }
}

TEST(PageTreeBuild, NodeImages) {
    // Without default images a leading part gets image 0, as a tree control gives a new item; a page node its tab's.
    CPageTreeModel model = SettingsTree();
    EXPECT_EQ(model.Node(ByPath(model, "Settings")).image, 0);
    EXPECT_EQ(model.Node(ByPath(model, "Settings/Support")).image, 3);
    EXPECT_EQ(model.Node(ByPath(model, "Info")).image, 0);
    EXPECT_EQ(model.Node(ByPath(model, "Info/Update")).image, 4);

    // With default images (the last two of the list): page-less parts the first, a page without a valid tab image
    // the second.
    std::vector<PageTreeTab> tabs = {{"A::B", 0, true}, {"C", -1, true}, {"D", 9, true}};
    model.Rebuild(tabs, {true, 4, true});
    EXPECT_EQ(model.Node(ByPath(model, "A")).image, 2);
    EXPECT_EQ(model.Node(ByPath(model, "A/B")).image, 0);
    // C's -1 and D's 9 both fall outside the four images 0..3, so both take the second default, 3,
    // while A has no page and takes the first, 2.
    EXPECT_EQ(model.Node(ByPath(model, "C")).image, 3);
    EXPECT_EQ(model.Node(ByPath(model, "D")).image, 3);
    // Tree images off: none.
    model.Rebuild(tabs, {false, 4, true});
    EXPECT_EQ(model.Node(ByPath(model, "A/B")).image, -1);

    // Each true takes the next free image and each false gets -1, so {true,false,true,true} gives
    // 0, -1, 1, 2.
    EXPECT_EQ(TabImageIndices({true, false, true, true}), (std::vector<int>{0, -1, 1, 2}));
}

TEST(PageTreeBuild, AnEntryWithoutAPageIsAPagelessNode) {
    CPageTreeModel model;
    model.Rebuild({{"Settings", 0, false}, {"Settings::Accounts", 1, true}, {"Info::Update", 4, false}}, {true, 5});
    EXPECT_EQ(Dump(model, model.FirstRoot()), "Settings(Accounts[1]),Info(Update)");
    EXPECT_EQ(model.Node(ByPath(model, "Info/Update")).image, 4);
    // Picking a node that has no page shows the placeholder instead of activating a page.
    EXPECT_EQ(model.DecideSelection(ByPath(model, "Info/Update")).kind, SelectionStep::Kind::ShowPlaceholder);
}

// Stepping through the settings tree: the sequence of node paths from a start, forward and backward.
TEST(PageTreeSelection, SteppingWrapsAndSkipsWhatCannotBeSelected) {
    const struct {
        bool skipPageless;
        std::set<int> disabled;
        const char* start;
        bool forward;
        std::vector<std::string> visits;  // the next nodes, one step each
    } cases[] = {
        {false,
         {},
         "Settings",
         true,
         {"Settings/Accounts", "Settings/Advanced", "Settings/Support", "Info", "Info/Update", "Settings"}},
        {false,
         {},
         "Settings",
         false,
         {"Info/Update", "Info", "Settings/Support", "Settings/Advanced", "Settings/Accounts", "Settings"}},
        {true, {}, "Settings/Support", true, {"Info/Update", "Settings"}},
        {true, {}, "Info/Update", false, {"Settings/Support"}},
        {false, {1, 2}, "Settings", true, {"Settings/Support", "Info", "Info/Update", "Settings"}},
        {false, {0}, "Info/Update", true, {"Settings/Accounts"}},
        {true, {0, 1, 2, 3}, "Info/Update", true, {"Info/Update"}},  // the only one left: a full pass comes back
    };
    // The forward case from Info/Update with page 0 disabled wraps past the end of the tree and
    // skips Settings, landing on Settings/Accounts.
    for (const auto& c : cases) {
        CPageTreeModel model = SettingsTree();
        model.m_SkipPagelessNodes = c.skipPageless;
        // The predicate captures c by reference; it is only called within this iteration, while c
        // still exists.
        model.m_IsPageEnabled = [&](int page) { return !c.disabled.count(page); };
        NodeId at = ByPath(model, c.start);
        for (const std::string& expected : c.visits) {
            at = c.forward ? model.StepSelectionForward(at) : model.StepSelectionBackward(at);
            // ASSERT stops the test at the first kNoNode, because the next step would otherwise
            // start from no node.
            ASSERT_NE(at, kNoNode) << c.start;
            EXPECT_EQ(model.PathOf(at), expected) << "from " << c.start << (c.forward ? " forward" : " backward");
        }
    }
}

TEST(PageTreeSelection, NothingSelectableEndsAfterOnePass) {
    CPageTreeModel model = SettingsTree();
    model.m_SkipPagelessNodes = true;
    // Every page is disabled and page-less nodes are skipped, so nothing is selectable; each
    // search must give up after one pass instead of cycling.
    model.m_IsPageEnabled = [](int) { return false; };
    const NodeId settings = ByPath(model, "Settings");
    EXPECT_EQ(model.StepSelectionForward(settings), kNoNode);
    EXPECT_EQ(model.StepSelectionBackward(settings), kNoNode);
    EXPECT_EQ(model.FindSelectableItem(kRootNode), kNoNode);
    EXPECT_EQ(model.DecideSelection(settings).kind, SelectionStep::Kind::Refuse);

    // A model that was never rebuilt has no nodes, and searching from kRootNode finds nothing.
    CPageTreeModel empty;
    EXPECT_EQ(empty.StepSelectionForward(kRootNode), kNoNode);
    EXPECT_EQ(empty.FindSelectableItem(kRootNode), kNoNode);
}

TEST(PageTreeSelection, WhatAPickComesTo) {
    using Kind = SelectionStep::Kind;
    const struct {
        bool skipPageless;
        std::set<int> disabled;
        const char* node;
        Kind kind;
        int page;
        // An empty redirect means the step carries no target; the loop then expects
        // PathOf(step.node) to be "".
        const char* redirect;
    } cases[] = {
        {false, {}, "Settings/Advanced", Kind::ActivatePage, 2, ""},
        {false, {}, "Info", Kind::ShowPlaceholder, kNoPage, ""},
        {true, {}, "Info", Kind::Redirect, kNoPage, "Info/Update"},  // its first selectable descendant
        {false, {0}, "Settings", Kind::Redirect, kNoPage, "Settings/Accounts"},
        {false, {1}, "Settings/Accounts", Kind::Redirect, kNoPage, "Settings/Advanced"},  // a following sibling
        {false, {3}, "Settings/Support", Kind::Refuse, kNoPage, ""},                      // never climbs to Info
        {true, {4}, "Info", Kind::Refuse, kNoPage, ""},
    };
    for (const auto& c : cases) {
        CPageTreeModel model = SettingsTree();
        model.m_SkipPagelessNodes = c.skipPageless;
        model.m_IsPageEnabled = [&](int page) { return !c.disabled.count(page); };
        // Cases differ only in the two selection fields; with skipping off, Info itself is a valid
        // pick that shows the placeholder.
        const SelectionStep step = model.DecideSelection(ByPath(model, c.node));
        EXPECT_EQ(step.kind, c.kind) << c.node;
        EXPECT_EQ(step.page, c.page) << c.node;
        EXPECT_EQ(model.PathOf(step.node), c.redirect) << c.node;
    }
}

TEST(PageTreeSelection, FindingPagesAndTheArrowKeyWalks) {
    CPageTreeModel model = SettingsTree();
    // The third argument is the page count, 5, so pages 5 and -1 fall outside 0..4 and find no
    // node.
    EXPECT_EQ(model.PathOf(model.FindItemOfPage(4, kRootNode, 5)), "Info/Update");
    EXPECT_EQ(model.PathOf(model.FindItemOfPage(0, kRootNode, 5)), "Settings");
    EXPECT_EQ(model.FindItemOfPage(5, kRootNode, 5), kNoNode);
    EXPECT_EQ(model.FindItemOfPage(-1, kRootNode, 5), kNoNode);
    // Info has no page of its own, so the result is the page of its selectable child Update, 4.
    EXPECT_EQ(model.FindSelectablePage(ByPath(model, "Info")), 4);
    EXPECT_EQ(model.FindSelectablePage(ByPath(model, "Info/Update")), 0);
    // From a start, only it, its following siblings and their subtrees are searched.
    EXPECT_EQ(model.FindItemOfPage(0, ByPath(model, "Info"), 5), kNoNode);
    EXPECT_EQ(model.PathOf(model.FindItemOfPage(3, ByPath(model, "Settings/Advanced"), 5)), "Settings/Support");

    // Support's closest ancestor with a page is Settings[0]; Info has no page, so Info/Update has
    // no such ancestor.
    EXPECT_EQ(model.PathOf(model.NearestAncestorWithPage(ByPath(model, "Settings/Support"))), "Settings");
    EXPECT_EQ(model.NearestAncestorWithPage(ByPath(model, "Info/Update")), kNoNode);
    // First children are followed down from Info to Update[4]; a leaf has no child to follow.
    EXPECT_EQ(model.PathOf(model.FirstChildChainWithPage(ByPath(model, "Info"))), "Info/Update");
    EXPECT_EQ(model.FirstChildChainWithPage(ByPath(model, "Info/Update")), kNoNode);
}

TEST(PageTreePlaceholder, NodeTextFillsTheFormat) {
    // The node text replaces %s in the format.
    EXPECT_EQ(FormatPlaceholder("Please select a child item of '%s'.", "Info"),
              "Please select a child item of 'Info'.");
    // Inserted text that itself contains %s is left as it is and not expanded again.
    EXPECT_EQ(FormatPlaceholder("'%s'", "100%s"), "'100%s'");
}

}  // namespace
