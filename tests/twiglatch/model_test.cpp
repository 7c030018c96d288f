// The tree against a reference model: a plain tree of vectors driven by the same seeded
// sequence of adds, inserts, moves, deletes, resets, expands, collapses, hides, height
// changes, density changes and sorts, compared after every step: every walk order, counts,
// totals, row positions and the events raised, in their order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "twiglatch/basetree.h"

using namespace twiglatch;

namespace {

// The root's id lies outside the range handed out by FNextId, which starts at 1, and differs from
// 0, which stands for a nil node in events. A handler that receives the root itself can therefore
// be told apart from one that receives nil.
constexpr int64_t kRootId = -1;

// One logged or predicted event. Reason carries a TChangeReason for S events and stays 0 for the
// other kinds, so the defaulted comparison works for all of them.
struct TEvent {
  char Kind;  // S structure, F free, E expanding, X expanded, C collapsing, L collapsed, R reset
  int64_t Id;
  int Reason;
  bool operator==(const TEvent& other) const = default;
};

// Lets a failed ASSERT_EQ on two event vectors print readable entries: a free of node 7 appears as
// F7/0.
std::ostream& operator<<(std::ostream& out, const TEvent& e) { return out << e.Kind << e.Id << "/" << e.Reason; }

// Kids and Parent are plain pointers; ownership sits in TModel::Nodes. Parent is null for the root
// and for a node that has been unlinked but not yet placed again.
struct TModelNode {
  int64_t Id = 0;
  int Key = 0;
  uint32_t Height = 25;
  // Apart from the root, a node is expanded only while it has children: Expand opens no leaf, and
  // Unlink and FreeKids close a node that loses its last child.
  bool Expanded = false;
  bool Filtered = false;
  TModelNode* Parent = nullptr;
  std::vector<TModelNode*> Kids;
};

// Reference implementation that recomputes everything by recursion and caches no totals, so it has
// no running sums that could drift. Besides the shape of the tree it predicts the event list,
// including how notifications merge inside an update.
class TModel {
 public:
  // The root has to be expanded, since Total, Shown and Tops stop at a node that is not, and would
  // then report an empty tree.
  TModel() {
    Root.Id = kRootId;
    Root.Expanded = true;
  }
  TModelNode Root;
  // Owns every node except Root, which is a member and has no entry here. Code that must reach all
  // nodes has to add the root itself, as SortAll does.
  std::unordered_map<int64_t, std::unique_ptr<TModelNode>> Nodes;
  bool ShowFiltered = false;
  uint32_t DefaultHeight = 25;
  bool Updating = false;
  // Pending structure notification inside an update (0 = nil node).
  bool Pending = false;
  // While Pending is true, 0 here still leads to an event, one that names no node. Pending alone
  // decides whether Batch predicts a notification.
  int64_t PendingNode = 0;
  int PendingReason = 0;
  std::vector<TEvent> Expected;

