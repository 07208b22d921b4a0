// Small builders shared by the container and archive tests: a temporary
// folder, a sample dataset document, manifests naming given chunk entries and
// chunk blobs.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qorv/core/bytes.hpp"
#include "qorv/format/chunk_codec.hpp"
#include "qorv/format/manifest.hpp"
#include "qorv/format/meta.hpp"

#include "support/test_helpers.hpp"

namespace qorv::test {

namespace fs = std::filesystem;


inline void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline format::Meta sample_meta(std::vector<std::int64_t> shape = {1, 8, 8, 2}) {
  format::Meta m;
  m.shape = std::move(shape);
  m.axes = {"time", "y", "x", "band"};
  m.dtype = "float32";
  return m;
}

inline format::Manifest manifest_for(const std::vector<std::string>& files) {
  format::Manifest m;
  for (std::size_t i = 0; i < files.size(); ++i) {
    format::ChunkEntry e;
    e.id = {static_cast<std::int64_t>(i), 0, 0};
    e.bounds.set("time", {static_cast<std::int64_t>(i), static_cast<std::int64_t>(i) + 1});
    e.file = files[i];
    m.chunks.push_back(std::move(e));
  }
  return m;
}

inline format::ChunkMeta sample_chunk_meta(bool has_residuals = false) {
  format::ChunkMeta m;
  m.model_config = core::Json::object({{"n_levels", 4}});
  m.quantization_info.mode = "float16";
  m.train_data_range = core::Json::array({core::Json::array({0.0, 1.0})});
  m.has_residuals = has_residuals;
  return m;
}

// A chunk blob whose weights section is `weights` and whose mask is `mask`.
inline core::Bytes sample_blob(std::string_view weights, std::string_view mask = "",
                               bool has_residuals = false) {
  return format::write_chunk_bytes(sample_chunk_meta(has_residuals), core::as_bytes(weights),
                                   core::as_bytes(mask), core::as_bytes("res"));
}

// Output of a shell command (stdout), and its exit status.
struct CommandResult {
  int status = -1;
  std::string out;
};

inline CommandResult run_command(const std::string& cmd) {
  CommandResult r;
  FILE* p = ::popen(bounded(cmd).c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

// Debian's interpreter when present (a wrapper found first on PATH can take a
// second to start), else whatever python3 the PATH gives.
inline std::string python3() {
  return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// Runs a Python script with arguments (each quoted) and returns its output.
inline CommandResult run_python(const fs::path& script, const std::vector<std::string>& args) {
  std::string cmd = python3() + " '" + script.string() + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  return run_command(cmd);
}

}  // namespace qorv::test
