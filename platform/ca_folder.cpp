/*
 * Keeps certificates as PEM files in a folder and reruns a system update command after each
 * change. Add names the file after the certificate's SHA-1, writes it atomically, then runs the
 * update. Entries walks the folder for ".crt" files whose first PEM block is a certificate. Delete
 * first checks that the id stays inside the folder, then unlinks the file and updates. All paths
 * and the command come from the options the store holds.
 */
#include "platform/ca_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/command.h"
#include "platform/files.h"
#include "platform/openssl.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// This is the read limit per file. A file that ReadFile does not return within it is skipped, as
// is any file whose read fails.
constexpr std::size_t kMaxEntryBytes = 1 << 20;
// Only ".crt" regular files are counted. Past this number, Entries fails as a whole instead of
// returning part of the list.
constexpr std::size_t kMaxFiles = 10'000;

kit::Result<std::string> sha1Hex(std::span<const std::uint8_t> der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(der.data(), der.size(), md, &len, EVP_sha1(), nullptr) != 1) {
    return ossl::Error("SHA-1");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Each digest byte gives two lowercase hex digits, high nibble first, so 0x3c becomes "3c".
  // SHA-1's 20 bytes give 40 characters.
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

}  // namespace

kit::Status CaFolderStore::Add(std::span<const std::uint8_t> der) {
  if (der.empty()) return kit::Error("empty certificate");
  auto pem = ossl::PemEncode("CERTIFICATE", der);
  if (!pem) return std::move(pem).error();
  auto hex = sha1Hex(der);
  if (!hex) return std::move(hex).error();
  const std::string path =
      (fs::path(options_.folder) / (options_.namePrefix + *hex + ".crt")).string();

  struct stat st;
  // The lstat before the write records whether the file already existed. A failed update then
  // removes only a file this call created, and a replaced file stays with its new content.
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  if (auto s = WriteFileAtomic(path, *pem, 0644); !s) return s;
  if (auto s = RunCommand(options_.updateCommand, options_.updateTimeout); !s) {
    if (!existed) ::unlink(path.c_str());
    return s;
  }
  return kit::Ok();
}

kit::Result<std::vector<StoreEntry>> CaFolderStore::Entries() {
  std::vector<StoreEntry> entries;
  std::error_code ec;
  fs::recursive_directory_iterator it(options_.folder,
                                      fs::directory_options::skip_permission_denied, ec);
  const fs::recursive_directory_iterator end;
  std::size_t seen = 0;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    // is_regular_file follows symbolic links, so links to files are listed. The iterator does not
    // enter linked folders by default. Clearing ec lets a failed status check skip just that entry
    // instead of ending the walk.
    if (path.extension() != ".crt" || !it->is_regular_file(ec)) {
      ec.clear();
      continue;
    }
    if (++seen > kMaxFiles) {
      return kit::Error(options_.folder + ": more than " + std::to_string(kMaxFiles) + " files");
    }
    auto text = ReadFile(path.string(), kMaxEntryBytes);
    if (!text) continue;
    auto block = ossl::FirstPemBlock(*text);
    // Only the first PEM block counts, so a file that begins with a key is left out even if a
    // certificate follows it.
    if (!block || block->type != "CERTIFICATE") continue;
    // The id is relative to the folder, such as "sub/deeper/nested.crt"; Delete joins it back onto
    // the folder.
    entries.push_back({path.lexically_relative(options_.folder).string(), std::move(block->bytes)});
  }
  if (ec) return kit::Error(options_.folder + ": " + ec.message());
  return entries;
}

kit::Status CaFolderStore::Delete(const StoreEntry& entry) {
  const fs::path path = fs::path(options_.folder) / entry.id;
  // Both paths are normalized lexically, without looking at the disk. For example,
  // "sub/../../outside.crt" becomes "../outside.crt", whose first part ".." is refused.
  const fs::path inside =
      path.lexically_normal().lexically_relative(fs::path(options_.folder).lexically_normal());
  if (entry.id.empty() || inside.empty() || *inside.begin() == ".." || inside == ".") {
    return kit::Error("entry " + entry.id + " lies outside " + options_.folder);
  }
  // A file that is already gone counts as removed, so deleting twice still succeeds and still runs
  // the update.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return kit::ErrnoError("remove " + path.string(), errno);
  }
  return RunCommand(options_.updateCommand, options_.updateTimeout);
}

}  // namespace platform
