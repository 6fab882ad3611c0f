// On-disk layout of "config.db": pages, page header, meta record, leaf and branch
// elements, freelist and bucket header. Everything is little-endian and read or
// written with memcpy, so no structure in this file depends on alignment.
//
// Used by the engine and by tests that build or damage files byte by byte.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace config::engine::format {

static_assert(std::endian::native == std::endian::little,
              "the page format is little-endian; add byte swapping for this host");

using Pgid = std::uint64_t;
using Txid = std::uint64_t;

// Page header: id u64, flags u16, count u16, overflow u32.
inline constexpr std::size_t kPageHeaderSize = 16;
inline constexpr std::uint16_t kBranchPage = 0x01;
inline constexpr std::uint16_t kLeafPage = 0x02;
inline constexpr std::uint16_t kMetaPage = 0x04;
inline constexpr std::uint16_t kFreelistPage = 0x10;

// Leaf element: flags u32, pos u32, ksize u32, vsize u32.
// Branch element: pos u32, ksize u32, pgid u64.
inline constexpr std::size_t kElementSize = 16;
inline constexpr std::uint32_t kBucketLeafFlag = 0x01;

// Bucket header at the start of a bucket's value: root u64, sequence u64.
inline constexpr std::size_t kBucketHeaderSize = 16;

// Meta record, at byte 16 of pages 0 and 1.
inline constexpr std::uint32_t kMagic = 0xED0CDAED;
inline constexpr std::uint32_t kVersion = 2;
inline constexpr std::size_t kMetaSize = 64;
inline constexpr std::size_t kMetaChecksumOffset = 56;

// Freelist: a count of 0xFFFF means the real count is the first u64.
inline constexpr std::uint16_t kFreelistCountOverflow = 0xFFFF;

inline constexpr std::size_t kMaxKeySize = 32768;
inline constexpr std::size_t kMaxValueSize = (std::size_t{1} << 31) - 2;
inline constexpr std::size_t kMaxElementsPerPage = 0xFFFE;

template <class T>
inline T Load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
inline void Store(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Page header fields.
inline Pgid PageId(const std::uint8_t* p) {
  return Load<std::uint64_t>(p);
}
inline std::uint16_t PageFlags(const std::uint8_t* p) {
  return Load<std::uint16_t>(p + 8);
}
inline std::uint16_t PageCount(const std::uint8_t* p) {
  return Load<std::uint16_t>(p + 10);
}
inline std::uint32_t PageOverflow(const std::uint8_t* p) {
  return Load<std::uint32_t>(p + 12);
}

inline void PutPageHeader(std::uint8_t* p, Pgid id, std::uint16_t flags, std::uint16_t count,
                          std::uint32_t overflow) {
  Store<std::uint64_t>(p, id);
  Store<std::uint16_t>(p + 8, flags);
  Store<std::uint16_t>(p + 10, count);
  Store<std::uint32_t>(p + 12, overflow);
}

struct Meta {
  std::uint32_t magic = 0;
  std::uint32_t version = 0;
  std::uint32_t pageSize = 0;
  std::uint32_t flags = 0;
  Pgid root = 0;
  std::uint64_t sequence = 0;
  Pgid freelist = 0;
  Pgid pgid = 0;  // high-water mark
  Txid txid = 0;
  std::uint64_t checksum = 0;
};

// FNV-1a, 64 bits.
inline std::uint64_t Fnv1a64(const std::uint8_t* p, std::size_t n) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

// Reads the meta record that starts at `m` (byte 16 of a meta page).
inline Meta ReadMeta(const std::uint8_t* m) {
  Meta r;
  r.magic = Load<std::uint32_t>(m);
  r.version = Load<std::uint32_t>(m + 4);
  r.pageSize = Load<std::uint32_t>(m + 8);
  r.flags = Load<std::uint32_t>(m + 12);
  r.root = Load<std::uint64_t>(m + 16);
  r.sequence = Load<std::uint64_t>(m + 24);
  r.freelist = Load<std::uint64_t>(m + 32);
  r.pgid = Load<std::uint64_t>(m + 40);
  r.txid = Load<std::uint64_t>(m + 48);
  r.checksum = Load<std::uint64_t>(m + 56);
  return r;
}

// Writes the meta record at `m` with its checksum computed over the first 56 bytes.
inline void WriteMeta(std::uint8_t* m, const Meta& r) {
  Store<std::uint32_t>(m, r.magic);
  Store<std::uint32_t>(m + 4, r.version);
  Store<std::uint32_t>(m + 8, r.pageSize);
  Store<std::uint32_t>(m + 12, r.flags);
  Store<std::uint64_t>(m + 16, r.root);
  Store<std::uint64_t>(m + 24, r.sequence);
  Store<std::uint64_t>(m + 32, r.freelist);
  Store<std::uint64_t>(m + 40, r.pgid);
  Store<std::uint64_t>(m + 48, r.txid);
  Store<std::uint64_t>(m + 56, Fnv1a64(m, kMetaChecksumOffset));
}

// The checksum that a meta record at `m` should carry.
inline std::uint64_t MetaChecksum(const std::uint8_t* m) {
  return Fnv1a64(m, kMetaChecksumOffset);
}

}  // namespace config::engine::format
