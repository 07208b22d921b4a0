// The chunk contract of `qorv compress` in the GPU compressor's mode, run on
// the CPU: the same refusals as the native compressor's.
#include <gtest/gtest.h>

#include "apps/chunk_contract_cases.hpp"

using namespace qorv;

TEST(ChunkContractCli, GpuSettingsNoChunkHoldsAreRefusedBeforeTraining) {
  test::expect_settings_refused("tcnn_cuda");
}

TEST(ChunkContractCli, GpuChunksAReaderRefusesAreNotStored) { test::expect_chunks_refused("tcnn_cuda"); }

TEST(ChunkContractCli, GpuFillDeclaredAsNoDataEncodesWithinItsBound) { test::expect_declared_fill_encodes("tcnn_cuda"); }
