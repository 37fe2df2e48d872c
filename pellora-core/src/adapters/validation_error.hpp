// The short form the model adapters use for a validation error: a request or a model's reply that fails a
// check.
#pragma once

#include <string>
#include <utility>

#include "error.hpp"

namespace pellora::core {

inline CoreError invalid(std::string message) {
    return CoreError::validation(std::move(message));
}

}  // namespace pellora::core
