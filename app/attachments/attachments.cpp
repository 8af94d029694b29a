/*
 * Turns a source path or dropped bytes into something a message can carry.
 * prepare_attachment_inner resolves the source and takes one of three ways: a folder is only
 * referred to, an image is read whole and encoded as base64, and another file is copied into the
 * project's attachments folder. stage_dropped_attachment_inner writes dropped bytes below a
 * per-user folder and returns the new file's path. Nothing is remembered between calls: the file
 * system decides which names are taken, which is why new files are created with O_EXCL. Failures
 * come back as an AppError with a UI text, often followed by the system's message.
 */
#include "app/attachments/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "app/workspace/project_ids.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/base64.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/unique_fd.h"
#include "engine/toolkit/utf8.h"
#include "engine/toolkit/write_all.h"

namespace kelvane::attachments {
namespace {

namespace stdfs = std::filesystem;
using errors::AppError;
using vintrel::Err;
using vintrel::UniqueFd;
using vintrel::json::Json;

constexpr vintrel::i18n::UiText kSourceMissing{vintrel::i18n::TextKey::AttachmentSourceMissing};
constexpr vintrel::i18n::UiText kNotFileOrFolder{vintrel::i18n::TextKey::AttachmentNotFileOrFolder};
constexpr vintrel::i18n::UiText kNoFileName{vintrel::i18n::TextKey::AttachmentNoFileName};
constexpr vintrel::i18n::UiText kMetadataFailed{vintrel::i18n::TextKey::AttachmentMetadataFailed};
constexpr vintrel::i18n::UiText kImageTooLarge{vintrel::i18n::TextKey::AttachmentImageTooLarge};
constexpr vintrel::i18n::UiText kImageReadFailed{vintrel::i18n::TextKey::AttachmentImageReadFailed};
constexpr vintrel::i18n::UiText kProjectInvalid{vintrel::i18n::TextKey::AttachmentProjectInvalid};
constexpr vintrel::i18n::UiText kAttachmentsFolderFailed{
    vintrel::i18n::TextKey::AttachmentFolderFailed};
constexpr vintrel::i18n::UiText kCopyFailed{vintrel::i18n::TextKey::AttachmentCopyFailed};
constexpr vintrel::i18n::UiText kNoHeader{vintrel::i18n::TextKey::AttachmentNoFileNameHeader};
constexpr vintrel::i18n::UiText kBadHeader{vintrel::i18n::TextKey::AttachmentBadFileNameHeader};
constexpr vintrel::i18n::UiText kDropTooLarge{vintrel::i18n::TextKey::AttachmentDropTooLarge};
constexpr vintrel::i18n::UiText kBadDropName{vintrel::i18n::TextKey::AttachmentBadDropName};
constexpr vintrel::i18n::UiText kDropsFolderFailed{
    vintrel::i18n::TextKey::AttachmentDropsFolderFailed};
constexpr vintrel::i18n::UiText kStageFailed{vintrel::i18n::TextKey::AttachmentStageFailed};
// Compared with a lowercased extension without its dot. An extension added here needs its own case
// in image_media_type too, which otherwise answers "image/png".
constexpr std::string_view kImageExtensions[] = {"png", "jpg", "jpeg", "webp", "gif"};
constexpr std::size_t kCopyBlockBytes = 64 * 1024;
// A file name's limit on Linux file systems, in bytes.
constexpr std::size_t kMaxFileNameBytes = 255;
// A staged name is "{uuid}_{name}": 36 characters and the separator before the name.
constexpr std::size_t kStagedPrefixBytes = 37;
// An extension longer than this is cut like the rest of the name.
constexpr std::size_t kKeptExtensionBytes = 16;
// How many taken names the copy steps over before it gives up (other writers racing it).
constexpr int kMaxCopyAttempts = 1000;
// Copies in the project get ordinary file rights, while staged drops are for their owner alone;
// the umask can narrow these modes but not widen them.
constexpr mode_t kAttachmentMode = 0644;
constexpr mode_t kStagedMode = 0600;
constexpr mode_t kDropsFolderMode = 0700;

std::string with(std::string_view prefix, std::string_view detail) {
  std::string text(prefix);
  text += detail;
  return text;
}

vintrel::Err<AppError> refuse(std::string_view text) {
  return vintrel::Err(AppError::msg(text));
}

// Takes the number instead of reading errno itself, because copy_into's error arrives after its
// clean-up calls, which may have changed errno.
std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Text for messages and JSON. A path that is not UTF-8 may come out altered, so file operations
// must go on using the path itself.
std::string shown(const stdfs::path& path) {
  return vintrel::utf8::decode_lossy(path.string());
}

// The extension without its dot, when it is UTF-8; empty otherwise.
std::string extension_of(const stdfs::path& path) {
  // path::extension() keeps the dot and sees just the last one: "a.tar.gz" gives "gz". A name such
  // as ".bashrc" has no extension.
  std::string extension = path.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  if (!vintrel::utf8::is_valid(extension)) return {};
  return extension;
}

bool is_image_extension(std::string_view lowered) {
  for (std::string_view image : kImageExtensions) {
    if (lowered == image) return true;
  }
  return false;
}

// True when `inner` lies below `outer` (both canonical) and is not `outer` itself.
bool strictly_inside(const stdfs::path& inner, const stdfs::path& outer) {
  // Compares whole components rather than text, so "/a/bc" is not taken to lie in "/a/b".
  auto in = inner.begin();
  for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
    if (in == inner.end() || *in != *out) return false;
  }
  // `outer` is used up here. For "/p/docs" in "/p", `in` still points at "docs", so the answer is
  // true; for "/p" in "/p" nothing is left, so it is false.
  return in != inner.end();
}

// The canonical project folder, when `project` names one.
std::optional<stdfs::path> project_folder(std::string_view project) {
  // canonical() fails for a path that does not exist. Links are resolved so that the result can be
  // compared by component with the canonical source and used as the base of relative paths.
  std::error_code error;
  stdfs::path folder = stdfs::canonical(stdfs::path(project), error);
  if (error || !stdfs::is_directory(folder, error) || error) return std::nullopt;
  return folder;
}

// At most `limit` + 1 bytes of the regular file at `path`, so that a file that grew past the
// limit since its size was read is seen as too large instead of read whole.
vintrel::Result<std::string, std::error_code> read_bounded(const stdfs::path& path,
                                                           std::uint64_t limit) {
  // O_NONBLOCK keeps the open from waiting for a writer should a FIFO have taken the file's place
  // since its type was checked; it does not change reads of a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Err(std::error_code(errno, std::generic_category()));
  std::string bytes;
  char block[kCopyBlockBytes];
  // A file of exactly `limit` bytes gets one more read, which tells its end from further content.
  // Whole blocks are appended, so the result can pass the limit by up to 65536 bytes; the caller
  // needs just the fact that it did.
  while (bytes.size() <= limit) {
    const ssize_t got = ::read(fd.get(), block, sizeof block);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Err(std::error_code(errno, std::generic_category()));
    }
    if (got == 0) break;
    bytes.append(block, static_cast<std::size_t>(got));
  }
  return bytes;
}

