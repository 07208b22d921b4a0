// fit end to end: a real monthly temperature series trained in memory and
// streamed from a Zarr store, the set-up checks and lines, early stopping,
// importance sampling, the device-pool paths on the emulated GPU and the
// fall-back from a failing device pool to host batches.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include <gdal_priv.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "encoder/fit_fixtures.hpp"
#include "encoder/raster_fixtures.hpp"
#include "qorv/core/env.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/encoder/loaders/cube_streams.hpp"
#include "qorv/encoder/training/engine_trainer.hpp"
#include "qorv/encoder/training/streaming_pool_transform.hpp"
#include "qorv/engine/engine.hpp"
#include "support/emulated_gpu.hpp"

namespace qorv::encoder {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test::captured_stdout;
using test::qorv_threads_after_join;
using test::synthetic_compressor;

class NativeFitTest : public test::QuietProgress {};

// Compares whole names, so "train_step_from_pool" does not count "train_step_from_pool_async".
// Tests that accept either form add the two counts.
std::int64_t count_ops(const engine::EmulatedGpuLog& log, const std::string& op) {
  std::int64_t n = 0;
  for (const auto& name : log.ops()) n += name == op ? 1 : 0;
  return n;
}

// --- the real series -----------------------------------------------------------

const std::string kSeries = std::string(QORV_TEST_DATA) + "/bcsd_tas";

// The series' year as the global time range, so its months spread over [0, 1].
CompressorOptions series_options() {
  return {.global_start_date = core::DateTime::from_ymd(1999, 1, 1),
          .global_end_date = core::DateTime::from_ymd(2000, 1, 1),
          .train_mode = "native_cpu"};
}

TEST_F(NativeFitTest, RealSeriesInMemoryLowersTheLossTenfold) {
  QORVCompressor c(series_options());
  std::string out = captured_stdout([&] {
    // The order matters: fit refuses to run without prepared training data or without a model.
    c.load_dataset_folder(kSeries);
    c.prepare_training_data_optimized();
    c.build_qorv_model(test::tiny_model_options());
  });
  // Measured by the same function before and after training, so the ratio of the two values
  // reflects the change in the weights alone.
  const double before = test::valid_sample_loss(c);
  bool trained = false;
  // Early stopping is off so that the step count checked below is exact.
  out = captured_stdout([&] { trained = c.fit({.epochs = 80, .batch_size = 1024, .early_stop = false}); });
  const double after = test::valid_sample_loss(c);
  EXPECT_TRUE(trained);
  EXPECT_LT(after * 10.0, before) << "before " << before << " after " << after;
  EXPECT_THAT(out, HasSubstr("Native Training Start: backend=native_cpu, epochs=80, LR=0.01, batch=1024\n"));
  EXPECT_EQ(c.model->step(), 2005);  // 25 steps per pass x 80 epochs, raised to the minimum
  // fit has to join its worker threads before it returns; a name left in this list is a thread
  // that outlived the run.
  EXPECT_TRUE(qorv_threads_after_join().empty());
}

// Writes the series' frames as a float32 Zarr variable "tas" with the
// ocean's 1e20 as its fill value.
void write_series_zarr(const std::string& path) {
  // GDAL has no drivers until they are registered, so this has to come before GDALOpen.
  GDALAllRegister();
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(kSeries)) files.push_back(e.path());
  // directory_iterator gives no fixed order. Sorting the paths makes frame i the i-th month, which
  // the time values below rely on.
  std::sort(files.begin(), files.end());
  test::ZarrSpec spec;
  spec.time_units = "days since 1999-01-31";
  // Empties the list first, so that it ends up with exactly one time per file. The latitudes and
  // longitudes are cleared below for the same reason.
  spec.times.clear();
  test::ZarrVar var;
  var.type = GDT_Float32;
  var.fill = 1e20;
  int width = 0, height = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::unique_ptr<GDALDataset> ds(static_cast<GDALDataset*>(GDALOpen(files[i].c_str(), GA_ReadOnly)));
    // ASSERT macros return from the enclosing function, which is why this helper has to return
    // void.
    ASSERT_TRUE(ds);
    width = ds->GetRasterXSize();
    height = ds->GetRasterYSize();
    std::vector<double> frame(static_cast<std::size_t>(width) * height);
    // RasterIO converts to double whatever type the file stores, matching the buffer of doubles.
    ASSERT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, width, height, frame.data(), width, height, GDT_Float64,
                                             0, 0, nullptr),
              CE_None);
    // Frames are appended whole, so the values run by time, then row, then column.
    var.values.insert(var.values.end(), frame.begin(), frame.end());
    // Even 30-day steps stand in for months. The twelfth frame falls 330 days after 1999-01-31, on
    // 1999-12-27, which is still inside the global time range.
    spec.times.push_back(30.0 * static_cast<double>(i));
  }
  spec.lats.clear();
  spec.lons.clear();
  // Rows run from north to south: latitude falls by 0.125 degrees per row, so row 32 lies at
  // 33.0625.
  for (int y = 0; y < height; ++y) spec.lats.push_back(37.0625 - 0.125 * y);
  for (int x = 0; x < width; ++x) spec.lons.push_back(-84.9375 + 0.125 * x);
  spec.vars = {var};
  test::write_zarr(path, spec);
}

