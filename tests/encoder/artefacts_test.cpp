// Saving a trained chunk: a compressor trained on a real monthly series
// writes its standard and rectified containers and its chunk blob; the files
// are read back through the container reader and an independent decoding of
// the sections, and the stored corrections are checked against the stored
// weights.
#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "encoder/fit_fixtures.hpp"
#include "encoder/section_decoding.hpp"
#include "encoder/raster_fixtures.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/encoder/sections/artefacts.hpp"
#include "qorv/encoder/sections/stored_chunk_checks.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/encoder/quality/outlier_track.hpp"
#include "qorv/format/container.hpp"
#include "qorv/reader/engine_decoder.hpp"
#include "qorv/reader/reader.hpp"
#include "qorv/reader/weight_decoding.hpp"

namespace qorv::encoder {
namespace {

using core::Json;
namespace fs = std::filesystem;

// These helpers work on names and JSON alone, so the test needs no trained model.
TEST(Artefacts, NamesShapesAndManifest) {
  // An ending of ".qorv" in either case is dropped before the suffix is added. It counts only at
  // the very end of the name, so "cube.qorv.bak" keeps all of its text.
  EXPECT_EQ(rectified_filename("out/cube.qorv"), "out/cube-rectified.qorv");
  EXPECT_EQ(rectified_filename("out/cube.QORV"), "out/cube-rectified.qorv");
  EXPECT_EQ(rectified_filename("cube"), "cube-rectified.qorv");
  EXPECT_EQ(rectified_filename("cube.qorv.bak"), "cube.qorv.bak-rectified.qorv");
  // The comparison is on text, so it also fixes the key order and the single-line form. Bounds are
  // half-open: time [0, 12] covers frames 0 to 11. The chunk's file name is the one chunk_of reads
  // below.
  EXPECT_EQ(one_chunk_manifest(12, 33, 81, 1000).to_json(std::nullopt),
            R"({"format": "qorv", "version": "0.9", "chunk_grid": {"time": {"n": 1, "regular": true, "size": 12}, )"
            R"("y": {"n": 1, "regular": true, "size": 33}, "x": {"n": 1, "regular": true, "size": 81}}, )"
            R"("chunks": [{"id": [0, 0, 0], "bounds": {"time": [0, 12], "y": [0, 33], "x": [0, 81]}, )"
            R"("file": "chunks/t0000_y0000_x0000.qorvc", "size_bytes": 1000}]})");

  using V = std::vector<std::int64_t>;
  // "original_shape" wins over "height", and a whole number written as 12.0 is accepted. A list
  // without exactly four entries is refused, as the next line shows, while an empty document gives
  // zero lengths and one band.
  EXPECT_EQ(pixel_shape_of(Json::parse(R"({"original_shape": [12.0, 5, 7, 2], "height": 3})"), {}), (V{12, 5, 7, 2}));
  EXPECT_THROW(pixel_shape_of(Json::parse(R"({"original_shape": [1, 2, 3]})"), {}), core::ValueError);
  EXPECT_EQ(pixel_shape_of(Json::object(), {}), (V{0, 0, 0, 1}));
  // Without "original_shape" the rows and columns are pixels, not blocks.
  const Json blocks = Json::parse(R"({"timestamps": ["a", "b"], "height": 3, "width": 4, "n_bands": 2})");
  // The shape passed by the caller supplies 5 rows and 7 columns where the document's own height
  // and width say 3 and 4.
  EXPECT_EQ(pixel_shape_of(blocks, std::array<std::int64_t, 4>{2, 5, 7, 2}), (V{2, 5, 7, 2}));
  const Json chunk = Json::parse(R"({"timestamps": ["a"], "shape": [1, 6, 8, 1], "height": 3, "width": 4})");
  // The document's "shape" also comes before height and width: 6 by 8, not 3 by 4.
  EXPECT_EQ(pixel_shape_of(chunk, {}), (V{1, 6, 8, 1}));
  // With neither source of a pixel shape, height and width are taken as they are, and the two
  // timestamps give the number of frames.
  EXPECT_EQ(pixel_shape_of(blocks, {}), (V{2, 3, 4, 2}));
}

// One trained compressor for the whole suite: 12 monthly frames of 33 x 81
// air temperatures with ocean cells missing.
class TrainedChunkSave : public test::QuietProgress {
 protected:
  // Runs once for the suite, since training is the slow part. All tests then share this
  // compressor, so one that changes its state must restore it before it ends, whatever the
  // outcome. The calls follow the order the compressor needs: load, prepare, build, fit.
  static void SetUpTestSuite() {
    core::ProgressBar::set_global_enabled(false);
    test::captured_stdout([&] {
      // These dates fix the time range the model is trained over; the start comes back as
      // train_time_range in the stored chunk.
      c_ = std::make_unique<QORVCompressor>(CompressorOptions{.global_start_date = core::from_isoformat("1999-01-01"),
                                                              .global_end_date = core::from_isoformat("2000-01-01"),
                                                              .train_mode = "native_cpu"});
      c_->load_dataset_folder(std::string(QORV_TEST_DATA) + "/bcsd_tas", {.scale_factor = 1.0});
      // The values and the missing cells are copied before the preparation step, so the reference
      // for the error checks does not depend on what later steps do to the volume.
      cube_ = c_->volume.to_f32().clone();
      missing_ = c_->nodata_mask_vol.clone();
      c_->prepare_training_data_optimized();
      c_->build_qorv_model(test::tiny_model_options());
      // A good fit is not needed. The tests rely on some errors staying above 0.5, so that the
      // rectified container has values to correct.
      c_->fit({.epochs = 4, .batch_size = 512, .early_stop = false});
    });
    core::ProgressBar::set_global_enabled(true);
  }
  // Releases the compressor when the suite ends, instead of leaving it to the destruction of
  // static objects at exit.
  static void TearDownTestSuite() { c_.reset(); }

