/*
 * Builds a zip archive in a private folder and moves it to its final path once it is complete.
 * `BundleWriter::create` opens the archive, `add_file` and `add_bytes` add entries and note their
 * sizes and SHA-256, and `finish` adds the manifest, closes the zip and renames it. libzip reads
 * the added data only when the archive is closed, so staged files and kept buffers must last until
 * then. A writer dropped before `finish` discards its zip handle, and the final path is left
 * untouched.
 */
#include "app/diagnostics/bundle/archive.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "engine/i18n/texts.h"
#include "engine/toolkit/unique_fd.h"
#include "engine/toolkit/utf8.h"
#include "engine/toolkit/write_all.h"

namespace kelvane::diagnostics {
namespace {

namespace stdfs = std::filesystem;
using vintrel::Err;
using vintrel::Result;

std::string errno_text(int error) {
  return std::generic_category().message(error);
}

std::string hex(const unsigned char* digest, unsigned length) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

// A running SHA-256.
class Digest {
 public:
  // The object owns the context, so copying is deleted: two copies would free it twice.
  Digest() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(context_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void update(std::string_view bytes) { EVP_DigestUpdate(context_, bytes.data(), bytes.size()); }
  // Finalising ends the running hash, so call this once, after the last `update`.
  std::string hex_digest() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned length = 0;
    EVP_DigestFinal_ex(context_, digest.data(), &length);
    return hex(digest.data(), length);
  }