// Loss over every finite value of the whole streamed cube.
double streamed_cube_loss(QORVCompressor& c) {
  // Dereferences the source, so the caller must have opened a streaming dataset first.
  const ZarrStreamingSource& source = *c.streaming_source;
  std::vector<std::int64_t> all(static_cast<std::size_t>(source.n_timesteps()));
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::int64_t>(i);
  // Passes the raw frames through the compressor's own pool transform, so the model is compared
  // with targets in the form it is trained on.
  const core::NdArray<float> pool = c.transform_native_streaming_pool(source.read_timesteps(all));
  // S is the number of pixels in a frame and P the number of values in the whole cube. The
  // indexing below needs one band and frames stored one after another.
  const std::int64_t S = c.xyz_cache.shape(0);
  const std::int64_t P = pool.size();
  core::NdArray<float> coords({P, 3});
  for (std::int64_t p = 0; p < P; ++p) {
    // p % S picks the pixel and p / S the frame. With 33 x 81 = 2673 pixels, p = 2700 is pixel 27
    // of frame 1.
    coords(p, 0) = c.xyz_cache(p % S, 0);
    coords(p, 1) = c.xyz_cache(p % S, 1);
    coords(p, 2) = c.time_lut[p / S];
  }
  // The pool becomes a single column because the model has one output here, giving one target for
  // each coordinate row.
  return c.model->mse_loss(coords, TargetArray(pool.reshape({P, 1})));
}

TEST_F(NativeFitTest, RealSeriesStreamedFromZarrLowersTheLossTenfold) {
  test::TempDir dir;
  const std::string store = dir.str("tas.zarr");
  write_series_zarr(store);
  QORVCompressor c(series_options());
  captured_stdout([&] {
    c.load_dataset_zarr_streaming(store, {.valid_range = ValueRange{-5.0, 35.0}});
    c.prepare_training_data_optimized();
    c.build_qorv_model(test::tiny_model_options());
  });
  // streamed_cube_loss dereferences this pointer, so the test must stop here if it is unset.
  ASSERT_TRUE(c.streaming_source);
  const double before = streamed_cube_loss(c);
  bool trained = false;
  // The ocean cells stream in as NaN: they never reach the loss, and the
  // importance distribution of each pool is built over the other cells.
  const std::string out = captured_stdout([&] {
    trained = c.fit({.epochs = 60, .batch_size = 1024, .early_stop = false, .importance_sampling = true,
                     .imp_warmup_frac = 0.25});
  });
  const double after = streamed_cube_loss(c);
  EXPECT_TRUE(trained);
  // A NaN loss would fail the tenfold comparison too; checking it separately names the cause.
  EXPECT_TRUE(std::isfinite(after));
  EXPECT_LT(after * 10.0, before) << "before " << before << " after " << after;
  // 12 frames of 33 x 81: 32 steps per epoch, raised to the minimum run.
  EXPECT_THAT(out, HasSubstr("Native Streaming Start: backend=native_cpu, batch=1024, steps=2005, pool reuse=16 "
                             "passes\n"));
  // 60 epochs of 32 steps would be 1920, below the minimum run, so the total is 2005.
  EXPECT_EQ(c.model->step(), 2005);
  EXPECT_TRUE(qorv_threads_after_join().empty());
}

