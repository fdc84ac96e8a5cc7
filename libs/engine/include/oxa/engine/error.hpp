// The SQL engine's single error type. Every failure of the lexer, parser,
// planner and catalog is thrown as an EngineError; the Python layer maps the
// variant to an exception class and uses the display text as its message.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "oxa/store/error.hpp"

namespace oxa::engine::error {

class EngineError : public std::exception {
 public:
  enum class Kind : std::uint8_t {
    Operational = 0,
    Execution = 1,
    Programming = 2,
    Integrity = 3,
    StorageCorruption = 4,
    StorageIo = 5,
    SnapshotFence = 6,
  };

  static EngineError operational(std::string message) { return EngineError(Kind::Operational, std::move(message)); }
  static EngineError execution(std::string message) { return EngineError(Kind::Execution, std::move(message)); }
  static EngineError programming(std::string message) { return EngineError(Kind::Programming, std::move(message)); }
  static EngineError integrity(std::string message) { return EngineError(Kind::Integrity, std::move(message)); }
  // corruption_kind: 0 checksum mismatch, 1 freelist corruption, 2 integrity
  // violation, 3 page out of bounds.
  static EngineError storage_corruption(std::string message, std::uint8_t corruption_kind);
  static EngineError storage_io(std::string message) { return EngineError(Kind::StorageIo, std::move(message)); }
  static EngineError snapshot_fence(std::string message) {
    return EngineError(Kind::SnapshotFence, std::move(message));
  }
  // The engine error a failed store call ends the statement with; the message
  // is the store error's display text unchanged.
  static EngineError from_store(const oxa::store::error::StoreError& e);

  Kind kind() const noexcept { return kind_; }
  // The message without the variant's prefix.
  const std::string& message() const noexcept { return message_; }
  // Meaningful for StorageCorruption only.
  std::uint8_t corruption_kind() const noexcept { return corruption_kind_; }
  // The display text: what users see and what embedding messages quote.
  const std::string& text() const noexcept { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  EngineError(Kind kind, std::string message, std::uint8_t corruption_kind = 0);
  Kind kind_;
  std::uint8_t corruption_kind_;
  std::string message_;
  std::string text_;
};

// Runs a store call; a store failure ends it as the engine error it maps to.
template <class F>
auto store_call(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const oxa::store::error::StoreError& e) {
    throw EngineError::from_store(e);
  }
}

}  // namespace oxa::engine::error