 private:
  EVP_MD_CTX* context_;
};

std::string sha256_of(std::string_view bytes) {
  Digest digest;
  digest.update(bytes);
  return digest.hex_digest();
}

std::string write_failed(std::string_view name, std::string_view why) {
  return vintrel::i18n::t_format(vintrel::i18n::TextKey::DiagWriteFailed, {name, why});
}

}  // namespace

// File names on Linux may hold bytes that are not UTF-8; the lossy decoding makes them fit for
// messages. The result is for display and may no longer name the file.
std::string path_text(const stdfs::path& path) {
  return vintrel::utf8::decode_lossy(path.string());
}

Result<BundleWriter, std::string> BundleWriter::create(const stdfs::path& archive,
                                                       const stdfs::path& private_dir) {
  BundleWriter writer;
  writer.archive_ = archive;
  writer.private_dir_ = private_dir;
  // This name and the "entry-N" names are fixed, so each writer needs a private folder of its own;
  // two in one folder would overwrite each other's files.
  writer.building_ = private_dir / "bundle.zip";
  // The file exists, owner-only, before libzip writes it, and every write lands in the private
  // folder; the final path only ever sees a complete archive.
  vintrel::UniqueFd fd(
      ::open(writer.building_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kArchiveMode));
  if (!fd)
    return Err(vintrel::i18n::t_format(vintrel::i18n::TextKey::DiagArchiveCreateFailed,
                                       {errno_text(errno)}));
  // Only the creation and the mode were needed from this descriptor; libzip opens the file by
  // path.
  fd.reset();
  int code = 0;
  writer.zip_ = zip_open(writer.building_.c_str(), ZIP_TRUNCATE, &code);
  if (writer.zip_ == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Err(vintrel::i18n::t_format(vintrel::i18n::TextKey::DiagArchiveCreateFailed, {text}));
  }
  return writer;
}

// Taking the handle and leaving null behind gives the zip a single owner, so the moved-from
// destructor does nothing. `staged_` moves along too, so that later entries do not reuse the name
// of a staged file still waiting to be read.
BundleWriter::BundleWriter(BundleWriter&& other) noexcept
    : zip_(std::exchange(other.zip_, nullptr)), archive_(std::move(other.archive_)),
      building_(std::move(other.building_)), private_dir_(std::move(other.private_dir_)),
      entries_(std::move(other.entries_)), buffers_(std::move(other.buffers_)),
      staged_(other.staged_) {}

BundleWriter& BundleWriter::operator=(BundleWriter&& other) noexcept {
  if (this != &other) {
    // The archive this writer was building is dropped first; overwriting the handle would leak it.
    if (zip_ != nullptr) zip_discard(zip_);
    zip_ = std::exchange(other.zip_, nullptr);
    archive_ = std::move(other.archive_);
    building_ = std::move(other.building_);
    private_dir_ = std::move(other.private_dir_);
    entries_ = std::move(other.entries_);
    buffers_ = std::move(other.buffers_);
    staged_ = other.staged_;
  }
  return *this;
}

BundleWriter::~BundleWriter() {
  if (zip_ != nullptr) zip_discard(zip_);
}

Result<void, std::string> BundleWriter::add_source(std::string_view name, const stdfs::path& file) {
  // Start 0 and length -1 mean the whole file. The file is read at `zip_close`, so it must still
  // be there, unchanged, at that point.
  zip_source_t* source = zip_source_file(zip_, file.c_str(), 0, -1);
  if (source == nullptr) return Err(write_failed(name, zip_strerror(zip_)));
  // On success the archive takes over the source; on failure it still belongs to this method,
  // which must free it. The name is copied into a `std::string` because a `string_view` need not
  // end in a zero byte.
  if (zip_file_add(zip_, std::string(name).c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
    zip_source_free(source);
    return Err(write_failed(name, zip_strerror(zip_)));
  }
  return {};
}

Result<void, std::string> BundleWriter::add_buffer(std::string_view name, std::string data) {
  // libzip gets a pointer into this string and does not copy the bytes. `buffers_` must therefore
  // keep its strings at fixed addresses when it grows or is moved, as a short string stores its
  // characters inside the object itself.
  const std::string& kept = buffers_.emplace_back(std::move(data));
  zip_source_t* source = zip_source_buffer(zip_, kept.data(), kept.size(), 0);
  if (source == nullptr) return Err(write_failed(name, zip_strerror(zip_)));
  if (zip_file_add(zip_, std::string(name).c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
    zip_source_free(source);
    return Err(write_failed(name, zip_strerror(zip_)));
  }
  return {};
}

Result<void, std::string> BundleWriter::add_file(std::string_view name, const stdfs::path& source) {
  const auto read_failed = [&](int code) {
    return vintrel::i18n::t_format(vintrel::i18n::TextKey::DiagReadFailed,
                                   {path_text(source), errno_text(code)});
  };
  vintrel::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Err(read_failed(errno));
  // The copy fixes the content: a log that grows after this point cannot make the archived bytes
  // differ from the recorded size and hash. The first file is staged as "entry-0", the next as
  // "entry-1".
  const stdfs::path staged = private_dir_ / ("entry-" + std::to_string(staged_++));
  vintrel::UniqueFd out(
      ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kArchiveMode));
  if (!out) return Err(write_failed(name, errno_text(errno)));
  Digest digest;
  std::uint64_t total = 0;
  std::string chunk(kCopyChunkBytes, '\0');
  for (;;) {
    const ssize_t got = ::read(in.get(), chunk.data(), chunk.size());
    // A read interrupted by a signal has delivered nothing and is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Err(read_failed(errno));
    if (got == 0) break;
    const std::string_view piece(chunk.data(), static_cast<std::size_t>(got));
    digest.update(piece);
    if (auto written = vintrel::write_all(out.get(), piece); !written) {
      return Err(write_failed(name, errno_text(written.error())));
    }
    total += static_cast<std::uint64_t>(got);
  }
  VINTREL_TRY_VOID(add_source(name, staged));
  // The entry is listed only after libzip accepted it, so a failed file does not appear in
  // `entries_`. The whole file was copied, so stored and source size are both `total`.
  entries_.push_back({std::string(name), total, total, false, digest.hex_digest()});
  return {};
}

Result<void, std::string> BundleWriter::add_bytes(std::string_view name, std::string data,
                                                  std::uint64_t source_bytes, bool truncated) {
  // Size and hash are taken before `data` is moved away in the next step. For a source of 5000
  // bytes cut to its last 1000, the caller passes 5000 and true, and the entry records 1000 beside
  // them.
  FileEntry entry{std::string(name), data.size(), source_bytes, truncated, sha256_of(data)};
  VINTREL_TRY_VOID(add_buffer(name, std::move(data)));
  entries_.push_back(std::move(entry));
  return {};
}

Result<std::uint64_t, std::string> BundleWriter::finish(std::string manifest) && {
  // The manifest goes in through `add_buffer`, so it gets no record in `entries_`.
  if (auto added = add_buffer("manifest.json", std::move(manifest)); !added) {
    return Err(
        vintrel::i18n::t_format(vintrel::i18n::TextKey::DiagManifestFailed, {added.error()}));
  }
  if (zip_close(zip_) != 0) {
    // A failed close leaves the archive open. The message belongs to the handle, so it is copied
    // before the discard, and the null keeps the destructor from discarding again.
    std::string text = zip_strerror(zip_);
    zip_discard(zip_);
    zip_ = nullptr;
    return Err(vintrel::i18n::t_format(vintrel::i18n::TextKey::DiagFinishFailed, {text}));
  }
  // A successful close has already freed the handle.
  zip_ = nullptr;
  std::error_code error;
  // The mode is set before the rename, so the archive has it from the moment it appears at the
  // final path. A rename cannot cross file systems: the private folder must be on the same one as
  // `archive_`, or this ends in the error below.
  stdfs::permissions(building_, static_cast<stdfs::perms>(kArchiveMode), error);
  if (!error) stdfs::rename(building_, archive_, error);
  if (error)
    return Err(
        vintrel::i18n::t_format(vintrel::i18n::TextKey::DiagFinishFailed, {error.message()}));
  const std::uintmax_t size = stdfs::file_size(archive_, error);
  if (error) return Err(error.message());
  return static_cast<std::uint64_t>(size);
}

}  // namespace kelvane::diagnostics
