#include "platform/desktop/SettingsPreferences.h"

#include <QString>
#include <QVariant>

namespace tarvo {

SettingsPreferences::SettingsPreferences()
    : settings_(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("tarvo-capture"), QStringLiteral("tarvo-capture"))
{
}

std::optional<std::string> SettingsPreferences::string(const std::string& key) const
{
    const QString name = QString::fromStdString(key);
    if (!settings_.contains(name))
        return std::nullopt;
    return settings_.value(name).toString().toStdString();
}

void SettingsPreferences::setString(const std::string& key, const std::string& value)
{
    settings_.setValue(QString::fromStdString(key), QString::fromStdString(value));
    // On disk now: a crash later in the session must not lose the user's choice.
    settings_.sync();
}

}  // namespace tarvo
