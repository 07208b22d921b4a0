// The arithmetic and texts of a GPU training run: train-mode and precision
// resolution, step and importance budgets, super-batch size, the in-memory
// or streaming decision, the cosine rate and the EMA early-stopping rule.
#include <cmath>
#include <optional>

#include <vector>

#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/encoder/gpugrid/train_mode.hpp"
#include "qorv/encoder/gpugrid/training_plan.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
using namespace qorv::encoder::gpugrid;
using qorv::test::error_of;

TEST(GpuTrainMode, ResolvesTcnnAndRefusesTheRestInOrder) {
  for (std::optional<std::string> mode : {std::optional<std::string>(), std::optional<std::string>(""),
                                          std::optional<std::string>("TCNN"), std::optional<std::string>("Tcnn_Cuda")}) {
    // Letter case does not matter, and the short and the long name both resolve to the one mode.
    EXPECT_EQ(resolve_gpugrid_train_mode(mode, true, true), "tcnn_cuda");
  }
  // Blanks are not trimmed and a hyphen does not stand for the underscore. Both availability flags
  // are true here, so only the name can cause the error.
  for (const char* bad : {" tcnn", "tcnn-cuda", "native_wgpu"}) {
    EXPECT_EQ(error_of<core::ValueError>([&] { resolve_gpugrid_train_mode(bad, true, true); }),
              "gpugrid compressor only supports train_mode='tcnn_cuda'");
  }
  // Without tiny-cuda-nn the import error wins over the missing device.
  EXPECT_EQ(error_of<core::ImportError>([] { resolve_gpugrid_train_mode("tcnn", false, false); }),
            "train_mode='tcnn_cuda' requires tiny-cuda-nn's torch bindings importable as 'tinycudann'. "
            "Build/install tiny-cuda-nn for your CUDA/PyTorch environment first.");
  EXPECT_EQ(error_of<core::RuntimeError>([] { resolve_gpugrid_train_mode("tcnn", true, false); }),
            "train_mode='tcnn_cuda' requires torch.cuda.is_available().");
  EXPECT_FALSE(has_tinycudann());
}

TEST(GpuTrainMode, PrecisionTexts) {
  struct Case {
    std::optional<std::string> in;
    std::string text;
    bool float32;
  };
  // Unlike the train mode, the precision is matched with its case: "Float32" keeps its text but is
  // treated as a two-byte type. Only the exact "float32" gives four bytes per pixel.
  for (const Case& k : {Case{"auto", "float16", false}, Case{"float32", "float32", true},
                        Case{"Float32", "Float32", false}, Case{"bf16", "bf16", false}}) {
    const Precision p = resolve_precision(k.in);
    EXPECT_EQ(p.train_dtype_str, k.text);
    EXPECT_EQ(p.float32, k.float32);
    EXPECT_EQ(p.bytes_per_pixel, k.float32 ? 4 : 2);
  }
}

TEST(GpuTrainingPlan, StepBudgets) {
  struct Case {
    std::int64_t valid, pass, passes, per_epoch, steps;
  };
  // Below a million valid samples the run is filled up to at least 2005 steps. With 300000 samples
  // a pass is one step, and 2005 / 100 epochs rounds up to 21 passes. With 800000 a pass is two
  // steps, so 11 passes give 22. The pair 999999 and 1000000 marks the edge, from which one pass
  // per epoch is enough.
  for (const Case& k : {Case{300000, 1, 21, 21, 2100}, Case{800000, 2, 11, 22, 2200},
                        Case{5000000, 10, 1, 10, 1000}, Case{999999, 2, 11, 22, 2200},
                        Case{1000000, 2, 1, 2, 200}}) {
    const StepBudget b = plan_steps(k.valid, 524288, 100, false, 0.5, "0.125");
    EXPECT_EQ(b.pass_steps_per_epoch, k.pass) << k.valid;
    EXPECT_EQ(b.passes_per_epoch, k.passes) << k.valid;
    EXPECT_EQ(b.es_steps_per_epoch, k.per_epoch) << k.valid;
    EXPECT_EQ(b.steps, k.steps) << k.valid;
    // Importance sampling is off, so the share of 0.125 is parsed but adds no steps.
    EXPECT_EQ(b.importance_extra_steps, 0);
    EXPECT_EQ(b.optimizer_steps, b.steps);
  }
  // epochs 0: the minimum uses 1 as divisor, but nothing is trained.
  const StepBudget none = plan_steps(10, 4, 0, true, 0.5, "0.125");
  EXPECT_EQ(none.minimum_steps_per_epoch, 2005);
  EXPECT_EQ(none.steps, 0);
  EXPECT_EQ(none.optimizer_steps, 0);
}

