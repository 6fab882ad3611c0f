// Firefox told to trust the root: the Windows form's preference files in its program folder,
// and on Linux, where Firefox ignores them, its enterprise policy loading p11-kit's trust module.
//
// The policy names the module, not the root: Firefox then reads the system's trust store live,
// and the CA folder stays the one place where the root lives. Importing the root into each
// profile ("Certificates"/"Install") would leave it trusted there after uninstall. The policy
// goes into the file that every Firefox build reads (/etc/firefox/policies), merged with what
// the file holds, and uninstall takes out exactly what install put in.
#include "platform/firefox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cert/detail.h"
#include "platform/files.h"
#include "shared/folders.h"

namespace cert::detail {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxPolicyFile = 1 << 20;

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The JSON of `file`; a missing file is an empty object. Errors: reading, or content that is
// not a JSON object (the file is left as it is).
kit::Result<Json> readJson(const std::string& file) {
  if (!exists(file)) return Json::object();
  auto text = platform::ReadFile(file, kMaxPolicyFile);
  if (!text) return std::move(text).error();
  Json doc = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return kit::Error(file + ": not a JSON object; left as it is");
  return doc;
}

kit::Error notPolicies(const std::string& file) {
  return kit::Error(file + ": not a JSON object of Firefox policies; left as it is");
}

// The map of security devices that Firefox adds, in `devices` (the value of "SecurityDevices"):
// its "Add" object in the form with "Add" and "Delete", else the object itself (the older form,
// name to library). Null when it is not an object.
Json* deviceMap(Json& devices, bool create) {
  if (!devices.is_object()) return nullptr;
  if (!devices.contains("Add") && !devices.contains("Delete")) {
    if (!create || !devices.empty()) return &devices;
  }
  Json& add = devices["Add"];
  if (add.is_null()) add = Json::object();
  return add.is_object() ? &add : nullptr;
}

// The folders that making `dir` creates, outermost first.
std::vector<std::string> missingFolders(const std::string& dir) {
  std::vector<std::string> missing;
  for (std::filesystem::path p = dir; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (exists(p.string())) break;
    missing.insert(missing.begin(), p.string());
  }
  return missing;
}

kit::Status writePolicy(const std::string& file, const Json& doc) {
  return platform::WriteFileAtomic(file, doc.dump(2) + "\n", 0644);
}

}  // namespace

kit::Status installFirefox(const FirefoxSettings& firefox, const std::string& recordFile) {
  const auto dir = platform::FindFirefoxDir(firefox.dirs);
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

  const auto module =
      firefox.trustModule.empty() ? platform::FindTrustModule() : firefox.trustModule;
  if (!module) {
    return kit::Error(
        "p11-kit's trust module is not installed (Debian package p11-kit-modules): Firefox "
        "cannot be made to trust the system's CA folder");
  }
  const std::string& file = firefox.policyFile;
  const bool made = !exists(file);
  auto doc = readJson(file);
  if (!doc) return std::move(doc).error();
  Json& policies = (*doc)["policies"];
  if (policies.is_null()) policies = Json::object();
  if (!policies.is_object()) return notPolicies(file);
  Json& devices = policies["SecurityDevices"];
  if (devices.is_null()) devices = Json::object();
  Json* map = deviceMap(devices, /*create=*/true);
  if (!map) return notPolicies(file);
  for (const auto& [name, library] : map->items()) {
    if (library == *module) return kit::Ok();  // loaded already, under whatever name
  }
  (*map)[std::string(kFirefoxTrustDevice)] = *module;

  // The record of what install adds, written before the policy: an uninstall after a failure
  // below still finds it. An install that adds nothing leaves an earlier record as it is.
  const std::string folder = std::filesystem::path(file).parent_path().string();
  const Json record = {{"file", file}, {"madeFile", made}, {"madeFolders", missingFolders(folder)}};
  if (auto st = platform::WriteFileAtomic(recordFile, record.dump() + "\n", 0644); !st) return st;
  if (auto st = platform::MakeDirs(folder); !st) return st;
  return writePolicy(file, *doc);
}

kit::Status uninstallFirefox(const std::string& recordFile) {
  auto record = readJson(recordFile);
  if (!record || !record->contains("file")) return kit::Ok();  // install added nothing
  const std::string file = record->value("file", "");
  const bool madeFile = record->value("madeFile", false);
  std::vector<std::string> madeFolders;
  if (const auto it = record->find("madeFolders"); it != record->end() && it->is_array()) {
    for (const auto& f : *it) {
      if (f.is_string()) madeFolders.push_back(f.get<std::string>());
    }
  }

  if (!file.empty() && exists(file)) {
    auto doc = readJson(file);
    if (!doc) return std::move(doc).error();
    bool changed = false;
    const auto policies = doc->find("policies");
    if (policies != doc->end() && policies->is_object()) {
      const auto devices = policies->find("SecurityDevices");
      Json* map = devices != policies->end() ? deviceMap(*devices, /*create=*/false) : nullptr;
      if (map && map->erase(std::string(kFirefoxTrustDevice)) > 0) {
        changed = true;
        // The objects that held only the device go with it.
        if (map->empty() && map != &*devices) devices->erase("Add");
        if (devices->empty()) policies->erase(devices);
      }
    }
    const bool nothingElse =
        doc->size() == 1 && policies != doc->end() && policies->is_object() && policies->empty();
    if (madeFile && nothingElse) {
      if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        return kit::ErrnoError("remove " + file, errno);
      }
      for (auto it = madeFolders.rbegin(); it != madeFolders.rend(); ++it) {
        ::rmdir(it->c_str());  // only when empty: something else may have come to live there
      }
    } else if (changed) {
      if (auto st = writePolicy(file, *doc); !st) return st;
    }
  }
  if (::unlink(recordFile.c_str()) != 0 && errno != ENOENT) {
    return kit::ErrnoError("remove " + recordFile, errno);
  }
  return kit::Ok();
}

}  // namespace cert::detail