// --- set-up ------------------------------------------------------------------

TEST_F(NativeFitTest, WithoutATrainerNothingIsPrinted) {
  QORVCompressor c({.train_mode = "native_cpu"});
  std::string out;
  try {
    out = captured_stdout([&] { c.fit(); });
    FAIL() << "fit without a model must fail";
  } catch (const core::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Build the Native model before fit().");
  }
  EXPECT_EQ(out, "");
  auto d = synthetic_compressor(2, 4, 4, 1, "cpu", reader::default_engine());
  // The model stays in place and only the values are emptied, so fit gets past its model check and
  // stops at the one for the data.
  d->cpu_values = ValueArray();
  // The inner handler checks the message and throws again, so that EXPECT_THROW can still check
  // the type.
  EXPECT_THROW(
      {
        try {
          captured_stdout([&] { d->fit(); });
        } catch (const core::RuntimeError& e) {
          EXPECT_STREQ(e.what(), "Prepare in-memory training data before native fit().");
          throw;
        }
      },
      core::RuntimeError);
}

TEST_F(NativeFitTest, OptionChecksInOrder) {
  // NaN is false in every ordered comparison, so a check such as x < 0 || x > 1 lets it pass. The
  // NaN rows need a check that covers it explicitly.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    FitOptions options;
    const char* message;
  };
  // Rows with two bad options fix the order of the checks: batch_size is reported before epochs,
  // and lr before loss_type.
  const Case cases[] = {
      {{.loss_type = "L1"}, "native training currently supports loss_type='MSE' or 'MSE_RRMSE'"},
      {{.imp_warmup_frac = 1.5}, "imp_warmup_frac must be between 0 and 1"},
      {{.imp_warmup_frac = -0.1}, "imp_warmup_frac must be between 0 and 1"},
      {{.imp_warmup_frac = nan}, "imp_warmup_frac must be between 0 and 1"},
      {{.imp_alpha = -1.0}, "imp_alpha must be non-negative"},
      {{.imp_refresh_epochs = 0}, "imp_refresh_epochs must be at least 1, got 0"},
      {{.batch_size = 0}, "batch_size must be at least 1, got 0"},
      {{.epochs = 0, .batch_size = 0}, "batch_size must be at least 1, got 0"},
      {{.epochs = 0}, "epochs must be at least 1, got 0"},
      {{.epochs = -3}, "epochs must be at least 1, got -3"},
      {{.lr = -1.0}, "lr must be a finite number of at least 0, not -1.0"},
      {{.lr = nan}, "lr must be a finite number of at least 0, not nan"},
      {{.lr = -1.0, .loss_type = "L1"}, "lr must be a finite number of at least 0, not -1.0"},
  };
  // One compressor serves all the cases, so a refused fit must leave it usable for the next. The
  // step count after the loop confirms that none of them trained.
  auto c = synthetic_compressor(2, 4, 4, 1, "cpu", reader::default_engine());
  for (const Case& k : cases) {
    try {
      captured_stdout([&] { c->fit(k.options); });
      ADD_FAILURE() << "accepted: " << k.message;
    } catch (const core::ValueError& e) {
      EXPECT_STREQ(e.what(), k.message);
    }
  }
  EXPECT_EQ(c->model->step(), 0);
}

TEST_F(NativeFitTest, NoValidSampleSkipsTraining) {
  auto c = synthetic_compressor(2, 4, 4, 1, "cpu", reader::default_engine());
  c->cpu_mask.fill(false);
  // Starts as true, so the check for false below passes only if fit really returned false.
  bool trained = true;
  const std::string out = captured_stdout([&] { trained = c->fit({.batch_size = 64}); });
  EXPECT_FALSE(trained);
  EXPECT_EQ(out, "Warning: No valid pixels found! Skipping training.\n");
  EXPECT_EQ(c->model->step(), 0);
}

