// `qorv compress` never leaves a container a reader refuses: model settings
// no stored chunk can hold are refused before any training, and a chunk
// whose weights or value range a reader would refuse is not stored; each
// refusal is one line naming the chunk or setting, the field, the value and
// what to change.
#include <gtest/gtest.h>

#include "apps/chunk_contract_cases.hpp"

using namespace qorv;

TEST(ChunkContractCli, NativeSettingsNoChunkHoldsAreRefusedBeforeTraining) {
  test::expect_settings_refused("native_cpu");
}

TEST(ChunkContractCli, NativeChunksAReaderRefusesAreNotStored) { test::expect_chunks_refused("native_cpu"); }
