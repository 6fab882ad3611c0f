// The root in the machine's root store, and Firefox told to trust that store.
#include <openssl/err.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "cert/detail.h"
#include "platform/files.h"
#include "platform/firefox.h"
#include "shared/folders.h"

namespace cert::detail {

namespace {

constexpr std::size_t kMaxPemFile = 1 << 20;

kit::Error prefixed(std::string_view prefix, const kit::Error& error) {
  return kit::Error(std::string(prefix) + error.text);
}

}  // namespace

kit::Result<platform::ossl::Cert> loadCert(const std::string& file) {
  auto content = platform::ReadFile(file, kMaxPemFile);
  if (!content) return std::move(content).error();
  auto block = platform::ossl::FirstPemBlock(*content);
  if (!block || block->type != "CERTIFICATE") {
    return kit::Error("failed to read the CA certificate: unexpected content");
  }
  const unsigned char* p = block->bytes.data();
  platform::ossl::Cert cert(d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size())));
  if (!cert) return platform::ossl::Error("x509: malformed certificate");
  if (p != block->bytes.data() + block->bytes.size()) {
    return kit::Error("x509: trailing data");
  }
  return cert;
}

kit::Status installPlatform(platform::RootStore& store, const std::string& file) {
  auto content = platform::ReadFile(file, kMaxPemFile);
  if (!content) return std::move(content).error();
  auto block = platform::ossl::FirstPemBlock(*content);
  if (!block || block->type != "CERTIFICATE" || block->bytes.empty()) {
    return kit::Error("Invalid PEM data");
  }
  if (auto st = store.Add(block->bytes); !st) return prefixed("Failed adding cert: ", st.error());
  return kit::Ok();
}

kit::Status uninstallPlatform(platform::RootStore& store, const std::string& file) {
  auto cert = loadCert(file);
  if (!cert) return std::move(cert).error();
  auto deleted = deleteCertsWithSerial(store, X509_get0_serialNumber(cert->get()));
  if (!deleted) return std::move(deleted).error();
  return kit::Ok();  // an absent entry is success
}

kit::Result<bool> deleteCertsWithSerial(platform::RootStore& store, const ASN1_INTEGER* serial) {
  auto entries = store.Entries();
  if (!entries) return prefixed("Failed enumerating certs: ", entries.error());
  bool deleted = false;
  for (const auto& entry : *entries) {
    const unsigned char* p = entry.der.data();
    platform::ossl::Cert cert(d2i_X509(nullptr, &p, static_cast<long>(entry.der.size())));
    if (!cert) {
      ERR_clear_error();
      continue;
    }
    const ASN1_INTEGER* entrySerial = X509_get0_serialNumber(cert.get());
    if (entrySerial == nullptr || ASN1_INTEGER_cmp(entrySerial, serial) != 0) continue;
    if (auto st = store.Delete(entry); !st) {
      return prefixed("Failed deleting certificate: ", st.error());
    }
    deleted = true;
  }
  return deleted;
}

namespace {

constexpr std::size_t kMaxPolicyFile = 1 << 20;

// Reads the policy file (an empty object when there is none), changes its list of
// certificates to install with `change`, and writes it back whole.
kit::Status changePolicyInstall(const std::string& dir,
                                const std::function<void(nlohmann::json& list)>& change,
                                bool createMissing) {
  const std::string file = shared::SlashJoin({dir, kFirefoxPolicyFile});
  nlohmann::json policy = nlohmann::json::object();
  struct stat st;
  if (::stat(file.c_str(), &st) == 0) {
    auto text = platform::ReadFile(file, kMaxPolicyFile);
    if (!text) return std::move(text).error();
    policy = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  } else if (!createMissing) {
    return kit::Ok();
  }
  auto objectAt = [](nlohmann::json& parent, const char* key) -> nlohmann::json* {
    if (!parent.contains(key)) parent[key] = nlohmann::json::object();
    return parent[key].is_object() ? &parent[key] : nullptr;
  };
  nlohmann::json* policies = policy.is_object() ? objectAt(policy, "policies") : nullptr;
  nlohmann::json* certificates = policies ? objectAt(*policies, "Certificates") : nullptr;
  if (certificates == nullptr) {
    return kit::Error(file + ": not a JSON object of Firefox policies; left as it is");
  }
  nlohmann::json& list = (*certificates)["Install"];
  if (list.is_null()) list = nlohmann::json::array();
  if (!list.is_array()) {
    return kit::Error(file + ": \"Certificates\"/\"Install\" is not a list; left as it is");
  }
  change(list);
  if (auto made = platform::MakeDirs(shared::SlashJoin({dir, "distribution"})); !made) return made;
  return platform::WriteFileAtomic(file, policy.dump(2) + "\n", 0644);
}

std::string absolutePath(const std::string& file) {
  std::error_code ec;
  auto path = std::filesystem::absolute(file, ec);
  return ec ? file : path.lexically_normal().string();
}

}  // namespace

kit::Status installFirefox(const std::vector<std::string>& candidates,
                           const std::string& rootFile) {
  const auto dir = platform::FindFirefoxDir(candidates);
  if (!dir) return kit::Ok();
  const std::string prefs = shared::SlashJoin({*dir, kFirefoxPrefsFile});
  if (auto st = platform::MakeDirs(std::filesystem::path(prefs).parent_path().string()); !st) {
    return st;
  }
  if (auto st = platform::WriteFileAtomic(prefs, kFirefoxPrefs, 0644); !st) return st;
  if (auto st = platform::WriteFileAtomic(shared::SlashJoin({*dir, kFirefoxConfigFile}),
                                          kFirefoxConfig, 0644);
      !st) {
    return st;
  }
  const std::string root = absolutePath(rootFile);
  return changePolicyInstall(
      *dir,
      [&](nlohmann::json& list) {
        if (std::find(list.begin(), list.end(), root) == list.end()) list.push_back(root);
      },
      /*createMissing=*/true);
}

kit::Status uninstallFirefox(const std::vector<std::string>& candidates,
                             const std::string& rootFile) {
  const auto dir = platform::FindFirefoxDir(candidates);
  if (!dir) return kit::Ok();
  const std::string root = absolutePath(rootFile);
  return changePolicyInstall(
      *dir,
      [&](nlohmann::json& list) {
        list.erase(std::remove(list.begin(), list.end(), root), list.end());
      },
      /*createMissing=*/false);
}

}  // namespace cert::detail
