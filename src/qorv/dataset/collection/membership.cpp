// Adding and removing members: the compatibility check against the
// collection's common grid and the removal that closes a member's handle
// and drops its pooled readers.
#include "qorv/core/errors.hpp"
#include "qorv/dataset/collection/collection.hpp"

namespace qorv::dataset {

std::int64_t QORVCollection::add(const CollectionPaths&) { throw core::NotImplementedError("add"); }

void QORVCollection::_accept_metadata(const format::Meta&, const std::filesystem::path&) {
  throw core::NotImplementedError("_accept_metadata");
}

bool QORVCollection::remove(const std::string&) { throw core::NotImplementedError("remove"); }
bool QORVCollection::remove(const std::filesystem::path&) { throw core::NotImplementedError("remove"); }

}  // namespace qorv::dataset