  // The new node is owned but not linked: the caller sets Parent and inserts it into Kids. The raw
  // pointer stays valid when the map rehashes, because the map moves the unique_ptr and not the
  // node.
  TModelNode* Make(int64_t id, int key) {
    auto node = std::make_unique<TModelNode>();
    node->Id = id;
    node->Key = key;
    node->Height = DefaultHeight;
    TModelNode* raw = node.get();
    Nodes[id] = std::move(node);
    return raw;
  }
  // Events that name a parent report a top-level node's parent as nil, so the root's id is turned
  // into 0 here. ClearKids skips this step on purpose, as the tree is handed the root itself
  // there.
  static int64_t Nil(TModelNode* n) { return n->Id == kRootId ? 0 : n->Id; }
  // Outside an update each change gives its own event at once; inside one it is only merged into
  // the pending notification.
  void Structure(int64_t id, TChangeReason reason) {
    if (!Updating) {
      Expected.push_back({'S', id, static_cast<int>(reason)});
      return;
    }
    Queue(id, reason);
  }
  // Merges one change into the pending notification: the latest node wins, while the reason
  // survives only as long as all changes agree. An add followed by a move leaves the moved node
  // with crAccumulated; two adds keep crChildAdded and the second parent.
  void Queue(int64_t id, TChangeReason reason) {
    const int r = static_cast<int>(reason);
    Pending = true;
    PendingNode = id;
    if (PendingReason == 0)
      PendingReason = r;
    else if (r != 0 && r != PendingReason)
      PendingReason = static_cast<int>(TChangeReason::crAccumulated);
  }
  // A freed node can no longer be named, so a pending notification about it falls back to nil.
  // Pending and the reason stay, and the event is still raised when the update ends.
  void Released(int64_t id) {
    Expected.push_back({'F', id, 0});
    if (Pending && PendingNode == id) PendingNode = 0;
  }
  // Detaches n without freeing it; n must have a parent. A parent that loses its last child
  // collapses, except the root, which stays expanded for good.
  void Unlink(TModelNode* n) {
    TModelNode* p = n->Parent;
    p->Kids.erase(std::find(p->Kids.begin(), p->Kids.end(), n));
    if (p->Kids.empty() && p != &Root) p->Expanded = false;
    n->Parent = nullptr;
  }
  // Frees the children of n the way the tree does: last to first, each subtree first.
  void FreeKids(TModelNode* n) {
    std::vector<TModelNode*> kids = n->Kids;
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
      TModelNode* c = *it;
      if (!c->Kids.empty()) {
        FreeKids(c);
        // The order matters: c becomes the pending node here, and Released just below resets it to
        // nil. Swapped, the pending notification would name a freed node.
        Queue(c->Id, TChangeReason::crChildDeleted);
      }
      Released(c->Id);
      Nodes.erase(c->Id);
    }
    // Until here the list still holds pointers to the children destroyed in the loop, so nothing
    // may walk n->Kids before it is cleared.
    n->Kids.clear();
    if (n != &Root) n->Expanded = false;
  }
  // Frees all descendants and then reports once for n, so the F events come before the S event.
  // With no children there is no event at all.
  void ClearKids(TModelNode* n) {
    if (n->Kids.empty()) return;
    const bool updating = Updating;
    Updating = true;  // the tree raises its nesting while it clears
    FreeKids(n);
    Updating = updating;
    if (!Updating) {
      // Uses the plain id, so clearing the root predicts -1 and not 0. What the descendants queued
      // is then dropped, because this single event replaces it.
      Expected.push_back({'S', n->Id, static_cast<int>(TChangeReason::crChildDeleted)});
      Pending = false;
      PendingNode = 0;
      PendingReason = 0;
    } else {
      Queue(n->Id, TChangeReason::crChildDeleted);
    }
  }
  // The parent's notification comes before any free. Deleting node 3 under the root, with a leaf
  // child 4, outside an update predicts S for 0, F for 4, S for 3, F for 3, in that order.
  void Delete(TModelNode* n) {
    Structure(Nil(n->Parent), TChangeReason::crChildDeleted);
    ClearKids(n);
    Unlink(n);
    Released(n->Id);
    Nodes.erase(n->Id);
  }
  // Climbs from n to the root, so a node counts as part of its own subtree. The root's null Parent
  // ends the loop.
  bool InSubtree(TModelNode* n, TModelNode* of) const {
    for (TModelNode* r = n; r; r = r->Parent)
      if (r == of) return true;
    return false;
  }
  // Height the node adds to the totals. A filtered node gives 0 unless filtered nodes are shown,
  // yet its stored Height is kept, so it returns unchanged when they are.
  uint32_t Own(const TModelNode* n) const {
    if (n == &Root) return n->Height;
    return n->Filtered && !ShowFiltered ? 0 : n->Height;
  }
  // A collapsed node hides its children's heights, a filtered one only its own. An expanded
  // filtered node of 25 with two leaf children of 30 totals 0 + 30 + 30 = 60.
  uint64_t Total(const TModelNode* n) const {
    uint64_t total = Own(n);
    if (n->Expanded)
      for (auto* k : n->Kids) total += Total(k);
    return total;
  }
  // Counts n itself and all descendants, collapsed or filtered ones included, so an empty tree
  // gives 1 for the root.
  uint32_t Count(const TModelNode* n) const {
    uint32_t count = 1;
    for (auto* k : n->Kids) count += Count(k);
    return count;
  }
  // Parents before children; n itself is left out, which keeps the root out of the lists when the
  // walk starts there.
  void PreOrder(const TModelNode* n, std::vector<int64_t>& out) const {
    for (auto* k : n->Kids) {
      out.push_back(k->Id);
      PreOrder(k, out);
    }
  }
  void PostOrder(const TModelNode* n, std::vector<int64_t>& out) const {
    for (auto* k : n->Kids) {
      PostOrder(k, out);
      out.push_back(k->Id);
    }
  }
  bool FilteredOut(const TModelNode* n) const { return n->Filtered && !ShowFiltered; }
  // One walk serves both orders: post decides whether a node is written after its children or
  // before them. Filtering removes only the node's own row; the walk still goes into its children
  // if it is expanded.
  void Shown(const TModelNode* n, bool post, std::vector<int64_t>& out) const {
    if (!n->Expanded) return;
    for (auto* k : n->Kids) {
      if (!post && !FilteredOut(k)) out.push_back(k->Id);
      Shown(k, post, out);
      if (post && !FilteredOut(k)) out.push_back(k->Id);
    }
  }
  // Top edge of every shown node, sum of the shown rows before it.
  void Tops(const TModelNode* n, uint64_t& top, std::map<int64_t, uint64_t>& out) const {
    // The running top is passed by reference, so it carries on from one subtree into the next
    // sibling. Filtered nodes get an entry too: they add 0, so they share their top with whatever
    // follows. Rows of 25, its child of 30 and the next sibling get 0, 25 and 55.
    if (!n->Expanded) return;
    for (auto* k : n->Kids) {
      out[k->Id] = top;
      top += Own(k);
      Tops(k, top, out);
    }
  }
};