vintrel::Result<PreparedAttachment, AppError> prepare_image(const stdfs::path& file,
                                                            const std::string& name,
                                                            std::string_view extension,
                                                            std::uint64_t size) {
  const std::string too_large = vintrel::text::fill_text(kImageTooLarge, {name});
  // The size read earlier turns away a large file without opening it; the second check, after the
  // read, catches one that has grown since. Exactly kMaxImageBytes is still accepted.
  if (size > kMaxImageBytes) return refuse(too_large);
  auto bytes = read_bounded(file, kMaxImageBytes);
  if (!bytes) return refuse(with(kImageReadFailed, bytes.error().message()));
  if (bytes->size() > kMaxImageBytes) return refuse(too_large);
  return ImageAttachment{.media_type = std::string(image_media_type(extension)),
                         .data = vintrel::base64::encode(*bytes),
                         .file_name = name};
}

// Copies the open source into a new file `name` of the folder open at `folder`; the error is
// errno's. The new file is removed again when the copy fails.
vintrel::Result<void, int> copy_into(int source, int folder, const std::string& name) {
  // O_EXCL makes a taken name fail with EEXIST, even when a dangling link holds it, and
  // prepare_document relies on that code to try another name. Creating relative to the open folder
  // keeps the file in the folder that was checked.
  UniqueFd target(::openat(folder, name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kAttachmentMode));
  if (!target) return Err(errno);
  char block[kCopyBlockBytes];
  int failure = 0;
  while (failure == 0) {
    const ssize_t got = ::read(source, block, sizeof block);
    if (got < 0) {
      // An interrupted read leaves `failure` at 0, so the loop reads again; another error ends it.
      if (errno != EINTR) failure = errno;
      continue;
    }
    if (got == 0) break;
    if (auto written = vintrel::write_all(target.get(), std::string_view(block, got)); !written) {
      failure = written.error();
    }
  }
  // Some file systems report a failed write only on close, so the copy counts as done after a
  // clean close. An earlier failure is kept, not replaced by the error of the close.
  if (failure == 0 && !target.close()) failure = errno;
  if (failure != 0) {
    (void)::unlinkat(folder, name.c_str(), 0);
    return Err(failure);
  }
  return {};
}

