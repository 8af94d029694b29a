// The code index over small projects in temporary folders: what it walks, how it resolves calls,
// when it rebuilds, and where it refuses a tree.
#include "engine/capabilities/codeintel/code_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/child_program.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vintrel::codeintel {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

// A file to create, with its path relative to the project folder and its full text.
struct File {
  std::string_view path;
  std::string_view text;
};

// Gives each test its own temporary HOME with projects in folders below it, and turns graphs into
// sorted, project-relative lines of text. The expected values then depend neither on where the
// temporary folder lies nor on the ids.
class CodeIndexTest : public ::testing::Test {
 protected:
  // The project folder, below a HOME of its own so that no global git excludes apply.
  fs::path project(std::string_view name = "project") const { return home_.path() / name; }

  // Puts the files below the named project folder. Files from earlier calls with the same name
  // stay there, so cases that must not mix use different names.
  void write(const std::vector<File>& files, std::string_view name = "project") const {
    for (const File& f : files) home_.write((fs::path(name) / f.path).string(), f.text);
  }

  // The ids of the graph's symbols, found through every file below `root` (listed here, not by
  // the index's walk).
  static std::vector<std::uint64_t> ids(const CodeGraph& graph, const fs::path& root) {
    std::vector<std::uint64_t> found;
    // The graph stores canonical paths, so the root is made canonical before listing. If the
    // temporary folder were reached through a symbolic link, the entries would otherwise match no
    // stored file.
    const fs::path base = canonical_or_self(root);
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
      // Null for directories and for files that gave no symbols, which are passed over. A symbol
      // added twice appears twice in its file's list, so the result may hold repeats.
      if (const auto* in_file = graph.symbols_in_file(entry.path())) {
        found.insert(found.end(), in_file->begin(), in_file->end());
      }
    }
    return found;
  }

  // "caller file:caller -> callee file:callee", project-relative, sorted.
  static std::vector<std::string> edges(const CodeGraph& graph, const fs::path& root) {
    const fs::path base = canonical_or_self(root);
    const auto shown = [&](const SymbolNode& node) {
      return fs::path(node.file).lexically_relative(base).string() + ":" + node.name;
    };
    std::vector<std::string> lines;
    const std::vector<std::uint64_t> all = ids(graph, root);
    // The set removes repeated ids, which would otherwise print the edges of such a symbol twice.
    // Repeated edges of one symbol are kept, so two calls of the same function give two lines.
    for (const std::uint64_t id : std::set<std::uint64_t>(all.begin(), all.end())) {
      const std::vector<Edge>* out = graph.callees(id);
      if (out == nullptr) continue;
      for (const Edge& edge : *out) {
        lines.push_back(shown(*graph.node(id)) + " -> " + shown(*graph.node(edge.other)));
      }
    }
    // The loop runs in id order, which says nothing about paths, so the lines are sorted to match
    // the expected lists.
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // The project-relative files that gave nodes, sorted.
  static std::vector<std::string> node_files(const CodeGraph& graph, const fs::path& root) {
    const fs::path base = canonical_or_self(root);
    std::set<std::string> files;
    for (const std::uint64_t id : ids(graph, root)) {
      files.insert(fs::path(graph.node(id)->file).lexically_relative(base).string());
    }
    return {files.begin(), files.end()};
  }

  // Builds or reuses the graph through the given index, whose cache and counters carry over
  // between calls. On failure it records the error and returns an empty graph, so callers can
  // dereference the result at once. The error text is read only when the expectation fails, as a
  // successful result holds no error.
  std::shared_ptr<const CodeGraph> build(CodeIndex& index, const fs::path& dir,
                                         IndexLimits limits = kToolIndexLimits) const {
    auto graph = index.get_limited(dir, limits);
    EXPECT_TRUE(graph.has_value()) << graph.error().message;
    return graph ? *graph : std::make_shared<const CodeGraph>();
  }

  // Must stay the first member: set_home_ and dirs_ take their paths from it when constructed, and
  // members are constructed in the order of declaration.
  TempDir home_;
  ScopedEnv set_home_{"HOME", home_.path().string()};
  // Git looks for its global excludes below XDG_CONFIG_HOME when that is set, and otherwise below
  // HOME. Unsetting it makes the temporary HOME decide.
  ScopedEnv no_xdg_{"XDG_CONFIG_HOME", std::nullopt};
  capabilities::ProductDirs dirs_{home_.path() / ".vintrel", ".vintrel"};
};

