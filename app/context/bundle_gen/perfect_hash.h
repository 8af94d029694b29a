// build_index: a seeded perfect hash over a set of distinct keys, in the form that
// app/context/bundle_table.h reads.
//
//   auto index = build_index({"/index.html", "/assets/a.js"});
//   // index->slot_of_key[i] == slot_of(view_of(*index), keys[i]), all distinct
//
// Hash and displace: the keys are spread over about one bucket per four keys; the buckets,
// largest first, each take the smallest displacement that puts all their keys on free slots.
// Seeds are tried from 0 upwards until every bucket finds one, so the result depends on the keys
// alone and the generator's output is the same on every run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/context/bundle_table.h"
#include "engine/toolkit/result.h"

namespace kelvane::context::bundle_gen {

struct BuiltIndex {
  std::uint64_t seed = 0;
  std::vector<std::uint32_t> displacements;
  std::uint32_t slot_count = 1;
  std::vector<std::uint32_t> slot_of_key;  // parallel to the keys given
};

// Fails only for duplicate keys, or when no seed works (which does not happen for distinct keys
// in practice).
[[nodiscard]] vintrel::Result<BuiltIndex, std::string>
build_index(const std::vector<std::string_view>& keys);

// The index as the reader sees it (a view into `built`).
[[nodiscard]] BundleIndex view_of(const BuiltIndex& built);

}  // namespace kelvane::context::bundle_gen
