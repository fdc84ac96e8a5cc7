// The embedder's single error type: every step of loading and encoding
// reports one of these, and only the Python binding turns it into an
// exception.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace oxa::embed::error {

// The system reads a name only up to its first NUL, so a path holding one
// would stand for another file: such a path is refused with this text before
// anything is opened, created or removed.
inline constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";
inline bool has_nul(std::string_view path) noexcept { return path.find('\0') != std::string_view::npos; }

class EmbedError : public std::exception {
 public:
  enum class Kind { Tensor, Tokenizer, Hub, ThreadPool };

  EmbedError(Kind kind, std::string message)
      : kind_(kind), message_(std::move(message)), display_(std::string(prefix(kind)) + message_) {}

  static EmbedError tensor(std::string m) { return {Kind::Tensor, std::move(m)}; }
  static EmbedError tokenizer(std::string m) { return {Kind::Tokenizer, std::move(m)}; }
  static EmbedError hub(std::string m) { return {Kind::Hub, std::move(m)}; }
  static EmbedError thread_pool(std::string m) { return {Kind::ThreadPool, std::move(m)}; }

  Kind kind() const noexcept { return kind_; }
  // The payload without the kind's prefix.
  const std::string& message() const noexcept { return message_; }
  // The display text: the kind's prefix followed by the payload.
  const std::string& display() const noexcept { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }

  static constexpr std::string_view prefix(Kind k) noexcept {
    switch (k) {
      case Kind::Tensor: return "blis tensor error: ";
      case Kind::Tokenizer: return "tokenizer error: ";
      case Kind::Hub: return "hf-hub client error: ";
      case Kind::ThreadPool: return "thread pool error: ";
    }
    return "";
  }

 private:
  Kind kind_;
  std::string message_;
  std::string display_;
};

}  // namespace oxa::embed::error