// The real tree with handlers that write each event in the model's form, so both lists can be
// compared directly.
class TRecordingTree : public TBaseTwigTree {
 public:
  // Ids whose nodes must answer filtered when they are initialised. Looking up an id that is not
  // present adds false, which means no wish.
  std::unordered_map<int64_t, bool> HideWish;
  std::vector<TEvent> Log;

  TRecordingTree() {
    OnInitNode = [this](TBaseTwigTree*, PTwigNode, PTwigNode node, TTwigNodeInitStates& states) {
      if (HideWish[Id(node)]) states.Include(TTwigNodeInitState::ivsFiltered);
    };
    OnFreeNode = [this](TBaseTwigTree*, PTwigNode node) { Log.push_back({'F', Id(node), 0}); };
    OnStructureChange = [this](TBaseTwigTree*, PTwigNode node, TChangeReason reason) {
      Log.push_back({'S', Id(node), static_cast<int>(reason)});
    };
    OnExpanding = [this](TBaseTwigTree*, PTwigNode node, bool&) { Log.push_back({'E', Id(node), 0}); };
    OnExpanded = [this](TBaseTwigTree*, PTwigNode node) { Log.push_back({'X', Id(node), 0}); };
    OnCollapsing = [this](TBaseTwigTree*, PTwigNode node, bool&) { Log.push_back({'C', Id(node), 0}); };
    OnCollapsed = [this](TBaseTwigTree*, PTwigNode node) { Log.push_back({'L', Id(node), 0}); };
    OnResetNode = [this](TBaseTwigTree*, PTwigNode node) { Log.push_back({'R', Id(node), 0}); };
    // Keys.at throws for an unknown id, so a key has to be stored before its node can be compared.
    // Keys run from 0 to 7, so the difference cannot overflow.
    OnCompareNodes = [this](TBaseTwigTree*, PTwigNode a, PTwigNode b, TColumnIndex, int32_t& result) {
      result = Keys.at(Id(a)) - Keys.at(Id(b));
    };
  }
  // The handlers use Log, HideWish and Keys, which are destroyed before the base destructor runs.
  // Clearing here lets events raised by the clearing still find them alive.
  ~TRecordingTree() override { Clear(); }
  std::unordered_map<int64_t, int> Keys;

  // Nil and root are sorted out first because neither has user data to read. Otherwise the id is
  // copied out of the data block, where Add and Insert stored it as the initial value.
  int64_t Id(PTwigNode node) {
    if (!node) return 0;
    if (node == RootNode()) return kRootId;
    int64_t id;
    std::memcpy(&id, NodeDataPointer(node), sizeof id);
    return id;
  }
};

