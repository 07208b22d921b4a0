// Unicode default case folding of UTF-8 texts, by which candidate member
// paths are told apart and ordered.
#pragma once

#include <string>
#include <string_view>

namespace qorv::dataset {

// Full case folding (sharp s folds to "ss"); invalid UTF-8 bytes are kept.
std::string case_fold(std::string_view text);

}  // namespace qorv::dataset
