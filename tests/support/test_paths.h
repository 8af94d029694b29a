// The absolute paths that test programs read: helper programs of the build, files of the
// repository and what scripts/setup installs under .cache. A program defines the ones it uses
// with kelvane_test_path (cmake/toolchain.cmake) in one generated source of the build folder, so
// that no other source's compile command names the checkout; a name that a program's CMakeLists
// does not give is a link error there.
//
//   kelvane_test_path(vintrel_capabilities_mcp_tests kMcpFixtures
//                     ${PROJECT_SOURCE_DIR}/tests/fixtures/mcp)          (CMakeLists.txt)
//   const std::filesystem::path script =
//       std::filesystem::path(kelvane::test_paths::kMcpFixtures) / "scripted_server.sh";
#pragma once

namespace kelvane::test_paths {

// Programs of the build that the tests start.
extern const char kKelvaneProgram[];       // the application itself
extern const char kIpcHarness[];           // the platform layer driven over its IPC
extern const char kStartupChild[];         // runs the start-up in a process of its own
extern const char kWatchdogChild[];        // exits under the exit watchdog
extern const char kInflightChild[];        // records an unfinished turn and dies
extern const char kSaveCrashChild[];       // is killed while it saves a session
extern const char kOpenChild[];            // opens the session database beside others
extern const char kOrphanChild[];          // leaves a child behind in its process group
extern const char kSecretsChild[];         // reports what a started process inherits
extern const char kLockChild[];            // holds a workspace checkpoint's lock
extern const char kWebFetchNetnsChecks[];  // the page fetch's checks in a network namespace
extern const char kConformanceClient[];    // the MCP client of the conformance suite
extern const char kBundleGen[];            // the front-end bundle generator
extern const char kEventsGen[];            // the front-end events header generator

// Files and folders of the repository.
extern const char kSourceRoot[];         // the checkout itself
extern const char kFrontendFixture[];    // tests/fixtures/frontend_dist
extern const char kLauncherIcon[];       // the workspace launcher's icon fixture
extern const char kGoldenTranscript[];   // a session's display events, as the front end reads them
extern const char kSseFixtures[];        // server-sent event streams of the OpenAI-style API
extern const char kStreamTranscripts[];  // recorded provider streams
extern const char kCodeintelFixtures[];  // sources of the code-intelligence tests
extern const char kMcpFixtures[];        // the scripted MCP servers
extern const char kConformanceBaseline[];  // the MCP conformance suite's expected failures
extern const char kPbbp2Proto[];           // the Feishu long connection's frame schema

// Scripts of the repository that play a peer or an oracle.
extern const char kTelegramEmulatorScript[];  // the Telegram Bot API emulator
extern const char kDingtalkSdkPeer[];         // DingTalk's stream SDK as the peer
extern const char kFeishuPeer[];              // encodes and decodes frames with protobufjs
extern const char kDeepseekOracle[];          // the npm tokenizer's own counts
extern const char kGitHttpServer[];           // git's smart HTTP over loopback

// Packages and programs that scripts/setup installs under .cache; their tests say so when
// they are missing.
extern const char kMcpServersDir[];       // the MCP reference servers' node_modules
extern const char kTelegramTestApiDir[];  // telegram-test-api's node_modules
extern const char kBotPeersDir[];         // the chat platforms' SDKs
extern const char kProtobufjsDir[];       // protobufjs's node_modules
extern const char kLanguageServersBin[];  // the language servers' node_modules/.bin
extern const char kAstGrepDir[];          // the folder of the ast-grep program

}  // namespace kelvane::test_paths
