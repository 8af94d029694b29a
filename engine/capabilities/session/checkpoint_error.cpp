/*
 * Turns a failure into display text by handing the stored variant to one lambda per alternative.
 * Path bytes are decoded lossily on the way out, so the stored error keeps the original bytes.
 */
#include "engine/capabilities/session/checkpoint_error.h"

#include <system_error>

#include "engine/toolkit/utf8.h"

namespace vintrel::session {
namespace {

// Merges several lambdas into one callable; the using declaration lets overload resolution choose
// among their call operators by argument type. A variant alternative with no matching lambda stops
// `display` from compiling.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// The text is looked up here, so the error keeps a string and not the number; the `Io` value
// converts through the implicit constructor.
WorkspaceCheckpointError WorkspaceCheckpointError::io(std::filesystem::path path, int errno_value) {
  return Io{std::move(path), std::system_category().message(errno_value)};
}

std::string WorkspaceCheckpointError::display() const {
  using Error = WorkspaceCheckpointError;
  return std::visit(
      Overloaded{
          [](const Error::Unsupported& e) { return e.message; },
          [](const Error::InsufficientDisk& e) { return e.message; },
          [](const Error::Io& e) { return utf8::decode_lossy(e.path.native()) + ": " + e.source; },
          [](const Error::Git& e) { return e.operation + " failed: " + e.detail; },
          [](const Error::UnsafePath& e) {
            return "unsafe workspace checkpoint path: " + utf8::decode_lossy(e.text);
          },
          [](const Error::WorkspaceChanged& e) {
            std::string text = "workspace changed after checkpoint: ";
            for (std::size_t i = 0; i < e.paths.size(); ++i) {
              if (i > 0) text += ", ";
              text += utf8::decode_lossy(e.paths[i]);
            }
            return text;
          },
          [](const Error::LedgerPersistence& e) {
            return "rewind ledger persistence failed: " + e.message;
          },
          [](const Error::CompensationFailed& e) {
            return e.restore_error + "; rewind compensation failed: " + e.compensation_error;
          },
      },
      form);
}

}  // namespace vintrel::session
