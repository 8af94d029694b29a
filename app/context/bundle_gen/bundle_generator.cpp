#include "app/context/bundle_gen/bundle_generator.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "app/context/bundle_gen/inline_scripts.h"
#include "app/context/bundle_gen/perfect_hash.h"
#include "engine/capabilities/fs.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::context::bundle_gen {
namespace {

namespace stdfs = std::filesystem;
using vintrel::Err;

constexpr int kBrotliQuality = BROTLI_MAX_QUALITY;
constexpr int kBrotliWindowBits = 22;
constexpr std::uint32_t kOutputMode = 0644;

struct File {
  std::string key;
  stdfs::path path;
  std::string bytes;
  std::string stream;  // Brotli
  std::string error;   // set by a compression worker that failed
};

bool is_identifier(std::string_view text) {
  if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// "a::b::f" -> {"a", "b", "f"}; empty when any part is not an identifier.
std::vector<std::string> qualified_parts(std::string_view name) {
  std::vector<std::string> parts;
  while (true) {
    const std::size_t colons = name.find("::");
    const std::string_view part = name.substr(0, colons);
    if (!is_identifier(part)) return {};
    parts.emplace_back(part);
    if (colons == std::string_view::npos) return parts;
    name.remove_prefix(colons + 2);
  }
}

vintrel::Result<std::string, GenerateError> read_whole(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err("cannot read `" + path.string() + "`");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return Err("cannot read `" + path.string() + "`");
  return bytes.str();
}

struct EncoderDeleter {
  void operator()(BrotliEncoderState* state) const { BrotliEncoderDestroyInstance(state); }
};

// One complete stream with a 22-bit window, checked by decoding it back: a stream that does not
// give the file again must never reach the program.
vintrel::Result<std::string, GenerateError> compress(const File& file) {
  const std::unique_ptr<BrotliEncoderState, EncoderDeleter> encoder(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
  if (!encoder) return Err(std::string("out of memory"));
  const bool text = file.key.ends_with(".js") || file.key.ends_with(".css") ||
                    file.key.ends_with(".html") || file.key.ends_with(".svg");
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY, kBrotliQuality);
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_LGWIN, kBrotliWindowBits);
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_MODE,
                            text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC);
  BrotliEncoderSetParameter(
      encoder.get(), BROTLI_PARAM_SIZE_HINT,
      static_cast<std::uint32_t>(std::min<std::size_t>(file.bytes.size(), 1U << 30)));

  std::string out;
  std::size_t available_in = file.bytes.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(file.bytes.data());
  std::array<std::uint8_t, 1 << 16> buffer{};
  while (!BrotliEncoderIsFinished(encoder.get())) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    if (!BrotliEncoderCompressStream(encoder.get(), BROTLI_OPERATION_FINISH, &available_in,
                                     &next_in, &available_out, &next_out, nullptr)) {
      return Err("cannot compress `" + file.path.string() + "`");
    }
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }

  std::string check(file.bytes.size() + 1, '\0');
  std::size_t decoded = check.size();
  if (BrotliDecoderDecompress(out.size(), reinterpret_cast<const std::uint8_t*>(out.data()),
                              &decoded, reinterpret_cast<std::uint8_t*>(check.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      std::string_view(check.data(), decoded) != file.bytes) {
    return Err("the Brotli stream of `" + file.path.string() + "` does not decode to the file");
  }
  return out;
}

using Digest = std::array<unsigned char, 32>;

vintrel::Result<Digest, GenerateError> sha256(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != 32) {
    return Err(std::string("SHA-256 is not available"));
  }
  Digest out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

// "'sha256-" + the digest in standard base64 with padding + "'": 53 characters.
vintrel::Result<std::string, GenerateError> sha256_source(std::string_view bytes) {
  VINTREL_TRY(Digest digest, sha256(bytes));
  std::array<unsigned char, 45> base64{};  // 44 characters and the terminating NUL
  EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest.size()));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), 44) + "'";
}

