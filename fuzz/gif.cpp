// Feeds arbitrary bytes to the GIF decoder: it must decode or refuse, never crash, and
// never allocate beyond what the picture it returns needs.
#include <cstddef>
#include <cstdint>

#include "tavra/images/frames.h"
#include "tavra/images/gif.h"
#include "tavra/images/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavra::TTavraMemoryStream stream(data, size);
  tavra::TTavraRawAnimation animation;
  if (tavra::IsGifStream(&stream)) {
    stream.SetPosition(0);
    (void)tavra::DecodeGif(&stream, animation);
  }
  return 0;
}
