/*
 * Unpacks a ZIP file into memory and packs a list of entries into a new archive held in memory,
 * both through libzip. Reading makes two passes, first over the declared sizes and then over the
 * contents, and checks the second against the first. Writing builds the archive in a libzip
 * buffer, closes it, and copies the bytes out. Most of the care goes into ownership: libzip
 * handles sit in `unique_ptr`s so that early returns release them, and the places where libzip
 * takes over a handle are handled by hand.
 */
#include "app/ai_labels/office_zip.h"

#include <zip.h>

#include <memory>

namespace kelvane::ai_labels {

using vintrel::Err;

namespace {

// Discards instead of closing: `zip_close` would write pending changes, while an archive dropped
// on an error path must write nothing.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
// Drops one reference. libzip counts references to a source, so the source lives on while someone
// else still holds one.
struct SourceFreer {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

std::string archive_error(zip_t* archive) {
  return zip_strerror(archive);
}

}  // namespace

vintrel::Result<std::vector<ZipEntry>, LabelError>
read_zip_entries(const std::filesystem::path& file, const ZipLimits& limits) {
  int code = 0;
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(file.c_str(), ZIP_RDONLY, &code));
  // With no archive there is no handle to ask for an error text, so it is built from the code that
  // `zip_open` left behind.
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Err("cannot open the package: " + text);
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  // Tested for a negative value before the cast below, which would turn -1 into a huge count.
  if (count < 0) return Err("cannot read the package: " + archive_error(archive.get()));
  if (static_cast<std::size_t>(count) > limits.max_entries) {
    return Err("package has " + std::to_string(count) + " entries, more than " +
               std::to_string(limits.max_entries));
  }
  // Declared sizes first: a bomb is refused before anything is inflated.
  std::size_t total = 0;
  std::vector<std::size_t> sizes;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    // A missing size or name is an error here because the second pass relies on both.
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &stat) != 0 ||
        (stat.valid & ZIP_STAT_SIZE) == 0 || (stat.valid & ZIP_STAT_NAME) == 0) {
      return Err("cannot read entry " + std::to_string(i) + ": " + archive_error(archive.get()));
    }
    // Written as a subtraction so that a huge declared size cannot overflow a sum. `total` never
    // exceeds the limit, so the difference does not wrap. With the default of 64 MiB and 60 MiB
    // counted, an entry of 5 MiB is refused because 4 MiB remain.
    if (stat.size > limits.max_total_bytes - total) {
      return Err("package expands past " + std::to_string(limits.max_total_bytes) + " bytes");
    }
    total += static_cast<std::size_t>(stat.size);
    sizes.push_back(static_cast<std::size_t>(stat.size));
  }
  std::vector<ZipEntry> entries;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    ZipEntry entry;
    // The raw name bytes, with no character set conversion; the part names that labelling looks
    // for are plain ASCII.
    entry.name = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    // Declared inside the loop, so each member is closed before the next one opens and before the
    // archive is discarded.
    std::unique_ptr<zip_file_t, FileCloser> member(zip_fopen_index(archive.get(), index, 0));
    if (!member) {
      return Err("cannot open entry " + entry.name + ": " + archive_error(archive.get()));
    }
    // One byte more than declared, so that an entry longer than its header says is caught
    // instead of being trusted.
    entry.content.resize(sizes[static_cast<std::size_t>(i)] + 1);
    std::size_t got = 0;
    // `zip_fread` may deliver less than asked, so it is repeated until the buffer is full or the
    // entry ends.
    while (got < entry.content.size()) {
      const zip_int64_t n =
          zip_fread(member.get(), entry.content.data() + got, entry.content.size() - got);
      if (n < 0)
        return Err("cannot read entry " + entry.name + ": " + zip_file_strerror(member.get()));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // For a declared size of 10 the buffer holds 11: reading 11 bytes means the entry is longer
    // than declared, reading 7 means it is shorter, and both are refused. On a match the spare
    // byte is cut off below.
    if (got != sizes[static_cast<std::size_t>(i)]) {
      return Err("entry " + entry.name + " does not match its declared size");
    }
    entry.content.resize(got);
    entries.push_back(std::move(entry));
  }
  return entries;
}

vintrel::Result<std::string, LabelError> write_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceFreer> buffer(
      zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Err("cannot create the package buffer: " + text);
  }
  // The archive takes one reference and drops it on close; ours keeps the bytes readable after.
  zip_source_keep(buffer.get());
  std::unique_ptr<zip_t, ArchiveCloser> archive(
      zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) {
    // Gives back the extra reference taken above, since no archive exists to drop it; `buffer`
    // releases the other one on return.
    zip_source_free(buffer.get());
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Err("cannot create the package: " + text);
  }
  zip_error_fini(&error);
  // The DOS date packs years since 1980, month and day: 0, 1 and 1 give 33. With the time fixed as
  // well, an entry's stamp does not depend on when the package is written.
  constexpr zip_uint16_t kDosDate = (0U << 9U) | (1U << 5U) | 1U;  // 1980-01-01
  for (const ZipEntry& entry : entries) {
    // The source points at the entry's own bytes without copying, and the 0 tells libzip not to
    // free them. The bytes are read when the archive is closed, so `entries` must stay unchanged
    // until then.
    zip_source_t* source =
        zip_source_buffer(archive.get(), entry.content.data(), entry.content.size(), 0);
    if (source == nullptr)
      return Err("cannot add " + entry.name + ": " + archive_error(archive.get()));
    // On success the archive owns `source`; on failure it is still ours, hence the explicit free
    // below. Without an overwrite flag, a name that occurs twice is an error and does not replace
    // the first entry.
    const zip_int64_t index =
        zip_file_add(archive.get(), entry.name.c_str(), source, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      zip_source_free(source);
      return Err("cannot add " + entry.name + ": " + archive_error(archive.get()));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive.get(), at, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(archive.get(), at, 0, kDosDate, 0) != 0) {
      return Err("cannot set up " + entry.name + ": " + archive_error(archive.get()));
    }
  }
  // Compression and writing happen here. A failed close leaves the archive open, so its error text
  // can still be read and the `unique_ptr` discards it.
  if (zip_close(archive.get()) != 0) {
    return Err("cannot write the package: " + archive_error(archive.get()));
  }
  archive.release();  // closed, and freed by zip_close
  // Works because of the reference kept above; the finished archive is read back from the same
  // source it was written to.
  if (zip_source_open(buffer.get()) != 0) return Err(std::string("cannot read the new package"));
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const zip_int64_t n = zip_source_read(buffer.get(), chunk, sizeof chunk);
    if (n < 0) {
      zip_source_close(buffer.get());
      return Err(std::string("cannot read the new package"));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  zip_source_close(buffer.get());
  return bytes;
}

}  // namespace kelvane::ai_labels
