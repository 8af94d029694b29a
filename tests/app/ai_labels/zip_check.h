// Building and inspecting Office packages with python3's zipfile, an independent ZIP reader.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace kelvane::testing {

// Runs `script` with python3 and the shell words `arguments`; returns its standard output.
inline std::string run_python_on(const TempDir& dir, const std::string& script,
                                 const std::string& arguments) {
  const std::filesystem::path file = dir.write(".zip_check.py", script);
  // Debian's interpreter: a version manager's shim in PATH costs seconds per start.
  const std::string command = "/usr/bin/python3 '" + file.string() + "' " + arguments;
  std::string out;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    ::pclose(pipe);
  }
  return out;
}

// Runs `script` with python3, `path` as sys.argv[1]; returns its standard output.
inline std::string run_python(const TempDir& dir, const std::string& script,
                              const std::filesystem::path& path) {
  return run_python_on(dir, script, "'" + path.string() + "'");
}

// A minimal docx at each of `paths` whose relationships already use rId1 to rId3.
inline void make_docx(const TempDir& dir, const std::vector<std::filesystem::path>& paths) {
  std::string arguments;
  for (const auto& path : paths) {
    std::filesystem::create_directories(path.parent_path());
    arguments += " '" + path.string() + "'";
  }
  run_python_on(dir, R"(import sys, zipfile
for path in sys.argv[1:]:
  with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('[Content_Types].xml', '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/></Types>')
    z.writestr('_rels/.rels', '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="t/officeDocument" Target="word/document.xml"/><Relationship Id="rId3" Type="t/core" Target="docProps/core.xml"/></Relationships>')
    z.writestr('word/document.xml', '<w:document>' + 'hello ' * 50 + '</w:document>')
)",
                arguments);
}

inline void make_docx(const TempDir& dir, const std::filesystem::path& path) {
  make_docx(dir, std::vector<std::filesystem::path>{path});
}

// "ok" when the package reads back intact, then one line per count: AIGC properties, custom-part
// Overrides, custom-properties relationships, and the custom part itself.
inline std::string inspect_docx(const TempDir& dir, const std::filesystem::path& path) {
  return run_python(dir, R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print('ok' if z.testzip() is None else 'bad')
    names = z.namelist()
    custom = z.read('docProps/custom.xml').decode() if 'docProps/custom.xml' in names else ''
    print(custom.count('name="AIGC"'))
    print(z.read('[Content_Types].xml').decode().count('PartName="/docProps/custom.xml"'))
    rels = z.read('_rels/.rels').decode()
    print(rels.count('relationships/custom-properties'))
    print(names.count('docProps/custom.xml'), names[-1])
    print(rels)
    print(custom)
)",
                    path);
}

}  // namespace kelvane::testing