TEST(GpuTrainingPlan, ImportanceBudgetAndItsVariable) {
  // 5000000 / 50000 = 100 steps per epoch, 1000 in ten. Half of them are warm-up, and the other
  // 500 earn 500 * 0.125 = 62.5 extra steps, cut to 62.
  const StepBudget on = plan_steps(5000000, 50000, 10, true, 0.5, "0.125");
  EXPECT_EQ(on.steps, 1000);
  EXPECT_EQ(on.imp_warmup_steps, 500);
  EXPECT_EQ(on.importance_extra_steps, 62);
  EXPECT_EQ(on.optimizer_steps, 1062);
  EXPECT_EQ(total_steps_line(on, 50000),
            "Total Steps: 1000 uniform + 62 importance (Batch Size: 50000, 1 complete pass(es)/epoch)");
  // A warm-up over the whole run leaves no steps to earn extra ones from.
  EXPECT_EQ(plan_steps(5000000, 50000, 10, true, 1.0, "0.125").importance_extra_steps, 0);
  // A negative share is refused only with importance sampling on.
  EXPECT_EQ(plan_steps(5000000, 50000, 10, false, 0.5, "-1").importance_extra_steps, 0);
  EXPECT_EQ(error_of<core::ValueError>([] { plan_steps(5000000, 50000, 10, true, 0.5, "-1"); }),
            "PYQORV_IMPORTANCE_EXTRA_FRAC must be non-negative");
  // Text that is not a number fails even with importance sampling off, unlike the negative share
  // above: parsing comes before the check of the sign.
  EXPECT_NE(error_of<core::ValueError>([] { plan_steps(10, 4, 1, false, 0.5, "lots"); }), "<no error>");
}

TEST(GpuTrainingPlan, BatchRulesAndSuperBatches) {
  std::string line;
  EXPECT_EQ(s2sr_batch_size("S2_SR", 524288, &line), 524288);
  EXPECT_EQ(line, "");
  // In this mode the batch is rounded down, never up, and the text is written only when the size
  // changes.
  EXPECT_EQ(s2sr_batch_size("S2_SR", 1000002, &line), 1000000);
  EXPECT_EQ(line, "Warning: Batch size adjusted to 1000000 for S2_SR mode.");
  // The lower-case name is not recognised as this mode, so the size stays as given.
  EXPECT_EQ(s2sr_batch_size("s2_sr", 1000002, nullptr), 1000002);
  // A batch that would round down to nothing is refused before any work.
  EXPECT_EQ(error_of<core::ValueError>([] { s2sr_batch_size("S2_SR", 3, nullptr); }),
            "batch_size must be at least 1, got 0");
  EXPECT_EQ(error_of<core::ValueError>([] { s2sr_batch_size("MSE", 0, nullptr); }),
            "batch_size must be at least 1, got 0");
  // A super batch is fifty batches, but at least 4194304 rows: 50 * 65536 = 3276800 is raised to
  // that floor, while 50 * 524288 = 26214400 stands. The last case comes down from 5000050 to
  // 5000048.
  EXPECT_EQ(super_batch_size(65536), 4194304);
  EXPECT_EQ(super_batch_size(524288), 26214400);
  EXPECT_EQ(super_batch_size(100001), 5000048);
}