vintrel::Result<PreparedAttachment, AppError> prepare_document(const stdfs::path& file,
                                                               const std::string& name,
                                                               std::uint64_t size,
                                                               std::string_view project) {
  const std::optional<stdfs::path> root = project_folder(project);
  if (!root) return refuse(kProjectInvalid);
  const stdfs::path folder = *root / kAttachmentsFolder;
  std::error_code error;
  stdfs::create_directories(folder, error);
  if (error) return refuse(with(kAttachmentsFolderFailed, error.message()));
  // Opened without following a link: a link planted at "attachments" would carry the copy out of
  // the project.
  UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder_fd) return refuse(with(kAttachmentsFolderFailed, errno_text(errno)));
  // Opened once for the whole retry loop. A retry follows only a create that failed with EEXIST,
  // before a byte was read, so the next attempt still starts at the beginning of the source.
  UniqueFd source(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!source) return refuse(with(kCopyFailed, errno_text(errno)));

  for (int attempt = 0; attempt < kMaxCopyAttempts; ++attempt) {
    // The look goes by path but the create goes by the open folder, so only the file name is
    // passed on.
    const stdfs::path destination = unique_destination(folder, name, file);
    auto copied = copy_into(source.get(), folder_fd.get(), destination.filename().string());
    if (copied) {
      // `file_name` keeps the source's name while the paths carry the name the copy got: a second
      // "plan.pdf" is shown as "plan.pdf" and stored as "plan_1.pdf".
      return DocAttachment{.relative_path = shown(destination.lexically_relative(*root)),
                           .absolute_path = shown(destination),
                           .file_name = name,
                           .size = size,
                           .is_dir = false};
    }
    // Another attachment took the name between the look and the create: take the next one.
    if (copied.error() != EEXIST) return refuse(with(kCopyFailed, errno_text(copied.error())));
  }
  return refuse(with(kCopyFailed, errno_text(EEXIST)));
}

// The part of `name` after its last "/", with "." parts dropped; none for "..".
std::optional<std::string_view> last_component(std::string_view name) {
  // "a/b/./" gives "b" and "a/../x" gives "x", while "a/..", "/" and an empty name give none.
  std::optional<std::string_view> last;
  std::size_t start = 0;
  // `start` may equal the size, as after a trailing "/": the part is then empty and is skipped,
  // and the next step ends the loop.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

// `text` cut to at most `bytes` bytes, never inside a UTF-8 sequence.
std::string_view cut_utf8(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // text[end] is the first byte left out. While it is a continuation byte the cut would split a
  // character, so the end moves back: a two-byte character cut to one byte is dropped whole.
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The drops folder under `parent`, open, once it is a real folder of this user's that only this
// user may enter (made so, or made so again when it was this user's with wider rights).
vintrel::Result<UniqueFd, std::string> open_drops_folder(const stdfs::path& parent) {
  std::error_code error;
  stdfs::create_directories(parent, error);
  if (error) return Err(error.message());
  const stdfs::path folder = parent / kDropsFolder;
  // An existing entry is accepted for now; the open and the checks below decide whether it will
  // do.
  if (::mkdir(folder.c_str(), kDropsFolderMode) != 0 && errno != EEXIST) {
    return Err(errno_text(errno));
  }
  // O_NOFOLLOW and O_DIRECTORY refuse a link or a plain file under this name. The checks that
  // follow use the descriptor, so they apply to the very folder the caller will write into, even
  // if the path is renamed meanwhile.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Err(errno_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Err(errno_text(errno));
  // Comes before the mode change, since a process with extra rights could otherwise change the
  // mode of another user's folder.
  if (info.st_uid != ::geteuid()) return Err(std::string("the folder belongs to another user"));
  // 077 covers the rights of group and others: a folder found at 0755 gives 055 here and is set to
  // 0700, while one at 0700 is left alone.
  if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), kDropsFolderMode) != 0) {
    return Err(errno_text(errno));
  }
  return fd;
}

}  // namespace

