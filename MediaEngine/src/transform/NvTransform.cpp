/*
 * Hands out transform objects through two C functions while a registry, keyed by address, keeps
 * ownership. Callers hold plain pointers that stay valid until they are passed to the destroy
 * function.
 */
#include "transform/NvTransform.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "strova_api.h"

namespace strova {

int NvTransform::Open() { return -3; }

void NvTransform::Close() { m_handle = nullptr; }

int NvTransform::Process1() { return m_handle != nullptr ? 1 : -1; }

int NvTransform::Process2() { return m_handle != nullptr ? 1 : -1; }

int NvTransform::Process3() { return m_handle != nullptr ? 1 : -1; }

namespace {

struct TransformRegistry {
  std::mutex mutex;
  std::unordered_map<quvix::NvTransformInterface*, std::unique_ptr<quvix::NvTransformInterface>> objects;
};

TransformRegistry& transformRegistry() {
  // Built on first use, and the language makes that initialization thread-safe.
  static TransformRegistry registry;
  return registry;
}

// Built with the library.
const bool g_registryBuilt = (transformRegistry(), true);

}  // namespace
}  // namespace strova

extern "C" {

STROVA_API quvix::NvTransformInterface* RtcCreateNvTransform() {
  try {
    auto object = std::make_unique<strova::NvTransform>();
    auto& registry = strova::transformRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // The address is taken before the move, which leaves object empty.
    quvix::NvTransformInterface* address = object.get();
    registry.objects[address] = std::move(object);
    return registry.objects[address].get();
  } catch (...) {
    // Exceptions must not leave a C function, so a failed allocation or lock becomes a null
    // result.
    return nullptr;
  }
}

STROVA_API void RtcDestoryNvTransform(quvix::NvTransformInterface* transform) {
  if (transform == nullptr) return;
  auto& registry = strova::transformRegistry();
  // The same lock as in creation guards the map, since both functions change it.
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.objects.erase(transform);  // an unknown address changes nothing
}

}  // extern "C"
