#pragma once

#include <exception>
#include <string>

namespace tarvo {

// Why a platform service cannot do its work, where the user's remedy depends on it: only a
// permission sends people to the desktop's settings.
enum class FailureCause {
    other,
    permission,        // the desktop refuses this application the screen (a setting can allow it)
    noCaptureService,  // the desktop offers no screen capture at all (no ScreenCast portal)
    noDisplay,         // no graphical desktop can be reached
    noSoundServer,     // system sound was asked for and no sound server answers
    declined,          // the user said no in the desktop's own dialog
};

// Every failure the system raises derives from this: callers show description() to people.
class Error : public std::exception {
public:
    virtual std::string description() const = 0;
    virtual FailureCause cause() const { return FailureCause::other; }
    const char* what() const noexcept override;

private:
    mutable std::string whatText_;
};

// A failure of a platform service, carrying a readable description (Chinese sentence for the
// common causes, the library's own text after it).
class PlatformError : public Error {
public:
    explicit PlatformError(std::string description, FailureCause cause = FailureCause::other)
        : description_(std::move(description)), cause_(cause)
    {
    }
    std::string description() const override { return description_; }
    FailureCause cause() const override { return cause_; }

private:
    std::string description_;
    FailureCause cause_;
};

// The file being written was deleted (or its folder) before it could be finished.
class FileDeletedError : public PlatformError {
public:
    using PlatformError::PlatformError;
};

// The user ended the capture through the desktop itself (its "stop sharing" button): a stop
// as by the application's own, not a failure.
class CaptureEndedByUser : public PlatformError {
public:
    using PlatformError::PlatformError;
};

// The text to show for any captured exception: Error::description(), what() for other
// standard exceptions.
std::string describe(const std::exception_ptr& error);
// The cause an Error carries; `other` for anything else.
FailureCause causeOf(const std::exception_ptr& error);

}  // namespace tarvo
