/*
 * Builds one or more samples of each error kind in a table and compares the text from display()
 * with the exact expected message, so any change of wording must be made here too.
 */
#include "engine/capabilities/session/checkpoint_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace vintrel::session {
namespace {

using Error = WorkspaceCheckpointError;

TEST(CheckpointErrorTest, DisplaysEachVariant) {
  struct Case {
    std::string_view name;
    Error error;
    std::string_view text;
  };
  // Error::io takes an errno value and must yield its system text, while Error::Io is given the
  // text directly. Invalid UTF-8 bytes are replaced, not dropped: the lone \xE9 in caf\xE9.txt
  // comes out as \xEF\xBF\xBD, which is U+FFFD. A hex escape swallows every hex digit after it, so
  // keep a non-hex character behind one.
  const Case cases[] = {
      {"unsupported", Error::Unsupported{std::string(kRequiresGitWorktree)},
       "code rewind requires a Git worktree"},
      {"insufficient disk", Error::InsufficientDisk{std::string(kInsufficientDisk)},
       "insufficient free disk for a safe rewind (need \u22652 GiB)"},
      {"io", Error::io("/store/operation.lock", EACCES),
       "/store/operation.lock: Permission denied"},
      {"io with a non-UTF-8 path", Error::Io{"/s/\xFF", "No such file or directory"},
       "/s/\xEF\xBF\xBD: No such file or directory"},
      {"git", Error::Git{std::string(kGitOpWriteTree), "git returned an empty tree id"},
       "write rewind tree failed: git returned an empty tree id"},
      {"unsafe path", Error::UnsafePath{"../x"}, "unsafe workspace checkpoint path: ../x"},
      {"workspace changed", Error::WorkspaceChanged{{"a.txt", "dir/b.txt"}},
       "workspace changed after checkpoint: a.txt, dir/b.txt"},
      {"workspace changed, a non-UTF-8 name", Error::WorkspaceChanged{{"caf\xE9.txt", "b"}},
       "workspace changed after checkpoint: caf\xEF\xBF\xBD.txt, b"},
      {"ledger", Error::LedgerPersistence{"disk full"},
       "rewind ledger persistence failed: disk full"},
      {"compensation", Error::CompensationFailed{"first", "second"},
       "first; rewind compensation failed: second"},
  };
  for (const Case& c : cases) {
    // Names the row in failure output; EXPECT_EQ does not stop the loop, so one run can report
    // several bad rows.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.text);
  }
}

}  // namespace
}  // namespace vintrel::session