  // Shared by the suite, unlike dir_ below, which is new for each test because gtest builds a
  // fixture object per test; files saved by one test are not seen by another.
  static std::unique_ptr<QORVCompressor> c_;
  static core::NdArray<float> cube_;
  static core::NdArray<bool> missing_;
  test::TempDir dir_;
};
std::unique_ptr<QORVCompressor> TrainedChunkSave::c_;
core::NdArray<float> TrainedChunkSave::cube_;
core::NdArray<bool> TrainedChunkSave::missing_;

// Opens a container that must hold exactly one chunk and splits that chunk into its sections. The
// count uses EXPECT because the fatal ASSERT form cannot be used in a function that returns a
// value.
format::ChunkSections chunk_of(const fs::path& container) {
  format::Container c(container);
  EXPECT_EQ(c.manifest.chunks.size(), 1u);
  return format::read_chunk_bytes(c.read_chunk("chunks/t0000_y0000_x0000.qorvc"));
}

// First compares the two containers section by section, then repeats the decoding by hand: stored
// weights to prediction, prediction plus stored correction to physical value, and that value
// against the cube copied before training.
TEST_F(TrainedChunkSave, StandardAndRectifiedContainers) {
  const fs::path std_path = dir_.path() / "tas.qorv";
  const std::string out = test::captured_stdout([&] {
    c_->save_qorv(std_path.string(), {.save_residuals = true, .residual_threshold = 0.5});
  });
  const fs::path rect_path = dir_.path() / "tas-rectified.qorv";
  // Fatal, because everything below opens this file.
  ASSERT_TRUE(fs::exists(rect_path));
  EXPECT_NE(out.find("Packaging QORV assets...\n"), std::string::npos);
  EXPECT_NE(out.find("=== Saving Standard Version: " + std_path.string() + " ===\n=== Saving Rectified Version: " +
                     rect_path.string() + " ===\nAll Versions Saved.\n"),
            std::string::npos);
  EXPECT_NE(out.find("ignoring quantize= int16"), std::string::npos);

  format::Container sc(std_path), rc(rect_path);
  EXPECT_EQ(sc.meta.shape, (std::vector<std::int64_t>{12, 33, 81, 1}));
  // The dataset document is the same in both files, so what sets the twins apart lies in the
  // chunk.
  EXPECT_EQ(sc.meta.to_json(), rc.meta.to_json());
  EXPECT_EQ(sc.manifest.chunks[0].bounds.at("x"), (format::IndexRange{0, 81}));
  EXPECT_EQ(sc.meta.time->values->size(), 12u);

  const format::ChunkSections s = chunk_of(std_path), r = chunk_of(rect_path);
  // The pair must hold one model: weights and mask are equal byte for byte, and only the chunk
  // record and the residual section differ.
  EXPECT_EQ(s.weights_bytes, r.weights_bytes);
  EXPECT_EQ(s.mask_bytes, r.mask_bytes);
  EXPECT_FALSE(s.chunk_meta.has_residuals);
  EXPECT_TRUE(s.residual_bytes.empty());
  const Json sd = s.chunk_meta.to_dict(), rd = r.chunk_meta.to_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : sd.items()) keys.push_back(k);
  // The keys are compared in stored order, so a reordered record fails as well as a missing or
  // added key.
  EXPECT_EQ(keys, (std::vector<std::string>{"model_config", "quantization_info", "train_data_range", "has_residuals",
                                            "train_time_range", "norm_mode", "use_log", "quality_metrics"}));
  EXPECT_EQ(sd["use_log"], false);
  EXPECT_EQ(sd["train_time_range"]["start"], "1999-01-01T00:00:00Z");
  EXPECT_EQ(sd["quantization_info"]["mode"], "int16_per_tensor_f16dec");
  EXPECT_EQ(sd["quality_metrics"]["source"], "model");
  EXPECT_EQ(rd["quality_metrics"]["source"], "residual");
  // The rectified record keeps the errors from before the correction, and these must be the very
  // ones the standard container reports. After it, the largest error may not exceed the threshold
  // of 0.5.
  EXPECT_EQ(rd["quality_metrics_pre_residual"], sd["quality_metrics"]);
  EXPECT_LE(rd["quality_metrics"]["bands"][0]["max"].get<double>(), 0.5);
  ASSERT_TRUE(r.chunk_meta.residual_info);
  const auto& info = *r.chunk_meta.residual_info;
  // In this mode each frame has its own step for the stored values, which is why the bound further
  // down looks up frame_scales by frame.
  EXPECT_EQ(info.value_mode, "perframe_int16");
  EXPECT_GT(info.outlier_count, 0);

