// Member prefetch: routes a coming point or box query to the members it
// touches and has each load the chunk readers it will need into the shared
// pool, one job per member, in parallel on "qorv-prefetch" threads in mode
// "native_cpu".
#include "qorv/core/errors.hpp"
#include "qorv/dataset/collection/collection.hpp"

namespace qorv::dataset {

std::int64_t QORVCollection::prefetch(const CollectionPrefetchOptions&) {
  throw core::NotImplementedError("prefetch");
}

}  // namespace qorv::dataset
