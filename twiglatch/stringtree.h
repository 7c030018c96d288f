#pragma once
// TCustomTwigStringTree: the tree that shows text. Each cell's text is asked through OnGetText
// when it is needed and never stored; the main column's width is cached per node. Text is
// measured through MeasureTextWidth, which the control answers with its font; headless it
// counts a fixed width per character unless a measuring function is given.
#include <set>
#include <string>

#include "twiglatch/twigtree.h"

namespace twiglatch {

enum class TTwigTextType : uint8_t { ttNormal, ttStatic };

class TCustomTwigStringTree;
using TTwigGetTextEvent = std::function<void(TBaseTwigTree* Sender, PTwigNode Node, TColumnIndex Column,
                                             TTwigTextType TextType, std::string& CellText)>;
using TTwigNewTextEvent =
    std::function<void(TBaseTwigTree* Sender, PTwigNode Node, TColumnIndex Column, const std::string& NewText)>;
using TTwigShortenStringEvent =
    std::function<void(TBaseTwigTree* Sender, TCanvas* TargetCanvas, PTwigNode Node, TColumnIndex Column,
                       const std::string& S, int32_t TextSpace, std::string& Result, bool& Done)>;
using TTwigMeasureTextEvent = std::function<void(TBaseTwigTree* Sender, TCanvas* TargetCanvas, PTwigNode Node,
                                                 TColumnIndex Column, const std::string& CellText, int32_t& Extent)>;

class TCustomTwigStringTree : public TTwigTree {
 public:
  TCustomTwigStringTree();
  ~TCustomTwigStringTree() override;

  TTwigGetTextEvent OnGetText;
  TTwigNewTextEvent OnNewText;
  TTwigShortenStringEvent OnShortenString;
  TTwigMeasureTextEvent OnMeasureTextWidth;
  // Multi-line text: the height MeasureText found, which the handler may change.
  TTwigMeasureTextEvent OnMeasureTextHeight;

  const std::string& DefaultText() const { return FDefaultText; }
  void SetDefaultText(const std::string& value);
  TTwigStringOptions StringOptions() const { return FStringOptions; }
  void SetStringOptions(TTwigStringOptions value);
  // Headless measuring: bytes-independent, a fixed width per character.
  TTextWidthFunc TextWidthFunction;

  std::string NodeText(PTwigNode node, TColumnIndex column);
  std::string NodeStaticText(PTwigNode node, TColumnIndex column);
  int32_t EllipsisWidth() { return MeasureTextWidth("..."); }
  // The cached main-column width of a node (0 = not measured yet).
  int32_t CachedTextWidth(PTwigNode node);

  int32_t FireGetNodeWidth(PTwigNode node, TColumnIndex column) override;
  void AssignTreeOptions(const TTwigTree& source) override;
  int32_t FireGetNodeExtraWidth(PTwigNode node, TColumnIndex column) override;
  bool FireGetCellIsEmpty(PTwigNode node, TColumnIndex column) override;
  int32_t FireIncrementalSearch(PTwigNode node, const std::string& text) override;
  virtual int32_t CellTextWidth(PTwigNode node, TColumnIndex column, const std::string& text);
  // The size a text takes (X width, Y height): one line, or for a vsMultiline node its lines
  // as they break at line feeds; OnMeasureTextWidth and OnMeasureTextHeight may change it.
  virtual TTwigPoint MeasureText(PTwigNode node, TColumnIndex column, const std::string& text);
  // The height a vsMultiline node's text needs when it is word-wrapped in its column (the
  // client width without columns); an OnMeasureItem handler sets the row to it.
  int32_t MultilineHeight(PTwigNode node, TColumnIndex column);
  virtual int32_t MultilineHeight(PTwigNode node, TColumnIndex column, const std::string& text);
  // The height of one line of text in the tree's font.
  virtual int32_t TextHeight() { return 16; }
  virtual int32_t StaticTextWidth(PTwigNode node, TColumnIndex column, const std::string& text);
  // The text cut to a width with "..." (OnShortenString may do it instead).
  virtual std::string FireShortenString(PTwigNode node, TColumnIndex column, const std::string& text,
                                        int32_t width, int32_t ellipsisWidth);
  virtual void FireNewText(PTwigNode node, TColumnIndex column, const std::string& text);
  // What the cell shows: the text, cut when it does not fit, and the alignment it is drawn with.
  struct TCellText {
    std::string Text;
    TAlignment Alignment = TAlignment::taLeftJustify;
    bool Cut = false;
  };
  TCellText LayoutCellText(PTwigNode node, TColumnIndex column, const TTwigRect& contentRect, TAlignment alignment);
  // The same for a text and the room r left for it (the text margins already taken off), with
  // the node's width as measured and the width of "..." (0: measured by the cutter).
  TCellText FitCellText(PTwigNode node, TColumnIndex column, const std::string& text, const TTwigRect& r,
                        TAlignment alignment, int32_t nodeWidth, int32_t tripleWidth);

  std::string FireGetNodeTooltip(PTwigNode node, TColumnIndex column) override;
  // toRestoreSelection: the texts of the selected nodes are kept, and a node added with one
  // of those texts is selected again (after the application rebuilt its nodes).
  PTwigNode AddChildNode(PTwigNode parent, void* userValue = nullptr) override;
  void SelectNode(PTwigNode node) override;
  void DeselectNode(PTwigNode node) override;
  const std::set<std::string>& PreviousSelection() const { return FPreviousSelection; }
  void ReinitializeNode(PTwigNode node, bool recursive) override;
  // The application's call after a row's data changed: the row is measured again.
  void RepaintNode(PTwigNode node) override;
  void MainColumnChanged() override;
  // Every node's cached width goes: after a font change.
  void ResetTextWidths();

 protected:
  virtual int32_t MeasureTextWidth(const std::string& text);
  // A single-line cell's text as it is drawn: one paragraph, line feeds and all, so a text
  // holding one is measured, cut and drawn alike.
  virtual int32_t MeasureLineWidth(const std::string& text) { return MeasureTextWidth(text); }
  // The size of a text broken into lines no wider than width: at line feeds, between words,
  // and inside a word longer than a line.
  virtual TTwigPoint WrapTextExtent(const std::string& text, int32_t width, bool rightToLeft);
  // Whether a cell reads right to left: its column's bidi mode, else the tree's.
  bool CellRightToLeft(TColumnIndex column);

 private:
  uint32_t* WidthSlot(PTwigNode node);
  std::string FDefaultText = "Node";
  TTwigStringOptions FStringOptions{TTwigStringOption::toAutoAcceptEditChange};
  uint32_t FTextWidthOffset = 0;
  std::set<std::string> FPreviousSelection;
  bool RestoringSelection() const {
    return SelectionOptions().Contains(TTwigSelectionOption::toRestoreSelection) && OnGetText;
  }
  // The text a selection is remembered by: column 0, as OnGetText gives it.
  std::string SelectionText(PTwigNode node);
};

}  // namespace twiglatch
