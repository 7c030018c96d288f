#pragma once
// The value controls: progress bars and meters, which read their numbers from the markup
// each time they are drawn, and the range slider, which keeps its value and moves it with
// the pointer and the keys. All three are 160 x 16 replaced boxes that draw on the host's
// native canvas. Numbers are read as 32-bit floats; one that is not finite there is
// unreadable, so nothing infinite or NaN reaches the canvas.
#include <cstdint>
#include <string_view>

#include "tavra/dom/htmltag.h"

namespace tavra {

// The attribute text trimmed of ASCII white space and cut to its leading digits and dots,
// read as a number; the default when that is empty, does not read or is not finite.
// read tells whether a number was read.
float ReadMeterNumber(std::string_view text, float defaultValue, bool& read);
float ReadRangeNumber(std::string_view text, float defaultValue);

struct TTavraMeterLevels {
  float Min = 0, Max = 1, Value = 0, Low = 0, High = 1, Optimum = 0.5f;
};

enum class TTavraMeterColor : uint8_t { mcGreen, mcYellow, mcRed };
TTavraMeterColor MeterColor(float value, float low, float high, float optimum);

// The slanted stripes of an indeterminate progress bar over box, only those that reach
// the visible part (the box within clip, when given); none on a box less than a pixel
// high. Returns the number of stripes filled.
int64_t DrawIndeterminateStripes(TTavraCanvas& canvas, const TTavraPosition& box, const TTavraPosition* clip);

// What progress bars and meters share: the 160 x 16 size, the box and the track.
class TTavraElValueBar : public TTavraHtmlTag, public TTavraRenderItemMaker {
 public:
  using TTavraHtmlTag::TTavraHtmlTag;
  bool IsReplaced() const override { return true; }
  void GetContentSize(TTavraSizeF& size, float availableWidth) override;
  std::unique_ptr<TTavraRenderItem> CreateRenderItem(TTavraRenderItem* parentItem) override;

  float NumberAttr(std::string_view name, float defaultValue, bool& read) const;
};

class TTavraElProgress : public TTavraElValueBar {
 public:
  using TTavraElValueBar::TTavraElValueBar;
  void Draw(TTavraDeviceContext dc, const TTavraPosition* clip, TTavraRenderItem* item, float x, float y) override;
  void GetDebugName(std::string& name) const override { name = "progress"; }
};

class TTavraElMeter : public TTavraElValueBar {
 public:
  using TTavraElValueBar::TTavraElValueBar;
  void Draw(TTavraDeviceContext dc, const TTavraPosition* clip, TTavraRenderItem* item, float x, float y) override;
  void GetDebugName(std::string& name) const override { name = "meter"; }
  // The numbers from the markup, corrected and clamped.
  TTavraMeterLevels Levels() const;
};

class TTavraElRange : public TTavraHtmlTag, public TTavraRenderItemMaker {
 public:
  using TTavraHtmlTag::TTavraHtmlTag;
  bool IsReplaced() const override { return true; }
  bool OnLButtonDown() override;
  bool OnKeyDown(int32_t key, int32_t shiftState) override;
  bool IsFocusable() const override { return !IsDisabled(); }
  bool OnMouseDrag(float x, float y) override;
  void ParseOwnAttributes() override;
  void GetContentSize(TTavraSizeF& size, float availableWidth) override;
  void Draw(TTavraDeviceContext dc, const TTavraPosition* clip, TTavraRenderItem* item, float x, float y) override;
  std::unique_ptr<TTavraRenderItem> CreateRenderItem(TTavraRenderItem* parentItem) override;
  void GetDebugName(std::string& name) const override { name = "input type=\"range\""; }

  void SnapRangeValue();
  // Sets the value from a document x over the track.
  void SetRangeFromX(float x);
  float RangeKeyStep() const;

  float Min = 0;
  float Max = 100;
  float Step = 1;
  float Value = 50;
  bool StepAny = false;
};

}  // namespace tavra
