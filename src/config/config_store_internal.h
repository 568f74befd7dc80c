// Shared between the configuration store and the site-settings file; not
// for other subsystems.
#pragma once

#include <mutex>

#include "config/config.h"

namespace lm::config_internal {

// Held by every writer of config.json and of the site-settings file for
// the whole read-change-write-publish step.
std::mutex& SettingsMutex();
// Replaces the live record (configuration write lock held only for the
// swap) and applies its trusted proxies.
void Publish(ConfigPtr cfg);
// SaveConfig with the settings mutex held.
Error SaveConfigLocked(Config cfg);
// EnsureSiteSettings with the settings mutex held.
Error EnsureSiteSettingsLocked(Config& cfg);

}  // namespace lm::config_internal