// Applies each random step to tree and model alike. The model's Expected list and the tree's Log
// fill up separately during a step and are compared only in Check, so it does not matter which
// side is changed first.
class TModelRun {
 public:
  // The model reorders children only in the two sort steps, so automatic sorting must be off.
  // CollapseOrder relies on children being shown above their parents, so that option has to stay
  // on for the whole run.
  explicit TModelRun(uint32_t seed) : FRandom(seed) {
    TTwigAutoOptions autoOptions = Tree.AutoOptions();
    autoOptions.Exclude(TTwigAutoOption::toAutoSort);
    Tree.SetAutoOptions(autoOptions);
    TTwigPaintOptions paint = Tree.PaintOptions();
    paint.Include(TTwigPaintOption::toChildrenAbove);
    Tree.SetPaintOptions(paint);
  }

  TRecordingTree Tree;
  TModel Model;

  void Step() {
    const int op = Pick(100);
    // An empty model forces an add, because the other steps mostly pick a node other than the root
    // and need one to exist. The bounds are cumulative percentages: 22 to 29 inserts, 30 to 37
    // moves, and so on.
    if (Model.Nodes.empty() || op < 22)
      Add();
    else if (op < 30)
      Insert();
    else if (op < 38)
      Move();
    else if (op < 45)
      Delete();
    else if (op < 48)
      DeleteChildren();
    else if (op < 50)
      Reset();
    else if (op < 62)
      Expand();
    else if (op < 68)
      Collapse();
    else if (op < 73)
      Hide();
    else if (op < 80)
      Height();
    else if (op < 86)
      SortChildren();
    else if (op < 88)
      SortAll();
    else if (op < 90)
      ToggleShowFiltered();
    else if (op < 91)
      Density();
    else if (op < 96)
      Batch();
    else if (op < 98)
      ExpandCollapseAll();
    else
      Add();
  }

