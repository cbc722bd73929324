// Who this installer is. One installer is built per product and brand; the identifier and the
// product name must stay the product's appId + ".installer" and name + " Installer", because
// the error reporter rebuilds the log file path from those two.
#pragma once

#include <string_view>

namespace installer::identity {

inline constexpr std::string_view product_name = "Vellora Tonemill Converter Installer";
inline constexpr std::string_view version = "1.1.3";
inline constexpr std::string_view identifier = "com.vellora.tonemill.converter.installer";

} // namespace installer::identity
