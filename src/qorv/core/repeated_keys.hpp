// A key given twice in one mapping of a settings document. The YAML reader
// keeps one of the two and drops the other without a word, so every reader
// of a settings document counts each mapping's keys as it reads them and
// refuses a repeat by the key's name.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace qorv::core {

class MappingKeys {
 public:
  // ValueError "<name> is given twice" on the second `key`; `name` is the
  // key as the document's reader names it ("rate_limit.limit").
  void add(const std::string& key, std::string_view name);

 private:
  std::set<std::string> seen_;
};

}  // namespace qorv::core
