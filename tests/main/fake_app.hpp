// The shared application handle stand-in and a responder that records how a call was settled.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "support/fake_app.hpp"

namespace native_test {

using FakeApp = orvex::test_support::FakeApp;

// How a call was settled.
class Responder : public orvex::shell::Responder {
  public:
    int settled = 0;
    nlohmann::json value;
    std::optional<std::string> error;
    void resolve(const nlohmann::json& v) override {
        if (settled++ == 0) value = v;
    }
    void reject(const std::string& e) override {
        if (settled++ == 0) error = e;
    }
};

}  // namespace native_test