TEST_F(NativeFitTest, SetUpLinesAndBandWiseLoss) {
  auto c = synthetic_compressor(3, 6, 6, 2, "cpu", reader::default_engine());
  std::string out = captured_stdout([&] {
    // The lower-case loss name is accepted too. lr_hash differs from lr here, which triggers the
    // notice that it is ignored.
    c->fit({.epochs = 1, .batch_size = 64, .lr = 0.01, .lr_hash = 0.001, .loss_type = "mse_rrmse",
            .early_stop = false});
  });
  EXPECT_THAT(out, HasSubstr("Native training uses one Adam learning rate; lr_hash is ignored.\n"));
  EXPECT_THAT(out, HasSubstr("Native loss: band-wise relative MSE (power=["));
  EXPECT_THAT(out, HasSubstr("Native Training Start: backend=native_cpu, epochs=1, LR=0.01, batch=64\n"));
  EXPECT_THAT(out, Not(HasSubstr("Warning: native CPU training")));
  // lr is left at its default of 0.01 and lr_hash equals it, so there is nothing to report.
  out = captured_stdout([&] { c->fit({.epochs = 1, .batch_size = 64, .lr_hash = 0.01, .early_stop = false}); });
  EXPECT_THAT(out, Not(HasSubstr("lr_hash is ignored")));
}

TEST_F(NativeFitTest, WgpuBatchPlanAndFusedGather) {
  // With device pools switched off, the steps take their batches from the host, which is the path
  // the fused gather belongs to.
  core::ScopedEnv off("PYQORV_NATIVE_RESIDENT_POOL", "0");
  core::ScopedEnv fused("PYQORV_NATIVE_FUSED_GATHER", "1");
  core::ScopedEnv workers("PYQORV_NATIVE_STREAM_PREP_THREADS", "2");
  // Declared before the compressor, which is given a pointer to it: locals are destroyed in
  // reverse order, so the module outlives its user.
  engine::EmulatedGpuModule gpu;
  // 4 << 20 is 4 MiB. The requested 1,048,576 samples need 12 MiB for three float coordinates
  // each, so fit has to choose a smaller batch.
  gpu.options().storage_limit_bytes = 4 << 20;
  auto c = synthetic_compressor(4, 12, 12, 1, "wgpu", &gpu);
  ASSERT_EQ(c->model->device(), "wgpu");
  const double before = test::valid_sample_loss(*c);
  const std::string out = captured_stdout([&] { c->fit({.batch_size = 1 << 20, .early_stop = false}); });
  EXPECT_THAT(out, HasSubstr("Native batch size auto-adjusted to "));
  EXPECT_THAT(out, HasSubstr(" (requested 1048576; "));
  EXPECT_THAT(out, HasSubstr("Native fused host gather: 2 workers\n"));
  EXPECT_LT(test::valid_sample_loss(*c) * 10.0, before);
  EXPECT_TRUE(qorv_threads_after_join().empty());
}

// --- early stopping and importance sampling -------------------------------------

TEST_F(NativeFitTest, EarlyStoppingFollowsTheEmaRule) {
  // 100 epochs: 2005 steps in reporting epochs of 20. With a relative delta
  // of 1 no epoch ever improves, so training ends when the patience,
  // counted from the warm-up epoch on, runs out.
  struct Case {
    std::int64_t patience, warmup, steps;
  };
  // Patience 1 from epoch 1 ends after epoch 1, at 20 steps. Patience 2 from epoch 3 uses up
  // epochs 3 and 4, at 80 steps. With no warm-up, patience 3 uses up epochs 1 to 3, at 60 steps.
  const Case cases[] = {{1, 1, 20}, {2, 3, 80}, {3, 0, 60}};
  for (const Case& k : cases) {
    auto c = synthetic_compressor(4, 8, 8, 1, "cpu", reader::default_engine());
    bool trained = false;
    captured_stdout([&] {
      trained = c->fit({.batch_size = 64, .early_stop_patience = k.patience, .early_stop_min_delta_rel = 1.0,
                        .early_stop_warmup_epochs = k.warmup});
    });
    EXPECT_TRUE(trained);
    EXPECT_EQ(c->model->step(), k.steps) << "patience " << k.patience << " warm-up " << k.warmup;
  }
  EXPECT_TRUE(qorv_threads_after_join().empty());
}

