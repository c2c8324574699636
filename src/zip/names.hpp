// Entry-name decoding (internal).
#pragma once

#include <string>
#include <string_view>

#include "zip/zip.hpp"

namespace orvex::zip {

std::string decode_cp437(std::string_view raw);
// Invalid sequences become U+FFFD.
std::string decode_utf8_lossy(std::string_view raw);

}  // namespace orvex::zip
