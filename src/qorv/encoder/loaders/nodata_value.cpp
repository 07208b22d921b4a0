// NodataValue.
#include "qorv/encoder/loaders/nodata_value.hpp"

#include <cmath>

#include <fmt/format.h>

#include "qorv/core/float16.hpp"

namespace qorv::encoder {

namespace {

// The declared number as the stored element type holds it: rounded for the
// narrow floating types, unchanged for the exact ones.
double at_stored_type(double declared, std::string_view dtype) {
  if (dtype == "float32" || dtype == "complex64") return static_cast<double>(static_cast<float>(declared));
  if (dtype == "float16") return static_cast<double>(static_cast<float>(core::float16(static_cast<float>(declared))));
  return declared;
}

}  // namespace

NodataValue::NodataValue(std::optional<double> declared, std::string_view dtype) {
  if (!declared || std::isnan(*declared)) return;
  active_ = true;
  at_type_ = at_stored_type(*declared, dtype);
  at_float_ = static_cast<float>(at_type_);
}

std::string masked_with_pixel_line(std::int64_t count, std::string_view why) {
  return fmt::format("{} valid value{} masked with {} pixel ({})", count, count == 1 ? "" : "s",
                     count == 1 ? "its" : "their", why);
}

}  // namespace qorv::encoder
