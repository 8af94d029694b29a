// BundleTable: the constant form in which the front-end bundle is compiled into the program.
//
// The bundle generator (app/context/bundle_gen) writes one table per embedded front-end folder:
// the Brotli streams of its files in one blob (embedded with the assembler's `.incbin`), a slot
// per entry of a perfect-hash index over the keys, the script hash list and the document hash
// table. `EmbeddedFrontendBundle` (app/context/embedded_bundle.h) reads it; nothing is built or
// sorted at run time.
//
//   const BundleTable& table = app_frontend_table();
//   const BundleSlot& slot = table.slots[slot_of(table.entry_index, "/index.html")];
//   bool hit = slot.key == "/index.html";  // a key not in the table also lands on some slot
//
// The hash functions below are shared by the generator and the reader: a table is only valid
// for the functions that built it, so they live in this one header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelvane::context {

// The policy directive that a hash source belongs to: `script-src` or `style-src`.
enum class PolicyHashKind : std::uint8_t { Script, Style };

// One slot of the entry index; an empty key marks a slot that no entry occupies (every real key
// begins with "/").
struct BundleSlot {
  std::string_view key;
  std::uint32_t offset = 0;  // of the entry's Brotli stream in the blob
  std::uint32_t size = 0;    // stored (compressed) bytes
};

struct TableHash {
  PolicyHashKind kind = PolicyHashKind::Script;
  std::string_view source;  // "'sha256-" + base64 digest + "'"
};

// One slot of the document hash table: an HTML document's key and the hashes of its inline
// scripts (possibly none); an empty key marks an unused slot.
struct DocumentHashes {
  std::string_view key;
  std::span<const TableHash> hashes;
};

// A seeded perfect hash (hash and displace): the key's hash picks a bucket, the bucket's
// displacement moves the key to a slot that no other key of the table occupies.
struct BundleIndex {
  std::uint64_t seed = 0;
  std::span<const std::uint32_t> displacements;  // one per bucket; never empty
  std::uint32_t slot_count = 1;                  // never zero
};

struct BundleTable {
  const unsigned char* data = nullptr;  // the blob of all Brotli streams
  std::size_t data_size = 0;
  BundleIndex entry_index;
  std::span<const BundleSlot> slots;  // slot_count of them
  std::span<const TableHash> script_hashes;
  BundleIndex document_index;
  std::span<const DocumentHashes> documents;  // slot_count of them
};

namespace bundle_hash {

constexpr std::uint64_t mix(std::uint64_t value) {
  // The finaliser of SplitMix64: every input bit reaches every output bit.
  value ^= value >> 30;
  value *= 0xBF58476D1CE4E5B9ULL;
  value ^= value >> 27;
  value *= 0x94D049BB133111EBULL;
  value ^= value >> 31;
  return value;
}

// FNV-1a over the key's bytes, started from the seed and finished by `mix`.
constexpr std::uint64_t key_hash(std::uint64_t seed, std::string_view key) {
  std::uint64_t hash = 0xCBF29CE484222325ULL ^ mix(seed);
  for (const char byte : key) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x100000001B3ULL;
  }
  return mix(hash);
}

constexpr std::uint32_t bucket_of(std::uint64_t hash, std::size_t bucket_count) {
  return static_cast<std::uint32_t>((hash >> 32) % bucket_count);
}

constexpr std::uint32_t slot_for(std::uint64_t hash, std::uint32_t displacement,
                                 std::uint32_t slot_count) {
  return static_cast<std::uint32_t>(
      mix(hash ^ (static_cast<std::uint64_t>(displacement) * 0x9E3779B97F4A7C15ULL)) % slot_count);
}

}  // namespace bundle_hash

// The slot where `key` would be: one hash of the key, one bucket read. The caller compares the
// slot's key, since a key that is not in the table lands on some slot too.
constexpr std::uint32_t slot_of(const BundleIndex& index, std::string_view key) {
  const std::uint64_t hash = bundle_hash::key_hash(index.seed, key);
  const std::uint32_t bucket = bundle_hash::bucket_of(hash, index.displacements.size());
  return bundle_hash::slot_for(hash, index.displacements[bucket], index.slot_count);
}

}  // namespace kelvane::context
