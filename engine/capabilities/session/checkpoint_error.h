// WorkspaceCheckpointError: every failure of the rewind store, with its display text.
//
// The store's operations (open, capture, diff, restore, compensation, retention) return it; the
// host turns `display()` into what the user sees, and turns `WorkspaceChanged` into a question.
//
//   WorkspaceCheckpointError error = WorkspaceCheckpointError::Git{"write rewind tree", "boom"};
//   error.display();  // "write rewind tree failed: boom"
//   if (const auto* changed = error.get_if<WorkspaceCheckpointError::WorkspaceChanged>()) ask();
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/kernel/variant_form.h"

namespace vintrel::session {

// The texts the store makes itself.
inline constexpr std::string_view kRequiresGitWorktree = "code rewind requires a Git worktree";
inline constexpr std::string_view kInsufficientDisk =
    "insufficient free disk for a safe rewind (need \u22652 GiB)";

// The fixed labels of `Git` errors.
inline constexpr std::string_view kGitOpInitialize = "initialize rewind store";
inline constexpr std::string_view kGitOpCommand = "workspace checkpoint git command";
inline constexpr std::string_view kGitOpListFiles = "list workspace files";
inline constexpr std::string_view kGitOpWriteTree = "write rewind tree";

struct WorkspaceCheckpointError : kernel::FormAccess<WorkspaceCheckpointError> {
  // Shown as the message itself.
  struct Unsupported {
    std::string message;
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  // Shown as the message itself.
  struct InsufficientDisk {
    std::string message;
    friend bool operator==(const InsufficientDisk&, const InsufficientDisk&) = default;
  };
  // "{path}: {source}"; `source` is the operating system's text for the error.
  struct Io {
    std::filesystem::path path;
    std::string source;
    friend bool operator==(const Io&, const Io&) = default;
  };
  // "{operation} failed: {detail}".
  struct Git {
    std::string operation;
    std::string detail;
    friend bool operator==(const Git&, const Git&) = default;
  };
  // "unsafe workspace checkpoint path: {text}". `text` may be a file name's own bytes, which need
  // not be UTF-8; the display replaces invalid bytes.
  struct UnsafePath {
    std::string text;
    friend bool operator==(const UnsafePath&, const UnsafePath&) = default;
  };
  // "workspace changed after checkpoint: {paths joined by ", "}". The paths are the files' own
  // bytes, so that a caller can hand them back to `compensate`; the display replaces invalid bytes.
  struct WorkspaceChanged {
    std::vector<std::string> paths;
    friend bool operator==(const WorkspaceChanged&, const WorkspaceChanged&) = default;
  };
  // "rewind ledger persistence failed: {message}"; made by callers that record rewind points
  // next to a restore, never by the store.
  struct LedgerPersistence {
    std::string message;
    friend bool operator==(const LedgerPersistence&, const LedgerPersistence&) = default;
  };
  // "{restore_error}; rewind compensation failed: {compensation_error}".
  struct CompensationFailed {
    std::string restore_error;
    std::string compensation_error;
    friend bool operator==(const CompensationFailed&, const CompensationFailed&) = default;
  };

  using Form = std::variant<Unsupported, InsufficientDisk, Io, Git, UnsafePath, WorkspaceChanged,
                            LedgerPersistence, CompensationFailed>;

  template <kernel::FormOf<Form> F>
  WorkspaceCheckpointError(F&& form) : form(std::forward<F>(form)) {}  // NOLINT: implicit

  // `Io` with the operating system's text for `errno_value`.
  [[nodiscard]] static WorkspaceCheckpointError io(std::filesystem::path path, int errno_value);

  [[nodiscard]] std::string display() const;

  friend bool operator==(const WorkspaceCheckpointError&,
                         const WorkspaceCheckpointError&) = default;

  Form form;
};

}  // namespace vintrel::session
