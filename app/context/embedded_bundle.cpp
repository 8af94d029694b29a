#include "app/context/embedded_bundle.h"

#include <brotli/decode.h>

#include <memory>

namespace kelvane::context {
namespace {

// The slot of `key` in `slots`, when it holds that key: one hash, one slot, one comparison.
template <class Slot>
const Slot* find_in(const BundleIndex& index, std::span<const Slot> slots, std::string_view key) {
  if (slots.empty() || index.displacements.empty()) return nullptr;
  const std::uint32_t slot = slot_of(index, key);
  if (slot >= slots.size()) return nullptr;
  const Slot& found = slots[slot];
  if (found.key.empty() || found.key != key) return nullptr;
  return &found;
}

// A slot that points outside the blob is a broken table; it is treated like a missing file rather
// than read past the data.
bool within_blob(const BundleTable& table, const BundleSlot& slot) {
  return slot.offset <= table.data_size && slot.size <= table.data_size - slot.offset;
}

void append_hashes(std::vector<PolicyHash>& out, std::span<const TableHash> hashes) {
  for (const TableHash& hash : hashes) out.push_back({hash.kind, std::string(hash.source)});
}

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

std::optional<std::string> decompress_stream(std::span<const unsigned char> stream) {
  const std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  // The uncompressed size is not stored: start at the stored size and grow as needed.
  std::string out(stream.size() < 64 ? 64 : stream.size(), '\0');
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t written = 0;
  while (true) {
    std::size_t available_out = out.size() - written;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    written = out.size() - available_out;
    switch (result) {
    case BROTLI_DECODER_RESULT_SUCCESS:
      // Bytes after the end of the stream mean the entry is not the one stream it should be.
      if (available_in != 0) return std::nullopt;
      out.resize(written);
      return out;
    case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: out.resize(out.size() * 2); break;
    case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the stream ends early
    case BROTLI_DECODER_RESULT_ERROR: return std::nullopt;
    }
  }
}

std::optional<std::string> EmbeddedFrontendBundle::get(std::string_view key) const {
  const BundleSlot* slot = find_in(table_.entry_index, table_.slots, key);
  if (slot == nullptr || !within_blob(table_, *slot)) return std::nullopt;
  return decompress_stream({table_.data + slot->offset, slot->size});
}

std::vector<BundleEntry> EmbeddedFrontendBundle::entries() const {
  std::vector<BundleEntry> out;
  for (const BundleSlot& slot : table_.slots) {
    if (slot.key.empty() || !within_blob(table_, slot)) continue;
    out.push_back({slot.key, {table_.data + slot.offset, slot.size}});
  }
  return out;
}

std::vector<PolicyHash> EmbeddedFrontendBundle::policy_hashes(std::string_view document_key) const {
  std::vector<PolicyHash> out;
  out.reserve(table_.script_hashes.size());
  append_hashes(out, table_.script_hashes);
  if (const DocumentHashes* document =
          find_in(table_.document_index, table_.documents, document_key)) {
    append_hashes(out, document->hashes);
  }
  return out;
}

}  // namespace kelvane::context