TEST_F(NativeFitTest, ImportanceSamplingTrains) {
  auto c = synthetic_compressor(4, 12, 12, 1, "cpu", reader::default_engine());
  const double before = test::valid_sample_loss(*c);
  const std::string out = captured_stdout([&] {
    // The refresh interval is left at its default, which is 5 epochs: 5 x 20 = 100 steps, as
    // printed.
    c->fit({.epochs = 100, .batch_size = 128, .early_stop = false, .importance_sampling = true,
            .imp_warmup_frac = 0.0});
  });
  // 2005 steps, 20 per epoch: the sampler is rebuilt every 100 steps.
  EXPECT_THAT(out, HasSubstr("Native importance sampling: warmup=0 steps, error^1, refresh=100 steps\n"));
  EXPECT_LT(test::valid_sample_loss(*c) * 10.0, before);
  EXPECT_TRUE(qorv_threads_after_join().empty());
}

TEST_F(NativeFitTest, SameWeightsForAnyThreadCount) {
  // The engine's team and the gather's vary; whoever makes each batch, the
  // producer thread or the loop, the run is the same. (The hand-over's depth
  // is part of the run: importance draws apply from that many steps on.)
  // 9,216 samples in batches of 4,096: the step runs on two threads when it
  // may. The EMA rule with a relative delta of 1 ends each run after 60 steps.
  struct Case {
    int engine_threads;
    const char* prep_threads;
  };
  const Case cases[] = {{1, "1"}, {5, "4"}, {3, "2"}};
  // The buffer count is held at 2 for all cases, because the hand-over depth would change the
  // importance draws and so the weights.
  core::ScopedEnv buffers("PYQORV_NATIVE_STREAM_BUFFERS", "2");
  for (const bool importance : {false, true}) {
    std::vector<core::NdArray<float>> weights;
    for (const Case& k : cases) {
      // This sets the engine's own thread count, not a property of the compressor, so it lasts
      // beyond the iteration.
      engine::set_thread_count(k.engine_threads);
      core::ScopedEnv prep("PYQORV_NATIVE_STREAM_PREP_THREADS", k.prep_threads);
      auto c = synthetic_compressor(4, 48, 48, 2, "cpu", reader::default_engine());
      captured_stdout([&] {
        // Patience 2 counted from epoch 2 uses up epochs 2 and 3, which makes three reporting
        // epochs of 20 steps.
        c->fit({.batch_size = 4096, .early_stop_patience = 2, .early_stop_min_delta_rel = 1.0,
                .early_stop_warmup_epochs = 2, .importance_sampling = importance, .imp_warmup_frac = 0.0});
      });
      EXPECT_EQ(c->model->step(), 60);
      weights.push_back(c->model->weights());
    }
    // Without this reset the last case's count of 3 would carry over to later tests.
    engine::set_thread_count(0);
    for (std::size_t i = 1; i < weights.size(); ++i) {
      // Compares the floats exactly, with no tolerance. Passing both end iterators also makes
      // arrays of different length unequal.
      EXPECT_TRUE(std::equal(weights[0].begin(), weights[0].end(), weights[i].begin(), weights[i].end()))
          << "importance " << importance << " case " << i;
    }
  }
  EXPECT_TRUE(qorv_threads_after_join().empty());
}

// --- device pools on the emulated GPU ------------------------------------------