  // The mask: static, set exactly where a cell is missing in every month.
  const auto mask = test::decode_mask(s.mask_bytes);
  // A static mask has a single layer for all frames, so only nodata[0] is read.
  EXPECT_EQ(mask.type, 0);
  for (std::int64_t k = 0; k < 33 * 81; ++k) {
    bool always = true;
    // The band axis has length 1 and drops out of the flat index. A cell missing in only some of
    // the months must not be set in a static mask, or its valid months would be lost.
    for (std::int64_t t = 0; t < 12; ++t) always = always && missing_[t * 33 * 81 + k];
    ASSERT_EQ(mask.nodata[0][static_cast<std::size_t>(k)], always) << k;
  }

  // The corrections were taken against the stored weights: prediction of the
  // dequantised weights plus the stored value gives the target back, and a
  // valid value without a correction is within the threshold.
  const auto d = test::decode_residuals(r.residual_bytes, info.dtype, {});
  ASSERT_EQ(static_cast<std::int64_t>(d.indices.size()), info.outlier_count);
  // The weights are decompressed and dequantised as a reader would do it. Those of the standard
  // file serve for both, since the bytes were shown equal above.
  const core::NdArray<float> flat =
      reader::decode_weights_from_raw(test::zstd_decode(s.weights_bytes), sd["quantization_info"]);
  // A separate decoder is used because the compressor's own field holds the weights as trained,
  // before quantisation. Checking against that field would hide corrections taken from the wrong
  // prediction.
  reader::NativeDecoder decoder(sd["model_config"], "cpu");
  decoder.load_weights(flat);
  const std::int64_t S = 33 * 81;
  core::NdArray<float> coords({12 * S, 3});
  // g numbers the values frame after frame, with S = 33 * 81 = 2673 cells in each: g = 5351 is
  // frame 2 (5351 / 2673), cell 5 (the remainder). The residual indices use the same numbering.
  for (std::int64_t g = 0; g < 12 * S; ++g) {
    coords(g, 0) = c_->xyz_cache(g % S, 0);
    coords(g, 1) = c_->xyz_cache(g % S, 1);
    coords(g, 2) = c_->time_lut[g / S];
  }
  const core::NdArray<float> pred = decoder.forward(coords);
  const auto range = c_->meta_info.data_range().at(0);
  // The model predicts values scaled to the data range, so pred * span + lo brings them back to
  // physical units before the correction is added.
  const float lo = static_cast<float>(range.first), span = static_cast<float>(range.second) - lo;
  // The sparse list is spread over the full cube. The separate flags are needed because a stored
  // correction may itself be zero, and a corrected value has a tighter bound than an uncorrected
  // one.
  std::vector<double> correction(static_cast<std::size_t>(12 * S), 0.0);
  std::vector<bool> corrected(static_cast<std::size_t>(12 * S), false);
  for (std::size_t k = 0; k < d.indices.size(); ++k) {
    correction[static_cast<std::size_t>(d.indices[k])] = d.values[k];
    corrected[static_cast<std::size_t>(d.indices[k])] = true;
  }
  std::int64_t checked = 0;
  for (std::int64_t g = 0; g < 12 * S; ++g) {
    if (missing_[g]) {
      // A missing cell has no target value, so it must not carry a correction.
      ASSERT_FALSE(corrected[static_cast<std::size_t>(g)]) << g;
      continue;
    }
    const float physical = pred[g] * span + lo;
    const double error = std::fabs(physical + correction[static_cast<std::size_t>(g)] - cube_[g]);
    // A corrected value may be off by half its frame's step, the rounding error; an uncorrected
    // one by the whole threshold. With a step of 0.01 the bound is 0.005, without a correction it
    // is 0.5, each plus 0.001 for float arithmetic.
    const double step = corrected[static_cast<std::size_t>(g)] ? d.frame_scales[static_cast<std::size_t>(g / S)] : 0.5;
    ASSERT_LE(error, step * (corrected[static_cast<std::size_t>(g)] ? 0.5 : 1.0) + 1e-3) << g;
    ++checked;
  }
  // Guards against a loop that passes because it skipped nearly everything as missing.
  EXPECT_GT(checked, 1000);
}

TEST_F(TrainedChunkSave, StandardOnlyAndStaleRectifiedRemoval) {
  const fs::path std_path = dir_.path() / "tas.qorv", rect_path = dir_.path() / "tas-rectified.qorv";
  // A twin left by an earlier save holds another model: it goes, also when
  // no residuals were requested (nothing is said about outliers then).
  std::ofstream(rect_path) << "stale";
  std::string out = test::captured_stdout([&] { c_->save_qorv(std_path.string(), {.quantization_bit = 8}); });
  EXPECT_FALSE(fs::exists(rect_path));
  EXPECT_NE(out.find(" -> removed stale rectified container: " + rect_path.string() + "\n"), std::string::npos);
  EXPECT_EQ(out.find("outliers"), std::string::npos);
  auto s = chunk_of(std_path);
  // Without corrections every valid value is still decoded once.
  EXPECT_EQ(s.chunk_meta.to_dict()["quality_metrics"]["source"], "model");
  EXPECT_EQ(s.chunk_meta.quantization_info.mode, "int8_per_tensor_f16dec");

  // The first save removed the twin, so it is planted again for the second way of ending up
  // without one: residuals requested but none found.
  std::ofstream(rect_path) << "stale";
  out = test::captured_stdout([&] {
    // No error reaches 1e9, so there is nothing to correct. The same call passes the old mask
    // mode, which save_qorv accepts with a warning and treats as "dynamic".
    c_->save_qorv(std_path.string(), {.mask_mode = "dynamic-xor", .save_residuals = true, .residual_threshold = 1e9});
  });
  EXPECT_FALSE(fs::exists(rect_path));
  EXPECT_NE(out.find("Warning: 'dynamic-xor' is removed in v0.5, falling back to 'dynamic'.\n"), std::string::npos);
  EXPECT_NE(out.find("=== 0 outliers: skipping rectified version (residuals correct nothing) ===\n"
                     " -> removed stale rectified container: " + rect_path.string() + "\nAll Versions Saved.\n"),
            std::string::npos);
  s = chunk_of(std_path);
  // A dynamic mask has a layer per month, against the single layer of the static one.
  EXPECT_EQ(test::decode_mask(s.mask_bytes).frames, 12);
  EXPECT_EQ(s.chunk_meta.to_dict()["quality_metrics"]["source"], "model");
}

// A save through links writes the files they name and keeps the links; the
// twin's name is the one given with its suffix, itself followed when it is a
// link.
TEST_F(TrainedChunkSave, SaveThroughLinksKeepsTheLinks) {
  const fs::path store = dir_.path() / "store";
  fs::create_directories(store);
  const fs::path std_link = dir_.path() / "tas.qorv", rect_link = dir_.path() / "tas-rectified.qorv";
  // This target is relative and has to be resolved against the folder of the link, not the working
  // directory; the other link has an absolute one.
  fs::create_symlink("store/a.qorv", std_link);
  fs::create_symlink(store / "b.qorv", rect_link);  // dangling until the save
  test::captured_stdout(
      [&] { c_->save_qorv(std_link.string(), {.save_residuals = true, .residual_threshold = 0.5}); });
  // is_symlink looks at the link itself without following it, so it would turn false if the save
  // had put a regular file in the link's place.
  EXPECT_TRUE(fs::is_symlink(std_link));
  EXPECT_TRUE(fs::is_symlink(rect_link));
  EXPECT_FALSE(chunk_of(store / "a.qorv").chunk_meta.has_residuals);
  EXPECT_TRUE(chunk_of(store / "b.qorv").chunk_meta.has_residuals);

  // A later save without residuals removes the stale twin the link names.
  test::captured_stdout([&] { c_->save_qorv(std_link.string(), {.quantization_bit = 8}); });
  EXPECT_TRUE(fs::is_symlink(std_link));
  EXPECT_EQ(chunk_of(store / "a.qorv").chunk_meta.quantization_info.mode, "int8_per_tensor_f16dec");
  // The stale file is the link's target, so removal has to follow the link as writing does.
  EXPECT_FALSE(fs::exists(store / "b.qorv"));
  // Both folders are searched because a temporary or lock file could lie beside the link or beside
  // the file it names.
  for (const fs::path& dir : {dir_.path(), store}) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.ends_with(".part") || name.ends_with(".lock")) << name;
    }
  }
}

