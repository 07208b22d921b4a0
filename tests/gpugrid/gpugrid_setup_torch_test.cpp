// The GPU compressor's construction and hand-over, its training-data
// preparation (coordinate modes, block layout) and its network build.
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "gpugrid/gpugrid_fixtures.hpp"
#include "qorv/core/env.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/encoder/gpugrid/training_plan.hpp"
#include "qorv/models/HashFieldModule.hpp"

using namespace qorv;
using encoder::gpugrid::QORVCompressor;
using test::error_of;

// Covers the public constructor, then the factory that reaches this class through a registered
// hook. The expected log depends on the machine, so the test first asks LibTorch whether CUDA is
// there.
TEST(GpuCompressorSetup, PublicConstructionTrainsOnLibTorchsDevice) {
  const bool cuda = torch::cuda::is_available();
  // The + binds tighter than the conditional, so the sizing line is appended to the CPU text only.
  const std::string device_line =
      cuda ? "Training device: cuda (LibTorch has CUDA; our hash-grid layer stands in for the GPU library)\n"
           : "Training device: cpu (LibTorch has no CUDA device; our hash-grid layer stands in for the GPU "
             "library)\n" + encoder::gpugrid::cpu_sizing_line() + "\n";
  std::string out;
  std::string err = "<none>";
  // The refusal is caught inside the capture, so both its message and anything printed before it
  // can be checked.
  out = test::captured_stdout([&] {
    err = error_of<core::ValueError>([] { QORVCompressor c({.train_mode = "native_cpu"}); });
  });
  EXPECT_EQ(err, "gpugrid compressor only supports train_mode='tcnn_cuda'");
  EXPECT_EQ(out, "");  // nothing printed before the refusal
  // Through the native constructor's hand-over, any spelling of the mode.
  encoder::gpugrid::register_gpugrid_compressor();
  std::unique_ptr<encoder::QORVCompressor> c;
  out = test::captured_stdout([&] { c = encoder::make_compressor({.train_mode = "TCNN"}); });
  // The default options select float16. The mode is logged as tcnn_cuda although "TCNN" was
  // requested, so the spelling is normalised before it is printed.
  EXPECT_EQ(out, "Using Float16 (Mixed Precision) Mode.\nTraining mode: tcnn_cuda\n" + device_line);
  EXPECT_EQ(c->train_mode, "tcnn_cuda");
  EXPECT_EQ(c->device, cuda ? "cuda" : "cpu");
  // The factory returns the base type from the encoder namespace, which shares its name with the
  // class used here; the cast shows which of the two was built.
  EXPECT_NE(dynamic_cast<QORVCompressor*>(c.get()), nullptr);
  // Clears the hook, after which the factory must raise an ImportError. The other tests here
  // construct the class directly and do not depend on the registration.
  encoder::register_gpu_compressor(nullptr);
  EXPECT_NE(error_of<core::ImportError>([] { encoder::make_compressor({.train_mode = "tcnn_cuda"}); }), "<no error>");
}

// This constructor takes the device and the reason for it, and the reason appears in brackets in
// the log. By the sizing rule printed, 401000 valid samples over 10 epochs give batches of at most
// 4010000 / 2005 = 2000 rows.
TEST(GpuCompressorSetup, InternalConstructionOnTheCpu) {
  std::unique_ptr<QORVCompressor> c;
  const std::string out = test::captured_stdout([&] {
    c = std::make_unique<QORVCompressor>(encoder::CompressorOptions{}, "cpu", "no CUDA device");
  });
  // The CPU's sizing rule is said once, with the device.
  EXPECT_EQ(out,
            "Using Float16 (Mixed Precision) Mode.\nTraining mode: tcnn_cuda\nTraining device: cpu (no CUDA device)\n"
            "CPU sizing: batches of at most ceil(valid samples x epochs / 2005) rows (at least 256), so each epoch "
            "shows every sample about once, and one thread per 65536 batch rows; GPU batch sizes apply on CUDA.\n");
  EXPECT_TRUE(c->use_amp);
  // Two bytes is the size of one float16 value, in line with the default type.
  EXPECT_EQ(c->bytes_per_pixel, 2);
  EXPECT_EQ(c->train_dtype_str, "float16");
  // Metadata and network stay empty until a cube is set and a model is built.
  EXPECT_TRUE(c->meta_info.empty());
  EXPECT_FALSE(c->torch_model);
}