TEST_F(NativeFitTest, PersistentPoolsAllResident) {
  engine::EmulatedGpuModule gpu;
  auto c = synthetic_compressor(4, 16, 16, 2, "cuda", &gpu);
  // Stops here if the model landed on another device, since the operation counts below describe
  // the CUDA paths.
  ASSERT_EQ(c->model->device(), "cuda");
  const double before = test::valid_sample_loss(*c);
  // Building the model and measuring the loss may use the device as well. Clearing the log
  // afterwards limits the counts to fit.
  gpu.log().clear();
  bool trained = false;
  const std::string out = captured_stdout([&] { trained = c->fit({.batch_size = 256, .early_stop = false}); });
  EXPECT_TRUE(trained);
  // 876 valid samples (4 x 256 minus every seventh), one pool of all.
  EXPECT_THAT(out, HasSubstr("Native resident GPU passes: all 876 samples, 0 MB, 1 pool(s)/pass\n"));
  EXPECT_THAT(out, HasSubstr("  Persistent pool 1/1 uploaded (876 samples)\n"));
  EXPECT_THAT(out, Not(HasSubstr("rotating")));
  // The pool is uploaded once and stays for the whole run; steps fed from the host would appear
  // under the streaming name instead.
  EXPECT_EQ(count_ops(gpu.log(), "append_indexed_training_pool"), 1);
  EXPECT_EQ(count_ops(gpu.log(), "train_step_streaming"), 0);
  // 4 steps a pass, 6 passes an epoch: 24 x 100 steps, all uniform.
  EXPECT_EQ(count_ops(gpu.log(), "train_step_from_pool_range") +
                count_ops(gpu.log(), "train_step_from_pool_range_async"),
            2400);
  EXPECT_LT(test::valid_sample_loss(*c) * 10.0, before);
}

TEST_F(NativeFitTest, PersistentPoolsRotateAboveTheBudget) {
  // A zero budget rules out keeping the whole data set on the device, which forces the rotating
  // mode.
  core::ScopedEnv budget("PYQORV_NATIVE_PERSISTENT_MAX_MB", "0");
  // 20 bytes per float32 sample with two outputs: 6000 bytes hold 300
  // samples, rounded down to one batch of 256 per pool.
  core::ScopedEnv cap("PYQORV_NATIVE_RESIDENT_POOL_MAX_MB", "0.00572205");
  engine::EmulatedGpuModule gpu;
  auto c = synthetic_compressor(4, 16, 16, 2, "cuda", &gpu);
  gpu.log().clear();
  const std::string out = captured_stdout([&] { c->fit({.epochs = 2, .batch_size = 256, .early_stop = false}); });
  // The output holds one line per upload; test it without echoing it.
  EXPECT_NE(out.find("Native rotating GPU pools: one shard resident at a time, 4 shard(s), 0 MB each\n"),
            std::string::npos);
  // 876 samples in shards of 256 give three full shards and a last one of 876 - 768 = 108.
  EXPECT_NE(out.find("  Persistent pool 4/4 uploaded (108 samples, rotating)\n"), std::string::npos);
  // Every visit of a shard follows a visit to another one: one clear and
  // one upload per visit, plus the clear of the set-up.
  const std::int64_t uploads = count_ops(gpu.log(), "append_indexed_training_pool");
  // Four uploads would cover a single pass, so a higher count shows that shards are sent again
  // when their turn comes round.
  EXPECT_GT(uploads, 4);
  EXPECT_EQ(count_ops(gpu.log(), "clear_training_pools"), uploads + 1);
}

TEST_F(NativeFitTest, FailingDevicePoolFallsBackToHostBatches) {
  engine::EmulatedGpuModule gpu;
  auto c = synthetic_compressor(4, 16, 16, 2, "cuda", &gpu);
  gpu.options().fail_ops = {"train_step_from_pool_range_async"};
  // The trigger is an absolute call number, so it is set relative to the calls already logged. The
  // failure then falls inside fit, after some device work has succeeded.
  gpu.options().fail_on_call = gpu.log().device_calls() + 40;
  // The pool step keeps failing from then on, so trying it again cannot help. Host batches use a
  // different operation, which is not in the failing list.
  gpu.options().fail_always = true;
  bool trained = false;
  const std::string out = captured_stdout([&] { trained = c->fit({.batch_size = 256, .early_stop = false}); });
  EXPECT_TRUE(trained);
  EXPECT_THAT(out, HasSubstr("Native resident GPU pool unavailable; using CPU batches: emulated device lost\n"));
  // Float16 targets on the CUDA trainer: the packed streaming step.
  EXPECT_GT(count_ops(gpu.log(), "train_step_streaming_f16"), 2000);
  EXPECT_TRUE(qorv_threads_after_join().empty());
}

