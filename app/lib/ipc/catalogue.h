// The IPC command catalogue: the fixed set of commands the front end may call.
//
// Each `CommandSpec` is one row of app/lib/ipc/commands.tsv: the exact name, the kind, the owning
// subsystem, the front-end arguments in the order their handler reads them, the result and the
// injected values. The table is generated at build time from that file (catalogue_gen.cpp), so the
// file is the only list of commands; nothing in C++ repeats it.
//
//   if (const CommandSpec* spec = find_command(name)) {
//     for (const ArgSpec& arg : spec->args) read(arg.key, arg.type, arg.optional);
//   }
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kelvane::ipc {

// Synchronous and inline commands answer on the dispatching thread before the dispatcher
// returns; an asynchronous one is moved into a task and answers from there.
enum class CommandKind : std::uint8_t { Sync, Async, Inline };

// The JSON form each front-end argument accepts.
enum class ArgType : std::uint8_t {
  Text,        // a string
  Bool,        // true or false
  U16,         // a non-negative integer within 16 bits
  U32,         // ... 32 bits
  U64,         // ... 64 bits
  I64,         // an integer within signed 64 bits
  Number,      // any JSON number, as a double
  TextList,    // an array of strings
  Json,        // any JSON value, unchanged
  Record,      // a named record or enumeration; its form is its owner's (`record` names it)
  RecordList,  // an array of such records
};

struct ArgSpec {
  std::string_view key;  // the camelCase member name, matched exactly
  ArgType type = ArgType::Text;
  bool optional = false;      // absent or null gives no value
  std::string_view record{};  // the record's name for Record and RecordList, else empty
};

// The values the shell supplies to a handler besides its arguments, as bits of `CommandSpec`.
enum InjectedBit : std::uint8_t {
  kInjectState = 1U << 0,     // S: the application state, parameter "state"
  kInjectDev = 1U << 1,       // D: the dev-server manager, parameter "dev"
  kInjectTerminal = 1U << 2,  // T: the terminal manager, parameter "term"
  kInjectApp = 1U << 3,       // A: the application handle, parameter "app"
  kInjectWindow = 1U << 4,    // W: the calling window, parameter "window"
};

struct CommandSpec {
  std::string_view name;
  CommandKind kind = CommandKind::Sync;
  std::string_view owner;  // the handling subsystem, e.g. "agent_runtime", "shell"
  std::span<const ArgSpec> args;
  bool raw_body = false;  // takes the call's raw bytes and headers instead of JSON arguments
  std::string_view result;
  bool answers_on_success = true;  // false: the handler restarts the application instead
  std::uint8_t injected = 0;       // InjectedBit values

  [[nodiscard]] bool injects(InjectedBit bit) const { return (injected & bit) != 0; }
};

// Every command, ordered by name (bytes).
[[nodiscard]] std::span<const CommandSpec> catalogue();

// The command whose name equals `name` byte for byte, or null. Compares lengths first and bytes
// only between names of equal length; never allocates.
[[nodiscard]] const CommandSpec* find_command(std::string_view name);

// The commands whose handler this build does not have yet (app/lib/ipc/pending_commands.txt), in
// name order. Every name is in the catalogue; the generator refuses the build otherwise.
[[nodiscard]] std::span<const std::string_view> pending_commands();
[[nodiscard]] bool is_pending(std::string_view name);

}  // namespace kelvane::ipc
