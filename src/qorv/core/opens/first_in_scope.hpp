// The first of something met on a thread while a scope is alive (a refused
// file, say), for the scope's owner to tell once the call that met it is
// over. Scopes nest; what an inner scope met reaches the outer ones too.
#pragma once

#include <optional>
#include <string>

namespace qorv::core {

// `Kind` names what is kept, so each kind has scopes of its own.
template <typename Kind>
class FirstInScope {
 public:
  FirstInScope() : outer_(innermost()) { innermost() = this; }
  ~FirstInScope() {
    innermost() = outer_;
    if (outer_ != nullptr && !outer_->first_) outer_->first_ = first_;
  }
  FirstInScope(const FirstInScope&) = delete;
  FirstInScope& operator=(const FirstInScope&) = delete;

  const std::optional<std::string>& first() const { return first_; }

  // Kept by the innermost scope of this thread, if any.
  static void note(const std::string& what) {
    if (FirstInScope* scope = innermost(); scope != nullptr && !scope->first_) scope->first_ = what;
  }

 private:
  static FirstInScope*& innermost() {
    thread_local FirstInScope* scope = nullptr;
    return scope;
  }

  std::optional<std::string> first_;
  FirstInScope* outer_;
};

}  // namespace qorv::core
