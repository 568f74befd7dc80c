/*
 * Decodes PNG, JPEG and GIF bytes into RGBAImage, encodes PNG and JPEG, and reads dimensions from
 * headers without touching pixels. DecodeImage chooses a decoder by the format given or, if that
 * is unknown, by signature. Each decoder tests the pixel count after the header is read and before
 * it allocates the output pixels. libpng and giflib report failure through return values, but
 * libjpeg must not return from an error, so the JPEG functions are built around setjmp.
 */
#include "render/image_codec.h"

#include <gif_lib.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// jpeglib.h needs the size types declared first.
#include <jpeglib.h>

namespace lm {

ImageFormat SniffImageFormat(std::string_view d) {
  if (d.size() >= 8 && std::memcmp(d.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return ImageFormat::kPNG;
  if (d.size() >= 3 && static_cast<unsigned char>(d[0]) == 0xFF && static_cast<unsigned char>(d[1]) == 0xD8 &&
      static_cast<unsigned char>(d[2]) == 0xFF)
    return ImageFormat::kJPEG;
  if (d.size() >= 6 && (d.substr(0, 6) == "GIF87a" || d.substr(0, 6) == "GIF89a")) return ImageFormat::kGIF;
  return ImageFormat::kUnknown;
}

namespace {

// The product is taken in 64 bits. 8192×8192 is exactly the limit and passes; one more row is
// refused.
bool TooManyPixels(int64_t w, int64_t h) { return w <= 0 || h <= 0 || w * h > kMaxDecodePixels; }

uint32_t BE32(const unsigned char* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

}  // namespace

// ---- PNG (the simplified libpng interface) ----

Result<RGBAImage> DecodePNG(std::string_view data) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  // libpng expects a zeroed structure with its version set before the first call.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size()))
    return Error(std::string("png: ") + image.message);
  // Only the header has been read so far. Leaving now means freeing the reader by hand, since the
  // finishing call is never reached.
  if (TooManyPixels(image.width, image.height)) {
    png_image_free(&image);
    return Error("png: image too large");
  }
  // Makes libpng convert palette, grey and 16-bit images to four 8-bit channels. The row stride of
  // 0 below means tightly packed rows, as pix expects.
  image.format = PNG_FORMAT_RGBA;
  RGBAImage out(static_cast<int>(image.width), static_cast<int>(image.height));
  if (!png_image_finish_read(&image, nullptr, out.pix.data(), 0, nullptr)) {
    std::string msg = image.message;
    png_image_free(&image);
    return Error("png: " + msg);
  }
  return out;
}

Result<std::string> EncodePNG(const RGBAImage& img) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(img.width);
  image.height = static_cast<png_uint_32>(img.height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // Without a buffer this call only works out the size; the second call writes the data and
  // updates the size, to which the string is then cut.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, img.pix.data(), 0, nullptr))
    return Error(std::string("png encode: ") + image.message);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, img.pix.data(), 0, nullptr))
    return Error(std::string("png encode: ") + image.message);
  out.resize(size);
  return out;
}

// ---- JPEG ----

namespace {

struct JpegError {
  // Must stay the first member: libjpeg hands back a pointer to it, which JpegErrorExit casts to
  // the whole structure.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg's own handler would end the process, and this one may not return either. It saves the
// text and jumps to the setjmp of the running function.
void JpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Drops warnings that libjpeg would print to standard error.
void JpegSilence(j_common_ptr, int) {}

}  // namespace

Result<RGBAImage> DecodeJPEG(std::string_view data) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegErrorExit;
  err.mgr.emit_message = JpegSilence;
  err.message[0] = '\0';
  // Everything that must survive the longjmp lives outside this frame's
  // registers: the image is filled through a pointer.
  auto out = std::make_unique<RGBAImage>();
  std::vector<uint8_t> row;
  // A failing libjpeg call below comes back here with a non-zero value. The image and the row are
  // built before this point, so the jump passes over no object whose destructor would be skipped.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return Error(std::string("jpeg: ") + err.message);
  }
  jpeg_create_decompress(&cinfo);
  // libjpeg reads the caller's bytes in place, so they must stay valid until decoding ends.
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);
  // libjpeg does not convert these two colour spaces to RGB, so they are read as CMYK and
  // converted below. Either output has four bytes per pixel, which the row size relies on.
  bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  if (TooManyPixels(cinfo.image_width, cinfo.image_height)) {
    jpeg_destroy_decompress(&cinfo);
    return Error("jpeg: image too large");
  }
  jpeg_start_decompress(&cinfo);
  *out = RGBAImage(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height));
  row.resize(static_cast<size_t>(cinfo.output_width) * 4);
  bool inverted = cinfo.saw_Adobe_marker;
  while (cinfo.output_scanline < cinfo.output_height) {
    int y = static_cast<int>(cinfo.output_scanline);
    JSAMPROW rp = row.data();
    jpeg_read_scanlines(&cinfo, &rp, 1);
    uint8_t* dst = out->at(0, y);
    if (!cmyk) {
      std::memcpy(dst, row.data(), row.size());
      continue;
    }
    for (size_t x = 0; x < cinfo.output_width; ++x) {
      int c = row[x * 4], m = row[x * 4 + 1], yy = row[x * 4 + 2], k = row[x * 4 + 3];
      // Files with the Adobe marker already store ink inverted, 255 meaning none; others are
      // flipped to match. A cyan of 200 with a black of 128 then gives red 200 * 128 / 255 = 100.
      if (!inverted) c = 255 - c, m = 255 - m, yy = 255 - yy, k = 255 - k;
      dst[x * 4] = static_cast<uint8_t>(c * k / 255);
      dst[x * 4 + 1] = static_cast<uint8_t>(m * k / 255);
      dst[x * 4 + 2] = static_cast<uint8_t>(yy * k / 255);
      dst[x * 4 + 3] = 255;
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  // The image is reached through a pointer, so without the move it would be copied.
  return std::move(*out);
}

Result<std::string> EncodeJPEG(const RGBAImage& img, int quality) {
  if (img.width <= 0 || img.height <= 0) return Error("jpeg encode: empty image");
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegErrorExit;
  err.mgr.emit_message = JpegSilence;
  err.message[0] = '\0';
  // libjpeg allocates the output with malloc and stores its address here, so both ways out release
  // it with free.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buf);
    return Error(std::string("jpeg encode: ") + err.message);
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = static_cast<JDIMENSION>(img.width);
  cinfo.image_height = static_cast<JDIMENSION>(img.height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBX;  // the alpha byte is skipped
  // The defaults depend on the input colour space, set just before, and would reset the quality,
  // set just after.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // jpeg_write_scanlines advances next_scanline, so the loop needs no counter of its own.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rp = const_cast<JSAMPROW>(img.at(0, static_cast<int>(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &rp, 1);
  }
  // Flushes the last bytes; buf and size are final only after this call.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return out;
}

// ---- GIF ----

namespace {

struct GifSource {
  std::string_view data;
  size_t pos = 0;
};

int GifRead(GifFileType* gif, GifByteType* buf, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  // Takes no more than is left, so pos never passes the end and the subtraction cannot wrap. With
  // 10 bytes left and 16 asked for, the short count of 10 tells giflib that the data ended.
  size_t take = std::min(static_cast<size_t>(n < 0 ? 0 : n), src->data.size() - src->pos);
  std::memcpy(buf, src->data.data() + src->pos, take);
  src->pos += take;
  return static_cast<int>(take);
}

}  // namespace

// The first frame is read into a zeroed raster of our own, and refused
// unless every line of it decoded: a damaged file never shows memory.
Result<RGBAImage> DecodeGIF(std::string_view data) {
  GifSource src{data, 0};
  int code = 0;
  GifFileType* gif = DGifOpen(&src, GifRead, &code);
  if (!gif) return Error(std::string("gif: ") + GifErrorString(code));
  // Closes the file on every return from here on.
  struct Closer {
    GifFileType* g;
    ~Closer() {
      int e;
      DGifCloseFile(g, &e);
    }
  } closer{gif};
  if (TooManyPixels(gif->SWidth, gif->SHeight)) return Error("gif: image too large");
  auto fail = [gif](const char* what) {
    return Error(std::string("gif: ") + what + (gif->Error ? std::string(": ") + GifErrorString(gif->Error) : ""));
  };
  // No pixel index equals -1, so a frame without a graphics control block has no transparent
  // colour.
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return fail("truncated file");
    if (type == TERMINATE_RECORD_TYPE) return Error("gif: no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int ext_code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &ext_code, &ext) == GIF_ERROR) return fail("bad extension");
      // The first byte of an extension block is its length; the content starts one byte later.
      if (ext_code == GRAPHICS_EXT_FUNC_CODE && ext) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks have to be read before the next record can be; giflib sets the
      // pointer to null at the end.
      while (ext)
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return fail("bad extension");
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) return fail("bad record");
    if (DGifGetImageDesc(gif) == GIF_ERROR) return fail("bad frame");
    break;
  }
  const GifImageDesc& d = gif->Image;
  // The frame has its own size, apart from the screen size tested above, and it decides how much
  // is allocated.
  if (TooManyPixels(d.Width, d.Height)) return Error("gif: bad frame");
  // A frame's own colour map takes precedence over the global one.
  const ColorMapObject* cmap = d.ColorMap ? d.ColorMap : gif->SColorMap;
  if (!cmap) return Error("gif: no colour map");
  std::vector<GifPixelType> raster(static_cast<size_t>(d.Width) * d.Height, 0);
  auto line = [&](int y) { return DGifGetLine(gif, raster.data() + static_cast<size_t>(y) * d.Width, d.Width); };
  if (d.Interlace) {
    // Interlaced rows arrive in four passes. For a height of 10 these are 0 and 8, then 4, then 2
    // and 6, then the odd rows.
    static constexpr int kOffset[] = {0, 4, 2, 1}, kJump[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int y = kOffset[pass]; y < d.Height; y += kJump[pass])
        if (line(y) == GIF_ERROR) return fail("truncated frame");
  } else {
    for (int y = 0; y < d.Height; ++y)
      if (line(y) == GIF_ERROR) return fail("truncated frame");
  }
  RGBAImage out(d.Width, d.Height);
  for (int y = 0; y < d.Height; ++y) {
    for (int x = 0; x < d.Width; ++x) {
      int idx = raster[static_cast<size_t>(y) * d.Width + x];
      uint8_t* p = out.at(x, y);
      // An index beyond the colour map becomes a clear pixel rather than a read past the end of
      // the map.
      if (idx == transparent || idx >= cmap->ColorCount) {
        p[0] = p[1] = p[2] = p[3] = 0;
        continue;
      }
      const GifColorType& c = cmap->Colors[idx];
      p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue, p[3] = 255;
    }
  }
  return out;
}

