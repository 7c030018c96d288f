// Feeds arbitrary bytes to the GIF decoder: it must decode or refuse, never crash, and
// never allocate beyond what the picture it returns needs. A decoded animation is then
// played a few frames.
#include <cstddef>
#include <cstdint>

#include "fuzz/playback.h"
#include "tavra/images/frames.h"
#include "tavra/images/gif.h"
#include "tavra/images/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavra::TTavraMemoryStream stream(data, size);
  tavra::TTavraRawAnimation animation;
  if (tavra::IsGifStream(&stream)) {
    stream.SetPosition(0);
    if (tavra::DecodeGif(&stream, animation)) PlayRawAnimation(animation);
  }
  return 0;
}
