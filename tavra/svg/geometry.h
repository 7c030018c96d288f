#pragma once
// The transform lists of transform, gradientTransform and patternTransform, and the
// tokenizer of path data. Both skip what they do not understand and never raise; turning
// path commands into segments is done when a path is drawn.
#include <string_view>
#include <vector>

#include "tavra/base/matrix.h"
#include "tavra/svg/values.h"

namespace tavra {

struct TTavraSvgPathCmd {
  char Cmd = 0;  // the letter as written
  TTavraSingleArray Args;
};

// The identity for empty or unrecognised text; 'translate(10) scale(2)' scales first. The
// CSS transform property has its own reader (tavra/css/transforms.h, ParseTransformList).
TTavraMatrix ParseTransform(std::string_view text);
// True when the matrix differs from the identity by more than 1e-4 in some entry.
bool IsNotIdentity(const TTavraMatrix& m);
std::vector<TTavraSvgPathCmd> ParsePathData(std::string_view text);

}  // namespace tavra