TEST(GpuCompressorPrepare, PixelCoordinatesAndRanges) {
  auto c = test::cpu_compressor();
  test::set_cube(*c, 2, 2, 3, 1);
  const std::string out = test::captured_stdout([&] { c->prepare_training_data_optimized(); });
  // Pixel centres as (x + 0.5) / W and (y + 0.5) / H, with x running fastest. For W = 3 the first
  // is 0.5 / 3 = 1/6, and for H = 2 the rows lie at 0.25 and 0.75.
  const std::vector<float> expect = {1.f / 6, 0.25f, 0.5f, 0.25f, 5.f / 6, 0.25f,
                                     1.f / 6, 0.75f, 0.5f, 0.75f, 5.f / 6, 0.75f};
  ASSERT_EQ(c->xyz_cache.shape(), (core::Shape{6, 2}));
  for (std::size_t i = 0; i < expect.size(); ++i) EXPECT_FLOAT_EQ(c->xyz_cache[i], expect[i]) << i;
  EXPECT_EQ(c->meta_info.at("pixel_norm_params"), (core::Json{{"H", 2}, {"W", 3}}));
  EXPECT_EQ(c->meta_info.at("block_size"), core::Json::array({1, 1}));
  EXPECT_EQ(c->meta_info.at("original_shape"), core::Json::array({2, 2, 3, 1}));
  EXPECT_NE(out.find("[Optimized] Step 3: Pre-computing Spatial Coordinates Cache (Mode=3)..."), std::string::npos);
  EXPECT_NE(out.find(" -> Spatial Cache Created: Shape (6, 2)\nReady for Training."), std::string::npos);
  // One NoData pixel, (t 1, y 1, x 2): masked and zeroed.
  EXPECT_FALSE(c->cpu_mask[1 * 6 + 1 * 3 + 2]);
  // The same pixel at flat index 1 * 6 + 1 * 3 + 2 = 11. The fixture put about 14.8 there, so a
  // zero shows that preparation cleared it.
  EXPECT_EQ(c->cpu_values.to_f32()[11], 0.0f);
  // Preparation releases the volume, so a caller that needs the original values must copy them
  // first.
  EXPECT_FALSE(c->volume);
}

// Checks the modes that derive coordinates from the geographic transform. Planar mode scales
// longitude and latitude to their own ranges: columns run from 10.25 to 11.75, hence the span of
// 1.5, and rows from 49.75 down to 48.75.
TEST(GpuCompressorPrepare, PlanarAndSphericalModes) {
  auto c = test::cpu_compressor();
  test::set_cube(*c, 1, 3, 4, 1);
  test::captured_stdout([&] { c->prepare_training_data_optimized({.norm_mode = 2}); });
  const core::Json p = c->meta_info.at("local_planar_params");
  EXPECT_DOUBLE_EQ(p["lon_min"].get<double>(), 10.25);     // first column's centre
  EXPECT_DOUBLE_EQ(p["lat_min"].get<double>(), 48.75);     // last row's centre
  EXPECT_DOUBLE_EQ(p["lon_span"].get<double>(), 1.5 + 1e-6);
  // Row 0 is the top left pixel, with the lowest longitude and highest latitude; row 11 is the
  // bottom right one, where the two are reversed.
  EXPECT_FLOAT_EQ(c->xyz_cache(0, 0), 0.0f);
  EXPECT_NEAR(c->xyz_cache(0, 1), 1.0, 2e-6);  // just under 1: the span carries 1e-6
  EXPECT_NEAR(c->xyz_cache(11, 0), 1.0, 2e-6);
  EXPECT_FLOAT_EQ(c->xyz_cache(11, 1), 0.0f);

  // Mode 0: a cell centred at longitude 0, latitude 0 sits at (1, 0.5, 0.5).
  auto s = test::cpu_compressor();
  // The member transform is replaced after the fixture call, which would otherwise overwrite it.
  // The centre is then -0.5 + 0.5 = 0 in longitude and 0.5 - 0.5 = 0 in latitude; its unit vector
  // (1, 0, 0) maps through (v + 1) / 2.
  test::set_cube(*s, 1, 1, 1, 1);
  s->trans_matrix = core::Json::array({1.0, 0.0, -0.5, 0.0, -1.0, 0.5});
  test::captured_stdout([&] { s->prepare_training_data_optimized({.norm_mode = 0}); });
  ASSERT_EQ(s->xyz_cache.shape(), (core::Shape{1, 3}));
  EXPECT_NEAR(s->xyz_cache[0], 1.0, 1e-6);
  EXPECT_NEAR(s->xyz_cache[1], 0.5, 1e-6);
  EXPECT_NEAR(s->xyz_cache[2], 0.5, 1e-6);
  // The key is present but null, as this mode scales by the fixed unit sphere and has no local
  // range to record.
  EXPECT_TRUE(s->meta_info.at("local_xyz_params").is_null());
  // Mode 1 on one cell: spans of 1e-6, the row (0, 0, 0).
  auto one = test::cpu_compressor();
  test::set_cube(*one, 1, 1, 1, 1);
  test::captured_stdout([&] { one->prepare_training_data_optimized({.norm_mode = 1}); });
  // A single cell is its own minimum, so each numerator is 0, and the small span keeps the
  // division defined. The result is exactly 0, hence no tolerance.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(one->xyz_cache[k], 0.0f);
  EXPECT_NEAR(one->meta_info.at("local_xyz_params")["x_span"].get<double>(), 1e-6, 1e-9);
}