Result<RGBAImage> DecodeImage(std::string_view data, ImageFormat format) {
  // A known format is taken as given, and its decoder reports bytes that do not fit.
  if (format == ImageFormat::kUnknown) format = SniffImageFormat(data);
  switch (format) {
    case ImageFormat::kPNG: return DecodePNG(data);
    case ImageFormat::kJPEG: return DecodeJPEG(data);
    case ImageFormat::kGIF: return DecodeGIF(data);
    default: return Error("image: unknown format");
  }
}

// Applies no pixel limit, so callers judge the size themselves, as ValidateFaviconImage does.
Result<ImageSize> DecodeImageConfig(std::string_view d) {
  const auto* p = reinterpret_cast<const unsigned char*>(d.data());
  switch (SniffImageFormat(d)) {
    case ImageFormat::kPNG:
      if (d.size() < 24 || std::memcmp(p + 12, "IHDR", 4) != 0) return Error("png: missing IHDR");
      // The first chunk's type follows the 8-byte signature and a 4-byte length; width and height
      // come next. The mask keeps both from turning negative as int.
      return ImageSize{static_cast<int>(BE32(p + 16) & 0x7fffffff), static_cast<int>(BE32(p + 20) & 0x7fffffff)};
    case ImageFormat::kGIF:
      if (d.size() < 10) return Error("gif: short header");
      return ImageSize{p[6] | (p[7] << 8), p[8] | (p[9] << 8)};
    case ImageFormat::kJPEG: {
      // Starts after the two-byte start marker and goes from segment to segment until a frame
      // header appears.
      size_t i = 2;
      while (i + 1 < d.size()) {
        if (p[i] != 0xFF) return Error("jpeg: bad marker");
        unsigned char m = p[i + 1];
        if (m == 0xFF) {  // fill byte
          ++i;
          continue;
        }
        i += 2;
        // These markers stand alone, with no length field to skip.
        if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;
        // The frame header comes before the scan data, so there is nothing more to find.
        if (m == 0xD9 || m == 0xDA) break;
        if (i + 2 > d.size()) break;
        size_t len = (size_t(p[i]) << 8) | p[i + 1];
        // The length counts its own two bytes, so a smaller value cannot be a real segment.
        if (len < 2) return Error("jpeg: bad segment");
        // The three excluded values lie in the frame header range but mark other segments.
        bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (sof) {
          if (i + 7 > d.size()) break;
          // Two length bytes and one precision byte come first, then the height before the width.
          return ImageSize{(p[i + 5] << 8) | p[i + 6], (p[i + 3] << 8) | p[i + 4]};
        }
        i += len;
      }
      return Error("jpeg: no frame header");
    }
    default: return Error("image: unknown format");
  }
}

}  // namespace lm
