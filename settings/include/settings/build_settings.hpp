// The values the launcher is built with (server addresses, the mail account, keys), read from the
// settings file at build time. Secrets here are never logged.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace orvex::settings {

const nlohmann::json& build_settings();
// The text under a "/"-separated path ("smtp/host"); empty when absent.
std::string text(const char* path);

}  // namespace orvex::settings
