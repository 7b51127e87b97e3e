// Module anchor of libstrova.so; the engine's sources live beside it.
namespace strova_internal {
int ModuleAnchor() { return 0; }
}  // namespace strova_internal