// A save that fails between the two containers (here the disk takes the
// standard container and refuses the larger rectified one) never leaves the
// new standard container beside the old twin, nor any ".part" file.
TEST_F(TrainedChunkSave, FailedSaveNeverMixesThePair) {
  const fs::path std_path = dir_.path() / "tas.qorv", rect_path = dir_.path() / "tas-rectified.qorv";
  // The two models differ in the width of their stored weights, so comparing the weight sections
  // tells which save a file came from.
  const SaveOptions old_model{.save_residuals = true, .residual_threshold = 0.5};
  const SaveOptions new_model{.quantization_bit = 8, .save_residuals = true, .residual_threshold = 0.5};
  // The sizes the new pair takes, measured elsewhere.
  const fs::path probe = dir_.path() / "probe" / "tas.qorv";
  test::captured_stdout([&] { c_->save_qorv(probe.string(), new_model); });
  const auto std_size = fs::file_size(probe);
  const auto rect_size = fs::file_size(dir_.path() / "probe" / "tas-rectified.qorv");
  // The size limit set below lies halfway between the two sizes, so the rectified file must be
  // clearly the larger. A gap of more than 64 bytes leaves at least 32 on either side of the
  // limit.
  ASSERT_LT(std_size + 64, rect_size);
  fs::remove_all(dir_.path() / "probe");

  const auto contents = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // Puts a complete old pair in place and keeps the bytes of its standard container for the
  // comparison after the failure.
  test::captured_stdout([&] { c_->save_qorv(std_path.string(), old_model); });
  const std::string old_std = contents(std_path);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default this signal ends the process when a write passes the file size limit. Ignored, it
  // lets the write fail with an error instead, which the save reports as OSError.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // With sizes of 100 and 300 the limit would be 200: the standard container fits and the
  // rectified one does not. Only the soft limit is lowered, because a lowered hard limit could not
  // be raised again without privileges.
  small.rlim_cur = (std_size + rect_size) / 2;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The outcome is only noted here and asserted after the limit and the signal handler are back,
  // since both apply to the whole process, including whatever the test runner writes.
  bool failed = false;
  try {
    test::captured_stdout([&] { c_->save_qorv(std_path.string(), new_model); });
  } catch (const core::OSError&) {
    failed = true;
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);
  EXPECT_TRUE(failed);

  ASSERT_TRUE(fs::exists(std_path));
  // A missing twin is accepted. One that exists must hold the same weights as the standard
  // container, and since that one is required below to be unchanged, it can only be the old twin.
  if (fs::exists(rect_path)) {
    EXPECT_EQ(chunk_of(std_path).weights_bytes, chunk_of(rect_path).weights_bytes);
  }
  EXPECT_EQ(contents(std_path), old_std);
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
  }
}

