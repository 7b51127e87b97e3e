/*
 * Owns the engines by address: create() builds one from the process settings and stores it,
 * destroy() moves it out and deletes it. The map is touched only under registryMutex(), which also
 * guards those settings, while engines are deleted after the lock is released.
 */
#include "engine/EngineRegistry.h"

#include "engine/EngineSettings.h"
#include "log/LogSink.h"

namespace strova {

EngineRegistry& EngineRegistry::instance() {
  // The sink and the registry mutex are built first so that they outlive the registry:
  // engines still registered at unload log their teardown.
  LogSink::instance();
  registryMutex();
  static EngineRegistry registry;
  return registry;
}

EngineRegistry::~EngineRegistry() {
  std::map<quvix::IMediaEngine*, std::unique_ptr<MediaEngine>> remaining;
  {
    std::lock_guard<std::mutex> lock(registryMutex());
    remaining.swap(m_engines);
  }
  remaining.clear();
}

quvix::IMediaEngine* EngineRegistry::create(EngineConfig config) {
  std::lock_guard<std::mutex> lock(registryMutex());
  const EngineSettings& settings = engineSettingsLocked();
  // Whatever the caller put in these four fields is overwritten. The engine keeps its own const
  // copy, so later setting changes do not reach it.
  config.min_port = settings.min_port;
  config.max_port = settings.max_port;
  config.hw_acc = settings.hw_acc;
  config.use_ping_test = settings.use_ping_test;
  auto engine = std::make_unique<MediaEngine>(config);
  // The key is the interface pointer, the same address the caller gets back and later passes to
  // destroy().
  quvix::IMediaEngine* address = engine.get();
  m_engines[address] = std::move(engine);
  return address;
}

void EngineRegistry::destroy(quvix::IMediaEngine* engine) {
  std::unique_ptr<MediaEngine> owned;
  {
    std::lock_guard<std::mutex> lock(registryMutex());
    auto it = m_engines.find(engine);
    if (it == m_engines.end()) return;
    owned = std::move(it->second);
    m_engines.erase(it);
  }
  owned.reset();
}

size_t EngineRegistry::size() {
  std::lock_guard<std::mutex> lock(registryMutex());
  return m_engines.size();
}

}  // namespace strova
