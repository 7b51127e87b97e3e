// Module anchor of libnodrix.so; the engine's sources live beside it.
namespace nodrix_internal {
int ModuleAnchor() { return 0; }
}  // namespace nodrix_internal
