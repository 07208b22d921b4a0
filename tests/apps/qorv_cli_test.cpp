// The `qorv` program as users run it: help, exit statuses with one error
// line, planning, configuration files and templates.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <set>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/cli_fixtures.hpp"
#include "dataset/grid_fixtures.hpp"
#include "encoder/raster_fixtures.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/encoder/auto_encode/auto_encode.hpp"
#include "qorv/encoder/auto_encode/qorv_config.hpp"
#include "qorv/encoder/sources/open_source.hpp"
#include "qorv/format/chunk_codec.hpp"
#include "qorv/format/container.hpp"
#include "qorv/overview/overview_render.hpp"
#include "qorv/tiled/encode_tiled.hpp"
#include "support/chunk_fixtures.hpp"
#include "support/crafted_tiff.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
namespace fs = std::filesystem;
using test::CliRun;
using test::line_count;
using test::run_qorv;

TEST(QorvCli, HelpAndUsageErrors) {
  test::TempDir dir;
  CliRun r = run_qorv(dir, "--help");
  EXPECT_EQ(r.status, 0);
  for (const char* cmd : {"auto-encode", "compress", "estimate", "info", "tif2npy", "template", "sizing"}) {
    EXPECT_NE(r.out.find(cmd), std::string::npos) << cmd;
  }
  r = run_qorv(dir, "auto-encode --help");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--dry-run"), std::string::npos);
  for (const char* bad : {"", "bogus", "estimate", "estimate a --block 0", "auto-encode a --tile x", "sizing 10"}) {
    r = run_qorv(dir, bad);
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << bad << ": " << r.err;
  }
  const std::string commands = "auto-encode, compress, estimate, info, export, overview, tif2npy, template, sizing";
  struct Case {
    std::string args, first_line;
  };
  for (const Case& c : std::vector<Case>{
           {"bogus", "error: unknown command 'bogus'; the commands are " + commands},
           {"", "error: a command is required: " + commands},
           {"--bogus", "error: unknown option --bogus; the commands are " + commands},
           {"estimate a --block 0", "error: --block: block_size must be at least 1, got (0, 0)"},
           {"auto-encode a --block -3 --mode tcnn_cuda", "error: --block: block_size must be at least 1, got (-3, -3)"},
           {"auto-encode a --block 100000 --mode native_cpu",
            "error: --block: block_size must be at most 64 in train mode native_cpu, whose containers the native "
            "engine reads, got (100000, 100000)"},
           // Refused before the input is planned (or even looked at).
           {"auto-encode a --mode gpu",
            "error: --mode: train_mode must be one of: native_cpu, native_wgpu, native_cuda, tcnn_cuda"},
           // A reading mode is checked by the reader's own rule, before the
           // container is opened.
           {"export a.qorv out --mode bogus",
            "error: --mode: Invalid mode 'bogus'. Choose from: native_wgpu, native_cpu, native_cuda, tcnn_cuda"},
           {"export a.qorv out --mode tcnn",
            "error: --mode: Invalid mode 'tcnn'. Choose from: native_wgpu, native_cpu, native_cuda, tcnn_cuda"},
           {"estimate a --dataset-mode tiff",
            "error: --dataset-mode: tiff not in {auto,standard,folder,single,multiband_time,npy,hls,"
            "dual_var_multiband,sylvane,sylvane_lai_fpar}"},
           {"auto-encode a --epochs 0", "error: --epochs: must be at least 1 (got 0)"},
           {"overview a --max-dim 0", "error: --max-dim: must be at least 1 (got 0)"},
           {"auto-encode a --residual-threshold nan",
            "error: --residual-threshold: must be a finite number of at least 0 (got nan)"},
           {"auto-encode a --residual-threshold -1",
            "error: --residual-threshold: must be a finite number of at least 0 (got -1)"},
           {"estimate a --gpu-mem -1", "error: --gpu-mem: must be a finite number of at least 0 (got -1)"},
           {"auto-encode a --gpu-mem inf", "error: --gpu-mem: must be a finite number of at least 0 (got inf)"},
           // The sizing calculator would print half its report before it
           // failed on these.
           {"sizing 0 61 105", "error: WIDTH: must be at least 1 (got 0)"},
           {"sizing 61 105 -3", "error: FRAMES: must be at least 1 (got -3)"},
           {"sizing 61 105 3 --base 0", "error: --base: must be at least 1 (got 0)"},
           {"sizing 61 105 3 --valid-ratio 0", "error: --valid-ratio: must be a finite number above 0 (got 0)"},
           {"sizing 61 105 3 --valid-ratio inf", "error: --valid-ratio: must be a finite number above 0 (got inf)"}}) {
    r = run_qorv(dir, c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_EQ(r.err.find("error: ", 1), std::string::npos) << c.args << ": " << r.err;
  }
  // The workload note and the defaults of a configuration belong to the
  // commands that train; the export names the files of an hourly series.
  for (const char* cmd : {"auto-encode", "compress", "info", "tif2npy", "export", ""}) {
    r = run_qorv(dir, fmt::format("{} --help", cmd));
    const bool trains = std::string(cmd) == "auto-encode" || std::string(cmd) == "compress";
    EXPECT_EQ(r.out.find("PYQORV_NATIVE_WORKLOAD_CAP") != std::string::npos, trains) << cmd;
    EXPECT_EQ(r.out.find("dynamic-xor") != std::string::npos, trains) << cmd;
    EXPECT_EQ(r.out.find("residual_threshold defaults to 0.005 in physical units") != std::string::npos, trains)
        << cmd;
    EXPECT_EQ(r.out.find("PREFIX_2018-09-13_190000.tif") != std::string::npos, std::string(cmd) == "export") << cmd;
  }
}

TEST(QorvCli, UserErrorsGiveOneLine) {
  test::TempDir dir;
  std::ofstream(dir / "bad.yaml") << "train: [1, 2\n";
  std::ofstream(dir / "typo.yaml") << "paths: {input_path: x, output_model: y.qorv}\ntrain: {epohcs: 3}\n";
  std::ofstream(dir / "not_a.qorv") << "plain text";
  std::ofstream(dir / "zero.yaml") << "paths: {input_path: x, output_model: y.qorv}\ndata: {data_scale: 0}\n";
  std::ofstream(dir / "epochs.yaml") << "paths: {input_path: x, output_model: y.qorv}\ntrain: {epochs: 0}\n";
  std::ofstream(dir / "twice.yaml") << "paths: {input_path: x, output_model: y.qorv}\ntrain: {epochs: 2, epochs: 3}\n";
  test::write_claimed_size_tiff(dir / "huge" / "a.tif", 2147483647, 2147483647);
  struct Case {
    std::string args, message_start;
  };
  for (const Case& c : std::vector<Case>{
           {"estimate " + (dir / "missing").string(), "error: " + (dir / "missing").string() + " not found"},
           {"auto-encode " + (dir / "missing").string() + " --dry-run", "error: "},
           {"compress " + (dir / "none.yaml").string(),
            "error: " + (dir / "none.yaml").string() + ": [Errno 2] No such file or directory\n"},
           {"compress " + (dir / "bad.yaml").string(), "error: " + (dir / "bad.yaml").string() + ": invalid YAML: "},
           {"compress " + (dir / "typo.yaml").string(),
            "error: " + (dir / "typo.yaml").string() + ": unknown configuration key 'train.epohcs'"},
           {"compress " + (dir / "zero.yaml").string(),
            "error: " + (dir / "zero.yaml").string() + ": data.data_scale must be a finite number above 0, not 0"},
           {"compress " + (dir / "epochs.yaml").string(),
            "error: " + (dir / "epochs.yaml").string() + ": train.epochs must be at least 1, got 0\n"},
           {"compress " + (dir / "twice.yaml").string(),
            "error: " + (dir / "twice.yaml").string() + ": train.epochs is given twice\n"},
           {"info " + (dir / "not_a.qorv").string(), "error: " + (dir / "not_a.qorv").string() + ": "},
           {"estimate " + (dir / "huge").string(), "error: "},
           {"tif2npy " + (dir / "huge").string() + " " + (dir / "huge_npy").string(), "error: "},
           {"auto-encode " + (dir / "huge").string() + " " + dir.str(), "error: "}}) {
    const CliRun r = run_qorv(dir, c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(line_count(r.err), 1) << c.args << ": " << r.err;
    EXPECT_EQ(r.err.rfind(c.message_start, 0), 0u) << c.args << ": " << r.err;
  }
}

// A layout whose content its dataset mode cannot read is refused before
// the input is scanned, in one line led by the layout file and naming the
// key, for both commands that take one.
TEST(QorvCli, LayoutRefusalsAreLedByTheLayoutFile) {
  test::TempDir dir;
  fs::create_directories(dir / "in");
  struct Case {
    std::string mode, layout, message;
  };
  const std::vector<Case> cases{
      {"dual_var_multiband", R"({"bands_per_file": 46})", "missing key 'variables' in layout"},
      {"dual_var_multiband", R"({"variables": [{"scale": 0.1}]})", "missing key 'subdir' in layout['variables'][0]"},
      {"dual_var_multiband", R"({"variables": [{"subdir": "A"}, {"subdir": 3}]})",
       "layout['variables'][1]['subdir'] must be a text"},
      {"dual_var_multiband", R"({"variables": 3})", "layout['variables'] must be a list"},
      {"dual_var_multiband", R"({"variables": [{"subdir": "A"}], "bands_per_file": 0})",
       "layout['bands_per_file'] must be at least 1, got 0"},
      {"hls", R"({"year": "x"})", "year must be an integer or None"},
      {"hls", R"({"spatial_window": 4})", "spatial_window must be a sequence"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string layout = dir.str(fmt::format("layout{}.json", i));
    std::ofstream(layout) << cases[i].layout;
    for (const std::string command : {"estimate", "auto-encode"}) {
      const std::string args =
          fmt::format("{} '{}' --dataset-mode {} --layout '{}'", command, (dir / "in").string(), cases[i].mode, layout);
      const CliRun r = run_qorv(dir, args);
      EXPECT_EQ(r.status, 1) << args;
      EXPECT_EQ(r.err, fmt::format("error: {}: {}\n", layout, cases[i].message)) << args;
    }
  }
}

// Refusals of dates, scales and long values name the file and the field
// and quote at most a short prefix of what they read.
TEST(QorvCli, RefusalsNameTheirFileAndFieldAndQuoteAShortPrefix) {
  test::TempDir dir;
  const fs::path crop = fs::path(QORV_TEST_DATA) / "landsat_crop";
  const auto dated = [&](const std::string& folder, std::vector<std::string> names) {
    fs::create_directories(dir / folder);
    for (std::size_t i = 0; i < names.size(); ++i) {
      fs::copy_file(crop / (i ? "landsat_D20080614_LE7.tif" : "landsat_D20080427_LE7.tif"), dir / folder / names[i]);
    }
    return (dir / folder).string();
  };
  const std::string last_day = dated("y9999", {"a_D99991230_.tif", "a_D99991231_.tif"});
  const std::string bad_date = dated("month13", {"a_2018-01-01.tif", "a_2018-13-45.tif"});
  const std::string input = dated("ok", {"a_D20080427_.tif", "a_D20080614_.tif"});
  const auto config = [&](const std::string& name, const std::string& data) {
    std::ofstream(dir / name) << "paths: {input_path: " << input << ", output_model: " << (dir / "o.qorv").string()
                              << "}\ndata:\n  " << data << "\n";
    return (dir / name).string();
  };
  const std::string huge(1 << 20, 'x');
  const std::string huge_cut = "'" + std::string(80, 'x') + "'... (1048576 bytes)";
  struct Case {
    std::string args, message;
  };
  for (const Case& c : std::vector<Case>{
           {"estimate " + bad_date,
            "error: " + bad_date + "/a_2018-13-45.tif: time data '2018-13-45' does not match format '%Y-%m-%d'"},
           {"compress " + config("big.yaml", "data_scale: 1e300"),
            "error: " + (dir / "big.yaml").string() + ": data.data_scale 1e+300 scales every value past single "
                                                      "precision (+-3.4e38), which values are scaled in: every value "
                                                      "would be infinite; give a smaller data.data_scale"},
           {"compress " + config("band.yaml", "data_scale: [1, 1e-50, 1]"),
            "error: " + (dir / "band.yaml").string() + ": data.data_scale 1e-50 (band 2) is below the smallest "
                                                       "single-precision number (1.4e-45), which values are scaled in: "
                                                       "every value would be 0"},
           {"compress " + config("text.yaml", "data_scale: " + huge),
            "error: " + (dir / "text.yaml").string() + ": data.data_scale must be a number or a list of numbers, got " +
                huge_cut},
           {"compress " + config("date.yaml", "global_end_date: " + huge),
            "error: " + (dir / "date.yaml").string() + ": data.global_end_date must be an ISO date such as 2024-01-01, "
                                                       "got " + huge_cut},
           {"compress " + config("key.yaml", "? " + huge + "\n  : 1"),
            "error: " + (dir / "key.yaml").string() + ": unknown configuration key 'data." + std::string(75, 'x') +
                "'... (1048581 bytes)"}}) {
    const CliRun r = run_qorv(dir, c.args);
    EXPECT_EQ(r.status, 1) << c.args.substr(0, 200);
    EXPECT_EQ(r.err, c.message + "\n") << c.args.substr(0, 200);
  }
  // A frame on the last day a date holds is planned: the window's end, that
  // day alone, takes it in.
  const CliRun last = run_qorv(dir, "estimate " + last_day);
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_NE(last.out.find("9999-12-31"), std::string::npos) << last.out;
}

// A header that claims a frame larger than this machine's memory (but within
// the bound on what a header may claim) is refused by every command that
// plans or converts it, with one message, before anything is allocated.
TEST(QorvCli, FramesBeyondTheMachinesMemoryAreRefused) {
  const auto memory = static_cast<double>(::sysconf(_SC_PHYS_PAGES)) * static_cast<double>(::sysconf(_SC_PAGE_SIZE));
  const auto side = static_cast<std::uint32_t>(std::sqrt(memory)) + 2;  // 1 byte per pixel
  if (static_cast<double>(side) * side > static_cast<double>(std::int64_t{1} << 36)) {
    GTEST_SKIP() << "this machine's memory exceeds the largest frame a header may claim";
  }
  test::TempDir dir;
  const fs::path tif = dir / "big" / "a_20240101.tif";
  test::write_claimed_size_tiff(tif, side, side);
  const std::string start = fmt::format("error: {}: one frame of {} x {} pixels and 1 band takes ", tif.string(), side, side);
  for (const std::string& args : {fmt::format("estimate '{}'", (dir / "big").string()),
                                  fmt::format("auto-encode '{}' '{}'", (dir / "big").string(), (dir / "o.qorv").string()),
                                  fmt::format("tif2npy '{}' '{}'", (dir / "big").string(), (dir / "npy").string())}) {
    const CliRun r = run_qorv(dir, args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.err.rfind(start, 0), 0u) << args << ": " << r.err;
    EXPECT_NE(r.err.find("GiB, more than this machine's "), std::string::npos) << r.err;
    EXPECT_EQ(line_count(r.err), 1) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir / "o.qorv"));
  EXPECT_FALSE(fs::exists(dir / "npy"));
}

// An output that cannot be written is named in the error line, in plain
// words, before any work starts.
TEST(QorvCli, OutputPathErrorsNameTheOutput) {
  test::TempDir dir;
  for (int d = 1; d <= 2; ++d) test::write_tiff(dir.str(fmt::format("in/s_2024010{}.tif", d)), {.type = GDT_Int16});
  const std::string in = (dir / "in").string(), plain = (dir / "plain.txt").string(), folder = (dir / "taken").string();
  std::ofstream(plain) << "a file";
  fs::create_directories(folder);
  fs::create_directories(dir / "in" / "in.qorv");  // where auto-encode puts an output not given
  const std::string pipe = (dir / "pipe").string();  // a write would put a plain file in its place
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::ofstream(dir / "folder_out.yaml") << fmt::format("paths: {{input_path: '{}', output_model: '{}'}}\n", in, folder);
  struct Case {
    std::string args, line;
  };
  for (const Case& c : std::vector<Case>{
           {fmt::format("auto-encode '{}' '{}'", in, folder), "error: " + folder + " is a folder; name a file to write"},
           {fmt::format("auto-encode '{}' '{}/x.qorv'", in, plain),
            "error: " + plain + "/x.qorv: " + plain + " is a file, not a folder"},
           {fmt::format("auto-encode '{}' --mode native_cpu", in),
            "error: " + in + "/in.qorv is a folder; name a file to write"},
           {fmt::format("compress '{}'", (dir / "folder_out.yaml").string()),
            "error: " + folder + " is a folder; name a file to write"},
           {fmt::format("tif2npy '{}' '{}'", in, plain), "error: " + plain + " is a file; name a folder to write into"},
           {fmt::format("estimate '{}' --save-config '{}'", in, folder),
            "error: " + folder + " is a folder; name a file to write"},
           {fmt::format("auto-encode '{}' --dry-run --save-config '{}/x.yaml'", in, plain),
            "error: " + plain + "/x.yaml: " + plain + " is a file, not a folder"},
           {fmt::format("template landsat '{}'", folder), "error: " + folder + " is a folder; name a file to write"},
           {fmt::format("template landsat '{}'", pipe), "error: " + pipe + " is not a regular file; name a file to write"},
           {fmt::format("estimate '{}' --save-config '{}'", in, pipe),
            "error: " + pipe + " is not a regular file; name a file to write"},
           {fmt::format("overview '{}/c.qorv' --png '{}'", folder, folder),
            "error: " + folder + " is a folder; name a file to write"}}) {
    const CliRun r = run_qorv(dir, c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err, c.line + "\n") << c.args;
  }
  EXPECT_EQ(test::read_text(plain), "a file");
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(fs::status(pipe).type(), fs::file_type::fifo);
}

// An output that is a file the run reads, however it is spelled (the input
// file itself, a frame of the input folder, an array folder's metadata,
// the layout, the configuration, another output of the same run; by its
// name, through "..", through a link), is refused before any plan or
// training, in one line naming both, and every input is left as it was.
TEST(QorvCli, AnOutputThatIsAnInputFileIsRefused) {
  test::TempDir dir;
  for (int d = 1; d <= 2; ++d) test::write_tiff(dir.str(fmt::format("in/s_2024010{}.tif", d)), {.type = GDT_Int16});
  const fs::path in = dir / "in", frame = in / "s_20240101.tif", single = dir / "one.tif";
  fs::copy_file(frame, single);
  fs::create_symlink(frame, dir / "link.tif");
  ASSERT_EQ(run_qorv(dir, fmt::format("tif2npy '{}' '{}'", in.string(), (dir / "npy").string())).status, 0);
  const fs::path meta = dir / "npy" / "metadata.json";
  fs::create_symlink(meta, dir / "meta_link.json");
  std::ofstream(dir / "over.yaml") << fmt::format("paths: {{input_path: '{}', output_model: '{}'}}\n", in.string(),
                                                  frame.string());
  std::ofstream(dir / "self.yaml") << fmt::format("paths: {{input_path: '{}', output_model: '{}'}}\n", in.string(),
                                                  (dir / "self.yaml").string());
  std::ofstream(dir / "layout.json") << "{}";
  const std::vector<fs::path> inputs{frame, single, meta, dir / "over.yaml", dir / "self.yaml", dir / "layout.json"};
  std::vector<std::string> before;
  for (const fs::path& f : inputs) before.push_back(test::read_text(f));
  const std::string d = dir.str(), f = frame.string(), one = single.string(), m = meta.string();
  struct Case {
    std::string args, output, role, input, product;
  };
  const std::string file_of = "a file of the input";
  for (const Case& c : std::vector<Case>{
           {fmt::format("auto-encode '{0}' '{0}' --epochs 1", one), one, file_of, one, "the container"},
           {fmt::format("auto-encode '{}' '{}/../in/s_20240101.tif' --epochs 1", in.string(), in.string()),
            in.string() + "/../in/s_20240101.tif", file_of, f, "the container"},
           {fmt::format("auto-encode '{}' '{}/link.tif' --epochs 1", in.string(), d), d + "/link.tif", file_of, f,
            "the container"},
           {fmt::format("auto-encode '{}/npy' '{}' --epochs 1", d, m), m, file_of, m, "the container"},
           {fmt::format("auto-encode '{}/npy' '{}/meta_link.json' --epochs 1", d, d), d + "/meta_link.json", file_of,
            m, "the container"},
           {fmt::format("compress '{}/over.yaml'", d), f, file_of, f, "the container"},
           {fmt::format("compress '{}/self.yaml'", d), d + "/self.yaml", "the configuration file",
            d + "/self.yaml", "the container"},
           {fmt::format("estimate '{0}' --save-config '{0}'", one), one, file_of, one, "the configuration"},
           {fmt::format("estimate '{}' --save-config '{}/link.tif'", in.string(), d), d + "/link.tif", file_of, f,
            "the configuration"},
           {fmt::format("estimate '{}/npy' --save-config '{}/npy/./metadata.json'", d, d), d + "/npy/./metadata.json",
            file_of, m, "the configuration"},
           {fmt::format("auto-encode '{0}' '{1}/o.qorv' --dry-run --save-config '{0}'", one, d), one, file_of, one,
            "the configuration"},
           {fmt::format("estimate '{0}' --layout '{1}/layout.json' --save-config '{1}/layout.json'", one, d),
            d + "/layout.json", "the layout", d + "/layout.json", "the configuration"},
           {fmt::format("auto-encode '{0}' '{1}/same.x' --save-config '{1}/./same.x'", one, d), d + "/./same.x",
            "the container", d + "/same.x", "the configuration"}}) {
    const CliRun r = run_qorv(dir, c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err, fmt::format("error: {} is {} ({}): {} would replace it; name another output\n", c.output,
                                 c.role, c.input, c.product))
        << c.args;
    EXPECT_EQ(r.out, "") << c.args;  // no plan, no report, no training
    EXPECT_FALSE(fs::exists(dir / "same.x")) << c.args;
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(test::read_text(inputs[i]), before[i]) << inputs[i];
  EXPECT_TRUE(fs::is_symlink(dir / "link.tif"));
  EXPECT_TRUE(fs::is_symlink(dir / "meta_link.json"));
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_NE(e.path().extension(), ".lock") << e.path();
}

// A folder no file can be written into: as root, who passes permission
// checks, a folder of the kernel's that takes no new file; as another user
// a folder without write permission, made writable again when it goes so
// the temporary folder can be removed.
struct UnwritableFolder {
  fs::path path = "/sys";
  explicit UnwritableFolder(const test::TempDir& dir) {
    if (::geteuid() == 0) return;
    path = dir / "locked";
    fs::create_directories(path);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_exec);
  }
  ~UnwritableFolder() {
    if (::geteuid() != 0) fs::permissions(path, fs::perms::owner_all);
  }
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;
};

// A writer that cannot write into its folder says so in one line led by
// its output, with the system's reason once: as a user other than root a
// folder without write permission, which the output check refuses; as
// root, who passes that check, a folder of the kernel's that takes no new
// file, which the lock or the folder's creation refuses.
TEST(QorvCli, AnUnwritableFolderLeadsTheLineWithTheOutput) {
  test::TempDir dir;
  for (int d = 1; d <= 2; ++d) test::write_tiff(dir.str(fmt::format("in/s_2024010{}.tif", d)), {.type = GDT_Int16});
  const fs::path container = test::write_grid_container(dir / "c.qorv", {.T = 2, .H = 4, .W = 6});
  const UnwritableFolder unwritable(dir);
  const fs::path& folder = unwritable.path;
  const std::string in = (dir / "in").string(), c = container.string();
  const auto at = [&](const std::string& name) { return (folder / name).string(); };
  struct Case {
    std::string args, output;
  };
  for (const Case& k : std::vector<Case>{
           {fmt::format("estimate '{}' --save-config '{}'", in, at("p.yaml")), at("p.yaml")},
           {fmt::format("auto-encode '{}' --dry-run --save-config '{}'", in, at("p.yaml")), at("p.yaml")},
           {fmt::format("export '{}' '{}'", c, at("tifs")), at("tifs")},
           {fmt::format("export '{}' '{}/'", c, at("tifs")), at("tifs") + "/"},
           {fmt::format("export '{}' '{}'", c, at("x.nc")), at("x.nc")},
           {fmt::format("template landsat '{}'", at("t.yaml")), at("t.yaml")},
           {fmt::format("template landsat '{}'", at("new/t.yaml")), at("new/t.yaml")},
           {fmt::format("export '{}' '{}'", c, at("new/x.nc")), at("new/x.nc")},
           {fmt::format("overview '{}' --png '{}'", c, at("o.png")), at("o.png")}}) {
    const CliRun r = run_qorv(dir, k.args);
    EXPECT_EQ(r.status, 1) << k.args;
    ASSERT_EQ(line_count(r.err), 1) << r.err;
    EXPECT_EQ(r.err.rfind("error: " + k.output + ": ", 0), 0u) << k.args << ": " << r.err;
    const auto count = [&](const std::string& word) {
      std::size_t n = 0;
      for (std::size_t p = r.err.find(word); p != std::string::npos; p = r.err.find(word, p + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count(k.output), 1u) << r.err;  // not again as a lock file beside it
    EXPECT_EQ(count("[Errno") + count("no permission"), 1u) << r.err;  // the system's reason, or the check's
  }
}

// A writer that reads a file refuses an output that is that file, however
// it is spelled, before it reads anything: the export or the quick-look
// would replace the container it was made from.
TEST(QorvCli, AWriterRefusesAnOutputThatIsItsInput) {
  test::TempDir dir;
  const fs::path container = test::write_grid_container(dir / "g.qorv", {.T = 2, .H = 4, .W = 6});
  fs::copy_file(container, dir / "c.nc");
  fs::create_symlink(container, dir / "link.qorv");
  fs::create_directories(dir / "sub");
  const std::string g = container.string(), nc = (dir / "c.nc").string();
  const std::string before = test::read_text(container), nc_before = test::read_text(dir / "c.nc");
  struct Case {
    std::string args, output, input, product;
  };
  for (const Case& c : std::vector<Case>{
           {fmt::format("export '{0}' '{0}' --format netcdf", g), g, g, "the export"},
           {fmt::format("export '{0}' '{1}/./g.qorv' --format netcdf", g, dir.str()), dir.str() + "/./g.qorv", g,
            "the export"},
           {fmt::format("export '{0}' '{1}/sub/../link.qorv' --format netcdf", g, dir.str()),
            dir.str() + "/sub/../link.qorv", g, "the export"},
           {fmt::format("export '{0}' '{0}'", nc), nc, nc, "the export"},
           {fmt::format("overview '{0}' --png '{0}'", g), g, g, "the PNG"},
           {fmt::format("overview '{0}' --png '{1}/sub/../g.qorv'", g, dir.str()), dir.str() + "/sub/../g.qorv", g,
            "the PNG"},
           {fmt::format("overview '{}' --png '{}'", (dir / "link.qorv").string(), g), g,
            (dir / "link.qorv").string(), "the PNG"}}) {
    const CliRun r = run_qorv(dir, c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err, fmt::format("error: {} is the container ({}): {} would replace it; name another output\n",
                                 c.output, c.input, c.product))
        << c.args;
    EXPECT_EQ(r.out, "") << c.args;
  }
  // A GeoTIFF export writes its frames by name into its folder: a frame
  // name there that links to the container is refused before any frame.
  ASSERT_EQ(run_qorv(dir, fmt::format("export '{}' '{}/probe'", g, dir.str())).status, 0);
  const std::string first = fs::directory_iterator(dir / "probe")->path().filename().string();
  fs::create_directories(dir / "frames");
  fs::create_symlink(container, dir / "frames" / first);
  const CliRun r = run_qorv(dir, fmt::format("export '{}' '{}/frames'", g, dir.str()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("error: {}/frames/{} is the container ({}): the export would replace it; name another "
                               "output\n",
                               dir.str(), first, g));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "frames"), fs::directory_iterator()), 1);
  EXPECT_EQ(test::read_text(container), before);
  EXPECT_EQ(test::read_text(dir / "c.nc"), nc_before);
  EXPECT_TRUE(fs::is_symlink(dir / "link.qorv"));
  EXPECT_TRUE(fs::is_symlink(dir / "frames" / first));
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_NE(e.path().extension(), ".lock") << e.path();
}

// A writer takes its output, the folders made for it and its lock, before
// it reads its input: a place the system will not write to (as root a
// kernel folder, which passes the output check; as another user a folder
// without write permission) is refused in a line led by the output before
// any chunk decodes (the container's chunk is damaged, so a decode would
// lead the line with it) or any input is planned (no report on stdout),
// and a failed run leaves no lock file and no folder it made.
TEST(QorvCli, AWriterTakesItsOutputBeforeItReadsItsInput) {
  test::TempDir dir;
  for (int d = 1; d <= 2; ++d) test::write_tiff(dir.str(fmt::format("in/s_2024010{}.tif", d)), {.type = GDT_Int16});
  const fs::path bad = test::write_damaged_corrections_container(dir / "bad.qorv");
  const UnwritableFolder unwritable(dir);
  const fs::path& folder = unwritable.path;
  const std::string in = (dir / "in").string(), b = bad.string();
  const auto at = [&](const std::string& name) { return (folder / name).string(); };
  std::ofstream(dir / "sub.yaml") << fmt::format("paths: {{input_path: '{}', output_model: '{}'}}\n", in,
                                                 at("sub/o.qorv"));
  struct Case {
    std::string args, output;
  };
  for (const Case& k : std::vector<Case>{
           {fmt::format("export '{}' '{}'", b, at("x.nc")), at("x.nc")},
           {fmt::format("export '{}' '{}' --format netcdf", b, at("x")), at("x")},
           {fmt::format("export '{}' '{}'", b, at("sub/x.nc")), at("sub/x.nc")},
           {fmt::format("estimate '{}' --save-config '{}'", in, at("p.yaml")), at("p.yaml")},
           {fmt::format("estimate '{}' --save-config '{}'", in, at("sub/p.yaml")), at("sub/p.yaml")},
           {fmt::format("auto-encode '{}' '{}' --epochs 1", in, at("o.qorv")), at("o.qorv")},
           {fmt::format("auto-encode '{}' '{}' --epochs 1", in, at("sub/o.qorv")), at("sub/o.qorv")},
           {fmt::format("auto-encode '{}' --dry-run --save-config '{}'", in, at("sub/p.yaml")), at("sub/p.yaml")},
           {fmt::format("compress '{}'", (dir / "sub.yaml").string()), at("sub/o.qorv")},
           {fmt::format("tif2npy '{}' '{}'", in, at("npy")), at("npy")},
           {fmt::format("tif2npy '{}' '{}'", in, at("sub/npy")), at("sub/npy")},
           {fmt::format("overview '{}' --png '{}'", b, at("q.png")), at("q.png")},
           {fmt::format("overview '{}' --png '{}'", b, at("sub/q.png")), at("sub/q.png")}}) {
    const CliRun r = run_qorv(dir, k.args);
    EXPECT_EQ(r.status, 1) << k.args;
    ASSERT_EQ(line_count(r.err), 1) << r.err;
    EXPECT_EQ(r.err.rfind("error: " + k.output + ": ", 0), 0u) << k.args << ": " << r.err;
    EXPECT_EQ(r.err.find(b + ":"), std::string::npos) << k.args << ": " << r.err;
    EXPECT_EQ(r.out, "") << k.args;
  }
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_NE(e.path().extension(), ".lock") << e.path();
}

// A run that fails takes away the folders it made for its output, and the
// lock file it took early, however far it got: an encoding refused for its
// data scale, a NetCDF export or a conversion that meets a bad input.
TEST(QorvCli, AFailedWriterLeavesNoFolderItMade) {
  test::TempDir dir;
  for (int d = 1; d <= 2; ++d) test::write_tiff(dir.str(fmt::format("in/s_2024010{}.tif", d)), {.type = GDT_Int16});
  const fs::path bad = test::write_damaged_corrections_container(dir / "bad.qorv");
  for (int d = 1; d <= 2; ++d) {
    test::write_tiff(dir.str(fmt::format("big/s_2024010{}.tif", d)),
                     {.type = GDT_Int16, .values = std::vector<double>(6, 30000)});
  }
  fs::create_directories(dir / "empty");
  test::write_tiff(dir.str("nan/n.tif"), {.values = std::vector<double>(6, std::nan(""))});
  std::ofstream(dir / "scale.yaml") << fmt::format(
      "paths: {{input_path: '{}', output_model: '{}'}}\ndata: {{data_scale: 1.0e36}}\n", (dir / "big").string(),
      (dir / "nd/sub/o.qorv").string());
  for (const std::string& args : {
           fmt::format("compress '{}'", (dir / "scale.yaml").string()),
           fmt::format("auto-encode '{}' '{}' --epochs 1", (dir / "empty").string(), (dir / "nd/sub/o.qorv").string()),
           fmt::format("auto-encode '{}' '{}' --epochs 1", (dir / "nan/n.tif").string(), (dir / "nd/sub/o.qorv").string()),
           fmt::format("auto-encode '{}' '{}' --epochs 1 --save-config '{}'", (dir / "empty").string(),
                       (dir / "nd/sub/o.qorv").string(), (dir / "nd/cfg/c.yaml").string()),
           fmt::format("estimate '{}' --save-config '{}'", (dir / "empty").string(), (dir / "nd/sub/c.yaml").string()),
           fmt::format("export '{}' '{}'", bad.string(), (dir / "nd/sub/x.nc").string()),
           fmt::format("export '{}' '{}/nd/sub/'", bad.string(), dir.str()),
           fmt::format("tif2npy '{}' '{}'", (dir / "empty").string(), (dir / "nd/sub/npy").string())}) {
    const CliRun r = run_qorv(dir, args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(line_count(r.err), 1) << args << ": " << r.err;
    EXPECT_FALSE(fs::exists(dir / "nd")) << args << ": " << r.err;
  }
}

// A file output spelled as a folder ("x/") names no file the run could
// write: every file writer refuses it before any work with the one line of
// the output rule, and nothing is made, neither the folder nor a file of
// the name without the separator.
TEST(QorvCli, AFileOutputSpelledAsAFolderIsRefusedBeforeAnyWork) {
  test::TempDir dir;
  test::write_tiff(dir.str("one.tif"), {.type = GDT_Int16});
  const fs::path container = test::write_grid_container(dir / "c.qorv", {.T = 2, .H = 4, .W = 6});
  const std::string d = dir.str(), one = (dir / "one.tif").string(), c = container.string();
  // What the folder holds besides the run's own captured output.
  const auto entries = [&] {
    std::set<fs::path> names;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename() != "stdout.txt" && e.path().filename() != "stderr.txt") names.insert(e.path());
    }
    return names;
  };
  const std::set<fs::path> was = entries();
  struct Case {
    std::string args, output;
  };
  for (const Case& k : std::vector<Case>{
           {fmt::format("template landsat '{}/my.yaml/'", d), d + "/my.yaml/"},
           {fmt::format("template landsat '{}/new/sub/my.yaml/'", d), d + "/new/sub/my.yaml/"},
           {fmt::format("overview '{}' --png '{}/q.png/'", c, d), d + "/q.png/"},
           {fmt::format("estimate '{}' --save-config '{}/plan.yaml/'", one, d), d + "/plan.yaml/"},
           {fmt::format("estimate '{}' --save-config '{}/newcfg/'", one, d), d + "/newcfg/"},
           {fmt::format("auto-encode '{}' '{}/new.qorv/' --epochs 1", one, d), d + "/new.qorv/"},
           {fmt::format("auto-encode '{}' '{}/o.qorv' --save-config '{}/new/plan.yaml/'", one, d, d),
            d + "/new/plan.yaml/"},
           {fmt::format("export '{}' '{}/x/' --format netcdf", c, d), d + "/x/"}}) {
    const CliRun r = run_qorv(dir, k.args);
    EXPECT_EQ(r.status, 1) << k.args;
    EXPECT_EQ(r.err,
              fmt::format("error: {} is spelled as a folder (it ends in '/'); name a file to write\n", k.output))
        << k.args;
    EXPECT_EQ(r.out, "") << k.args;
    EXPECT_EQ(entries(), was) << k.args;
  }
  // The working folder by its bare name: no separator to speak of.
  const CliRun r = run_qorv(dir, "template landsat .");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: . is spelled as a folder (it is '.'); name a file to write\n");
  EXPECT_EQ(entries(), was);
}

TEST(QorvCli, EstimateSaveConfigAndTemplate) {
  test::TempDir dir;
  for (int d = 1; d <= 3; ++d) test::write_tiff(dir.str(fmt::format("in/s_2024010{}.tif", d)), {.type = GDT_Int16});
  CliRun r = run_qorv(dir, fmt::format("estimate '{}' --block 2 --save-config '{}'", (dir / "in").string(),
                                (dir / "plan.yaml").string()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("--- Auto-estimated params", 0), 0u);
  EXPECT_NE(r.out.find("Configuration saved to "), std::string::npos);
  const auto cfg = encoder::QORVConfig::from_yaml(dir / "plan.yaml");
  EXPECT_EQ(cfg.block_size, (std::pair<std::int64_t, std::int64_t>{2, 2}));
  EXPECT_EQ(cfg.global_start_date, "2024-01-01");

  // A dry run writes nothing but the configuration it was asked for.
  r = run_qorv(dir, fmt::format("auto-encode '{}' --dry-run --residuals --epochs 5 --mode native_cpu --save-config '{}'",
                            (dir / "in").string(), (dir / "dry.yaml").string()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n(dry-run: not training)\n"), std::string::npos);
  // The report shows the settings the run uses, and warns of a model larger
  // than this small input.
  EXPECT_NE(r.out.find("|  residuals: True\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(epochs=5, with early stop)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  Warning: "), std::string::npos) << r.out;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "in"), fs::directory_iterator()), 3);
  const auto dry = encoder::QORVConfig::from_yaml(dir / "dry.yaml");
  EXPECT_TRUE(dry.save_residuals);
  EXPECT_EQ(dry.params["train_mode"], "native_cpu");

  r = run_qorv(dir, fmt::format("template landsat '{}'", (dir / "t" / "landsat.yaml").string()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(encoder::QORVConfig::from_yaml(dir / "t" / "landsat.yaml").n_bands, 7);

  r = run_qorv(dir, fmt::format("tif2npy '{}' '{}'", (dir / "in").string(), (dir / "npy").string()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("dataset ready: " + (core::resolve_path(dir / "npy") / "metadata.json").string()), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "npy"), fs::directory_iterator()), 4);
  r = run_qorv(dir, fmt::format("tif2npy '{}' '{}' --overwrite", (dir / "missing").string(), (dir / "npy2").string()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(line_count(r.err), 1) << r.err;

  r = run_qorv(dir, "sizing 2048 1024 10");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Suggested xy_hash_size: 20"), std::string::npos);
  // A GPU size in tenths counts as its whole gigabytes.
  r = run_qorv(dir, "sizing 2048 1024 10 --gpu-mem 23.9");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, run_qorv(dir, "sizing 2048 1024 10 --gpu-mem 23").out);
}

namespace {

// Copies a sample folder so that nothing is written beside the original.
fs::path copy_sample(const test::TempDir& dir, const fs::path& src) {
  const fs::path dst = dir / src.filename();
  fs::copy(src, dst, fs::copy_options::recursive);
  return dst;
}

// Largest |decoded - source| over every valid value, in physical units.
double max_error(const fs::path& container, const fs::path& folder, double scale) {
  GDALAllRegister();
  dataset::QORVDataset ds(container.string(), "native_cpu");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().extension() == ".tif") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(static_cast<std::int64_t>(files.size()), ds.n_timestamps());
  double worst = 0;
  for (std::size_t t = 0; t < files.size(); ++t) {
    std::unique_ptr<GDALDataset> src(GDALDataset::Open(files[t].c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!src) {
      ADD_FAILURE() << "cannot open " << files[t];
      return INFINITY;
    }
    const auto frame = ds.read(static_cast<std::int64_t>(t));
    for (int b = 0; b < src->GetRasterCount(); ++b) {
      auto* band = src->GetRasterBand(b + 1);
      int has = 0;
      const double nodata = band->GetNoDataValue(&has);
      std::vector<double> v(static_cast<std::size_t>(ds.width() * ds.height()));
      EXPECT_EQ(band->RasterIO(GF_Read, 0, 0, static_cast<int>(ds.width()), static_cast<int>(ds.height()), v.data(),
                               static_cast<int>(ds.width()), static_cast<int>(ds.height()), GDT_Float64, 0, 0, nullptr),
                CE_None);
      for (std::int64_t y = 0; y < ds.height(); ++y) {
        for (std::int64_t x = 0; x < ds.width(); ++x) {
          const double want = v[static_cast<std::size_t>(y * ds.width() + x)];
          if (has && static_cast<float>(want) == static_cast<float>(nodata)) continue;
          const double got = frame(y, x, b);
          EXPECT_TRUE(std::isfinite(got)) << t << " " << y << " " << x;
          worst = std::max(worst, std::fabs(got - want * scale));
        }
      }
    }
  }
  return worst;
}

bool same_decoding(const fs::path& a, const fs::path& b) {
  dataset::QORVDataset x(a.string(), "native_cpu"), y(b.string(), "native_cpu");
  for (std::int64_t t = 0; t < x.n_timestamps(); ++t) {
    const auto fa = x.read(t), fb = y.read(t);
    if (fa.shape() != fb.shape()) return false;
    for (std::int64_t i = 0; i < fa.size(); ++i) {
      const float p = fa.data()[i], q = fb.data()[i];
      if (!(p == q || (std::isnan(p) && std::isnan(q)))) return false;
    }
  }
  return true;
}

}  // namespace

// Two real series through the planner's defaults (one epoch to stay quick):
// the containers open, every valid value decodes within the residual
// threshold, and the saved configuration reproduces the container.
TEST(QorvCli, AutoEncodeRealSeriesAndCompressItsConfiguration) {
  struct Sample {
    fs::path folder;
    double scale, threshold;
    std::string extra;
  };
  for (const Sample& s : std::vector<Sample>{{QORV_TEST_DATA "/bcsd_tas", 1.0, 0.5, ""},
                                             {QORV_SOURCE_DIR "/data/demo/cbers4_awfi_24", 1e-4, 0.02, "--t-tile 12"}}) {
    test::TempDir dir;
    const fs::path in = copy_sample(dir, s.folder);
    const fs::path out = dir / "out" / "a.qorv";
    CliRun r = run_qorv(dir, fmt::format("auto-encode '{}' '{}' --mode native_cpu --epochs 1 --residuals "
                                         "--residual-threshold {} --save-config '{}' {}",
                                         in.string(), out.string(), s.threshold, (dir / "plan.yaml").string(), s.extra));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(out.string() + "\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(out.string() + ".parts"));
    EXPECT_LE(max_error(out, in, s.scale), s.threshold * (1 + 1e-4)) << s.folder;
    r = run_qorv(dir, fmt::format("info '{}'", out.string()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("QORV Container"), std::string::npos);
    EXPECT_NE(r.out.find("\n  reading mode:  native_cpu (the native engine decodes this model)\n"), std::string::npos)
        << r.out;

    auto cfg = encoder::QORVConfig::from_yaml(dir / "plan.yaml");
    cfg.output_model = (dir / "out" / "b.qorv").string();
    cfg.save_yaml(dir / "plan_b.yaml");
    r = run_qorv(dir, fmt::format("compress '{}'", (dir / "plan_b.yaml").string()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_decoding(out, dir / "out" / "b.qorv")) << s.folder;
  }
}

// Chunks staged by a run of another configuration are never mixed in.
TEST(QorvCli, ForeignStagedChunksAreRefused) {
  test::TempDir dir;
  const fs::path in = copy_sample(dir, QORV_TEST_DATA "/bcsd_tas");
  const fs::path out = dir / "x.qorv";
  const fs::path parts = dir / "x.qorv.parts";
  fs::create_directories(parts);
  std::ofstream(parts / "run.json") << "{\"another\": \"run\"}";
  std::ofstream(parts / "t0000_y0000_x0000.qorvc") << "staged by another run";
  const CliRun r = run_qorv(dir, fmt::format("auto-encode '{}' '{}' --mode native_cpu --epochs 1", in.string(), out.string()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(line_count(r.err), 1) << r.err;
  // The command line offers no skip_existing: the line says what its user
  // can do.
  EXPECT_EQ(r.err, "error: " + parts.string() + " holds chunks staged by a run with another grid or other settings; "
                   "remove that folder to retrain every chunk, or choose another output\n");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(test::read_text(parts / "t0000_y0000_x0000.qorvc"), "staged by another run");
}

namespace {

// Each frame the container decodes against the values the source reads
// (its own scales applied): the largest difference over the values it has.
double max_error_to_source(const fs::path& container, const fs::path& input, const std::string& mode,
                           const core::Json& layout) {
  dataset::QORVDataset ds(container.string(), "native_cpu");
  const auto src = encoder::open_source(input, {.dataset_mode = mode, .layout = layout});
  EXPECT_EQ(ds.n_timestamps(), src->T);
  double worst = 0;
  std::int64_t compared = 0;
  for (std::int64_t t = 0; t < src->T; ++t) {
    const auto want = src->read_full(t);
    const auto got = ds.read(t);
    EXPECT_EQ(got.shape(), want.shape());
    for (std::int64_t i = 0; i < want.size(); ++i) {
      if (std::isnan(want.data()[i])) continue;
      worst = std::max(worst, std::fabs(static_cast<double>(got.data()[i]) - want.data()[i]));
      ++compared;
    }
  }
  EXPECT_GT(compared, 0);
  return worst;
}

}  // namespace

namespace {

// Thrown by the overview baker, which runs once every chunk is staged:
// the run stops just before its container is written.
struct StopBeforeTheContainer {};

}  // namespace

// A plan's layout edited between a stopped run and its rerun (a year
// file's scale halved): `compress` refuses the chunks staged under the old
// one, naming the layout, and the plan as it was resumes from them.
TEST(QorvCli, CompressRefusesChunksStagedUnderAnotherLayout) {
  test::TempDir dir;
  std::mt19937 rng(11);
  for (int year : {2020, 2021}) {
    for (const char* var : {"LAI", "FPAR"}) {
      std::vector<double> v(3 * 12 * 12);
      for (auto& x : v) x = static_cast<double>(rng() % 90);
      test::write_tiff((dir / "years" / var / fmt::format("{}_{}.tif", var, year)).string(),
                       {.width = 12, .height = 12, .bands = 3, .type = GDT_Byte, .values = v, .nodata = 255});
    }
  }
  std::ofstream(dir / "layout.json") << R"({"variables": [{"subdir": "LAI", "scale": 0.1},
      {"subdir": "FPAR", "scale": 0.01}], "bands_per_file": 3, "step_days": 8})";
  CliRun r = run_qorv(dir, fmt::format("estimate '{}' --dataset-mode dual_var_multiband --layout '{}' --save-config '{}'",
                                       dir.str("years"), dir.str("layout.json"), dir.str("plan.yaml")));
  ASSERT_EQ(r.status, 0) << r.err;
  auto cfg = encoder::QORVConfig::from_yaml(dir / "plan.yaml");
  cfg.params["train_mode"] = "native_cpu";
  cfg.params["epochs"] = 1;
  cfg.params["decoder_hidden"] = 16;
  cfg.params["n_hidden_layers"] = 1;
  cfg.params["importance_sampling"] = false;
  cfg.batch_size = 256;
  cfg.save_residuals = true;
  cfg.residual_threshold = 0.005;
  cfg.tiled_enabled = true;
  cfg.xy_tile_size = 6;
  cfg.t_tile_size = 3;
  cfg.output_model = dir.str("out.qorv");
  cfg.save_yaml(dir / "plan.yaml");
  tiled::set_overview_baker([](const fs::path&, const fs::path&, std::int64_t) { throw StopBeforeTheContainer{}; });
  EXPECT_THROW(test::captured_stdout([&] { encoder::compress(dir / "plan.yaml"); }), StopBeforeTheContainer);
  tiled::set_overview_baker([](const fs::path& assembled, const fs::path& target, std::int64_t max_dim) {
    overview::bake_overview_onto(assembled, target, {.max_dim = max_dim});
  });
  const fs::path parts = dir / "out.qorv.parts";
  ASSERT_TRUE(fs::exists(parts / "run.json"));

  auto edited = cfg;
  edited.layout["variables"][0]["scale"] = 0.05;
  edited.save_yaml(dir / "edited.yaml");
  r = run_qorv(dir, fmt::format("compress '{}'", dir.str("edited.yaml")));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(line_count(r.err), 1) << r.err;
  EXPECT_NE(r.err.find(parts.string() + " holds chunks staged by a run with another grid or other settings (changed: "
                                        "layout); remove that folder to retrain every chunk, or choose another output\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dir / "out.qorv"));

  r = run_qorv(dir, fmt::format("compress '{}'", dir.str("plan.yaml")));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" skip existing ("), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("it trains again"), std::string::npos) << r.out;
  EXPECT_LE(max_error_to_source(dir / "out.qorv", dir / "years", "dual_var_multiband", cfg.layout), 0.005 * (1 + 1e-4));
}


// Sources that apply their own scales (an HLS tile, year files of 8-bit
// numbers) are planned with no scale of their own, and the saved plan then
// encodes the values the source gives, not those values scaled again.
TEST(QorvCli, SelfScaledSourcesPlannedThenCompressedKeepTheirValues) {
  struct Sample {
    std::string mode;
    std::function<fs::path(const fs::path&)> make;
    std::string layout;
  };
  const std::vector<Sample> samples{
      {"hls",
       [](const fs::path& d) {
         test::write_granule(d / "hls", "HLS.L30.T32UQD.2024123T103021.v2.0", false);
         test::write_granule(d / "hls", "HLS.S30.T32UQD.2024125T103021.v2.0", true);
         return d / "hls";
       },
       R"({"spatial_window": [0, 12, 0, 12]})"},
      {"dual_var_multiband",
       [](const fs::path& d) {
         std::mt19937 rng(7);
         for (int year : {2020, 2021}) {
           std::vector<double> lai(3 * 12 * 12), fpar(3 * 12 * 12);
           for (auto& v : lai) v = static_cast<double>(rng() % 70);  // LAI 0 .. 6.9
           for (auto& v : fpar) v = static_cast<double>(rng() % 100);  // FPAR 0 .. 0.99
           lai[5] = 255;  // the file's nodata
           test::write_tiff((d / "years" / "LAI" / fmt::format("lai_{}.tif", year)).string(),
                            {.width = 12, .height = 12, .bands = 3, .type = GDT_Byte, .values = lai, .nodata = 255});
           test::write_tiff((d / "years" / "FPAR" / fmt::format("fpar_{}.tif", year)).string(),
                            {.width = 12, .height = 12, .bands = 3, .type = GDT_Byte, .values = fpar, .nodata = 255});
         }
         return d / "years";
       },
       R"({"variables": [{"subdir": "LAI", "scale": 0.1}, {"subdir": "FPAR", "scale": 0.01}],
           "bands_per_file": 3, "step_days": 8})"},
  };
  constexpr double kBound = 0.01;
  for (const Sample& s : samples) {
    test::TempDir dir;
    const fs::path in = s.make(dir.path());
    std::ofstream(dir / "layout.json") << s.layout;
    CliRun r = run_qorv(dir, fmt::format("estimate '{}' --dataset-mode {} --layout '{}' --save-config '{}'", in.string(),
                                         s.mode, (dir / "layout.json").string(), (dir / "plan.yaml").string()));
    ASSERT_EQ(r.status, 0) << s.mode << ": " << r.err;
    auto cfg = encoder::QORVConfig::from_yaml(dir / "plan.yaml");
    EXPECT_EQ(cfg.data_scale, core::Json(1.0)) << s.mode;
    cfg.params["train_mode"] = "native_cpu";
    cfg.params["epochs"] = 1;
    cfg.save_residuals = true;
    cfg.residual_threshold = kBound;
    cfg.output_model = (dir / "out.qorv").string();
    cfg.save_yaml(dir / "plan.yaml");
    r = run_qorv(dir, fmt::format("compress '{}'", (dir / "plan.yaml").string()));
    ASSERT_EQ(r.status, 0) << s.mode << ": " << r.err;
    EXPECT_LE(max_error_to_source(dir / "out.qorv", in, s.mode, core::loads(s.layout)), kBound * (1 + 1e-4)) << s.mode;
  }
}

// An HLS layout's start and end are instants: a plan counts the granules
// between them, the run it saves encodes those and no others, and the
// container's window holds every one. An end given as a date takes in that
// whole day, in the plan, in a configuration and in the stored window alike.
TEST(QorvCli, HlsLayoutWindowsKeepTheirInstants) {
  test::TempDir dir;
  const fs::path in = dir / "hls";
  const std::vector<std::string> acquired{"2024061T183012", "2024062T130000", "2024062T183013", "2024063T183012"};
  const std::vector<std::string> at{"2024-03-01T18:30:12", "2024-03-02T13:00:00", "2024-03-02T18:30:13",
                                    "2024-03-03T18:30:12"};
  for (const std::string& a : acquired) test::write_granule(in, "HLS.L30.T32UQD." + a + ".v2.0", false);
  struct Case {
    std::string window;                     // the layout's start and end entries
    std::vector<std::size_t> frames;        // granules encoded, by index
    std::optional<std::string> config_end{};  // the configuration's end, set by hand
  };
  const std::vector<Case> cases{
      {R"("end": "2024-03-02T12:00:00")", {0}},
      {R"("start": "2024-03-02T18:30:13")", {2, 3}},
      {R"("start": "2024-03-02T12:00:00", "end": "2024-03-02T18:30:12")", {1}},
      {R"("end": "2024-03-02T20:00:00+02:00")", {0, 1}},
      {R"("end": "2024-03-02")", {0, 1, 2}},
      {R"("end": "2024-03-02")", {0, 1, 2}, "2024-03-02"},
      {R"("start": "2024-03-01", "end": "2024-03-03T18:30:12Z")", {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window + (c.config_end ? ", configuration end " + *c.config_end : ""));
    std::ofstream(dir / "layout.json") << R"({"spatial_window": [0, 8, 0, 8], )" << c.window << "}";
    CliRun r = run_qorv(dir, fmt::format("estimate '{}' --dataset-mode hls --layout '{}' --save-config '{}'",
                                         in.string(), (dir / "layout.json").string(), (dir / "plan.yaml").string()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(fmt::format("Frames:  {}  (", c.frames.size())), std::string::npos) << r.out;
    auto cfg = encoder::QORVConfig::from_yaml(dir / "plan.yaml");
    // The model is planned for the frames the run encodes: one frame has no time grid.
    EXPECT_EQ(cfg.params.value("disable_temporal", false), c.frames.size() == 1);
    if (c.config_end) cfg.global_end_date = *c.config_end;
    cfg.params["train_mode"] = "native_cpu";
    cfg.params["epochs"] = 1;
    cfg.output_model = (dir / "out.qorv").string();
    cfg.save_yaml(dir / "plan.yaml");
    r = run_qorv(dir, fmt::format("compress '{}'", (dir / "plan.yaml").string()));
    ASSERT_EQ(r.status, 0) << r.err;

    const format::Container container = format::Container::open(dir / "out.qorv");
    const format::Meta& meta = container.meta;
    ASSERT_EQ(meta.n_frames(), static_cast<std::int64_t>(c.frames.size()));
    ASSERT_TRUE(meta.time && meta.time->values && meta.time->global_start && meta.time->global_end);
    std::vector<core::DateTime> stored, expected;
    for (const core::Json& v : *meta.time->values) stored.push_back(core::from_stored_date(v.get<std::string>()));
    for (std::size_t k : c.frames) expected.push_back(core::from_isoformat(at[k]));
    EXPECT_EQ(stored, expected);
    const core::DateTime start = core::from_stored_date(meta.time->global_start->get<std::string>());
    const core::DateTime end = core::from_stored_date(meta.time->global_end->get<std::string>());
    EXPECT_LE(start, expected.front()) << meta.time->global_start->dump();
    EXPECT_GE(end, expected.back()) << meta.time->global_end->dump();
  }
}

// An HLS granule whose Fmask, mostly fill, compresses to a few hundred
// bytes is a frame as any; one with a band file cut short is left out, and
// the plan and the run each name it on one line with its reason.
TEST(QorvCli, HlsGranulesAreLeftOutOnlyWhenTheirFilesDoNotReadAndAreNamed) {
  test::TempDir dir;
  const fs::path in = dir / "hls";
  const auto id = [](int day) { return fmt::format("HLS.L30.T32UQD.2024{:03}T103021.v2.0", day); };
  test::write_granule(in, id(123), false);
  test::write_granule(in, id(124), false);
  const fs::path cut = in / id(124) / (id(124) + ".B03.tif");
  fs::resize_file(cut, fs::file_size(cut) / 2);
  test::write_granule(in, id(125), false, false, /*deflate=*/true);
  test::write_granule(in, id(127), false);
  ASSERT_LT(fs::file_size(in / id(125) / (id(125) + ".Fmask.tif")), 2000u);
  std::ofstream(dir / "layout.json") << R"({"spatial_window": [0, 8, 0, 8]})";
  const std::string named = fmt::format("[Critical] HLS granule left out: {} ({}.B03.tif: its data do not read whole: ",
                                        (in / id(124)).string(), id(124));
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  CliRun r = run_qorv(dir, fmt::format("estimate '{}' --dataset-mode hls --layout '{}'", in.string(),
                                       (dir / "layout.json").string()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Frames:  3  ("), std::string::npos) << r.out;
  EXPECT_EQ(count(r.out, "[Critical]"), 1u) << r.out;
  EXPECT_EQ(count(r.out, named), 1u) << r.out;
  r = run_qorv(dir, fmt::format("auto-encode '{}' '{}' --dataset-mode hls --layout '{}' --mode native_cpu --epochs 1",
                                in.string(), (dir / "out.qorv").string(), (dir / "layout.json").string()));
  ASSERT_EQ(r.status, 0) << r.err;
  // Once by the plan, once by the run.
  EXPECT_EQ(count(r.out, named), 2u) << r.out;
  EXPECT_EQ(format::Container::open(dir / "out.qorv").meta.n_frames(), 3);
}

// A source's own scale multiplies every value it reads and becomes the
// container's scale factor: one the rule of every scale refuses (0 or 1e-50
// would store every value as 0) is refused in one line led by the layout,
// before anything is trained or written.
TEST(QorvCli, ASourceScaleTheRuleOfEveryScaleRefusesIsRefusedBeforeTraining) {
  test::TempDir dir;
  for (const char* sub : {"LAI", "FPAR"}) {
    test::write_tiff((dir / "years" / sub / fmt::format("{}_2020.tif", sub)).string(),
                     {.width = 12, .height = 12, .bands = 3, .type = GDT_Byte, .values = std::vector<double>(3 * 12 * 12, 7.0)});
  }
  const std::string below = " is below the smallest single-precision number (1.4e-45), which values are scaled in: "
                            "every value would be 0";
  const std::string not_above_0 = " is not a finite number above 0";
  const std::vector<std::pair<const char*, std::string>> cases{
      {"0", "0.0" + not_above_0},
      {"1e-50", "1e-50" + below},
      {"NaN", "NaN" + not_above_0},
      {"-0.004", "-0.004" + not_above_0},
      {"1e400", "Infinity" + not_above_0},
      {"\"Infinity\"", "Infinity" + not_above_0},
      {"1e39", "1e+39 scales every value past single precision (+-3.4e38), which values are scaled in: every value "
               "would be infinite"},
  };
  const fs::path layout = dir / "layout.json";
  for (const auto& [scale, problem] : cases) {
    SCOPED_TRACE(scale);
    std::ofstream(layout, std::ios::trunc) << fmt::format(
        R"({{"variables": [{{"subdir": "LAI", "scale": 0.1}}, {{"subdir": "FPAR", "scale": {}}}],
            "bands_per_file": 3, "step_days": 8}})",
        scale);
    const CliRun r = run_qorv(dir, fmt::format("auto-encode '{}' '{}' --dataset-mode dual_var_multiband --layout '{}' "
                                               "--mode native_cpu --epochs 1",
                                               (dir / "years").string(), (dir / "out.qorv").string(), layout.string()));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, fmt::format("error: {}: layout['variables'][1]['scale'] {}\n", layout.string(), problem));
    EXPECT_EQ(r.out.find("Training"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir / "out.qorv"));
  }
  // Bands per file beyond a file's bands would make a date for frames no
  // file holds: refused by the setting, its value and the file, which
  // leads nothing else.
  for (const char* bands : {"1e8", "4"}) {
    std::ofstream(layout, std::ios::trunc) << fmt::format(
        R"({{"variables": [{{"subdir": "LAI"}}, {{"subdir": "FPAR"}}], "bands_per_file": {}, "step_days": 8}})", bands);
    const CliRun r = run_qorv(dir, fmt::format("auto-encode '{}' '{}' --dataset-mode dual_var_multiband --layout '{}' "
                                               "--mode native_cpu --epochs 1",
                                               (dir / "years").string(), (dir / "out.qorv").string(), layout.string()));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, fmt::format("error: layout['bands_per_file'] {} is more than the 3 bands of {}\n",
                                 std::string(bands) == "4" ? "4" : "100000000",
                                 (dir / "years" / "LAI" / "LAI_2020.tif").string()));
  }
}

// An array folder written by `qorv tif2npy` encodes from the programs as
// the README shows: found by itself, or named with --dataset-mode.
TEST(QorvCli, ArrayFolderEncodesFromThePrograms) {
  test::TempDir dir;
  const fs::path tifs = copy_sample(dir, QORV_TEST_DATA "/bcsd_tas");
  CliRun r = run_qorv(dir, fmt::format("tif2npy '{}' '{}'", tifs.string(), (dir / "npy").string()));
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_qorv(dir, fmt::format("estimate '{}'", (dir / "npy").string()));
  ASSERT_EQ(r.status, 0) << r.err;
  constexpr double kBound = 0.5;
  const fs::path out = dir / "tas.qorv";
  r = run_qorv(dir, fmt::format("auto-encode '{}' '{}' --mode native_cpu --epochs 1 --residual-threshold {}",
                                (dir / "npy").string(), out.string(), kBound));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LE(max_error(out, tifs, 1.0), kBound * (1 + 1e-4));

  r = run_qorv(dir, fmt::format("auto-encode '{}' --dataset-mode npy --dry-run --save-config '{}'",
                                (dir / "npy").string(), (dir / "plan.yaml").string()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(encoder::QORVConfig::from_yaml(dir / "plan.yaml").dataset_mode, "npy");
}

namespace {

// The frames of `folder` (one band each, in name order) as the bands of one
// GeoTIFF `stack`, on the same grid and with the same no-data value.
void write_band_stack(const fs::path& folder, const fs::path& stack) {
  GDALAllRegister();
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".tif") && name.front() != '.') files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 12u);
  std::unique_ptr<GDALDataset> first(GDALDataset::Open(files.front().c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
  ASSERT_TRUE(first);
  const int w = first->GetRasterXSize(), h = first->GetRasterYSize();
  auto* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  std::unique_ptr<GDALDataset> out(
      drv->Create(stack.c_str(), w, h, static_cast<int>(files.size()), GDT_Float32, nullptr));
  ASSERT_TRUE(out);
  double gt[6];
  first->GetGeoTransform(gt);
  out->SetGeoTransform(gt);
  out->SetSpatialRef(first->GetSpatialRef());
  std::vector<float> v(static_cast<std::size_t>(w) * h);
  for (std::size_t b = 0; b < files.size(); ++b) {
    std::unique_ptr<GDALDataset> src(GDALDataset::Open(files[b].c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    ASSERT_TRUE(src);
    GDALRasterBand* in = src->GetRasterBand(1);
    ASSERT_EQ(in->RasterIO(GF_Read, 0, 0, w, h, v.data(), w, h, GDT_Float32, 0, 0), CE_None);
    GDALRasterBand* band = out->GetRasterBand(static_cast<int>(b) + 1);
    band->SetNoDataValue(in->GetNoDataValue());
    ASSERT_EQ(band->RasterIO(GF_Write, 0, 0, w, h, v.data(), w, h, GDT_Float32, 0, 0), CE_None);
  }
}

// The bound the one chunk of `container` records its values meet: the
// threshold asked for, or more where single precision cannot hold it.
double recorded_bound(const fs::path& container) {
  format::Container c = format::Container::open(container);
  EXPECT_EQ(c.manifest.chunks.size(), 1u);
  const auto sections = format::read_chunk_bytes(c.read_chunk(c.manifest.chunks.at(0).file));
  return sections.chunk_meta.to_dict()["residual_info"]["threshold"].get<double>();
}

}  // namespace

// Every dataset mode the command line lists for GeoTIFF input plans the
// frames and bands its source reads, so what `auto-encode` plans encodes:
// a stack whose twelve bands are frames (multiband_time) is twelve frames
// of one band, the same file in the other modes one frame of twelve bands.
// Each container decodes its source's values within the bound it records.
TEST(QorvCli, EveryGeoTiffModeEncodesWhatItsSourceReads) {
  test::TempDir dir;
  const fs::path folder = copy_sample(dir, QORV_TEST_DATA "/bcsd_tas");
  const fs::path stack = dir / "stack.tif";
  write_band_stack(folder, stack);
  constexpr double kBound = 0.5;  // kelvin
  struct Case {
    fs::path input;
    std::string mode;
    std::int64_t frames, bands;
  };
  const std::vector<Case> cases{{stack, "multiband_time", 12, 1}, {stack, "single", 1, 12}, {stack, "auto", 1, 12},
                                {stack, "standard", 1, 12},      {stack, "folder", 1, 12}, {folder, "auto", 12, 1},
                                {folder, "multiband_time", 12, 1}};
  std::int64_t values = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.filename().string() + " " + c.mode);
    const fs::path out = dir / "out.qorv";
    fs::remove(out);
    const CliRun r = run_qorv(dir, fmt::format("auto-encode '{}' '{}' --dataset-mode {} --mode native_cpu --epochs 1 "
                                               "--residual-threshold {} --save-config '{}'",
                                               c.input.string(), out.string(), c.mode, kBound,
                                               (dir / "plan.yaml").string()));
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(encoder::QORVConfig::from_yaml(dir / "plan.yaml").n_bands, c.bands);
    const auto src = encoder::open_source(c.input, {.dataset_mode = c.mode});
    dataset::QORVDataset ds(out.string(), "native_cpu");
    ASSERT_EQ(ds.n_timestamps(), c.frames);
    ASSERT_EQ(src->T, c.frames);
    double worst = 0;
    std::int64_t compared = 0;
    for (std::int64_t t = 0; t < src->T; ++t) {
      const auto want = src->read_full(t);
      const auto got = ds.read(t);
      ASSERT_EQ(got.shape(), (core::Shape{src->H, src->W, c.bands}));
      for (std::int64_t i = 0; i < want.size(); ++i) {
        if (want.data()[i] == static_cast<float>(*src->nodata)) continue;
        worst = std::max(worst, std::fabs(static_cast<double>(got.data()[i]) - want.data()[i]));
        ++compared;
      }
    }
    // The same values in every mode, more than half of the 12 x 81 x 33.
    if (values == 0) values = compared;
    EXPECT_EQ(compared, values);
    EXPECT_GT(compared, 12 * 81 * 33 / 2);
    EXPECT_LE(worst, recorded_bound(out)) << "asked for " << kBound;
  }
}