  // The walks use the NoInit calls so that looking at the tree does not initialise nodes and
  // change what is being compared. A failed assertion leaves only this method, so the caller has
  // to test for it.
  void Check(const char* where) {
    SCOPED_TRACE(where);
    // Events, in their order.
    ASSERT_EQ(Tree.Log, Model.Expected);
    // Both lists are emptied together, so each check covers exactly the events since the previous
    // one.
    Tree.Log.clear();
    Model.Expected.clear();
    // Every walk order.
    std::vector<int64_t> expected, actual;
    Model.PreOrder(&Model.Root, expected);
    for (PTwigNode n = Tree.FirstNodeNoInit(); n; n = Tree.NextNodeNoInit(n)) actual.push_back(Tree.Id(n));
    ASSERT_EQ(actual, expected) << "pre-order";
    // The backward walk is reversed and held against the same list. It exercises the links to
    // previous nodes, which a forward walk does not prove.
    std::vector<int64_t> backwards;
    for (PTwigNode n = Tree.LastNodeNoInit(); n; n = Tree.PreviousNodeNoInit(n)) backwards.push_back(Tree.Id(n));
    std::reverse(backwards.begin(), backwards.end());
    ASSERT_EQ(backwards, expected) << "pre-order backwards";
    expected.clear();
    actual.clear();
    Model.PostOrder(&Model.Root, expected);
    for (PTwigNode n = Tree.FirstNodeNoInit(true); n; n = Tree.NextNodeNoInit(n, true)) actual.push_back(Tree.Id(n));
    ASSERT_EQ(actual, expected) << "children-above order";
    backwards.clear();
    for (PTwigNode n = Tree.LastNodeNoInit(nullptr, true); n; n = Tree.PreviousNodeNoInit(n, true))
      backwards.push_back(Tree.Id(n));
    std::reverse(backwards.begin(), backwards.end());
    ASSERT_EQ(backwards, expected) << "children-above backwards";
    // Shown rows.
    expected.clear();
    actual.clear();
    Model.Shown(&Model.Root, false, expected);
    // Without the flag the walk is expected parent first, even though the tree's paint options put
    // children above.
    for (PTwigNode n = Tree.FirstVisibleNodeNoInit(); n; n = Tree.NextVisibleNodeNoInit(n))
      actual.push_back(Tree.Id(n));
    ASSERT_EQ(actual, expected) << "shown rows";
    backwards.clear();
    for (PTwigNode n = Tree.LastVisibleNodeNoInit(); n; n = Tree.PreviousVisibleNodeNoInit(n))
      backwards.push_back(Tree.Id(n));
    std::reverse(backwards.begin(), backwards.end());
    ASSERT_EQ(backwards, expected) << "shown rows backwards";
    ASSERT_EQ(Tree.VisibleNodeCount(), expected.size());
    expected.clear();
    actual.clear();
    Model.Shown(&Model.Root, true, expected);
    for (PTwigNode n = Tree.FirstVisibleNodeNoInit(nullptr, true); n; n = Tree.NextVisibleNodeNoInit(n, true))
      actual.push_back(Tree.Id(n));
    ASSERT_EQ(actual, expected) << "shown rows, children above";
    // Counts, totals, indexes and row tops of every node.
    ASSERT_EQ(Tree.RootNode()->TotalCount, Model.Count(&Model.Root));
    ASSERT_EQ(Tree.RootNode()->TotalHeight, std::max<uint64_t>(Model.Total(&Model.Root), Model.DefaultHeight));
    // Total includes the root's own height, while the scroll range covers only the rows: two
    // collapsed rows of 25 give 75 - 25 = 50.
    ASSERT_EQ(Tree.RangeY(), static_cast<int64_t>(Model.Total(&Model.Root)) - Model.Root.Height);
    ASSERT_EQ(Tree.RootNodeCount(), Model.Root.Kids.size());
    std::map<int64_t, uint64_t> tops;
    uint64_t top = 0;
    Model.Tops(&Model.Root, top, tops);
    // Rebuilt from scratch so that pointers to deleted nodes disappear. The pre-order walk enters
    // each parent before its children, which the parent lookup at the end of this loop depends on.
    Index.clear();
    for (PTwigNode n = Tree.FirstNodeNoInit(); n; n = Tree.NextNodeNoInit(n)) {
      const int64_t id = Tree.Id(n);
      Index[id] = n;
      const TModelNode* m = Model.Nodes.at(id).get();
      ASSERT_EQ(n->TotalCount, Model.Count(m)) << id;
      ASSERT_EQ(n->TotalHeight, Model.Total(m)) << id;
      ASSERT_EQ(n->ChildCount, m->Kids.size()) << id;
      ASSERT_EQ(Tree.IsNodeExpanded(n), m->Expanded) << id;
      ASSERT_EQ(n->NodeHeight, m->Height) << id;
      const auto& siblings = m->Parent->Kids;
      ASSERT_EQ(n->Index, std::find(siblings.begin(), siblings.end(), m) - siblings.begin()) << id;
      ASSERT_EQ(Tree.NodeLevel(n), Level(m)) << id;
      ASSERT_EQ(Tree.NodeParent(n), m->Parent == &Model.Root ? nullptr : Index.at(m->Parent->Id)) << id;
    }
    // Has to wait until the loop above has filled Index for all nodes. Only nodes whose ancestors
    // are all expanded have an entry in tops.
    for (const auto& [id, expectedTop] : tops) ASSERT_EQ(TopOf(Index.at(id)), expectedTop) << id;
  }

 private:
  // The only source of chance in a run, so a seed repeats the same steps. One more or one fewer
  // draw anywhere shifts all that follow.
  std::mt19937 FRandom;
  // Maps ids to tree nodes. Between checks Add and Insert enter new nodes themselves, as a batch
  // may use them at once; entries of deleted nodes linger but are not looked up, because ids come
  // from live model nodes and are not reused.
  std::unordered_map<int64_t, PTwigNode> Index;
  int64_t FNextId = 1;

  // Gives 0 to n - 1 for a positive n. The plain remainder gives the same numbers with every
  // standard library, which the standard distributions do not promise.
  int Pick(int n) { return static_cast<int>(FRandom() % static_cast<uint32_t>(n)); }
  // Top-level nodes are level 0. The root must not be passed: its null Parent would be followed.
  uint32_t Level(const TModelNode* m) const {
    uint32_t level = 0;
    for (const TModelNode* r = m->Parent; r != &Model.Root; r = r->Parent) ++level;
    return level;
  }
  // Row top worked out from the totals alone.
  uint64_t TopOf(PTwigNode node) {
    uint64_t top = 0;
    for (PTwigNode run = node; run != Tree.RootNode(); run = run->Parent) {
      for (PTwigNode s = run->Parent->FirstChild; s != run; s = s->NextSibling) top += s->TotalHeight;
      if (run->Parent != Tree.RootNode()) top += Tree.IsFilteredOut(run->Parent) ? 0 : run->Parent->NodeHeight;
    }
    return top;
  }
  // The root takes the extra last slot: with three nodes and withRoot, 3 means the root. Without
  // the root an empty model gives null, which callers do not test, so Step and Batch send that
  // case to Add.
  TModelNode* AnyNode(bool withRoot) {
    const size_t count = Model.Nodes.size() + (withRoot ? 1 : 0);
    if (count == 0) return nullptr;
    size_t at = static_cast<size_t>(FRandom() % count);
    if (at == Model.Nodes.size()) return &Model.Root;
    // A walk of the model in pre-order keeps the choice independent of hash order.
    std::vector<int64_t> order;
    Model.PreOrder(&Model.Root, order);
    return Model.Nodes.at(order[at]).get();
  }
  // Nil stands for the root in the calls that use this; DeleteChildren passes the real root node
  // instead.
  PTwigNode TreeNode(TModelNode* m) { return m == &Model.Root ? nullptr : Index.at(m->Id); }
  void* Value(int64_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }

