// tavra-decode FILE OUTPREFIX: decodes a GIF, APNG or WebP picture and writes each
// composited frame as OUTPREFIX-N.pam (RGB_ALPHA, 8 bits, straight alpha, as `dwebp -pam`
// writes it). It prints the loop count first, then one line per frame with its delay in
// milliseconds. A file that cannot be decoded prints the reason and exits 1.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "tavra/images/apng.h"
#include "tavra/images/gif.h"
#include "tavra/images/webpanim.h"
#include "tests/tools/readfile.h"

namespace {

// Recognises the picture format from the bytes, not from the file name, and has each branch fill
// the same animation record, so the reporting at the end is common to all formats. A still WebP
// picture is wrapped as a single frame with loop count and delay zero. Frame pixels are held as
// BGRA and reordered just before they are written. Exit status 2 means a wrong command line, 1 a
// failure to read, recognise, decode or write.
bool WritePam(const std::string& path, int32_t width, int32_t height, const std::vector<uint8_t>& bgra) {
  std::ofstream out(path, std::ios::binary);
  out << "P7\nWIDTH " << width << "\nHEIGHT " << height << "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  std::vector<uint8_t> rgba(bgra.size());
  for (size_t i = 0; i + 3 < bgra.size(); i += 4) {
    // PAM wants red first, so bytes 0 and 2 of each pixel trade places: 10 20 30 255 becomes 30 20
    // 10 255.
    rgba[i] = bgra[i + 2];
    rgba[i + 1] = bgra[i + 1];
    rgba[i + 2] = bgra[i];
    rgba[i + 3] = bgra[i + 3];
  }
  out.write(reinterpret_cast<const char*>(rgba.data()), std::streamsize(rgba.size()));
  // A failed open leaves the stream in a failed state that later writes keep, so this one test
  // covers it too.
  return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "Usage: tavra-decode FILE OUTPREFIX\n";
    return 2;
  }
  const auto file = tavra::tools::ReadInputFile(argv[1]);
  if (!file) return 1;
  const std::string& bytes = *file;
  tavra::TTavraMemoryStream stream(bytes.data(), bytes.size());
  tavra::TTavraRawAnimation animation;
  const char* kind = nullptr;
  bool ok = false;
  if (tavra::IsGifStream(&stream)) {
    kind = "GIF";
    ok = tavra::DecodeGif(&stream, animation);
  } else if (tavra::IsApngStream(&stream)) {
    kind = "APNG";
    ok = tavra::DecodeApng(&stream, animation);
  } else if (tavra::IsAnimatedWebPStream(&stream)) {
    kind = "animated WebP";
    ok = tavra::DecodeAnimatedWebP(&stream, animation);
  } else if (bytes.size() >= 12 && std::string(bytes.begin(), bytes.begin() + 4) == "RIFF" &&
             std::string(bytes.begin() + 8, bytes.begin() + 12) == "WEBP") {
    // An animated WebP file carries the same RIFF and WEBP marks, so this branch must come after
    // the animated test.
    kind = "WebP";
    int32_t width = 0, height = 0;
    uint8_t* pixels = tavra::DecodeWebP(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), width, height);
    if (pixels) {
      animation.Width = width;
      animation.Height = height;
      animation.LoopCount = 0;
      animation.Frames.push_back({std::vector<uint8_t>(pixels, pixels + int64_t(width) * height * 4), 0});
      // The frame holds its own copy by now, and the decoder's buffer must be released by hand.
      tavra::FreeWebPPixels(pixels);
      ok = true;
    }
  } else {
    std::cerr << argv[1] << ": not a GIF, animated PNG or WebP picture\n";
    return 1;
  }
  if (!ok) {
    std::cerr << argv[1] << ": the " << kind << " picture cannot be decoded\n";
    return 1;
  }
  std::cout << "loop " << animation.LoopCount << "\n";
  for (size_t i = 0; i < animation.Frames.size(); ++i) {
    std::string path = std::string(argv[2]) + "-" + std::to_string(i) + ".pam";
    // The first failure ends the run; frames written before it stay on disk.
    if (!WritePam(path, animation.Width, animation.Height, animation.Frames[i].Pixels)) {
      std::cerr << "Cannot write " << path << "\n";
      return 1;
    }
    std::cout << "frame " << i << " " << animation.Frames[i].Delay << " ms\n";
  }
  return 0;
}