Json to_json(const PreparedAttachment& attachment) {
  if (const auto* image = std::get_if<ImageAttachment>(&attachment)) {
    return Json{{"kind", "image"},
                {"media_type", image->media_type},
                {"data", image->data},
                {"file_name", image->file_name}};
  }
  // std::get throws when the variant holds something else, so a further attachment kind needs its
  // own branch before this line.
  const auto& doc = std::get<DocAttachment>(attachment);
  return Json{{"kind", "doc"},
              {"relative_path", doc.relative_path},
              {"absolute_path", doc.absolute_path},
              {"file_name", doc.file_name},
              {"size", doc.size},
              {"is_dir", doc.is_dir}};
}

vintrel::Result<PreparedAttachment, AppError> prepare_attachment_inner(std::string_view source,
                                                                       std::string_view project) {
  std::error_code error;
  // Links are resolved first, so the name, the extension and the kind are those of the target: a
  // link "pic" to "photo.png" is attached as the image "photo.png".
  const stdfs::path canonical = stdfs::canonical(stdfs::path(source), error);
  if (error) return refuse(with(kSourceMissing, vintrel::utf8::decode_lossy(source)));
  // A FIFO or a device is neither: reading one could wait for ever.
  const stdfs::file_status status = stdfs::status(canonical, error);
  const bool is_dir = !error && stdfs::is_directory(status);
  if (error || (!is_dir && !stdfs::is_regular_file(status))) {
    return refuse(with(kNotFileOrFolder, vintrel::utf8::decode_lossy(source)));
  }
  const std::string name = shown(canonical.filename());
  // The root folder "/" has no file name and ends here.
  if (name.empty()) return refuse(kNoFileName);

  if (is_dir) {
    // A folder outside the project, the project folder itself, or a folder given with an unusable
    // project keeps its absolute path in `relative_path` as well.
    std::string relative = shown(canonical);
    if (const std::optional<stdfs::path> root = project_folder(project);
        root && strictly_inside(canonical, *root)) {
      relative = shown(canonical.lexically_relative(*root));
    }
    return DocAttachment{.relative_path = std::move(relative),
                         .absolute_path = shown(canonical),
                         .file_name = name,
                         .size = 0,
                         .is_dir = true};
  }

  const std::string extension = vintrel::text::ascii_lower(extension_of(canonical));
  const std::uint64_t size = stdfs::file_size(canonical, error);
  if (error) return refuse(with(kMetadataFailed, error.message()));
  // The extension alone decides, not the content. `project` is not looked at for an image, so an
  // unusable project stops just the copying of a document.
  if (is_image_extension(extension)) return prepare_image(canonical, name, extension, size);
  return prepare_document(canonical, name, size, project);
}

stdfs::path unique_destination(const stdfs::path& folder, std::string_view name,
                               const stdfs::path& source) {
  // symlink_status does not follow links, so a dangling link counts as taken. A path that cannot
  // be examined counts as free, and the create that follows then reports the error.
  const auto taken = [](const stdfs::path& path) {
    std::error_code error;
    return stdfs::exists(stdfs::symlink_status(path, error));
  };
  stdfs::path first = folder / stdfs::path(std::string(name));
  if (!taken(first)) return first;
  // The numbered names are built from the source path, not from `name`, which may have been
  // altered for display. A stem that is not UTF-8 becomes "file", giving "file_1.pdf".
  std::string stem = source.stem().string();
  if (stem.empty() || !vintrel::utf8::is_valid(stem)) stem = "file";
  const std::string extension = extension_of(source);
  // Counts up from 1 until a name is free: with "a.txt" and "a_1.txt" present the result is
  // "a_2.txt". The name is not reserved, so the caller must create it exclusively and ask again on
  // EEXIST.
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = stem + "_" + std::to_string(n);
    if (!extension.empty()) candidate += "." + extension;
    stdfs::path path = folder / candidate;
    if (!taken(path)) return path;
  }
}

