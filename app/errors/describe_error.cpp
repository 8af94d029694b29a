#include "app/errors/describe_error.h"

namespace kelvane::errors {

std::string describe_error(const ChainedError& error) {
  std::string described = error.display();
  std::string last = described;
  for (const ChainedError* cause = error.source(); cause != nullptr; cause = cause->source()) {
    std::string text = cause->display();
    // Only a repeat of the text just before is dropped: A, B, A stays whole.
    if (text == last) continue;
    described += kCauseSeparator;
    described += text;
    last = std::move(text);
  }
  return described;
}

}  // namespace kelvane::errors
