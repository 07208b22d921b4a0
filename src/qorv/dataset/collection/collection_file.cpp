// The collection file: a JSON document of the common grid and one record
// per member, written through "<name>.part" and one rename, and read back
// with member references resolved against the file's folder.
#include "qorv/core/errors.hpp"
#include "qorv/dataset/collection/collection.hpp"

namespace qorv::dataset {

std::filesystem::path QORVCollection::save(const std::optional<std::filesystem::path>&) {
  throw core::NotImplementedError("save");
}

std::string QORVCollection::_serialize_href(const std::filesystem::path&, const std::filesystem::path&) {
  throw core::NotImplementedError("_serialize_href");
}

void QORVCollection::_load_into(const std::filesystem::path&) { throw core::NotImplementedError("_load_into"); }

}  // namespace qorv::dataset