TEST(GpuCompressorPrepare, RefusedInputs) {
  auto c = test::cpu_compressor();
  test::set_cube(*c, 1, 2, 2, 1);
  EXPECT_EQ(error_of<core::ValueError>([&] { c->prepare_training_data_optimized({.norm_mode = 5}); }),
            "norm_mode must be 0, 1, 2 or 3, got 5");
  EXPECT_FALSE(c->meta_info.contains("norm_mode"));  // refused before any work
  // The first refusal left the cube in place, so the same compressor can be used again. Planar
  // mode cannot work without a transform, and the error must name it.
  c->trans_matrix = nullptr;
  EXPECT_NE(error_of<core::AttributeError>(
                [&] { test::captured_stdout([&] { c->prepare_training_data_optimized({.norm_mode = 2}); }); })
                .find("trans_matrix"),
            std::string::npos);
}

TEST(GpuCompressorPrepare, ForceZeroTrainingRanges) {
  auto c = test::cpu_compressor();
  test::set_cube(*c, 2, 3, 3, 1);
  test::captured_stdout([&] { c->prepare_training_data_optimized({.force_zero_training = true}); });
  // The fixture's values here lie between 10 and 15, so a minimum of 0 can come only from the
  // zeroed cells.
  EXPECT_EQ((*c->channel_ranges)[0].first, 0.0);  // the zeroed NoData cells take part
  for (bool v : c->cpu_mask) EXPECT_TRUE(v);
}

// Blocks of 2 x 3 pad 5 x 7 pixels to 6 x 9, which gives a 3 x 3 grid. Each block becomes one row
// of 2 * 3 * 2 = 12 values, and two frames make 18 rows.
TEST(GpuCompressorPrepare, BlockLayoutPadsAndMasks) {
  auto c = test::cpu_compressor();
  test::set_cube(*c, 2, 5, 7, 2);
  const std::string out = test::captured_stdout([&] { c->prepare_training_data_optimized({.block_size = {2, 3}}); });
  EXPECT_NE(out.find("[block reshape] block=[2, 3]: (2, 5, 7, 2) -> (2, 3, 3, 12)  (pad: +1 rows, +2 cols)"),
            std::string::npos);
  ASSERT_EQ(c->cpu_values.shape(), (core::Shape{18, 12}));
  EXPECT_EQ(c->meta_info.at("padded_shape"), core::Json::array({2, 6, 9, 2}));
  // After the reshape the height counts blocks, not pixels; coordinates likewise exist once per
  // block.
  EXPECT_EQ(c->meta_info.height(), 3);
  ASSERT_EQ(c->xyz_cache.shape(), (core::Shape{9, 2}));
  const core::NdArray<float> v = c->cpu_values.to_f32();
  // Block (2, 2) of frame 0: only pixel (4, 6) lies in the raster; (4+6)%5
  // == 0, so it is valid and the block counts.
  EXPECT_TRUE(c->cpu_mask[8]);
  // Row 8 is block 2 * 3 + 2 of frame 0. Its slot 0 is pixel (4, 6), and the others fall outside
  // the raster. Column slot * 2 is the first band of a slot.
  for (int slot = 1; slot < 6; ++slot) EXPECT_EQ(v(8, slot * 2), 0.0f) << slot;  // pad cells hold 0
  // Block (2, 2) of frame 1: pixel (4, 6) has (1+4+6)%5 == 1, valid too;
  // the pixel validity behind it is kept for the mask section and residuals.
  EXPECT_EQ(c->native_pixel_mask.size(), 2 * 5 * 7);
  // Pixel (0, 4) of frame 0 is missing while (0, 3) in the same block is valid, a difference that
  // a mask per block could not keep.
  EXPECT_FALSE(c->native_pixel_mask[(0 * 5 + 0) * 7 + 4]);
}