// Expects a lowercase extension without its dot; "png" and anything unlisted share the last
// answer.
std::string_view image_media_type(std::string_view extension) {
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "webp") return "image/webp";
  if (extension == "gif") return "image/gif";
  return "image/png";
}

vintrel::Result<std::string, AppError>
decode_file_name_header(std::optional<std::string_view> value) {
  if (!value) return refuse(kNoHeader);
  // Tab and printable ASCII, 0x20 to 0x7E, pass. The real name travels as base64 inside these
  // characters and is checked for UTF-8 once decoded.
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return refuse(kBadHeader);
  }
  auto decoded = vintrel::base64::decode(*value);
  if (!decoded || !vintrel::utf8::is_valid(*decoded)) return refuse(kBadHeader);
  return std::move(decoded).value();
}

std::optional<std::string> safe_drop_name(std::string_view name) {
  const std::optional<std::string_view> last = last_component(name);
  if (!last) return std::nullopt;
  std::string safe(*last);
  // Control characters become "_" one for one, so the length stays the same and a name with a line
  // break turns into a single line.
  for (char& c : safe) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '_';
  }
  // 255 - 37 leaves 218 bytes for the name, so that the prefix added when staging still fits.
  constexpr std::size_t kRoom = kMaxFileNameBytes - kStagedPrefixBytes;
  if (safe.size() <= kRoom) return safe;
  // Too long: the extension is kept and the rest cut.
  const std::size_t dot = safe.rfind('.');
  std::string_view extension;
  // The dot counts towards the 16 bytes, and a dot at the very start does not begin an extension.
  // A 300-byte name ending in ".pdf" keeps those 4 bytes and has its stem cut to at most 214,
  // which makes 218.
  if (dot != std::string::npos && dot > 0 && safe.size() - dot <= kKeptExtensionBytes) {
    extension = std::string_view(safe).substr(dot);
  }
  const std::string_view stem = std::string_view(safe).substr(0, safe.size() - extension.size());
  return std::string(cut_utf8(stem, kRoom - extension.size())) + std::string(extension);
}

stdfs::path drops_parent() {
  // A per-user folder first: in a shared /tmp, another user could take the drops folder's name.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && runtime[0] == '/') {
    std::error_code error;
    if (stdfs::is_directory(runtime, error)) return runtime;
  }
  std::error_code error;
  // Reached when XDG_RUNTIME_DIR is unset, relative or no folder. The result may be shared between
  // users, where the owner check in open_drops_folder turns away a drops folder made by someone
  // else.
  stdfs::path temp = stdfs::temp_directory_path(error);
  if (error) return "/tmp";
  return temp;
}

vintrel::Result<std::string, AppError> stage_dropped_attachment_inner(std::string_view name,
                                                                      std::string_view bytes,
                                                                      const stdfs::path& parent) {
  // Size and name are judged before a folder or file is created, so a refused drop leaves nothing
  // behind.
  if (bytes.size() > kMaxDroppedBytes) return refuse(kDropTooLarge);
  const std::optional<std::string> safe = safe_drop_name(name);
  if (!safe) return refuse(kBadDropName);
  auto folder = open_drops_folder(parent);
  if (!folder) return refuse(with(kDropsFolderFailed, folder.error()));

  // The random prefix lets two drops of the same name stand side by side. There is no retry here:
  // a name that is taken after all is reported as a failure.
  const std::string staged = workspace::random_id() + "_" + *safe;
  UniqueFd file(::openat(folder->get(), staged.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStagedMode));
  if (!file) return refuse(with(kStageFailed, errno_text(errno)));
  int failure = 0;
  if (auto written = vintrel::write_all(file.get(), bytes); !written) failure = written.error();
  if (failure == 0 && !file.close()) failure = errno;
  // A partly written file is removed through the same folder descriptor; `failure` was saved
  // before, so the message still tells the first error.
  if (failure != 0) {
    (void)::unlinkat(folder->get(), staged.c_str(), 0);
    return refuse(with(kStageFailed, errno_text(failure)));
  }
  return shown(parent / kDropsFolder / staged);
}

}  // namespace kelvane::attachments
