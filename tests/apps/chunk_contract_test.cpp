// `qorv compress` never leaves a container a reader refuses: model settings
// and value ranges no stored chunk can hold are refused before any
// training, and a chunk whose weights a reader would refuse is not stored;
// each refusal is one line naming the chunk, setting or band, the value and
// what to change. A fill declared as no-data is masked and encodes.
#include <gtest/gtest.h>

#include "apps/chunk_contract_cases.hpp"

using namespace qorv;

TEST(ChunkContractCli, NativeSettingsNoChunkHoldsAreRefusedBeforeTraining) {
  test::expect_settings_refused("native_cpu");
}

TEST(ChunkContractCli, NativeChunksAReaderRefusesAreNotStored) { test::expect_chunks_refused("native_cpu"); }

TEST(ChunkContractCli, NativeFillDeclaredAsNoDataEncodesWithinItsBound) { test::expect_declared_fill_encodes("native_cpu"); }
