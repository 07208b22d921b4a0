/*
 * Turns a rejected band index into an IndexError giving the valid range; it throws on every call,
 * so the caller tests the range first.
 */
#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/dataset/selectors.hpp"

namespace qorv::dataset {

void refuse_band_index(std::int64_t index, std::int64_t n_bands) {
  if (n_bands < 1) throw core::IndexError(fmt::format("band index {} out of range: there are no bands", index));
  throw core::IndexError(
      fmt::format("band index {} out of range for {} band{} (0 to {})", index, n_bands, n_bands == 1 ? "" : "s",
                  n_bands - 1));
}

}  // namespace qorv::dataset