TEST_F(TrainedChunkSave, ChunkBlobFile) {
  // Neither "stage" nor "deep" exists yet, so the save has to create the folders itself.
  const fs::path blob = dir_.path() / "stage" / "deep" / "t0000_y0000_x0000.qorvc";
  SavedChunk saved;
  const std::string out = test::captured_stdout([&] {
    saved = c_->save_chunk_blob(blob.string(), {.mask_mode = "dynamic-xor", .save_residuals = true,
                                                .residual_threshold = 0.5});
  });
  ASSERT_TRUE(fs::exists(blob));
  EXPECT_FALSE(fs::exists(fs::path(blob.string() + ".part")));
  // The caller gets the size from the returned record, so it must match the file on disk.
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(blob)), saved.blob_size);
  // Unlike save_qorv, this path takes the old mode name without a warning, and still writes a
  // dynamic mask, type 1 below.
  EXPECT_EQ(out.find("Warning: 'dynamic-xor'"), std::string::npos);
  EXPECT_NE(out.find(" -> chunk blob written: " + blob.string() + "  (0."), std::string::npos);
  EXPECT_TRUE(saved.chunk_meta.has_residuals);
  EXPECT_EQ(saved.meta.shape, (std::vector<std::int64_t>{12, 33, 81, 1}));
  std::ifstream in(blob, std::ios::binary);
  const core::Bytes bytes((std::istreambuf_iterator<char>(in)), {});
  const auto sections = format::read_chunk_bytes(bytes);
  // The record returned to the caller equals the one read back from the file, so it can be used
  // without opening the blob again.
  EXPECT_EQ(sections.chunk_meta, saved.chunk_meta);
  EXPECT_EQ(test::decode_mask(sections.mask_bytes).type, 1);

  // No outliers: the standard record without a residual section, said so.
  const std::string none = test::captured_stdout(
      [&] { saved = c_->save_chunk_blob(blob.string(), {.save_residuals = true, .residual_threshold = 1e9}); });
  // The request for residuals is not an error when nothing exceeds the threshold; the blob at the
  // same path is replaced by one without them.
  EXPECT_NE(none.find(" -> 0 outliers: saved as no-residual chunk (has_residuals=False)\n"), std::string::npos);
  EXPECT_FALSE(saved.chunk_meta.has_residuals);
}