// The walk, sorted by key so that the output does not depend on the order of the directory.
vintrel::Result<std::vector<File>, GenerateError> walk(const stdfs::path& dist) {
  std::error_code error;
  if (!stdfs::is_directory(dist, error)) {
    return Err("the front-end folder `" + dist.string() + "` is not a directory");
  }
  std::vector<File> files;
  stdfs::recursive_directory_iterator it(dist, error);
  for (; !error && it != stdfs::recursive_directory_iterator(); it.increment(error)) {
    std::error_code kind_error;
    if (!it->is_regular_file(kind_error)) continue;
    const std::string relative = it->path().lexically_relative(dist).generic_string();
    if (!vintrel::utf8::is_valid(relative)) {
      return Err("the file name `" + it->path().string() + "` is not UTF-8");
    }
    files.push_back(File{"/" + relative, it->path(), {}, {}, {}});
  }
  if (error) return Err("cannot walk `" + dist.string() + "`: " + error.message());
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
  return files;
}

void compress_all(std::vector<File>& files, unsigned jobs) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < files.size(); i = next++) {
      auto stream = compress(files[i]);
      if (stream) {
        files[i].stream = std::move(*stream);
      } else {
        files[i].error = std::move(stream).error().message;
      }
    }
  };
  std::vector<std::jthread> workers;
  for (unsigned i = 1; i < std::max(1U, jobs); ++i) workers.emplace_back(work);
  work();
}

// A C++ string literal holding `bytes` exactly: printable ASCII as it is, everything else (and
// the characters that a literal gives a meaning) as three-digit octal escapes, which cannot run
// into a following digit the way hex escapes do.
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\' && c != '?') {
      out += c;
      continue;
    }
    out += '\\';
    out += static_cast<char>('0' + ((byte >> 6) & 7));
    out += static_cast<char>('0' + ((byte >> 3) & 7));
    out += static_cast<char>('0' + (byte & 7));
  }
  out += '"';
  return out;
}

