#include "qorv/viewer/interactive/exports/gif_writer.hpp"

#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"

namespace qorv::viewer::interactive {

namespace {

[[noreturn]] void fail(const std::filesystem::path& path, int code) {
  throw core::OSError(fmt::format("could not write GIF {}: {}", path.string(), GifErrorString(code)));
}

}  // namespace

int gif_delay_centiseconds(std::int64_t interval_ms) {
  return static_cast<int>(std::clamp<std::int64_t>((interval_ms + 5) / 10, 1, 65535));
}

void write_animated_gif(const std::filesystem::path& path, const std::vector<Image>& frames, std::int64_t interval_ms,
                        int loop_count) {
  if (frames.empty()) throw core::ValueError("no frames to write");
  int err = 0;
  GifFileType* gif = EGifOpenFileName(path.string().c_str(), false, &err);
  if (!gif) fail(path, err);
  auto closer = [&](GifFileType* g) {
    int e = 0;
    if (g) EGifCloseFile(g, &e);
  };
  std::unique_ptr<GifFileType, decltype(closer)> guard(gif, closer);
  const int w = frames.front().width, h = frames.front().height;
  EGifSetGifVersion(gif, true);
  if (EGifPutScreenDesc(gif, w, h, 8, 0, nullptr) == GIF_ERROR) fail(path, gif->Error);
  // NETSCAPE2.0 application block: loop count, little-endian.
  const unsigned char app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
  const unsigned char loop[] = {1, static_cast<unsigned char>(loop_count & 0xFF),
                                static_cast<unsigned char>((loop_count >> 8) & 0xFF)};
  if (EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
      EGifPutExtensionBlock(gif, sizeof app, app) == GIF_ERROR ||
      EGifPutExtensionBlock(gif, sizeof loop, loop) == GIF_ERROR || EGifPutExtensionTrailer(gif) == GIF_ERROR)
    fail(path, gif->Error);
  const int delay = gif_delay_centiseconds(interval_ms);
  for (const Image& frame_in : frames) {
    Image frame = frame_in.to_rgb();
    if (frame.width != w || frame.height != h) frame = resize_bilinear(frame, w, h);
    const std::size_t n = static_cast<std::size_t>(w) * h;
    std::vector<GifByteType> r(n), g(n), b(n), idx(n);
    for (std::size_t i = 0; i < n; ++i) r[i] = frame.pixels[i * 3], g[i] = frame.pixels[i * 3 + 1], b[i] = frame.pixels[i * 3 + 2];
    int colors = 256;
    std::vector<GifColorType> palette(256);
    if (GifQuantizeBuffer(w, h, &colors, r.data(), g.data(), b.data(), idx.data(), palette.data()) == GIF_ERROR)
      throw core::RuntimeError("GIF colour quantisation failed");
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
    GifFreeMapObject(cmap);
    if (!ok) fail(path, gif->Error);
    for (int y = 0; y < h; ++y)
      if (EGifPutLine(gif, idx.data() + static_cast<std::size_t>(y) * w, w) == GIF_ERROR) fail(path, gif->Error);
  }
  GifFileType* raw = guard.release();
  if (EGifCloseFile(raw, &err) == GIF_ERROR) fail(path, err);
}

}  // namespace qorv::viewer::interactive