TEST_F(NativeFitTest, CpuTrainerNeverUsesDevicePools) {
  // Asks for device pools explicitly and supplies a GPU module, to show that the model's device
  // decides: a CPU trainer ignores both.
  core::ScopedEnv on("PYQORV_NATIVE_RESIDENT_POOL", "1");
  engine::EmulatedGpuModule gpu;
  auto c = synthetic_compressor(2, 8, 8, 1, "cpu", &gpu);
  const std::string out = captured_stdout([&] { c->fit({.epochs = 1, .batch_size = 32, .early_stop = false}); });
  EXPECT_THAT(out, Not(HasSubstr("Native resident")));
  EXPECT_THAT(out, Not(HasSubstr("persistent pools")));
}

TEST_F(NativeFitTest, FailingHostStepStopsTheProducer) {
  // With the pools off, fit starts on host batches, so a failing step has no other path to fall
  // back to and the error must reach the caller.
  core::ScopedEnv off("PYQORV_NATIVE_RESIDENT_POOL", "off");
  engine::EmulatedGpuModule gpu;
  auto c = synthetic_compressor(4, 16, 16, 2, "cuda", &gpu);
  // The CUDA trainer takes float16 targets in this setup, so this is the step that host batches go
  // through.
  gpu.options().fail_ops = {"train_step_streaming_f16"};
  gpu.options().fail_on_call = gpu.log().device_calls() + 50;
  try {
    captured_stdout([&] { c->fit({.batch_size = 64, .early_stop = false}); });
    ADD_FAILURE() << "the failing step must end fit";
  } catch (const core::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "emulated device lost");
  }
  // The producer may be preparing or handing over a batch when the step throws. fit has to stop
  // and join it before the exception leaves.
  EXPECT_TRUE(qorv_threads_after_join().empty());
}

// --- streaming runs ----------------------------------------------------------------

class StreamingFitTest : public NativeFitTest {
 protected:
  void SetUp() override {
    NativeFitTest::SetUp();
    // GoogleTest builds a new fixture for each test, so each one gets its own directory and a
    // newly written store.
    write_series_zarr(dir_.str("tas.zarr"));
  }
  // The caller keeps ownership of the engine, which must outlive the returned compressor; the
  // tests declare it first for that reason. The default null leaves the compressor's own engine in
  // place.
  std::unique_ptr<QORVCompressor> open(const std::string& mode, const engine::Module* engine = nullptr) {
    CompressorOptions options = series_options();
    options.train_mode = mode;
    options.train_dtype = "float32";
    auto c = std::make_unique<QORVCompressor>(options);
    captured_stdout([&] {
      // Set before build_qorv_model, so that the model is created on the given engine.
      if (engine != nullptr) c->native_engine = engine;
      c->load_dataset_zarr_streaming(dir_.str("tas.zarr"), {.valid_range = ValueRange{-5.0, 35.0}});
      c->prepare_training_data_optimized();
      c->build_qorv_model(test::tiny_model_options());
    });
    return c;
  }
  // The compressor streams from this directory during fit. It is a local of the test body, so it
  // is gone before the fixture removes the directory.
  test::TempDir dir_;
};

TEST_F(StreamingFitTest, OptionChecks) {
  auto c = open("native_cpu");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    FitOptions options;
    const char* message;
  };
  // MSE_RRMSE is valid for data in memory but refused for streams, and the message differs from
  // the in-memory one.
  const Case cases[] = {
      {{.loss_type = "MSE_RRMSE"}, "native streaming currently supports loss_type='MSE' only"},
      {{.epochs = 0}, "epochs must be at least 1, got 0"},
      {{.batch_size = -1}, "batch_size must be at least 1, got -1"},
      {{.imp_warmup_frac = 1.5}, "imp_warmup_frac must be between 0 and 1"},
      {{.imp_warmup_frac = nan}, "imp_warmup_frac must be between 0 and 1"},
      {{.imp_alpha = -0.5}, "imp_alpha must be non-negative"},
      {{.imp_refresh_epochs = 0}, "imp_refresh_epochs must be at least 1, got 0"},
  };
  for (const Case& k : cases) {
    std::string out;
    try {
      out = captured_stdout([&] { c->fit(k.options); });
      ADD_FAILURE() << "accepted: " << k.message;
    } catch (const core::ValueError& e) {
      EXPECT_STREQ(e.what(), k.message);
    }
    EXPECT_EQ(out, "");
  }
  // The refresh interval is a field of the compressor and not a fit option, so it needs a check of
  // its own outside the table.
  c->streaming_pool_refresh_every = 0;
  std::string printed;
  ::testing::internal::CaptureStdout();
  // The capture is opened and closed around the throwing call, so text printed before the
  // exception can still be read.
  EXPECT_THROW(c->fit({.batch_size = 1024}), core::ValueError);
  printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "");  // the error comes before the start line
  EXPECT_EQ(c->model->step(), 0);
  EXPECT_TRUE(qorv_threads_after_join().empty());
}