std::string hex(std::string_view bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

struct Document {
  std::string key;
  std::vector<std::string> sources;
};

std::string index_text(std::string_view name, const BuiltIndex& index) {
  std::string out = "constexpr std::uint32_t " + std::string(name) + "[] = {";
  for (std::size_t i = 0; i < index.displacements.size(); ++i) {
    out += (i % 12 == 0) ? "\n    " : " ";
    out += std::to_string(index.displacements[i]) + "U,";
  }
  return out + "\n};\n";
}

std::string hash_list_text(std::string_view name, const std::vector<std::string>& sources) {
  std::string out = "constexpr TableHash " + std::string(name) + "[] = {\n";
  for (const std::string& source : sources) {
    out += "    {PolicyHashKind::Script, " + literal(source) + "},\n";
  }
  return out + "};\n";
}

std::string span_of(std::string_view array, bool empty) {
  return empty ? "{}" : "std::span(" + std::string(array) + ")";
}

std::string cpp_text(const GeneratorOptions& options, std::string_view symbol,
                     const std::vector<File>& files, const std::vector<std::uint32_t>& offsets,
                     const BuiltIndex& entry_index, const std::vector<std::string>& scripts,
                     const std::vector<Document>& documents, const BuiltIndex& document_index,
                     std::size_t blob_size) {
  const std::vector<std::string> parts = qualified_parts(options.function);
  std::string out;
  out += "// Generated by kelvane_bundle_gen from a front-end build folder: do not edit.\n";
  out += "#include <cstdint>\n#include <span>\n\n#include \"app/context/bundle_table.h\"\n\n";
  out += "extern \"C\" const unsigned char " + std::string(symbol) + "[];\n\n";
  out += "namespace {\n\nusing kelvane::context::BundleSlot;\n"
         "using kelvane::context::DocumentHashes;\nusing kelvane::context::PolicyHashKind;\n"
         "using kelvane::context::TableHash;\n\n";

  std::vector<std::string> slot_lines(entry_index.slot_count, "    {},\n");
  for (std::size_t i = 0; i < files.size(); ++i) {
    slot_lines[entry_index.slot_of_key[i]] = "    {" + literal(files[i].key) + ", " +
                                             std::to_string(offsets[i]) + "U, " +
                                             std::to_string(files[i].stream.size()) + "U},\n";
  }
  out += "constexpr BundleSlot kSlots[] = {\n";
  for (const std::string& line : slot_lines) out += line;
  out += "};\n";
  out += index_text("kEntryDisplacements", entry_index);
  if (!scripts.empty()) out += hash_list_text("kScriptHashes", scripts);

  for (std::size_t i = 0; i < documents.size(); ++i) {
    if (documents[i].sources.empty()) continue;
    out += hash_list_text("kDocument" + std::to_string(i) + "Hashes", documents[i].sources);
  }
  std::vector<std::string> document_lines(document_index.slot_count, "    {},\n");
  for (std::size_t i = 0; i < documents.size(); ++i) {
    document_lines[document_index.slot_of_key[i]] =
        "    {" + literal(documents[i].key) + ", " +
        span_of("kDocument" + std::to_string(i) + "Hashes", documents[i].sources.empty()) + "},\n";
  }
  out += "constexpr DocumentHashes kDocuments[] = {\n";
  for (const std::string& line : document_lines) out += line;
  out += "};\n";
  out += index_text("kDocumentDisplacements", document_index);

  out += "\nconstinit const kelvane::context::BundleTable kTable{\n";
  out += "    " + std::string(symbol) + ",\n";
  out += "    " + std::to_string(blob_size) + "U,\n";
  out += "    {" + std::to_string(entry_index.seed) + "U, std::span(kEntryDisplacements), " +
         std::to_string(entry_index.slot_count) + "U},\n";
  out += "    std::span(kSlots),\n";
  out += "    " + span_of("kScriptHashes", scripts.empty()) + ",\n";
  out += "    {" + std::to_string(document_index.seed) + "U, std::span(kDocumentDisplacements), " +
         std::to_string(document_index.slot_count) + "U},\n";
  out += "    std::span(kDocuments),\n};\n\n}  // namespace\n\n";

  for (std::size_t i = 0; i + 1 < parts.size(); ++i) out += "namespace " + parts[i] + " {\n";
  out += "\nconst kelvane::context::BundleTable& " + parts.back() + "() {\n  return kTable;\n}\n\n";
  for (std::size_t i = parts.size() - 1; i > 0; --i) {
    out += "}  // namespace " + parts[i - 1] + "\n";
  }
  return out;
}

std::string assembly_text(std::string_view name, std::string_view symbol,
                          std::string_view blob_digest) {
  std::string out;
  out += "/* Generated by kelvane_bundle_gen: the Brotli streams of the front-end bundle. */\n";
  out += "\t.section .rodata." + std::string(symbol) + ",\"a\",@progbits\n";
  out += "\t.balign 16\n";
  out += "\t.globl " + std::string(symbol) + "\n";
  out += "\t.hidden " + std::string(symbol) + "\n";
  out += "\t.type " + std::string(symbol) + ", @object\n";
  out += std::string(symbol) + ":\n";
  out += "\t.incbin \"" + std::string(name) + ".bin\"\n";
  out += "\t.size " + std::string(symbol) + ", . - " + std::string(symbol) + "\n";
  // The blob's digest makes this file change whenever the blob does: a compiler cache that
  // hashes only this text (it never sees the `.incbin`) then cannot hand back an old object.
  out += "\t.ident \"kelvane front-end bundle sha256 " + std::string(blob_digest) + "\"\n";
  out += "\t.section .note.GNU-stack,\"\",@progbits\n";
  return out;
}

vintrel::Result<std::string, GenerateError> sha256_hex(std::string_view bytes) {
  VINTREL_TRY(Digest digest, sha256(bytes));
  return hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Leaves a file whose content is already `bytes` untouched (its time included), so that the
// build sees nothing new downstream of a generator run that changed nothing.
vintrel::Result<void, GenerateError> write_if_changed(const stdfs::path& path,
                                                      std::string_view bytes) {
  std::error_code error;
  if (stdfs::is_regular_file(path, error) && stdfs::file_size(path, error) == bytes.size()) {
    auto existing = read_whole(path);
    if (existing && *existing == bytes) return {};
  }
  auto written = vintrel::capabilities::fs::atomic_replace(path, bytes, {.mode = kOutputMode});
  if (!written) return Err(GenerateError(written.error().message()));
  return {};
}

}  // namespace

vintrel::Result<GeneratedBundle, GenerateError> generate_bundle(const GeneratorOptions& options) {
  if (!is_identifier(options.name)) {
    return Err("the bundle name `" + options.name + "` is not an identifier");
  }
  if (qualified_parts(options.function).empty()) {
    return Err("the function name `" + options.function + "` is not a qualified C++ name");
  }
  const std::string symbol = "kelvane_bundle_" + options.name + "_data";

  VINTREL_TRY(std::vector<File> files, walk(options.dist));
  for (File& file : files) {
    VINTREL_TRY(std::string bytes, read_whole(file.path));
    file.bytes = std::move(bytes);
  }
  compress_all(files, options.jobs);

  GeneratedBundle summary;
  std::string blob;
  std::vector<std::uint32_t> offsets;
  std::vector<std::string> scripts;
  std::vector<Document> documents;
  for (const File& file : files) {
    if (!file.error.empty()) return Err(file.error);
    if (blob.size() + file.stream.size() > std::numeric_limits<std::uint32_t>::max()) {
      return Err(std::string("the front-end bundle exceeds 4 GiB"));
    }
    offsets.push_back(static_cast<std::uint32_t>(blob.size()));
    blob += file.stream;
    summary.uncompressed_bytes += file.bytes.size();
    if (file.key.ends_with(".js")) {
      VINTREL_TRY(std::string source, sha256_source(file.bytes));
      scripts.push_back(std::move(source));
    }
    if (file.key.ends_with(".html")) {
      Document document{file.key, {}};
      for (const std::string_view script : inline_scripts(file.bytes)) {
        VINTREL_TRY(std::string source, sha256_source(script));
        document.sources.push_back(std::move(source));
      }
      documents.push_back(std::move(document));
    }
  }

  std::vector<std::string_view> entry_keys;
  for (const File& file : files) entry_keys.push_back(file.key);
  std::vector<std::string_view> document_keys;
  for (const Document& document : documents) document_keys.push_back(document.key);
  VINTREL_TRY(BuiltIndex entry_index, build_index(entry_keys));
  VINTREL_TRY(BuiltIndex document_index, build_index(document_keys));

  VINTREL_TRY(std::string blob_digest, sha256_hex(blob));
  const std::string cpp = cpp_text(options, symbol, files, offsets, entry_index, scripts, documents,
                                   document_index, blob.size());
  const std::string assembly = assembly_text(options.name, symbol, blob_digest);

  VINTREL_TRY_VOID(write_if_changed(options.out_dir / (options.name + ".bin"), blob));
  VINTREL_TRY_VOID(write_if_changed(options.out_dir / (options.name + ".S"), assembly));
  VINTREL_TRY_VOID(write_if_changed(options.out_dir / (options.name + ".cpp"), cpp));

  summary.entries = files.size();
  summary.stored_bytes = blob.size();
  summary.script_hashes = scripts.size();
  summary.documents = documents.size();
  return summary;
}

}  // namespace kelvane::context::bundle_gen