TEST_F(TrainedChunkSave, FailedEvaluationPutsTheTrainerBack) {
  // A per-band threshold of the wrong length fails inside the stored-weights
  // evaluation; the field is the trainer's again afterwards.
  EXPECT_THROW(test::captured_stdout([&] {
                 // The data has one band, so a list of two thresholds cannot be matched to it.
                 c_->save_qorv((dir_.path() / "x.qorv").string(),
                               {.save_residuals = true, .residual_threshold = Json::array({0.1, 0.2})});
               }),
               core::ValueError);
  // The override replaces the trained field while the stored weights are evaluated. Left set after
  // a failure, it would affect every later test that uses the shared compressor.
  EXPECT_FALSE(c_->forward_override);
  // The failure comes before any container is put in place.
  EXPECT_FALSE(fs::exists(dir_.path() / "x.qorv"));
}

// A band scale is the step the corrections are stored in, and meta_info
// chooses it: finer or coarser than the data number the dataset document
// records, or unrelated to it. Every such save writes both containers,
// the rectified one opens, and its values hold the threshold.
TEST_F(TrainedChunkSave, BandScalesUnlikeTheDatasetsScaleFactorAreWrittenAndHoldTheBound) {
  // The compressor is shared by the suite, so its settings are copied here and put back after each
  // save.
  const MetaInfo kept = c_->meta_info;
  struct Case {
    double band_scale, scale_factor;
  };
  // The first two steps are ten times finer than the scale factor and the third is three times
  // coarser. Even 0.3 rounds by at most 0.15, well inside the threshold of 0.5.
  const std::vector<Case> cases{{0.01, 0.1}, {0.001, 0.01}, {0.3, 0.1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("band_scales [{}], scale_factor {}", c.band_scale, c.scale_factor));
    c_->meta_info.set("band_scales", Json::array({c.band_scale}));
    c_->meta_info.set("src_dtype", "int16");
    c_->meta_info.set("scale_factor", c.scale_factor);
    const fs::path path = dir_.path() / "x.qorv", rect = dir_.path() / "x-rectified.qorv";
    test::captured_stdout([&] { c_->save_qorv(path.string(), {.save_residuals = true, .residual_threshold = 0.5}); });
    // Restored before the first ASSERT, because a failing ASSERT leaves the test at once and the
    // changed settings would pass to the next one.
    c_->meta_info = kept;
    ASSERT_TRUE(fs::exists(path));
    ASSERT_TRUE(fs::exists(rect));
    const format::ChunkSections r = chunk_of(rect);
    ASSERT_TRUE(r.chunk_meta.residual_info);
    // With band scales given, corrections are stored in one step per band, not in a step per frame
    // as in the first test of this suite.
    EXPECT_EQ(r.chunk_meta.residual_info->value_mode, "native");
    EXPECT_EQ(r.chunk_meta.residual_info->band_scales, std::vector<double>{c.band_scale});
    // The two numbers are stored apart: the correction step in the chunk's residual record, the
    // scale factor in the dataset document. Neither may overwrite the other.
    EXPECT_EQ(format::Container(rect).meta.bands[0].scale_factor, c.scale_factor);

    reader::QORVReader reader("native_cpu");
    core::NdArray<float> frames;
    test::captured_stdout([&] {
      reader.load(rect);
      // Empty options give every frame, so the result lines up with the cube value by value; the
      // size check below depends on it.
      frames = reader.reconstruct_frames({});
    });
    ASSERT_EQ(frames.size(), cube_.size());
    double worst = 0;
    std::int64_t checked = 0;
    for (std::int64_t g = 0; g < cube_.size(); ++g) {
      if (missing_[g]) continue;
      const double e = std::fabs(static_cast<double>(frames.data()[g]) - cube_.data()[g]);
      // std::max(worst, NaN) returns worst, so a NaN from the reader would go unnoticed. Turned
      // into infinity, it fails the bound.
      worst = std::isnan(e) ? INFINITY : std::max(worst, e);
      ++checked;
    }
    EXPECT_GT(checked, 1000);
    EXPECT_LE(worst, 0.5 + 1e-4);
  }
}

