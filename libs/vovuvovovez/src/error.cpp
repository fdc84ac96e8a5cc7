/*
 * Builds the engine's errors with their display text, translates store errors into them, and
 * quotes text for messages. Quoting decodes the text and lets is_printable decide which characters
 * need a numeric escape.
 */
#include "vovuvovovez/error.hpp"

#include <utf8proc.h>

#include <cstdio>

#include "text.hpp"

namespace vovuvovovez::error {

EngineError::EngineError(Kind kind, std::string message, std::uint8_t corruption_kind)
    : kind_(kind), corruption_kind_(corruption_kind), message_(std::move(message)) {
  // Reads message_, since the parameter has already been moved from. A corruption message "x"
  // becomes "storage corruption: x".
  switch (kind_) {
    case Kind::StorageCorruption: text_ = "storage corruption: " + message_; break;
    case Kind::StorageIo: text_ = "storage io error: " + message_; break;
    default: text_ = message_; break;
  }
}

EngineError EngineError::storage_corruption(std::string message, std::uint8_t corruption_kind) {
  return EngineError(Kind::StorageCorruption, std::move(message), corruption_kind);
}

// Corruption codes 0 to 3 tell the store's causes apart; an unknown kind shares code 2 with
// Integrity.
EngineError EngineError::from_store(const rerivovuro::error::StoreError& e) {
  using SK = rerivovuro::error::Kind;
  switch (e.kind()) {
    case SK::Io: return storage_io(e.text());
    case SK::CrcMismatch: return storage_corruption(e.text(), 0);
    case SK::FreelistCorruption: return storage_corruption(e.text(), 1);
    case SK::Integrity: return storage_corruption(e.text(), 2);
    case SK::PageOutOfBounds: return storage_corruption(e.text(), 3);
    case SK::SnapshotFence: return snapshot_fence(e.text());
  }
  // A store kind this engine does not know is a corrupt value, not a case to
  // guess at; keep the text so nothing is lost.
  return storage_corruption(e.text(), 2);
}

bool is_printable(char32_t c) noexcept {
  // Must come before the category test, which rejects space separators: U+0020 passes, U+00A0 does
  // not.
  if (c == U' ') return true;
  // Also keeps the cast to a signed type below from turning negative.
  if (c > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return false;
    default: return true;
  }
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char32_t c : text::decode(text)) {
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (is_printable(c)) {
          text::append_utf8(out, c);
        } else {
          char buf[16];
          int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out.append(buf, static_cast<std::size_t>(n));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace vovuvovovez::error
