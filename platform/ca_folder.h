// The root store of Debian-like systems: a folder of PEM certificate files ("*.crt", also in
// sub-folders) that an update command merges into the system's trust bundle.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/rootstore.h"

namespace platform {

struct CaFolderOptions {
  std::string folder = "/usr/local/share/ca-certificates";
  // Run after every change; its failure is the change's failure.
  std::vector<std::string> updateCommand = {"/usr/sbin/update-ca-certificates"};
  // Added certificates are named prefix + the SHA-1 of their DER in hex + ".crt", so adding the
  // same certificate again replaces its file.
  std::string namePrefix = "brevane-";
  std::chrono::milliseconds updateTimeout = std::chrono::minutes(5);
};

// Entries are the "*.crt" files below the folder whose text holds a PEM "CERTIFICATE" block
// first (the id is the path relative to the folder; symbolic links to files count, links to
// folders are not followed; at most 10,000 files are looked at). Not thread-safe.
class CaFolderStore final : public RootStore {
 public:
  explicit CaFolderStore(CaFolderOptions options) : options_(std::move(options)) {}

  // Writes the PEM file, then runs the update command; when that fails, a file this call created
  // is removed again.
  kit::Status Add(std::span<const std::uint8_t> der) override;
  kit::Result<std::vector<StoreEntry>> Entries() override;
  // Removes the file, then runs the update command.
  kit::Status Delete(const StoreEntry& entry) override;

  const CaFolderOptions& options() const { return options_; }

 private:
  CaFolderOptions options_;
};

}  // namespace platform
