/*
 * Encodes frames into an animated GIF in memory with giflib, then passes the finished bytes on to
 * be written. The encoder follows the order of the format: screen descriptor, loop extension, then
 * for each frame a control extension, an image descriptor with its palette, and the pixel rows.
 * The first frame sets the size and frames of another size are resampled to it. A guard closes the
 * encoder when a step throws, while the normal path closes it explicitly to see the result.
 */
#include "qorv/viewer/interactive/exports/gif_writer.hpp"

#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/viewer/interactive/exports/export_file.hpp"

namespace qorv::viewer::interactive {

namespace {

[[noreturn]] void fail(int code) {
  throw core::RuntimeError(fmt::format("could not encode the GIF: {}", GifErrorString(code)));
}

// giflib's output callback: the encoded bytes gather in memory, so the
// file is written in one checked step (giflib's own writes to a file go
// unchecked at its close, and make the file 0600).
int append_bytes(GifFileType* gif, const GifByteType* bytes, int n) {
  // UserData is the buffer address given to EGifOpen. giflib takes a return value other than `n`
  // as a failed write.
  auto* out = static_cast<core::Bytes*>(gif->UserData);
  out->insert(out->end(), bytes, bytes + n);
  return n;
}

}  // namespace

int gif_delay_centiseconds(std::int64_t interval_ms) {
  // Adding 5 before the division rounds to nearest: 36 ms gives 4 and 33 ms gives 3. An interval
  // of 0 is raised to 1.
  return static_cast<int>(std::clamp<std::int64_t>((interval_ms + 5) / 10, 1, 65535));
}

core::Bytes encode_animated_gif(const std::vector<Image>& frames, std::int64_t interval_ms, int loop_count) {
  if (frames.empty()) throw core::ValueError("no frames to write");
  // Declared before the guard, and so destroyed after it: closing the encoder can still append
  // bytes here during unwinding.
  core::Bytes out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, append_bytes, &err);
  if (!gif) fail(err);
  auto closer = [&](GifFileType* g) {
    int e = 0;
    if (g) EGifCloseFile(g, &e);
  };
  std::unique_ptr<GifFileType, decltype(closer)> guard(gif, closer);
  const int w = frames.front().width, h = frames.front().height;
  // Extension blocks belong to GIF89a. The version must be chosen before the screen descriptor,
  // because that call writes the file header.
  EGifSetGifVersion(gif, true);
  if (EGifPutScreenDesc(gif, w, h, 8, 0, nullptr) == GIF_ERROR) fail(gif->Error);
  // NETSCAPE2.0 application block: loop count, little-endian.
  const unsigned char app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
  // Sub-block id 1, then the low and high bytes of the count: 300 is stored as 0x2C, 0x01. Bits
  // above the sixteenth are dropped.
  const unsigned char loop[] = {1, static_cast<unsigned char>(loop_count & 0xFF),
                                static_cast<unsigned char>((loop_count >> 8) & 0xFF)};
  if (EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
      EGifPutExtensionBlock(gif, sizeof app, app) == GIF_ERROR ||
      EGifPutExtensionBlock(gif, sizeof loop, loop) == GIF_ERROR || EGifPutExtensionTrailer(gif) == GIF_ERROR)
    fail(gif->Error);
  const int delay = gif_delay_centiseconds(interval_ms);
  for (const Image& frame_in : frames) {
    // Three bytes per pixel are needed below, where the channels are split into the separate
    // planes the quantiser takes.
    Image frame = frame_in.to_rgb();
    if (frame.width != w || frame.height != h) frame = resize_bilinear(frame, w, h);
    const std::size_t n = static_cast<std::size_t>(w) * h;
    std::vector<GifByteType> r(n), g(n), b(n), idx(n);
    for (std::size_t i = 0; i < n; ++i) r[i] = frame.pixels[i * 3], g[i] = frame.pixels[i * 3 + 1], b[i] = frame.pixels[i * 3 + 2];
    int colors = 256;
    std::vector<GifColorType> palette(256);
    if (GifQuantizeBuffer(w, h, &colors, r.data(), g.data(), b.data(), idx.data(), palette.data()) == GIF_ERROR)
      throw core::RuntimeError("GIF colour quantisation failed");
    // giflib only makes maps whose size is a power of two, so all 256 entries are passed even when
    // the quantiser lowered `colors`.
    ColorMapObject* cmap = GifMakeMapObject(256, palette.data());
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.UserInputFlag = false;
    gcb.DelayTime = delay;
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType ext[4];
    const size_t len = EGifGCBToExtension(&gcb, ext);
    const bool ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext) != GIF_ERROR &&
                    EGifPutImageDesc(gif, 0, 0, w, h, false, cmap) != GIF_ERROR;
    // The image descriptor keeps its own copy of the map, so this one is freed before the result
    // is tested and a failure does not leak it.
    GifFreeMapObject(cmap);
    if (!ok) fail(gif->Error);
    for (int y = 0; y < h; ++y)
      if (EGifPutLine(gif, idx.data() + static_cast<std::size_t>(y) * w, w) == GIF_ERROR) fail(gif->Error);
  }
  // Released first so the guard cannot close the handle again if the check throws. Closing writes
  // the GIF terminator, so `out` is complete only afterwards.
  GifFileType* raw = guard.release();
  if (EGifCloseFile(raw, &err) == GIF_ERROR) fail(err);
  return out;
}

void write_animated_gif(const std::filesystem::path& path, const std::vector<Image>& frames, std::int64_t interval_ms,
                        int loop_count, const core::WriterLock* held) {
  core::Bytes bytes;
  // The encoder knows no file name, so the target is added to its RuntimeErrors here. Nothing is
  // written until encoding has succeeded.
  try {
    bytes = encode_animated_gif(frames, interval_ms, loop_count);
  } catch (const core::RuntimeError& e) {
    throw core::RuntimeError(fmt::format("{}: '{}'", e.what(), path.string()));
  }
  write_export_bytes(path, bytes, held);
}

}  // namespace qorv::viewer::interactive
