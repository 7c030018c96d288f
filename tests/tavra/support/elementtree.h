/*
 * Parses HTML and turns the first top-level element of the result into a linked element tree that
 * tests can query by tag list or id. The constructor registers the document services, keeps the
 * quirks mode, then builds the tree recursively. Elements carry the test document's address as
 * their document pointer, and the service callbacks cast it back to reach the quirks mode, the
 * root and the owning list.
 */
#pragma once
// Element trees for tests, built from the HTML parser's tree the way the document will:
// one tag element per element node, text runs for text and white space, comment elements.
// The test document owns every element and answers the few questions elements ask of it.
#include <memory>
#include <string>
#include <vector>

#include "tavra/dom/element.h"
#include "tavra/dom/htmltag.h"
#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"
#include "tavra/dom/treebuilder.h"
#include "tavra/style/styleapply.h"

namespace tavra::testing {

class TestTextRun : public TTavraElement {
 public:
  TestTextRun(TTavraDocument* document, std::string text, bool white) : TTavraElement(document), text_(std::move(text)), white_(white) {
    MutableCss().Display = kDisplayInlineText;
  }
  bool IsText() const override { return true; }
  bool IsWhiteSpace() const override { return white_; }
  void AppendText(std::string& text) const override { text += text_; }

 private:
  std::string text_;
  bool white_;
};

class TestComment : public TTavraElement {
 public:
  using TTavraElement::TTavraElement;
  bool IsComment() const override { return true; }
};

class TestDocument {
 public:
  explicit TestDocument(const std::string& html) {
    Install();
    TTavraHtmlNodePtr tree = ParseHtml(html);
    // Stored before Build, so the QuirksMode service has its answer while elements are being made;
    // the parsed tree itself dies with this constructor.
    quirks_ = static_cast<int32_t>(tree->QuirksMode);
    for (const auto& child : tree->Children)
      if (child->Kind == TTavraHtmlNodeKind::nkElement) {
        root_ = static_cast<TTavraHtmlTag*>(Build(child.get(), nullptr));
        break;
      }
    if (root_) root_->SetPseudoClass(psid_root, true);
  }

  // The result is only a handle to pass around: no TTavraDocument lives at that address, so
  // nothing may read its members, and From must turn it back first.
  TTavraDocument* AsDocument() { return reinterpret_cast<TTavraDocument*>(this); }
  static TestDocument* From(const TTavraDocument* d) {
    return reinterpret_cast<TestDocument*>(const_cast<TTavraDocument*>(d));
  }

  TTavraHtmlTag* Root() const { return root_; }
  // Tag elements in document order.
  const std::vector<TTavraHtmlTag*>& Tags() const { return tags_; }
  TTavraHtmlTag* ById(const std::string& id) const {
    for (TTavraHtmlTag* t : tags_) {
      std::string v;
      // The default stands for a missing id, so a search for an empty id does not return the first
      // tag without one.
      t->GetAttr(v, "id", "\x01");
      if (v == id) return t;
    }
    return nullptr;
  }
  template <typename T, typename... Args>
  T* Make(Args&&... args) {
    auto e = std::make_unique<T>(AsDocument(), std::forward<Args>(args)...);
    T* raw = e.get();
    owned_.push_back(std::move(e));
    return raw;
  }
  int32_t Quirks() const { return quirks_; }

 private:
  static void Install() {
    TTavraDocumentServices s;
    s.QuirksMode = [](const TTavraDocument* d) { return From(d)->quirks_; };
    s.MatchesLang = [](const TTavraDocument* d, std::string_view lang) {
      const TestDocument* doc = From(d);
      if (!doc->root_) return false;
      std::string v;
      doc->root_->GetAttr(v, "lang", "");
      if (v.empty()) return false;
      const std::string l = LowerCaseAscii(lang), r = LowerCaseAscii(v);
      // Equal, or a prefix ending at a hyphen: "en" matches "en-US" because r[2] is '-', but not
      // "eng".
      return r == l || (r.size() > l.size() && r.compare(0, l.size(), l) == 0 && r[l.size()] == '-');
    };
    // Takes ownership only: a tag added this way is not in tags_, so Tags and ById do not see it.
    s.AddElement = [](TTavraDocument* d, std::unique_ptr<TTavraElement> e) { From(d)->owned_.push_back(std::move(e)); };
    s.CreateTextRun = [](TTavraDocument* d, const std::string& text) -> std::unique_ptr<TTavraElement> {
      return std::make_unique<TestTextRun>(d, text, false);
    };
    RegisterDocumentServices(s);
    InstallTagStyling();
  }

  TTavraElement* Build(const TTavraHtmlNode* node, TTavraElement* parent) {
    TTavraElement* e = nullptr;
    switch (node->Kind) {
      case TTavraHtmlNodeKind::nkElement: {
        auto* tag = Make<TTavraHtmlTag>();
        tag->SetTagName(node->Name);
        for (const auto& a : node->Attributes) tag->SetAttr(a.Name, a.Value);
        tag->MutableCss().Display = kDisplayBlock;
        // Recorded before the children are visited, which keeps tags_ in document order.
        tags_.push_back(tag);
        e = tag;
        break;
      }
      case TTavraHtmlNodeKind::nkText:
      case TTavraHtmlNodeKind::nkWhiteSpace:
        e = Make<TestTextRun>(node->Text, node->Kind == TTavraHtmlNodeKind::nkWhiteSpace);
        break;
      case TTavraHtmlNodeKind::nkComment:
        e = Make<TestComment>();
        break;
      // Other node kinds are dropped along with their whole subtree.
      default:
        return nullptr;
    }
    if (parent) parent->AppendChild(e);
    for (const auto& child : node->Children) Build(child.get(), e);
    return e;
  }

  std::vector<std::unique_ptr<TTavraElement>> owned_;
  std::vector<TTavraHtmlTag*> tags_;
  TTavraHtmlTag* root_ = nullptr;
  int32_t quirks_ = 0;
};

}  // namespace tavra::testing