TEST(GpuTrainingPlan, CpuDeviceSizing) {
  struct Case {
    std::int64_t batch, valid, epochs, want;
  };
  for (const Case& k : std::vector<Case>{
           {524288, 60000, 30, 898},         // ceil(1.8e6 / 2005); below one multiple of 1,024 it stays
           {524288, 3200, 1, 256},           // a tiny crop: never below 256 rows
           {524288, 10000000, 100, 498688},  // ceil(1e9 / 2005) = 498754, brought down to a multiple of 1,024
           {100, 60000, 30, 100},            // a batch already smaller stays
           {524288, 0, 30, 524288},          // nothing to size by
           {524288, INT64_MAX, 1000, 524288},  // beyond 64 bits of work: the cap is huge, the batch stays
       }) {
    std::string line;
    EXPECT_EQ(cpu_device_batch_size(k.batch, k.valid, k.epochs, &line), k.want) << k.valid << " " << k.epochs;
    // The text is filled exactly when the size was changed, so a caller can print it whenever it
    // is not empty.
    EXPECT_EQ(line.empty(), k.want == k.batch) << line;
  }
  std::string line;
  cpu_device_batch_size(524288, 60000, 30, &line);
  EXPECT_EQ(line, "CPU batch size: 898 (from 524288; 60000 valid samples x 30 epochs over 2005 steps).");
  // The thread count grows with the batch and is capped by the second argument, the available
  // threads. If that is 0, one thread is still used.
  EXPECT_EQ(cpu_training_threads(1024, 6), 1);
  EXPECT_EQ(cpu_training_threads(131072, 6), 2);
  EXPECT_EQ(cpu_training_threads(524288 * 4, 6), 6);
  EXPECT_EQ(cpu_training_threads(524288, 0), 1);
}

TEST(GpuTrainingPlan, RouterCutoffAndLines) {
  const std::int64_t gib = 1073741824;
  // Wraps a byte count in a callable, since the cutoff function asks for the device memory only
  // when it needs it.
  const auto total = [](std::int64_t bytes) { return [bytes] { return bytes; }; };
  // The cutoff is half the device memory but at least 2 GB: 24 gives 12, and 3 would give 1.5 and
  // is raised to 2. Without a device, or with its size unknown, it is 6.
  EXPECT_EQ(stream_cutoff_gb(std::nullopt, true, total(24 * gib)), 12.0);
  EXPECT_EQ(stream_cutoff_gb(std::nullopt, true, total(3 * gib)), 2.0);
  EXPECT_EQ(stream_cutoff_gb(std::nullopt, true, total(4 * gib)), 2.0);
  EXPECT_EQ(stream_cutoff_gb(std::nullopt, false, nullptr), 6.0);
  EXPECT_EQ(stream_cutoff_gb(std::nullopt, true, [] { return std::optional<std::int64_t>(); }), 6.0);  // unknown
  // Blanks around the number are accepted. The null callable shows that a set value takes
  // precedence, as calling it would throw.
  EXPECT_EQ(stream_cutoff_gb(" 16 ", true, nullptr), 16.0);  // the device is not asked
  EXPECT_NE(error_of<core::ValueError>([] { stream_cutoff_gb("", true, nullptr); }), "<no error>");
  EXPECT_EQ(router_line(12.0, 4026531840), "  [router] in-memory cutoff 12.0 GB  (this chunk 3.75 GB)");
  // The literal is 64-bit, and GB here means 2^30 bytes: 80000000 bytes print as 0.07.
  EXPECT_EQ(router_line(2.0, 10000000LL * 4 * 2), "  [router] in-memory cutoff 2.0 GB  (this chunk 0.07 GB)");
  EXPECT_EQ(importance_peak_bytes(100, 10, 2), 100 + 10 + 32 + gib);
}

TEST(GpuTrainingPlan, CosineRate) {
  EXPECT_DOUBLE_EQ(cosine_lr(0.01, 1e-4, 0, 100), 0.01);
  // Halfway the cosine term is 0, which gives the mean of the two rates: (0.01 + 0.0001) / 2 =
  // 0.00505.
  EXPECT_NEAR(cosine_lr(0.01, 1e-4, 50, 100), 0.00505, 1e-15);
  EXPECT_NEAR(cosine_lr(0.01, 1e-4, 100, 100), 1e-4, 1e-18);
}

