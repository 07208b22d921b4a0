// The collection's text report.
#include "qorv/core/errors.hpp"
#include "qorv/dataset/collection/collection.hpp"

namespace qorv::dataset {

std::string QORVCollection::info() const { throw core::NotImplementedError("info"); }

}  // namespace qorv::dataset
