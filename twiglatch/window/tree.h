#pragma once
// The tree as a control in a window: the node store with its header, renderer and window
// hooks on a toolkit control. Painting draws the rows' buttons, check boxes and the header.
#include <memory>
#include <string>

#include "toolkit/control.h"
#include "twiglatch/basetree.h"
#include "twiglatch/columns.h"
#include "twiglatch/control/icons.h"

namespace twiglatch {

class TTwigTreeControl : public TBaseTwigTree, public pelmor::toolkit::TControl, public TTwigHeaderOwner {
 public:
  TTwigTreeControl();
  ~TTwigTreeControl() override;

  TTwigHeader& Header() { return *FHeader; }
  TTreeRenderer& Renderer() { return FRenderer; }

  TTwigButtonStyle ButtonStyle() const { return FButtonStyle; }
  void SetButtonStyle(TTwigButtonStyle value);
  TCheckImageKind CheckImageKind() const { return FCheckImageKind; }
  void SetCheckImageKind(TCheckImageKind value);
  int32_t CheckImageWidth() const { return FCheckImageKind == TCheckImageKind::ckSystem ? 0 : 16; }
  uint32_t AnimationDuration() const { return FAnimationDuration; }
  void SetAnimationDuration(uint32_t value);
  uint32_t IndentValue() const { return FIndent; }
  void SetIndent(uint32_t value);
  int32_t Margin, TextMargin;
  uint8_t SelectionBlendFactor = 128;
  uint32_t AutoExpandDelay = 1000, AutoScrollDelay = 1000, AutoScrollInterval = 1;
  const std::string& EmptyListMessage() const { return FEmptyListMessage; }
  void SetEmptyListMessage(const std::string& value);
  int Paints() const { return FPaints; }

  // What the header needs of the tree.
  int32_t ClientWidth() const override { return pelmor::toolkit::TControl::ClientWidth(); }
  int32_t ClientHeight() const override;
  int64_t HorizontalOffset() const override { return OffsetX; }
  bool Loading() const override { return TBaseTwigTree::Loading(); }
  bool HasWindow() const override { return HandleAllocated(); }
  bool InUpdate() const override { return UpdateNesting() > 0; }
  int32_t Indent() const override { return static_cast<int32_t>(FIndent); }
  TColumnIndex FocusedColumn() const override { return FocusColumn(); }
  void SetFocusedColumn(TColumnIndex column) override { SetFocusColumn(column); }
  void InvalidateTree() override { pelmor::toolkit::TControl::Invalidate(); }
  void InvalidateHeader(TColumnIndex) override { pelmor::toolkit::TControl::Invalidate(); }

 protected:
  void Paint(cairo_t* cr, int width, int height) override;
  void Resized(int width, int height) override;
  bool HandleAllocated() const override;
  void Invalidate() override { pelmor::toolkit::TControl::Invalidate(); }
  void RepaintNode(PTwigNode) override { pelmor::toolkit::TControl::Invalidate(); }
  void InvalidateFromNode(PTwigNode) override { pelmor::toolkit::TControl::Invalidate(); }
  bool ControlFocused() const override { return HasFocus(); }

 private:
  std::unique_ptr<TTwigHeader> FHeader;
  TTreeRenderer FRenderer;
  TTwigButtonStyle FButtonStyle = TTwigButtonStyle::bsRectangle;
  TCheckImageKind FCheckImageKind = TCheckImageKind::ckSystem;
  uint32_t FAnimationDuration = 200;
  uint32_t FIndent = 18;
  std::string FEmptyListMessage;
  int FPaints = 0;
};

}  // namespace twiglatch
