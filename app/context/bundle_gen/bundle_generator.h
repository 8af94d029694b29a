// generate_bundle: turns a front-end build folder into the constant bundle table of the program.
//
// Every file below the folder becomes an entry under its key ("/" + its relative path with "/"
// separators), stored as one Brotli stream with a 22-bit window; every script (".js") adds the
// SHA-256 source of its bytes to the script hash list, and every HTML document records the
// sources of its inline scripts. Three files are written into the output folder:
//
//   NAME.bin  the Brotli streams, one after the other
//   NAME.S    the assembler source that embeds NAME.bin with `.incbin` (assembled with the
//             output folder on the assembler's include path)
//   NAME.cpp  the perfect-hash index, the hash list and the document hash table, and FUNCTION,
//             which returns the `BundleTable` (app/context/bundle_table.h)
//
//   auto written = generate_bundle({.dist = "frontend/dist", .out_dir = "gen", .name = "app",
//                                   .function = "kelvane::context::app_frontend_table"});
//
// The walk is sorted and nothing of the time or the machine is written, so the same folder gives
// the same bytes on every run. A file whose bytes would not change is not rewritten, so a touched
// but unchanged front-end file recompiles nothing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>

#include "engine/toolkit/result.h"

namespace kelvane::context::bundle_gen {

struct GeneratorOptions {
  std::filesystem::path dist;
  std::filesystem::path out_dir;
  std::string name;      // a C identifier: the files' base name and part of the data symbol
  std::string function;  // the qualified name of the function that returns the table
  unsigned jobs = 1;     // files compressed at the same time
};

struct GeneratedBundle {
  std::size_t entries = 0;
  std::size_t stored_bytes = 0;
  std::size_t uncompressed_bytes = 0;
  std::size_t script_hashes = 0;
  std::size_t documents = 0;
};

// Why the bundle could not be generated, as one line.
struct GenerateError {
  GenerateError(std::string text) : message(std::move(text)) {}  // NOLINT: implicit, like a text
  std::string message;
};

[[nodiscard]] vintrel::Result<GeneratedBundle, GenerateError>
generate_bundle(const GeneratorOptions& options);

}  // namespace kelvane::context::bundle_gen
