// The graph library's error: every complaint about a CSR input. Its text
// (what()) is the display text the binding raises as ValueError.
#pragma once

#include <stdexcept>
#include <string>

namespace oxa::graph::error {

class GraphError : public std::exception {
 public:
  enum class Kind { InvalidNode };

  static GraphError invalid_node(std::string message) { return GraphError(Kind::InvalidNode, std::move(message)); }

  Kind kind() const noexcept { return kind_; }
  // The message without the display prefix.
  const std::string& message() const noexcept { return message_; }
  // "invalid node id: " followed by the message.
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  GraphError(Kind kind, std::string message)
      : kind_(kind), message_(std::move(message)), display_("invalid node id: " + message_) {}
  Kind kind_;
  std::string message_;
  std::string display_;
};

}  // namespace oxa::graph::error
