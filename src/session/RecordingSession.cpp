#include "session/RecordingSession.h"

namespace tarvo {

RecordingSession::RecordingSession(Phase phase, bool startTask)
    : phase_(phase),
      startTask_(startTask ? std::optional<CancelToken>(CancelToken()) : std::nullopt)
{
}

bool RecordingSession::endStartTask(const CancelToken& token)
{
    // A cancelled task that ends late must not forget a newer start.
    if (!startTask_ || !(*startTask_ == token))
        return false;
    startTask_.reset();
    return true;
}

}  // namespace tarvo