// A reported single byte of host memory forces the block values into a file. The environment
// override is declared after the directory, so it is undone before the directory goes.
TEST(GpuCompressorPrepare, BlockFileIsPrivateAndGoesWithTheValues) {
  test::TempDir dir;
  core::ScopedEnv tmp("PYQORV_TMPDIR", dir.str());
  auto fake = std::make_shared<test::FakeDevice>();
  fake->host_bytes = 1;  // nothing fits in RAM
  auto c = test::cpu_compressor("float32", fake);
  test::set_cube(*c, 2, 4, 4, 1);
  const std::string out = test::captured_stdout([&] { c->prepare_training_data_optimized({.block_size = {2, 2}}); });
  ASSERT_TRUE(c->block_file_path);
  // Copied out of the compressor, because the path is still needed after the reset destroys it.
  const std::filesystem::path file = *c->block_file_path;
  EXPECT_EQ(file.parent_path(), dir.path());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read and write; the 0777 mask drops the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_NE(out.find("=> memmap output buffer"), std::string::npos);
  EXPECT_EQ(c->cpu_values.shape(), (core::Shape{8, 4}));
  c.reset();
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Builds two networks on one compressor and checks how their parameters split into a hash-grid
// group and a decoder group. No cube is needed: the band count is enough for a build, and the norm
// mode falls back to 3.
TEST(GpuCompressorModel, ConfigAndParameterGroups) {
  auto c = test::cpu_compressor();
  // Before any build the split returns an empty group instead of failing.
  EXPECT_TRUE(c->split_optimizer_params().first.empty());
  c->meta_info.set("n_bands", 2);
  encoder::ModelOptions o = test::tiny_model({4, 4});
  o.disable_temporal = 1;
  std::string out = test::captured_stdout([&] { c->build_qorv_model(o); });
  EXPECT_EQ(out,
            "Building QORV Model (Quality: xy=10, t=10, disable_temporal=1)...\n"
            "Detected Spatial Dims: 2 (based on norm_mode=3)\n");
  ASSERT_TRUE(c->config);
  EXPECT_EQ(c->config->size(), 20u);
  EXPECT_EQ((*c->config)["type"], "HashField");
  EXPECT_EQ((*c->config)["disable_temporal"], true);
  EXPECT_EQ((*c->config)["block_size"], core::Json::array({4, 4}));
  auto [hash, mlp] = c->split_optimizer_params();
  auto* net = dynamic_cast<models::HashFieldImpl*>(&c->network());
  ASSERT_NE(net, nullptr);  // the GPU network, not its LibTorch twin
  ASSERT_EQ(hash.size(), 1u);  // enc_spatial only
  // Compares tensor identity, not values: an optimizer has to update the network's own parameters,
  // so copies would leave it untrained.
  EXPECT_TRUE(hash[0].is_same(net->enc_spatial->params()));
  ASSERT_EQ(mlp.size(), 1u);
  EXPECT_TRUE(mlp[0].is_same(net->decoder->params));

  // Mode 1 uses x, y and z, so the next build must detect three spatial dimensions.
  c->meta_info.set("norm_mode", 1);
  encoder::ModelOptions d = test::tiny_model();
  d.enable_deformation = true;
  out = test::captured_stdout([&] { c->build_qorv_model(d); });
  EXPECT_NE(out.find("Detected Spatial Dims: 3 (based on norm_mode=1)"), std::string::npos);
  EXPECT_EQ(c->config->size(), 20u);
  std::tie(hash, mlp) = c->split_optimizer_params();
  // The second build replaces the network, so the pointer has to be fetched again before its
  // parameters are compared.
  net = dynamic_cast<models::HashFieldImpl*>(&c->network());
  ASSERT_NE(net, nullptr);
  ASSERT_EQ(hash.size(), 3u);  // spatial, phenology, then deformation
  EXPECT_TRUE(hash.back().is_same(net->enc_deform->params()));
  ASSERT_EQ(mlp.size(), 2u);
  EXPECT_TRUE(mlp.back().is_same(net->net_deform->params));
}
