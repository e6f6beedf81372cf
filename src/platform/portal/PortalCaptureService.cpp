#include "platform/portal/PortalCaptureService.h"

#include "platform/Error.h"
#include "platform/portal/PortalCapture.h"
#include "platform/portal/PortalScreens.h"
#include "platform/portal/PortalStream.h"
#include "platform/portal/ScreenCast.h"
#include "platform/portal/WaylandOutputs.h"

namespace tarvo::portal {

namespace {

using namespace std::chrono_literals;

// A copy takes a few milliseconds; the stream's thread waits for it, so it is kept short.
constexpr auto kScreenCopyTimeout = 500ms;

std::string tokenKey(bool window)
{
    return window ? "portalRestoreToken/window" : "portalRestoreToken/monitor";
}

}  // namespace

PortalCaptureService::PortalCaptureService(ComputerSoundFactory makeAudio, Preferences& preferences)
    : makeAudio_(std::move(makeAudio)), preferences_(preferences)
{
}

PortalCaptureService::~PortalCaptureService() = default;

QCoro::Task<ShareableContent> PortalCaptureService::shareableContent(bool, bool)
{
    readScreenCastOffer();  // says so when the desktop has no ScreenCast portal
    // Once the desktop has chosen, its stream's size is the size of what will be recorded.
    std::optional<PipeWireStream::Size> chosenSize;
    if (chosen_)
        chosenSize = chosen_->size();

    ShareableContent content;
    for (const ScreenRecord& screen : screenRecords()) {
        auto display = std::make_shared<Display>();
        display->displayID = screen.id;
        display->width = chosenSize && !chosenFor_->window ? chosenSize->width : screen.width;
        display->height = chosenSize && !chosenFor_->window ? chosenSize->height : screen.height;
        display->frame = Rect{screen.x, screen.y, static_cast<double>(display->width),
                              static_cast<double>(display->height)};
        content.displays.push_back(std::move(display));
    }
    // Offered even where the portal cannot record a window: choosing it then says so.
    {
        auto window = std::make_shared<Window>();
        window->windowID = kChosenWindowID;
        window->title = kChosenWindowTitle;
        const bool sized = chosenSize && chosenFor_->window;
        // Listed before any choice, so it needs a size a window list accepts.
        window->frame = Rect{0, 0, sized ? static_cast<double>(chosenSize->width) : 1280.0,
                             sized ? static_cast<double>(chosenSize->height) : 720.0};
        window->owningApplication = RunningApplication{"系统对话框", "org.freedesktop.portal.Desktop", 0};
        content.windows.push_back(std::move(window));
    }
    co_return content;
}

bool PortalCaptureService::preflightScreenCaptureAccess()
{
    try {
        readScreenCastOffer();
        return true;
    } catch (...) {
        return false;
    }
}

QCoro::Task<> PortalCaptureService::confirmSource(SourceRequest request)
{
    // A choice left from a start that was cancelled is not this one.
    releaseConfirmedSource();
    auto capture = co_await openCapture(request);
    chosen_ = std::move(capture);
    chosenFor_ = request;
}

void PortalCaptureService::releaseConfirmedSource()
{
    chosen_.reset();
    chosenFor_.reset();
}

void PortalCaptureService::forgetSourceChoice()
{
    preferences_.setString(tokenKey(false), "");
    preferences_.setString(tokenKey(true), "");
}

QCoro::Task<std::unique_ptr<PortalCapture>> PortalCaptureService::openCapture(SourceRequest request)
{
    std::optional<QString> token;
    if (const auto stored = preferences_.string(tokenKey(request.window)); stored && !stored->empty())
        token = QString::fromStdString(*stored);
    StartedScreenCast cast = co_await startScreenCast(request, token);
    if (cast.restoreToken)
        preferences_.setString(tokenKey(request.window), cast.restoreToken->toStdString());
    // A still screen's only picture, on desktops that send none of it. A window's picture
    // cannot be told from its screen's, so a window waits for the desktop's own.
    PortalCapture::ScreenCopier copyScreen;
    if (!request.window)
        copyScreen = [withPointer = request.showsCursor](PipeWireStream::Size size) {
            return copyWaylandOutput({}, size.width, size.height, withPointer, kScreenCopyTimeout);
        };
    co_return std::make_unique<PortalCapture>(std::move(cast.session), cast.node, request.maxFps,
                                              std::move(copyScreen));
}

std::unique_ptr<PixelBuffer> PortalCaptureService::stillPicture(const Display& display)
{
    for (const ScreenRecord& screen : screenRecords())
        if (screen.id == display.displayID)
            return copyWaylandOutput(screen.name, display.width, display.height, false, kScreenCopyTimeout);
    return copyWaylandOutput({}, display.width, display.height, false, kScreenCopyTimeout);
}

std::unique_ptr<Stream> PortalCaptureService::makeStream(const ContentFilter& filter,
                                                         const StreamConfiguration& configuration,
                                                         StreamDelegate* delegate)
{
    std::unique_ptr<PortalCapture> chosen;
    if (chosenFor_ && chosenFor_->window == (filter.window() != nullptr))
        chosen = std::move(chosen_);
    chosen_.reset();
    chosenFor_.reset();
    return std::make_unique<PortalStream>(
        std::move(chosen), [this](SourceRequest request) { return openCapture(request); }, filter, configuration,
        delegate, makeAudio_);
}

}  // namespace tarvo::portal
