#pragma once
// The replaced elements that show a picture: img (and the pictures generated content
// makes) and video/audio, which show their poster or whatever their source yields. The
// host loads, measures, caches and draws the picture and plays its animation; without a
// picture the alt text is measured and drawn instead.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavra/dom/htmltag.h"

namespace tavra {

class TTavraAnimationCursor;

// Alt text wrapped at spaces to lines no wider than limit (a single wider word keeps a
// line of its own); lines are joined with line feeds and counted.
std::string WrapAltText(std::string_view text, float limit, TTavraContainer* container, TTavraFontHandle font,
                        int32_t& lines);

class TTavraElImage : public TTavraHtmlTag, public TTavraRenderItemMaker {
 public:
  explicit TTavraElImage(TTavraDocument* document);
  ~TTavraElImage() override;

  void ComputeStyles(bool recursive) override;
  bool IsReplaced() const override { return true; }
  void ParseOwnAttributes() override;
  void GetContentSize(TTavraSizeF& size, float availableWidth) override;
  // The content only: the painter has drawn background and borders already.
  void Draw(TTavraDeviceContext dc, const TTavraPosition* clip, TTavraRenderItem* item, float x, float y) override;
  std::unique_ptr<TTavraRenderItem> CreateRenderItem(TTavraRenderItem* parentItem) override;
  void GetDebugName(std::string& name) const override;

  void UpdateAnimation();
  void StopAnimation();

  std::string Src;
  std::string Alt;
  TTavraAnimationCursor* Animation = nullptr;  // the container's; handed back to it
  std::string AnimationSrc;

 private:
  // The container that started Animation, which takes it back.
  TTavraContainer* AnimationHost = nullptr;
};

class TTavraElVideo : public TTavraElImage {
 public:
  using TTavraElImage::TTavraElImage;
  void ParseOwnAttributes() override;
  void GetDebugName(std::string& name) const override;
};

}  // namespace tavra
