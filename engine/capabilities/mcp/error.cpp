#include "engine/capabilities/mcp/error.h"

#include <array>
#include <string_view>

namespace vintrel::mcp {

McpError McpError::context(std::string text) && {
  chain.insert(chain.begin(), std::move(text));
  return std::move(*this);
}

McpError McpError::context(std::string text) const& {
  McpError copy = *this;
  return std::move(copy).context(std::move(text));
}

const std::string& McpError::outermost() const {
  static const std::string kEmpty;
  return chain.empty() ? kEmpty : chain.front();
}

std::string McpError::message() const {
  std::string joined;
  for (const std::string& link : chain) {
    if (!joined.empty()) joined += ": ";
    joined += link;
  }
  return joined;
}

}  // namespace vintrel::mcp
