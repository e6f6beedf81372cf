#pragma once

#include "platform/Error.h"

#include <string>

namespace tarvo {

// A failure the system itself raises, with the Chinese sentence shown to the user.
struct CaptureFailure : Error {
    explicit CaptureFailure(std::string message) : message(std::move(message)) {}
    std::string description() const override { return message; }

    std::string message;
};

}  // namespace tarvo
