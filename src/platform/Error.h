#pragma once

#include <exception>
#include <string>

namespace tarvo {

// Every failure the system raises derives from this: callers show description() to people.
class Error : public std::exception {
public:
    virtual std::string description() const = 0;
    const char* what() const noexcept override;

private:
    mutable std::string whatText_;
};

// A failure of a platform service, carrying a readable description (Chinese sentence for the
// common causes, the library's own text after it).
class PlatformError : public Error {
public:
    explicit PlatformError(std::string description) : description_(std::move(description)) {}
    std::string description() const override { return description_; }

private:
    std::string description_;
};

// The file being written was deleted (or its folder) before it could be finished.
class FileDeletedError : public PlatformError {
public:
    using PlatformError::PlatformError;
};

// The text to show for any captured exception: Error::description(), what() for other
// standard exceptions.
std::string describe(const std::exception_ptr& error);

}  // namespace tarvo
