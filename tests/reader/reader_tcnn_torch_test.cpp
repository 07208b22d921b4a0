// The "tcnn_cuda" reconstruction paths, run with the LibTorch twin of the
// network on the CPU: they give what the native engine gives for the same
// stored weights, windows, blocks, masks and residuals included.
#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "qorv/encoder/gpugrid/torch_field_network.hpp"
#include "qorv/models/HashFieldTorch.hpp"
#include "qorv/reader/reader.hpp"
#include "support/chunk_fixtures.hpp"
#include "support/host_field_network.hpp"

using namespace qorv;
namespace ts = qorv::testing_support;

namespace {

reader::ReaderOptions torch_options() { return ts::host_network_options<models::HashFieldTorch>(); }

// Returns the message of a core::ImportError, or an empty string when f finishes normally. Other
// exceptions pass through and fail the test.
std::string test_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::ImportError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(ReaderTcnn, MatchesTheNativeEngine) {
  // The whole comparison runs for block sizes 1 and 2, with weights made to fit each
  // configuration.
  for (std::int64_t b : {1, 2}) {
    ts::BlobParts p;
    p.model_config = ts::tiny_model_config(2, b, b);
    p.weights = ts::tiny_weights(p.model_config);
    // 5 x 6 cells take 30 bits, so a frame packs into 4 bytes. 0x80 marks cell (0, 0) of the
    // middle frame.
    p.mask_section = ts::mask_section(1, 3, 5, 6, {core::Bytes(4, 0), {0x80, 0, 0, 0}, core::Bytes(4, 0)});
    // The flat index is (row * 6 + column) * 2 + band, so 31 means row 2, column 3, band 1. Only
    // the middle frame has a residual.
    p.residual_section = ts::chunked_residual_section(3, 5, 6, 2, {{}, {{(2 * 6 + 3) * 2 + 1, 9}}, {}});
    p.residual_info = core::Json{{"outlier_count", 1}};
    const core::Bytes blob = ts::make_chunk_blob(p);
    reader::QORVReader native("native_cpu");
    reader::QORVReader tcnn("tcnn_cuda", torch_options());
    testing::internal::CaptureStdout();
    native.load_chunk_bytes(blob, ts::simple_dataset_meta(3, 5, 6, 2));
    tcnn.load_chunk_bytes(blob, ts::simple_dataset_meta(3, 5, 6, 2));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(tcnn.backend(), "tcnn");
    EXPECT_EQ(tcnn.device(), "cuda");  // the network path leaves the device alone
    for (std::int64_t t = 0; t < 3; ++t) {
      const auto a = native.reconstruct_window({.t_idx = t, .row_off = 1, .col_off = 1, .height = 4, .width = 5});
      // A chunk_size of 3 does not divide the window's 20 cells, and the values must still match
      // the native call, which leaves it at the default.
      const auto w = tcnn.reconstruct_window(
          {.t_idx = t, .row_off = 1, .col_off = 1, .height = 4, .width = 5, .chunk_size = 3});
      ASSERT_EQ(a.shape(), w.shape());
      for (std::int64_t k = 0; k < a.size(); ++k) {
        // NaN cells need their own branch because EXPECT_NEAR fails on NaN. A NaN in only one of
        // the two results fails in either branch.
        if (std::isnan(a[k])) {
          EXPECT_TRUE(std::isnan(w[k]));
        } else {
          EXPECT_NEAR(a[k], w[k], 1e-5) << "block " << b << " t " << t << " k " << k;
        }
      }
    }
    // Pixel (2, 3) is the one that carries the residual, so the series must include it at time 1.
    const auto sa = native.reconstruct_pixel_series(2, 3);
    const auto sw = tcnn.reconstruct_pixel_series(2, 3, {.chunk_size = 2});
    for (std::int64_t k = 0; k < sa.size(); ++k) EXPECT_NEAR(sa[k], sw[k], 1e-5);
  }
  auto meta = ts::simple_dataset_meta(3, 5, 6, 2);
  meta["norm_mode"] = 2;
  ts::BlobParts p;
  p.model_config = ts::tiny_model_config(2);
  p.weights = ts::tiny_weights(p.model_config);
  reader::QORVReader tcnn("tcnn_cuda", torch_options());
  testing::internal::CaptureStdout();
  // Loading accepts the metadata; the absent parameters are reported at the first reconstruction.
  tcnn.load_chunk_bytes(ts::make_chunk_blob(p), meta);
  testing::internal::GetCapturedStdout();
  // Mode 2 places cells by the chunk's planar parameters, which this meta lacks.
  try {
    tcnn.reconstruct_single_frame(0);
    FAIL();
  } catch (const core::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "local_planar_params are required for norm_mode=2");
  }
}

TEST(ReaderTcnn, ProgramsRegisteredNetworkServesEveryReader) {
  ts::BlobParts p;
  p.model_config = ts::tiny_model_config(2);
  p.weights = ts::tiny_weights(p.model_config);
  const core::Bytes blob = ts::make_chunk_blob(p);
  // The registration is global to the program, so it is cleared first to make the failure below
  // independent of tests that ran earlier.
  reader::register_field_network(nullptr);
  EXPECT_NE(test_error([] { reader::QORVReader r("tcnn_cuda"); }), "");
  // Registration has to come before the reader is constructed, since a reader without options
  // fails when no network is registered.
  encoder::gpugrid::register_torch_field_network();
  reader::QORVReader registered("tcnn_cuda");
  // This reader gets its network through its options, which gives an independent result to compare
  // with the registered one.
  reader::QORVReader twin("tcnn_cuda", torch_options());
  testing::internal::CaptureStdout();
  registered.load_chunk_bytes(blob, ts::simple_dataset_meta(3, 5, 6, 2));
  const std::string loaded = testing::internal::GetCapturedStdout();
  // The registered network is HashField; it reports the weights it took.
  EXPECT_NE(loaded.find("Weights loaded successfully. Total params: " + std::to_string(p.weights.size()) + "\n"),
            std::string::npos)
      << loaded;
  testing::internal::CaptureStdout();
  twin.load_chunk_bytes(blob, ts::simple_dataset_meta(3, 5, 6, 2));
  testing::internal::GetCapturedStdout();
  const auto a = registered.reconstruct_single_frame(1);
  const auto b = twin.reconstruct_single_frame(1);
  ASSERT_EQ(a.shape(), b.shape());
  for (std::int64_t k = 0; k < a.size(); ++k) EXPECT_NEAR(a[k], b[k], 1e-5) << k;
  // Clears the global registration again so that later tests do not pick up this network.
  reader::register_field_network(nullptr);
}
