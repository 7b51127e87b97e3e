#include "signalling/SignalTlsSettings.h"

#include <mutex>

namespace strova {
namespace {

std::mutex& settingsMutex() {
  static std::mutex mutex;
  return mutex;
}

SignalTlsSettings& settingsLocked() {
  static SignalTlsSettings settings;
  return settings;
}

}  // namespace

SignalTlsSettings signalTlsSettings() {
  std::lock_guard<std::mutex> lock(settingsMutex());
  return settingsLocked();
}

void setSignalTlsSettings(const SignalTlsSettings& settings) {
  std::lock_guard<std::mutex> lock(settingsMutex());
  settingsLocked() = settings;
}

}  // namespace strova