// A cube loaded with a valid range saves what the range screened out with
// every quality record, as a tiled run does: its metrics count it.
TEST(ScreenedSave, TheRecordsCountWhatTheValidRangeScreenedOut) {
  core::ProgressBar::set_global_enabled(false);
  test::TempDir dir;
  const std::string folder = std::string(QORV_TEST_DATA) + "/bcsd_tas";
  QORVCompressor plain({.train_mode = "native_cpu"});
  test::captured_stdout([&] { plain.load_dataset_folder(folder, {.scale_factor = 1.0}); });
  // One band: each value out of range is a pixel screened out.
  std::int64_t screened = 0;
  // Counted from a second load without a range, so the expected number does not come from the code
  // under test. Values equal to 0 or 20 are inside the range, and NaN cells are left out because
  // they were missing already.
  for (const float v : plain.volume.to_f32()) screened += (!std::isnan(v) && (v < 0.0f || v > 20.0f)) ? 1 : 0;
  // Without a value out of range the checks below would compare zeros and show nothing.
  ASSERT_GT(screened, 0);
  QORVCompressor c({.train_mode = "native_cpu"});
  const std::string out = test::captured_stdout([&] {
    c.load_dataset_folder(folder, {.scale_factor = 1.0, .valid_range = ValueRange{0.0, 20.0}});
    c.prepare_training_data_optimized();
    c.build_qorv_model(test::tiny_model_options());
    c.fit({.epochs = 1, .batch_size = 512, .early_stop = false});
    c.save_qorv((dir / "tas.qorv").string(), {.save_residuals = true, .residual_threshold = 0.5});
  });
  core::ProgressBar::set_global_enabled(true);
  // With a single band, the total and the count for band 0 are the same number.
  EXPECT_NE(out.find(fmt::format(" -> screened out {} pixels (values out of range: band 0 {})\n", screened, screened)),
            std::string::npos)
      << out;
  int records = 0;
  for (const char* name : {"tas.qorv", "tas-rectified.qorv"}) {
    for (const char* key : {"quality_metrics", "quality_metrics_pre_residual"}) {
      // A copy, not a reference: chunk_of returns a temporary, and record below points into this
      // object.
      const Json extras = chunk_of(dir / name).chunk_meta.extras;
      // The standard chunk has no record from before corrections, so that key is skipped there.
      // The count at the end makes sure that no other record was skipped.
      if (!extras.contains(key)) continue;
      const Json& record = extras.at(key);
      ++records;
      EXPECT_EQ(record.at("valid_range"), Json::array({0.0, 20.0})) << name << " " << key;
      EXPECT_EQ(record.at("n_screened_pixels"), screened) << name << " " << key;
      EXPECT_EQ(record.at("bands").at(0).at("n_screened"), screened) << name << " " << key;
    }
  }
  EXPECT_EQ(records, 3);  // the standard chunk's, the rectified one's and its record before corrections
}

TEST(SaveRefusals, NoModel) {
  std::unique_ptr<QORVCompressor> c;
  test::captured_stdout([&] { c = std::make_unique<QORVCompressor>(CompressorOptions{.train_mode = "native_cpu"}); });
  // The error is the one for a missing model, not one about the folder, which does not exist
  // either.
  EXPECT_THROW(c->save_qorv("/nonexistent/x.qorv"), core::RuntimeError);
  try {
    c->compute_residuals();
    // Reached only if nothing was thrown; the try block is there so that the message text can be
    // compared too.
    FAIL();
  } catch (const core::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Build and train the Native model before computing residuals.");
  }
  // Asked for metrics without a model, the compressor returns an empty result instead of throwing
  // as the two calls above do.
  EXPECT_FALSE(c->compute_quality_metrics());
}

}  // namespace
}  // namespace qorv::encoder
