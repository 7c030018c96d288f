// Feeds arbitrary bytes to the animated PNG decoder (chunk walk, inflate, unfiltering,
// unpacking, compositing): it must decode or refuse within memory proportional to the
// frames it returns. A decoded animation is then played a few frames.
#include <cstddef>
#include <cstdint>

#include "fuzz/playback.h"
#include "tavra/images/apng.h"
#include "tavra/images/frames.h"
#include "tavra/images/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavra::TTavraMemoryStream stream(data, size);
  tavra::TTavraRawAnimation animation;
  if (tavra::IsApngStream(&stream) && tavra::DecodeApng(&stream, animation)) PlayRawAnimation(animation);
  return 0;
}
