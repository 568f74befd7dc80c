// Small pictures for decoder and thumbnail tests: a PNG, a JPEG and a GIF
// of a colour gradient, made with the codecs' own encoders.
#pragma once

#include <gif_lib.h>

#include <string>
#include <vector>

#include "render/image_codec.h"

namespace lm::test {

// Red rises by 7 per column and blue by 5 per row, both cut to 8 bits: at x = 40 the 280 wraps to
// 24. Alpha is fully opaque.
inline RGBAImage Gradient(int w, int h) {
  RGBAImage img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = static_cast<uint8_t>(x * 7), p[1] = 120, p[2] = static_cast<uint8_t>(y * 5), p[3] = 255;
    }
  return img;
}

inline std::string GradientPNG(int w, int h) { return EncodePNG(Gradient(w, h)).value; }
inline std::string GradientJPEG(int w, int h) { return EncodeJPEG(Gradient(w, h), 90).value; }

// 16 colours, pixel (x, y) of index (x + y) % 16.
inline std::string GradientGIF(int w, int h, bool interlace = false) {
  std::string out;
  // giflib passes encoded bytes here; UserData is the &out given to EGifOpen, and returning n
  // reports them all as written.
  auto write = [](GifFileType* g, const GifByteType* b, int n) {
    static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(b), n);
    return n;
  };
  int err = 0;
  GifFileType* gif = EGifOpen(&out, write, &err);
  GifColorType colors[16];
  for (int i = 0; i < 16; ++i) colors[i] = {static_cast<GifByteType>(i * 16), 40, static_cast<GifByteType>(255 - i * 16)};
  ColorMapObject* map = GifMakeMapObject(16, colors);
  EGifPutScreenDesc(gif, w, h, 4, 0, map);
  EGifPutImageDesc(gif, 0, 0, w, h, interlace, nullptr);
  std::vector<GifPixelType> line(w);
  auto put = [&](int y) {
    for (int x = 0; x < w; ++x) line[x] = static_cast<GifPixelType>((x + y) % 16);
    EGifPutLine(gif, line.data(), w);
  };
  if (interlace) {
    // EGifPutLine stores rows in the order they arrive, so the four interlace passes are made
    // here. For h = 10 the rows go 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
    static constexpr int kOffset[] = {0, 4, 2, 1}, kJump[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int y = kOffset[pass]; y < h; y += kJump[pass]) put(y);
  } else {
    for (int y = 0; y < h; ++y) put(y);
  }
  EGifCloseFile(gif, &err);
  // The screen descriptor took its own copy of the map, so this one is freed separately.
  GifFreeMapObject(map);
  return out;
}

}  // namespace lm::test
