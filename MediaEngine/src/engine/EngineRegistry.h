#pragma once
// The process-wide registry that owns every engine, keyed by the engine's address. Engines
// enter it only through the factories and leave it only through DestroyStrovaEngine.
#include <map>
#include <memory>

#include "engine/MediaEngine.h"

namespace strova {

class EngineRegistry {
 public:
  static EngineRegistry& instance();

  // Constructs an engine with the current port range, decoding configuration and ping-test
  // flag (under the registry mutex) and registers it.
  quvix::IMediaEngine* create(EngineConfig config);
  // Takes the engine out of the registry and deletes it outside the mutex; unknown
  // addresses are ignored.
  void destroy(quvix::IMediaEngine* engine);
  size_t size();

 private:
  EngineRegistry() = default;
  ~EngineRegistry();

  std::map<quvix::IMediaEngine*, std::unique_ptr<MediaEngine>> m_engines;
};

}  // namespace strova
