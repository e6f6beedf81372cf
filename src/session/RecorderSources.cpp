// Listing what to record into the source catalogue, and the screen-capture permission.
#include "session/Recorder.h"

#include "platform/Error.h"

#include <QCoroFuture>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

namespace tarvo {

QCoro::Task<> Recorder::loadSources()
{
    // One listing at a time, and none while a recording is being prepared, runs or is saved.
    if (catalogue_.loading() || !session_.canChangeSettings())
        co_return;
    catalogue_.setLoading(true);
    emit changed();

    std::optional<ShareableContent> content;
    std::exception_ptr failure;
    try {
        content = co_await services_.capture.shareableContent(true, true);
    } catch (...) {
        failure = std::current_exception();
    }

    if (!content) {
        // The lists and the choice stay as they were.
        catalogue_.readPermission();
        if (causeOf(failure) == FailureCause::permission)
            catalogue_.setPermissionMissing(true);
        emit changed();
        publish(error_, catalogue_.listingFailure(failure));
        catalogue_.setLoading(false);
        emit changed();
        co_return;
    }

    catalogue_.take(std::move(*content));
    emit changed();
    if (const uint32_t kept = catalogue_.keptDisplay(settings_.displayID());
        kept != settings_.displayID() || !settings_.region())
        setDisplayID(kept);
    setWindowID(catalogue_.keptWindow(settings_.windowID()));
    publish(error_, std::nullopt);
    catalogue_.setLoading(false);
    emit changed();
}

QCoro::Task<> Recorder::autoLoadIfAuthorized()
{
    catalogue_.readPermission();
    emit changed();
    if (catalogue_.permissionGranted() && catalogue_.displays().empty())
        co_await loadSources();
}

QCoro::Task<> Recorder::loadInputs()
{
    if (!services_.listInputs)
        co_return;
    // Made before the co_await: GCC 12 destroys a lambda's captures twice when the lambda is a
    // temporary inside the awaited expression.
    QFuture<std::vector<AudioInputDevice>> listing = QtConcurrent::run([list = services_.listInputs] {
        try {
            return list();
        } catch (...) {
            return std::vector<AudioInputDevice>();  // no server: no inputs to offer
        }
    });
    // The window may close and the application quit while a hung server is waited for.
    const QPointer<Recorder> self(this);
    const uint64_t number = catalogue_.beginInputListing();
    std::vector<AudioInputDevice> inputs = co_await listing;
    if (self && catalogue_.takeInputs(number, std::move(inputs)))
        emit changed();
}

std::unique_ptr<PixelBuffer> Recorder::selectedDisplayPicture() const
{
    const auto display = selectedDisplay();
    return display ? services_.capture.stillPicture(*display) : nullptr;
}

void Recorder::openPermissions() { services_.workspace.openScreenCapturePrivacySettings(); }

void Recorder::chooseSourceAgain() { services_.capture.forgetSourceChoice(); }

bool Recorder::desktopChoosesSource() const { return services_.capture.desktopChoosesSource(); }

}  // namespace tarvo