TEST(GpuTrainingPlan, EmaEarlyStopping) {
  EarlyStopSettings s{.patience = 2, .min_delta_rel = 0.005, .warmup_epochs = 0, .ema_alpha = 0.3};
  EarlyStopState st;
  // The first epoch seeds the average with its own loss. The second gives 0.3 * 0.9 + 0.7 * 1.0 =
  // 0.97, the third 0.27 + 0.679 = 0.949. Both drops exceed 0.5 %, so the patience counter stays
  // at 0.
  EXPECT_FALSE(close_epoch(st, s, 1, 1.0));
  EXPECT_FALSE(close_epoch(st, s, 2, 0.9));
  EXPECT_NEAR(*st.ema, 0.97, 1e-12);
  EXPECT_FALSE(close_epoch(st, s, 3, 0.9));
  EXPECT_NEAR(*st.ema, 0.949, 1e-12);
  EXPECT_EQ(st.patience_counter, 0);
  // Two epochs without an improvement of more than 0.5 % stop training.
  EXPECT_FALSE(close_epoch(st, s, 4, *st.ema));
  // Feeding the average back leaves it unchanged, so epochs 4 and 5 bring no improvement and use
  // up the patience of 2.
  EXPECT_TRUE(close_epoch(st, s, 5, *st.ema));
  EXPECT_EQ(st.stopped_at, 5);
  EXPECT_EQ(completion_line(true, st, 100), "Training Done (early stopped at epoch 5 of 100).");
  EXPECT_EQ(completion_line(false, st, 100), "Training Done.");
  // During the warm-up the patience does not move.
  EarlyStopState warm;
  // With ema_alpha 1 the average is simply the latest loss. The flat epoch 2 is still excused,
  // while epoch 3 counts, so warmup_epochs is the first epoch that can stop the run.
  EarlyStopSettings w{.patience = 1, .min_delta_rel = 0.5, .warmup_epochs = 3, .ema_alpha = 1.0};
  EXPECT_FALSE(close_epoch(warm, w, 1, 1.0));
  EXPECT_FALSE(close_epoch(warm, w, 2, 1.0));
  EXPECT_TRUE(close_epoch(warm, w, 3, 1.0));
}

TEST(GpuTrainingPlan, Texts) {
  EXPECT_EQ(early_stop_description("Training (Stream)", 57, 0.00031416),
            "Training (Stream)  [early stop @ epoch 57 ema=3.142e-04]");
  EXPECT_EQ(progress_postfix(0.000123456, 0.0001, 0.01, std::nullopt), "loss=1.23e-04, mse=1.00e-04, lr=1.00e-02");
  // With a band power term the line shows the squared error as the loss, not the first argument,
  // and adds its relative root: sqrt(0.0004 * 25) = 0.1, printed as 10.00%.
  EXPECT_EQ(progress_postfix(1.0, 0.0004, 0.01, 25.0), "loss=4.00e-04, rrmse=10.00%");
  // A negative error would have no real root, so the percentage is held at 0 instead of printing
  // nan.
  EXPECT_EQ(progress_postfix(1.0, -1.0, 0.01, 25.0), "loss=-1.00e+00, rrmse=0.00%");
  EXPECT_EQ(start_report(100, 0.01, 1e-05, true, "cuda"),
            "Training Start: epochs=100, LR_hash=1e-05 / LR_mlp=0.01 (Device: cuda)");
  // Without a separate hash rate the report names a single LR.
  EXPECT_EQ(start_report(100, 0.005, std::nullopt, false, "cpu"), "Training Start: epochs=100, LR=0.005 (Device: cpu)");
  EXPECT_EQ(valid_pixels_line(1, 2), "Valid Pixels: 1 (Ratio: 50.00%)");
  EXPECT_EQ(percent(0.5, 0), "50%");
  EXPECT_EQ(percent(0.125, 1), "12.5%");
  // Default settings are used, so this text also pins the defaults: a changed default has to be
  // changed here too.
  EXPECT_EQ(early_stop_banner({}, 10),
            "Early stop ON: patience=8 epochs, min_delta_rel=0.005, ema_alpha=0.3, warmup=20 epochs (1 epoch = 10 "
            "steps).");
}
