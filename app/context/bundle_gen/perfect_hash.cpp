#include "app/context/bundle_gen/perfect_hash.h"

#include <algorithm>
#include <numeric>
#include <set>

namespace kelvane::context::bundle_gen {
namespace {

constexpr std::uint64_t kMaxSeeds = 64;
constexpr std::uint32_t kMaxDisplacement = 1U << 20;

bool try_seed(const std::vector<std::string_view>& keys, std::uint64_t seed, BuiltIndex& out) {
  const std::size_t bucket_count = keys.size() / 4 + 1;
  // A quarter of free slots keeps the displacement search short for the last buckets.
  const auto slot_count = static_cast<std::uint32_t>(keys.size() + keys.size() / 4 + 1);

  std::vector<std::uint64_t> hashes(keys.size());
  std::vector<std::vector<std::size_t>> buckets(bucket_count);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    hashes[i] = bundle_hash::key_hash(seed, keys[i]);
    buckets[bundle_hash::bucket_of(hashes[i], bucket_count)].push_back(i);
  }
  std::vector<std::size_t> order(bucket_count);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return buckets[a].size() > buckets[b].size();
  });

  std::vector<bool> taken(slot_count, false);
  std::vector<std::uint32_t> displacements(bucket_count, 0);
  std::vector<std::uint32_t> slot_of_key(keys.size(), 0);
  std::vector<std::uint32_t> slots;
  for (const std::size_t bucket : order) {
    if (buckets[bucket].empty()) break;
    bool placed = false;
    for (std::uint32_t displacement = 0; displacement < kMaxDisplacement && !placed;
         ++displacement) {
      slots.clear();
      placed = true;
      for (const std::size_t key : buckets[bucket]) {
        const std::uint32_t slot = bundle_hash::slot_for(hashes[key], displacement, slot_count);
        if (taken[slot] || std::find(slots.begin(), slots.end(), slot) != slots.end()) {
          placed = false;
          break;
        }
        slots.push_back(slot);
      }
      if (!placed) continue;
      displacements[bucket] = displacement;
      for (std::size_t i = 0; i < slots.size(); ++i) {
        taken[slots[i]] = true;
        slot_of_key[buckets[bucket][i]] = slots[i];
      }
    }
    if (!placed) return false;
  }
  out.seed = seed;
  out.displacements = std::move(displacements);
  out.slot_count = slot_count;
  out.slot_of_key = std::move(slot_of_key);
  return true;
}

}  // namespace

vintrel::Result<BuiltIndex, std::string> build_index(const std::vector<std::string_view>& keys) {
  if (std::set<std::string_view>(keys.begin(), keys.end()).size() != keys.size()) {
    return vintrel::Err(std::string("the keys of a bundle index must be distinct"));
  }
  BuiltIndex built;
  for (std::uint64_t seed = 0; seed < kMaxSeeds; ++seed) {
    if (try_seed(keys, seed, built)) return built;
  }
  return vintrel::Err(std::string("no seed gives a perfect hash over the bundle's keys"));
}

BundleIndex view_of(const BuiltIndex& built) {
  return BundleIndex{built.seed, built.displacements, built.slot_count};
}

}  // namespace kelvane::context::bundle_gen
