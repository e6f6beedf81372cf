#pragma once

#include "platform/Preferences.h"

#include <QSettings>

namespace tarvo {

// The user's preferences in QSettings' native store ($XDG_CONFIG_HOME/tarvo-capture/tarvo-capture.conf).
class SettingsPreferences : public Preferences {
public:
    SettingsPreferences();

    std::optional<std::string> string(const std::string& key) const override;
    void setString(const std::string& key, const std::string& value) override;

private:
    QSettings settings_;
};

}  // namespace tarvo