TEST_F(StreamingFitTest, EarlyStoppingEndsTheRun) {
  auto c = open("native_cpu");
  bool trained = false;
  captured_stdout([&] {
    // The rule is the same as in memory, where patience 1 from epoch 1 ended after 20 steps; here
    // a reporting epoch is a full 32-step pass.
    trained = c->fit({.batch_size = 1024, .early_stop_patience = 1, .early_stop_min_delta_rel = 1.0,
                      .early_stop_warmup_epochs = 1});
  });
  // 32 steps per epoch x 100 epochs; the first reporting period (32 steps)
  // already exhausts the patience.
  EXPECT_TRUE(trained);
  EXPECT_EQ(c->model->step(), 32);
  EXPECT_TRUE(qorv_threads_after_join().empty());
}

TEST_F(StreamingFitTest, DeviceResidentPoolsOnTheEmulatedGpu) {
  engine::EmulatedGpuModule gpu;
  auto c = open("native_cuda", &gpu);
  ASSERT_EQ(c->model->device(), "cuda");
  const double before = streamed_cube_loss(*c);
  // streamed_cube_loss runs the model on the same device, so its calls are dropped before counting
  // starts.
  gpu.log().clear();
  bool trained = false;
  captured_stdout([&] {
    // A warm-up of 0 lets importance sampling apply from the start, so the device has sampling
    // tables to refresh during the run.
    trained = c->fit({.epochs = 60, .batch_size = 1024, .early_stop = false, .importance_sampling = true,
                      .imp_warmup_frac = 0.0, .imp_refresh_epochs = 4});
  });
  EXPECT_TRUE(trained);
  const auto& log = gpu.log();
  // 32 steps per pass x 16 passes per pool: 4 pools, each uploaded once.
  EXPECT_EQ(count_ops(log, "upload_training_pool"), 4);
  EXPECT_EQ(count_ops(log, "set_training_pool_importance_alpha"), 4);
  // The blocking and the asynchronous step are added up, because the test fixes the total and not
  // how it is split between them.
  EXPECT_EQ(count_ops(log, "train_step_from_pool") + count_ops(log, "train_step_from_pool_async"), 2005);
  EXPECT_GT(count_ops(log, "refresh_training_pool_cdf"), 0);
  EXPECT_EQ(count_ops(log, "train_step_streaming") + count_ops(log, "train_step_streaming_f16"), 0);
  EXPECT_LT(streamed_cube_loss(*c) * 10.0, before);
  EXPECT_TRUE(qorv_threads_after_join().empty());
}

TEST_F(StreamingFitTest, FailingStepStopsEveryThread) {
  // A pool limit of 0 MB leaves no room for a device pool, so the run uses the host streaming
  // steps that are set to fail below.
  core::ScopedEnv no_pool("PYQORV_NATIVE_RESIDENT_POOL_MAX_MB", "0");
  engine::EmulatedGpuModule gpu;
  auto c = open("native_cuda", &gpu);
  // Both target formats are listed, so the failure occurs whichever one the trainer picks.
  gpu.options().fail_ops = {"train_step_streaming", "train_step_streaming_f16"};
  gpu.options().fail_on_call = gpu.log().device_calls() + 30;
  try {
    captured_stdout([&] { c->fit({.batch_size = 1024, .early_stop = false}); });
    ADD_FAILURE() << "the failing step must end fit";
  } catch (const core::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "emulated device lost");
  }
  // A streaming run has to shut down its background threads when a step throws, just as it does
  // after a normal end.
  EXPECT_TRUE(qorv_threads_after_join().empty());
}

}  // namespace
}  // namespace qorv::encoder