  void Add() {
    TModelNode* parent = AnyNode(true);
    const int64_t id = FNextId++;
    const int key = Pick(8);
    Tree.Keys[id] = key;
    PTwigNode made = Tree.AddChildNode(TreeNode(parent), Value(id));
    ASSERT_NE(made, nullptr);
    TModelNode* m = Model.Make(id, key);
    m->Parent = parent;
    parent->Kids.push_back(m);
    // An add reports the parent, nil at top level, whereas Insert reports the new node itself.
    Model.Structure(TModel::Nil(parent), TChangeReason::crChildAdded);
    Index[id] = made;
  }
  void Insert() {
    TModelNode* target = AnyNode(true);
    auto mode = static_cast<TTwigNodeAttachMode>(1 + Pick(4));
    // The root has no siblings, so only the two child modes make sense for it.
    if (target == &Model.Root) mode = Pick(2) ? TTwigNodeAttachMode::amAddChildFirst : TTwigNodeAttachMode::amAddChildLast;
    const int64_t id = FNextId++;
    const int key = Pick(8);
    Tree.Keys[id] = key;
    PTwigNode made = Tree.InsertNode(TreeNode(target), mode, Value(id));
    ASSERT_NE(made, nullptr);
    TModelNode* m = Model.Make(id, key);
    Place(m, target, mode);
    Model.Structure(id, TChangeReason::crNodeAdded);
    Index[id] = made;
  }
  // For the sibling modes the position is looked up in the current list, so a moved node must be
  // unlinked first. Moving A after B in A, B, C: unlinking leaves B, C, B is at 0, the insert goes
  // to 1 and gives B, A, C.
  void Place(TModelNode* m, TModelNode* target, TTwigNodeAttachMode mode) {
    TModelNode* parent = target;
    size_t at = target->Kids.size();
    if (mode == TTwigNodeAttachMode::amInsertBefore || mode == TTwigNodeAttachMode::amInsertAfter) {
      parent = target->Parent;
      at = std::find(parent->Kids.begin(), parent->Kids.end(), target) - parent->Kids.begin();
      if (mode == TTwigNodeAttachMode::amInsertAfter) ++at;
    } else if (mode == TTwigNodeAttachMode::amAddChildFirst) {
      at = 0;
    }
    m->Parent = parent;
    parent->Kids.insert(parent->Kids.begin() + static_cast<ptrdiff_t>(at), m);
  }
  void Move() {
    TModelNode* node = AnyNode(false);
    TModelNode* target = AnyNode(true);
    auto mode = static_cast<TTwigNodeAttachMode>(1 + Pick(4));
    if (target == &Model.Root) mode = TTwigNodeAttachMode::amAddChildLast;
    TModelNode* parent =
        mode == TTwigNodeAttachMode::amInsertBefore || mode == TTwigNodeAttachMode::amInsertAfter ? target->Parent : target;
    // The test is on the new parent, not the target: placing a node before its own child would
    // make it its own parent, and must be refused too.
    const bool allowed = target != node && !Model.InSubtree(parent, node);
    ASSERT_EQ(Tree.MoveTo(TreeNode(node), TreeNode(target), mode), allowed);
    if (!allowed) return;
    // If the node is an only child moved to the end of its own parent, unlinking collapses that
    // parent and Place does not open it again. The tree is expected to do the same.
    Model.Unlink(node);
    Place(node, target, mode);
    Model.Structure(node->Id, TChangeReason::crNodeMoved);
  }
  void Delete() {
    TModelNode* node = AnyNode(false);
    // The tree node is looked up first, because Model.Delete destroys the model node and with it
    // the id needed for the lookup.
    PTwigNode n = TreeNode(node);
    Model.Delete(node);
    Tree.DeleteNode(n, true);
  }
  void DeleteChildren() {
    TModelNode* node = AnyNode(true);
    Model.ClearKids(node);
    Tree.DeleteChildNodes(node == &Model.Root ? Tree.RootNode() : TreeNode(node), false);
  }
  void Reset() {
    TModelNode* node = AnyNode(false);
    // The reset is reported before the children are freed and before their structure event.
    Model.Expected.push_back({'R', node->Id, 0});
    Model.ClearKids(node);
    node->Expanded = false;
    Tree.ResetNode(TreeNode(node));
  }
  void Expand() {
    TModelNode* node = AnyNode(false);
    if (node->Expanded) return;
    Model.Expected.push_back({'E', node->Id, 0});
    // A leaf raises only the expanding event: there is nothing to open, so it stays collapsed and
    // no expanded event follows.
    if (!node->Kids.empty()) {
      node->Expanded = true;
      Model.Expected.push_back({'X', node->Id, 0});
    }
    Tree.SetNodeExpanded(TreeNode(node), true);
  }
  void Collapse() {
    TModelNode* node = AnyNode(false);
    if (!node->Expanded) return;
    Model.Expected.push_back({'C', node->Id, 0});
    Model.Expected.push_back({'L', node->Id, 0});
    node->Expanded = false;
    Tree.SetNodeExpanded(TreeNode(node), false);
  }
  // The wish is stored first, because reinitialising asks OnInitNode again and the handler reads
  // it there. No step clears Filtered, and a node may be hidden twice; its height must leave the
  // totals only once.
  void Hide() {
    TModelNode* node = AnyNode(false);
    node->Filtered = true;
    Tree.HideWish[node->Id] = true;
    Tree.ReinitializeNode(TreeNode(node), false);
  }
  void Height() {
    TModelNode* node = AnyNode(false);
    // Gives 1 to 300, so a row of height 0 arises from filtering only.
    const uint32_t height = 1 + static_cast<uint32_t>(Pick(300));
    node->Height = height;
    Tree.ChangeNodeHeight(TreeNode(node), height);
  }
  // Equal keys are common with only eight values and must keep their order in both directions.
  // Descending therefore has its own comparison; reversing an ascending result would also reverse
  // the ties.
  void SortKids(TModelNode* node, TSortDirection direction) {
    if (direction == TSortDirection::sdAscending)
      std::stable_sort(node->Kids.begin(), node->Kids.end(), [](auto* a, auto* b) { return a->Key < b->Key; });
    else
      std::stable_sort(node->Kids.begin(), node->Kids.end(), [](auto* a, auto* b) { return a->Key > b->Key; });
  }
  void SortChildren() {
    TModelNode* node = AnyNode(true);
    const auto direction = Pick(2) ? TSortDirection::sdAscending : TSortDirection::sdDescending;
    SortKids(node, direction);
    Tree.SortChildNodes(TreeNode(node), 0, direction, true);
  }
  void SortAll() {
    const auto direction = Pick(2) ? TSortDirection::sdAscending : TSortDirection::sdDescending;
    if (Model.Nodes.size() >= 2) {
      // The root is added by hand because Nodes does not hold it. The hash order of the rest does
      // not matter, since each child list is sorted on its own.
      std::vector<TModelNode*> all{&Model.Root};
      for (auto& [id, node] : Model.Nodes) all.push_back(node.get());
      for (auto* node : all) SortKids(node, direction);
    }
    Tree.SortNodes(0, direction, true);
  }
  void ToggleShowFiltered() {
    Model.ShowFiltered = !Model.ShowFiltered;
    TTwigPaintOptions paint = Tree.PaintOptions();
    paint.Set(TTwigPaintOption::toShowFilteredNodes, Model.ShowFiltered);
    Tree.SetPaintOptions(paint);
  }
  void Density() {
    static const uint32_t kHeights[] = {18, 24, 30};
    const auto density = static_cast<TTwigDensity>(Pick(3));
    // Compared before the tree is told. A real change overwrites all heights, even those set by
    // Height, while choosing the current density again leaves them alone.
    if (density != Tree.Density()) {
      const uint32_t h = kHeights[static_cast<int>(density)];
      for (auto& [id, node] : Model.Nodes) node->Height = h;
      // The root's height follows as well, since it is part of the totals, and nodes made later
      // start from the new default.
      Model.Root.Height = h;
      Model.DefaultHeight = h;
    }
    Tree.SetDensity(density);
  }
  void ExpandCollapseAll() {
    // Whole-tree expand: every node in tree order is toggled open, leaves included.
    if (Model.Nodes.empty()) return;
    Model.Updating = true;
    if (Pick(2)) {
      std::vector<int64_t> order;
      Model.PreOrder(&Model.Root, order);
      for (int64_t id : order) {
        TModelNode* m = Model.Nodes.at(id).get();
        if (m->Expanded) continue;
        Model.Expected.push_back({'E', id, 0});
        if (!m->Kids.empty()) {
          m->Expanded = true;
          Model.Expected.push_back({'X', id, 0});
        }
      }
      Model.Updating = false;
      Tree.ExpandAll(nullptr);
    } else {
      std::vector<int64_t> order;
      // Worked out before anything is collapsed, because the starting point depends on which rows
      // are shown now.
      CollapseOrder(&Model.Root, order);
      for (int64_t id : order) {
        TModelNode* m = Model.Nodes.at(id).get();
        Model.Expected.push_back({'C', id, 0});
        Model.Expected.push_back({'L', id, 0});
        m->Expanded = false;
      }
      Model.Updating = false;
      Tree.CollapseAll(nullptr);
    }
  }
  // Expanded nodes with children, from the last shown row backwards in tree order; the
  // runs here show children above their parents, and the walk follows that order.
  void CollapseOrder(TModelNode* root, std::vector<int64_t>& out) {
    std::vector<int64_t> shown;
    Model.Shown(root, true, shown);
    if (shown.empty()) return;
    std::vector<int64_t> all;
    Model.PostOrder(root, all);
    // Nodes after the last shown row in this order are not visited. If the last top-level node 3
    // is expanded but filtered, with a shown leaf child 4, the order ends in 4, 3: the walk starts
    // at 4 and node 3 stays expanded.
    const auto last = std::find(all.begin(), all.end(), shown.back());
    // A reverse iterator refers to the element before its base, so last + 1 makes the walk begin
    // at last itself.
    for (auto it = std::make_reverse_iterator(last + 1); it != all.rend(); ++it) {
      TModelNode* m = Model.Nodes.at(*it).get();
      if (m->Expanded && !m->Kids.empty()) out.push_back(*it);
    }
  }
  // Runs two to six steps inside one update. Frees and expansions are still predicted one by one;
  // only structure changes are merged.
  void Batch() {
    Tree.BeginUpdate();
    Model.Updating = true;
    Model.Pending = false;
    Model.PendingNode = 0;
    Model.PendingReason = 0;
    const int count = 2 + Pick(5);
    for (int i = 0; i < count && !::testing::Test::HasFatalFailure(); ++i) {
      const int op = Pick(6);
      if (Model.Nodes.empty() || op == 0)
        Add();
      else if (op == 1)
        Insert();
      else if (op == 2)
        Move();
      else if (op == 3)
        Delete();
      else if (op == 4)
        Expand();
      else
        Height();
    }
    Model.Updating = false;
    // At most one structure event comes out of the batch, after all its other events. If no step
    // changed the structure, there is none.
    if (Model.Pending) Model.Expected.push_back({'S', Model.PendingNode, Model.PendingReason});
    Model.Pending = false;
    Model.PendingReason = 0;
    Tree.EndUpdate();
  }
};

// Each of the 150 seeds starts with a new tree and model and makes 150 checked steps. The traces
// name seed and step, which is enough to repeat a failure.
TEST(TwigModel, RandomSequencesMatchTheReferenceModel) {
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    TModelRun run(seed);
    for (int step = 0; step < 150; ++step) {
      SCOPED_TRACE(::testing::Message() << "step " << step);
      run.Step();
      // Assertions inside the step methods return only from the method they are in, so the failure
      // has to be picked up here to keep a diverged pair from running on.
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      run.Check("after step");
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
  }
}

}  // namespace
