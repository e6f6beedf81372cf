#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tarvo {

// A message of the desktop's own, shown outside the application's windows.
struct Notification {
    struct Action {
        std::string key;    // what comes back when it is chosen
        std::string label;  // what the user reads
    };
    std::string summary;
    std::string body;
    std::vector<Action> actions;
};

// The desktop's notification service.
class Notifications {
public:
    // Runs on the main thread with the key of the action the user chose.
    using ActionHandler = std::function<void(const std::string& key)>;

    virtual ~Notifications() = default;
    // Shows `notification` without waiting for the desktop: where no notification service
    // answers, nothing happens and nothing is reported. `onAction` runs for each action the
    // user chooses while the notification is shown.
    virtual void show(const Notification& notification, ActionHandler onAction) = 0;
};

}  // namespace tarvo
