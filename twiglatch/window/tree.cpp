// The tree control on the toolkit layer.
#include "twiglatch/window/tree.h"

#include <gtkmm/widget.h>

namespace twiglatch {

TTwigTreeControl::TTwigTreeControl() : FHeader(std::make_unique<TTwigHeader>(*this)) {
  Margin = TextMargin = FontScaled(4);
  FIndent = static_cast<uint32_t>(FontScaled(18));
  FRenderer.ButtonStyle = FButtonStyle;
  const int32_t button = FontScaled(9);
  FRenderer.ButtonWidth = FRenderer.ButtonHeight = button % 2 == 0 ? button - 1 : button;
  SetAnimationDuration(FAnimationDuration);
  SetMinimumSize(50, 50);
}

TTwigTreeControl::~TTwigTreeControl() {
  // Nodes go while the header still exists: freeing them may ask for columns.
  Clear();
}

int32_t TTwigTreeControl::ClientHeight() const {
  const int32_t h = pelmor::toolkit::TControl::ClientHeight();
  return FHeader && FHeader->Options().Contains(TTwigHeaderOption::hoVisible) ? h - FHeader->Height() : h;
}

bool TTwigTreeControl::HandleAllocated() const { return Widget().get_realized(); }

void TTwigTreeControl::SetButtonStyle(TTwigButtonStyle value) {
  if (value == FButtonStyle) return;
  FButtonStyle = value;
  FRenderer.SetButtonStyle(value);
  if (HandleAllocated() && !Loading()) Invalidate();
}

void TTwigTreeControl::SetCheckImageKind(TCheckImageKind value) {
  if (value == FCheckImageKind) return;
  FCheckImageKind = value;
  if (HandleAllocated() && UpdateNesting() == 0 && !Loading()) Invalidate();
}

void TTwigTreeControl::SetAnimationDuration(uint32_t value) {
  FAnimationDuration = value;
  TTwigAnimationOptions options = AnimationOptions();
  options.Set(TTwigAnimationOption::toAnimatedToggle, value != 0);
  SetAnimationOptions(options);
}

void TTwigTreeControl::SetIndent(uint32_t value) {
  if (value == FIndent) return;
  FIndent = value;
  if (HandleAllocated() && UpdateNesting() == 0 && !Loading()) Invalidate();
}

void TTwigTreeControl::SetEmptyListMessage(const std::string& value) {
  if (value == FEmptyListMessage) return;
  FEmptyListMessage = value;
  Invalidate();
}

void TTwigTreeControl::Resized(int width, int /*height*/) {
  if (FHeader->Options().Contains(TTwigHeaderOption::hoAutoResize)) FHeader->Columns().AdjustAutoSize(InvalidColumn);
  FHeader->UpdateSpringColumns(width);
  FHeader->ApplyConstraints();
}

void TTwigTreeControl::Paint(cairo_t* cr, int width, int height) {
  ++FPaints;
  const pelmor::toolkit::TRgba background = BackgroundColor();
  FRenderer.SetThemeMode(ThemeModeOfColor(static_cast<uint8_t>(background.Red * 255),
                                          static_cast<uint8_t>(background.Green * 255),
                                          static_cast<uint8_t>(background.Blue * 255)));
  FRenderer.SetScaleFactor(DeviceScale());
  cairo_set_source_rgb(cr, background.Red, background.Green, background.Blue);
  cairo_paint(cr);
  int32_t top = 0;
  if (FHeader->Options().Contains(TTwigHeaderOption::hoVisible)) {
    top = FHeader->Height();
    cairo_set_source_rgb(cr, 0.9, 0.9, 0.9);
    cairo_rectangle(cr, 0, 0, width, top);
    cairo_fill(cr);
  }
  // Rows: a button for nodes with children, the check image, one row per shown node.
  TCheckImageList* checks = GetCheckImageList(FCheckImageKind == TCheckImageKind::ckSystem ? TCheckImageKind::ckLight
                                                                                           : FCheckImageKind);
  int32_t y = top - static_cast<int32_t>(OffsetY);
  for (PTwigNode node = FirstVisibleNode(); node && y < height; node = NextVisibleNode(node)) {
    const int32_t rowHeight = static_cast<int32_t>(EffectiveNodeHeight(node));
    if (y + rowHeight > top) {
      const int32_t x = static_cast<int32_t>(NodeLevel(node) - 1) * static_cast<int32_t>(FIndent) + Margin;
      const int32_t bw = FRenderer.ButtonWidth;
      if (NodeChildCount(node) > 0 || node->States.Contains(TTwigNodeState::vsHasChildren))
        FRenderer.DrawButton(cr, {x, y + (rowHeight - bw) / 2, x + bw, y + (rowHeight - bw) / 2 + bw},
                             IsNodeExpanded(node), node == HotNode);
      if (MiscOptions().Contains(TTwigMiscOption::toCheckSupport) && node->CheckType != TCheckType::ctNone) {
        const int number = CheckImageNumber(node->CheckType, node->CheckState,
                                            !node->States.Contains(TTwigNodeState::vsDisabled), node == HotNode);
        const int32_t cx = x + static_cast<int32_t>(FIndent);
        DrawStretched(cr, checks->Image(number, 16 * DeviceScale()),
                      {cx, y + (rowHeight - 16) / 2, cx + 16, y + (rowHeight - 16) / 2 + 16});
      }
      if (IsNodeSelected(node))
        AlphaBlendRect(cr, {0, y, width, y + rowHeight}, 3, SelectionBlendFactor, 0x3399ff);
    }
    y += rowHeight;
  }
}

}  // namespace twiglatch