TEST_F(CodeIndexTest, ACallLinksToTheNearestDefinition) {
  struct Case {
    std::string_view name;
    std::vector<File> files;
    std::vector<std::string> edges;
  };
  // Each of the first three cases drops the nearest definition of the one before: same file, same
  // directory, same top-level directory, then the smaller path. In the components case a byte
  // comparison would pick lib-x/h.rs, because '-' sorts before '/'. By components "lib" comes
  // before "lib-x", so lib/y/h.rs wins. In the Python case other.run() inside run gives no edge
  // either, as the name would lead back to the caller itself.
  const Case cases[] = {
      {"the same file first",
       {{"src/a.rs", "fn main() {\n    render();\n}\nfn render() {}\n"},
        {"src/b.rs", "fn render() {}\n"},
        {"lib/c.rs", "fn render() {}\n"}},
       {"src/a.rs:main -> src/a.rs:render"}},
      {"then the same directory",
       {{"src/a.rs", "fn main() {\n    render();\n}\n"},
        {"src/b.rs", "fn render() {}\n"},
        {"lib/c.rs", "fn render() {}\n"}},
       {"src/a.rs:main -> src/b.rs:render"}},
      {"then the same top-level directory",
       {{"src/a.rs", "fn main() {\n    render();\n}\n"},
        {"src/deep/r.rs", "fn render() {}\n"},
        {"lib/r.rs", "fn render() {}\n"}},
       {"src/a.rs:main -> src/deep/r.rs:render"}},
      {"ties go to the smaller path",
       {{"src/a.rs", "fn main() {\n    render();\n}\n"},
        {"lib/y/h.rs", "fn render() {}\n"},
        {"lib/x/h.rs", "fn render() {}\n"}},
       {"src/a.rs:main -> lib/x/h.rs:render"}},
      {"paths compare by components, not by bytes",
       {{"src/a.rs", "fn main() {\n    render();\n}\n"},
        {"lib-x/h.rs", "fn render() {}\n"},
        {"lib/y/h.rs", "fn render() {}\n"}},
       {"src/a.rs:main -> lib/y/h.rs:render"}},
      {"a call of an unknown name leaves no trace",
       {{"a.go", "package a\n\nfunc main() {\n\tfmt.Println(1)\n}\n"}},
       {}},
      {"no self edge, also for another object's method of the same name",
       {{"a.py", "def f(n):\n    return f(n - 1)\n\nclass A:\n    def run(self, other):\n        "
                 "other.run()\n        helper()\n\ndef helper():\n    pass\n"}},
       {"a.py:run -> a.py:helper"}},
      {"only functions and methods own calls",
       {{"a.js", "const go = () => helper();\nhelper();\nfunction helper() {}\nfunction main() { "
                 "go(); }\n"},
        {"Thing.java", "class Thing {\n    Thing() { helper(); }\n    void helper() {}\n    void "
                       "run() { new Thing(); }\n}\n"},
        {"m.py", "helper()\n\ndef helper():\n    pass\n"}},
       // A constant bound to an arrow function owns no calls, yet can be called.
       {"Thing.java:run -> Thing.java:Thing", "a.js:main -> a.js:go"}},
      {"C and C++ give nodes but no edges; C#, PHP and HTML nothing",
       {{"a.c", "int add(int a) { return a; }\nint main(void) { return add(1); }\n"},
        {"b.cpp", "int helper() { return 1; }\nint run() { return helper(); }\n"},
        {"c.cs", "class Point { void Shape() {} }\n"},
        {"d.php", "<?php function area() { return 1; }\n"},
        {"e.html", "<p>main</p>\n"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // The case's position in the array names its folder, p0, p1 and so on, so the files of one
    // case cannot be resolved against those of another.
    const std::string folder = "p" + std::to_string(&c - cases);
    write(c.files, folder);
    CodeIndex index(dirs_);
    const auto graph = build(index, project(folder));
    EXPECT_EQ(edges(*graph, project(folder)), c.edges);
  }
}

TEST_F(CodeIndexTest, ATieInOneFileGoesToTheSmallerLine) {
  write({{"a.py", "def main():\n    render()\n"},
         {"b.py", "class A:\n    def render(self):\n        pass\nclass B:\n    def render(self):\n"
                  "        pass\n"}});
  CodeIndex index(dirs_);
  const auto graph = build(index, project());
  const std::vector<const SymbolNode*> main = graph->find_by_name("main");
  ASSERT_EQ(main.size(), 1u);
  // A node without calls has a null list, so this check has to come before the two dereferences
  // below.
  ASSERT_NE(graph->callees(main[0]->id), nullptr);
  ASSERT_EQ(graph->callees(main[0]->id)->size(), 1u);
  const Edge& call = graph->callees(main[0]->id)->front();
  // This is the line of the call in a.py. The 2 expected next is the line of the chosen definition
  // in b.py, and equals it by coincidence.
  EXPECT_EQ(call.line, 2u);
  EXPECT_EQ(graph->node(call.other)->line, 2u);
  // Nodes hold the canonical path, so the expected one is made canonical too.
  EXPECT_EQ(graph->node(call.other)->file, canonical_or_self(project() / "b.py").native());
}

TEST_F(CodeIndexTest, TheLanguagesOutsideTheGraphGiveNoNodes) {
  write({{"a.c", "int add(int a) { return a; }\nint main(void) { return add(1); }\n"},
         {"c.cs", "class Point { void Shape() {} }\n"},
         {"d.php", "<?php function area() { return 1; }\n"},
         {"e.html", "<p>main</p>\n"},
         {"f.pyi", "def helper(): ...\n"},
         {"g.hxx", "int run() { return 1; }\n"}});
  CodeIndex index(dirs_);
  const auto graph = build(index, project());
  EXPECT_EQ(node_files(*graph, project()), std::vector<std::string>{"a.c"});
  // The two nodes are add and main from a.c. The other five files each hold source text, yet add
  // nothing.
  EXPECT_EQ(graph->node_count(), 2u);
}

TEST_F(CodeIndexTest, NoiseHiddenIgnoredAndProductDirectoriesAreNeitherCountedNorIndexed) {
  const auto git = kelvane::testing::find_program("git");
  if (!git) GTEST_SKIP() << "git is not installed";
  write({{"src/keep.rs", "fn keep() {}\n"},
         {"node_modules/m.rs", "fn x() {}\n"},
         {"target/t.rs", "fn x() {}\n"},
         {"vendor/v.go", "package v\nfunc x() {}\n"},
         {"APPDATA/a.rs", "fn x() {}\n"},
         {"src/.venv-3.12/v.py", "def x(): pass\n"},
         {".hidden/h.rs", "fn x() {}\n"},
         {".vintrel/p.rs", "fn x() {}\n"},
         {"ignored/i.rs", "fn x() {}\n"},
         {".gitignore", "ignored/\n"},
         {"notes.txt", "fn x() {}\n"}});
  // Makes the project a git repository, so that its .gitignore applies. The temporary HOME and
  // GIT_CONFIG_NOSYSTEM keep the user's and the machine's git settings out of the result.
  const auto init = kelvane::testing::run_program(
      {git->string(), "init", "-q"}, {"HOME=" + home_.path().string(), "GIT_CONFIG_NOSYSTEM=1"}, "",
      project());
  ASSERT_EQ(init.exit_code, 0) << init.err;
  CodeIndex index(dirs_);
  // One file allowed: a skipped file that were counted would go over the limit.
  const auto graph = build(index, project(), {.max_files = 1, .max_bytes = 1 << 20});
  EXPECT_EQ(node_files(*graph, project()), std::vector<std::string>{"src/keep.rs"});
}

TEST_F(CodeIndexTest, TheRootIsWalkedWhateverItsName) {
  // A folder named .hidden or node_modules is skipped when met below a root, as the test before
  // shows. The name must not count when the folder is the root itself, or such a project would
  // give an empty graph.
  for (const std::string_view name : {"build", ".hidden", "node_modules"}) {
    SCOPED_TRACE(std::string(name));
    write({{"a.rs", "fn keep() {}\n"}}, name);
    CodeIndex index(dirs_);
    EXPECT_EQ(node_files(*build(index, project(name)), project(name)),
              std::vector<std::string>{"a.rs"});
  }
}

TEST_F(CodeIndexTest, AFifoWithASourceNameNeitherHoldsNorJoinsTheBuild) {
  write({{"a.py", "def f():\n    pass\n"}});
  // Opening a FIFO for reading normally waits until a writer opens it, and none ever does here. A
  // build that opened pipe.py as a plain source file could hang instead of failing.
  ASSERT_EQ(::mkfifo((project() / "pipe.py").c_str(), 0600), 0);
  CodeIndex index(dirs_);
  EXPECT_EQ(node_files(*build(index, project()), project()), std::vector<std::string>{"a.py"});
}

TEST_F(CodeIndexTest, CallsAtOnceEachGetTheWholeGraph) {
  write({{"a.py", "def f():\n    g()\n"},
         {"b.py", "def g():\n    h()\n"},
         {"c.py", "def h():\n    pass\n"}});
  CodeIndex index(dirs_);
  // Sized before the threads start, so each thread writes to an element of its own and the vector
  // never moves its elements while they run.
  std::vector<std::shared_ptr<const CodeGraph>> graphs(6);
  {
    // The inner scope ends the jthreads' lives, and their destructors join. The graphs are
    // therefore all written before they are read below.
    std::vector<std::jthread> threads;
    for (auto& graph : graphs) {
      // Capturing by reference is sound here although graph is a loop variable: it is itself a
      // reference, so the lambda refers to the vector's element, which outlives the threads.
      threads.emplace_back([&] { graph = *index.get_limited(project(), kToolIndexLimits); });
    }
  }
  for (const auto& graph : graphs) {
    EXPECT_EQ(edges(*graph, project()),
              (std::vector<std::string>{"a.py:f -> b.py:g", "b.py:g -> c.py:h"}));
  }
  // Compares shared pointers, so two later calls must return the very same graph object, not just
  // equal ones.
  EXPECT_EQ(build(index, project()), build(index, project()));
}

TEST_F(CodeIndexTest, AMissingDirectoryGivesAnEmptyGraph) {
  CodeIndex index(dirs_);
  const auto graph = index.get_limited(home_.path() / "missing", kToolIndexLimits);
  // A root that does not exist counts as a tree without sources, not as an error. Callers that
  // need to tell the two apart must check the folder themselves.
  ASSERT_TRUE(graph.has_value());
  EXPECT_EQ((*graph)->node_count(), 0u);
}

TEST_F(CodeIndexTest, AWarmCallReusesTheGraphAndAnEditReparsesOnlyTheEditedFile) {
  write({{"a.py", "def f():\n    g()\n"},
         {"b.py", "def g():\n    pass\n"},
         {"c.py", "def helper():\n    pass\n"},
         {"notes.txt", "one\n"}});
  CodeIndex index(dirs_);
  const auto first = build(index, project());
  // The three Python files are parsed; notes.txt is not counted. The counters add up over the life
  // of the index, so each later check is this number plus the files parsed since.
  EXPECT_EQ(index.stats().files_parsed, 3u);
  EXPECT_EQ(build(index, project()), first) << "nothing changed: the same graph";

  // The new text differs in length as well as in time, so neither the size nor the time of a text
  // file may cause a rebuild.
  home_.write("project/notes.txt", "two, longer\n");
  EXPECT_EQ(build(index, project()), first) << "a text file is no part of the fingerprint";

  // A new modification time alone (same size) rebuilds, parsing that one file.
  const fs::path b = project() / "b.py";
  // Moves the time by whole seconds, so the change shows even if times are compared at one-second
  // precision, as file_mtime reports them.
  fs::last_write_time(b, fs::last_write_time(b) + std::chrono::seconds(5));
  const auto touched = build(index, project());
  EXPECT_NE(touched, first);
  EXPECT_EQ(index.stats().files_parsed, 4u);
  // The new graph reuses what was parsed from a.py, but its call must be linked again to the g of
  // the reparsed b.py, giving the same edges as before.
  EXPECT_EQ(edges(*touched, project()), edges(*first, project()));
  // The file clock may count from a different epoch than the system clock, so the time is
  // converted before it is cut to whole seconds and compared.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(fs::last_write_time(b)).time_since_epoch());
  EXPECT_EQ(touched->file_mtime(canonical_or_self(b)), seconds.count());

  // An edit that moves the callee: only a.py is parsed again, and the edge follows it.
  home_.write("project/a.py", "def f():\n    helper()\n");
  const auto edited = build(index, project());
  // Four parses so far plus a.py. Although c.py is the new target of the edge, its earlier parse
  // serves.
  EXPECT_EQ(index.stats().files_parsed, 5u);
  EXPECT_EQ(edges(*edited, project()), std::vector<std::string>{"a.py:f -> c.py:helper"});

  // A removed file leaves the graph.
  fs::remove(project() / "c.py");
  const auto removed = build(index, project());
  // Removing a file rebuilds the graph without parsing anything. The call of helper in a.py is
  // still known from the earlier parse but now has no definition to link to, so its edge
  // disappears.
  EXPECT_EQ(index.stats().files_parsed, 5u);
  EXPECT_EQ(node_files(*removed, project()), (std::vector<std::string>{"a.py", "b.py"}));
  EXPECT_TRUE(edges(*removed, project()).empty());
  // The four builds are the first one and those after the touch, the edit and the removal. The two
  // calls that returned the first graph again are not counted.
  EXPECT_EQ(index.stats().builds, 4u);
}

TEST_F(CodeIndexTest, ManyFilesParsedSideBySideGiveEveryNodeAndEdge) {
  // Ten folders of thirty files: f_i calls f_{i+1} (in the next file) and common, which every
  // folder defines: each call links to its own folder's common.
  std::vector<std::string> expected;
  for (int dir = 0; dir < 10; ++dir) {
    const std::string folder = "m" + std::to_string(dir);
    home_.write("project/" + folder + "/common.py", "def common():\n    pass\n");
    for (int i = 0; i < 30; ++i) {
      const std::string name = "f" + std::to_string(dir) + "_" + std::to_string(i);
      const std::string next = "f" + std::to_string(dir) + "_" + std::to_string(i + 1);
      std::string text = "def " + name + "():\n    common()\n";
      // The last function of a folder, i = 29, has no successor and calls only common. That gives
      // 300 edges to common and 29 in each of ten folders to the next function, 590 in all.
      if (i + 1 < 30) text += "    " + next + "()\n";
      const std::string file = folder + "/" + name + ".py";
      home_.write("project/" + file, text);
      expected.push_back(file + ":" + name + " -> " + folder + "/common.py:common");
      if (i + 1 < 30)
        expected.push_back(file + ":" + name + " -> " + folder + "/" + next + ".py:" + next);
    }
  }
  std::sort(expected.begin(), expected.end());
  CodeIndex index(dirs_);
  const auto graph = build(index, project());
  // Thirty functions and one common in each of ten folders make 310 nodes. A result lost between
  // parallel parses would lower the count.
  EXPECT_EQ(graph->node_count(), 310u);
  const fs::path base = canonical_or_self(project());
  std::vector<std::string> got;
  for (int dir = 0; dir < 10; ++dir) {
    for (int i = 0; i < 30; ++i) {
      const std::string name = "f" + std::to_string(dir) + "_" + std::to_string(i);
      const auto found = graph->find_by_name(name);
      // The names carry the folder and file numbers, so each is unique in the project. Asserted
      // because found[0] is used right after.
      ASSERT_EQ(found.size(), 1u) << name;
      // Dereferenced without a null check because each of these functions calls at least common.
      // Should all its edges be missing, this would crash rather than report a mismatch.
      for (const Edge& edge : *graph->callees(found[0]->id)) {
        const SymbolNode& to = *graph->node(edge.other);
        got.push_back(fs::path(found[0]->file).lexically_relative(base).string() + ":" + name +
                      " -> " + fs::path(to.file).lexically_relative(base).string() + ":" + to.name);
      }
    }
  }
  // Both lists are sorted as plain strings, so neither the order in which the files were written
  // nor the order of the edges matters.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
}

TEST_F(CodeIndexTest, ATreeOverTheFileLimitFailsAtTheFirstFileOver) {
  // Empty files: each is a source file that counts, with nothing to parse.
  for (int i = 0; i < 20'000; ++i)
    home_.write("project/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".rs", "");
  // One index serves both calls, so the build that succeeds is in its cache when the failing one
  // comes.
  CodeIndex index(dirs_);
  EXPECT_TRUE(index.get_limited(project(), kToolIndexLimits).has_value()) << "exactly 20,000";

  // The 20,001st source file. The limit itself is still allowed, so this single empty file turns
  // success into failure.
  home_.write("project/one_more.rs", "");
  const auto over = index.get_limited(project(), kToolIndexLimits);
  ASSERT_FALSE(over.has_value());
  // The message gives the count reached before the file that went over, which equals the limit
  // here, not the total of 20,001.
  EXPECT_EQ(over.error().message,
            "working directory too large to index (20000 source files so far, limit 20000) - "
            "start Vintrel from a project subdirectory such as the repository root");
  // Still the one build from before the extra file: an attempt that hits the limit is not counted.
  EXPECT_EQ(index.stats().builds, 1u) << "the failure leaves the cache as it was";
}

TEST_F(CodeIndexTest, ATreeOverTheByteLimitFailsBeforeAnyFileIsRead) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::uint64_t>> sizes;  // sparse files
    IndexLimits limits;
    std::string_view message;  // empty: it builds
  };
  // The sum of the sizes decides: 600 + 400 = 1000 fits a limit of 1000, and 600 + 401 = 1001 does
  // not. The message counts the files that fitted before the one going over, so it says 1 file in
  // the second case, whichever of the two is met first, and 0 in the third. Sizes are shown in MiB
  // with one decimal, so 1000 bytes appear as 0.0.
  const Case cases[] = {
      {"exactly the limit builds", {{"a.rs", 600}, {"b.rs", 400}}, {20'000, 1000}, ""},
      {"one byte more fails",
       {{"a.rs", 600}, {"b.rs", 401}},
       {20'000, 1000},
       "working directory too large to index (over 0.0 MiB of source in 1 files, limit 0.0 MiB) "
       "- start Vintrel from a project subdirectory such as the repository root"},
      {"256 MiB and a byte, in a file never read",
       {{"big.rs", (256ULL << 20) + 1}},
       kToolIndexLimits,
       "working directory too large to index (over 256.0 MiB of source in 0 files, limit 256.0 "
       "MiB) - start Vintrel from a project subdirectory such as the repository root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const std::string folder = "b" + std::to_string(&c - cases);
    fs::create_directories(project(folder));
    for (const auto& [name, size] : c.sizes) {
      const fs::path path = project(folder) / name;
      // The file must exist before resize_file can extend it, so it is first written empty.
      home_.write((fs::path(folder) / name).string(), "");
      fs::resize_file(path, size);  // a hole: no byte of it is on disk
    }
    CodeIndex index(dirs_);
    const auto graph = index.get_limited(project(folder), c.limits);
    // A case that builds holds no error, so the checks of the message below are skipped.
    if (c.message.empty()) {
      EXPECT_TRUE(graph.has_value());
      continue;
    }
    ASSERT_FALSE(graph.has_value());
    EXPECT_EQ(graph.error().message, c.message);
    // Not even the file that fitted was parsed, so the sizes are added up for the whole tree
    // before parsing starts.
    EXPECT_EQ(index.stats().files_parsed, 0u);
  }
}

}  // namespace
}  // namespace vintrel::codeintel
