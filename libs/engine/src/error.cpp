#include "oxa/engine/error.hpp"

namespace oxa::engine::error {

EngineError::EngineError(Kind kind, std::string message, std::uint8_t corruption_kind)
    : kind_(kind), corruption_kind_(corruption_kind), message_(std::move(message)) {
  switch (kind_) {
    case Kind::StorageCorruption: text_ = "storage corruption: " + message_; break;
    case Kind::StorageIo: text_ = "storage io error: " + message_; break;
    default: text_ = message_; break;
  }
}

EngineError EngineError::storage_corruption(std::string message, std::uint8_t corruption_kind) {
  return EngineError(Kind::StorageCorruption, std::move(message), corruption_kind);
}

EngineError EngineError::from_store(const oxa::store::error::StoreError& e) {
  using SK = oxa::store::error::Kind;
  switch (e.kind()) {
    case SK::Io: return storage_io(e.text());
    case SK::CrcMismatch: return storage_corruption(e.text(), 0);
    case SK::FreelistCorruption: return storage_corruption(e.text(), 1);
    case SK::Integrity: return storage_corruption(e.text(), 2);
    case SK::PageOutOfBounds: return storage_corruption(e.text(), 3);
    case SK::SnapshotFence: return snapshot_fence(e.text());
    // Not a fault of the storage: the file the writer holds is no longer the
    // database its path names, and the caller must open that one again.
    case SK::Replaced: return operational(e.text());
  }
  // A store kind this engine does not know is a corrupt value, not a case to
  // guess at; keep the text so nothing is lost.
  return storage_corruption(e.text(), 2);
}

}  // namespace oxa::engine::error
