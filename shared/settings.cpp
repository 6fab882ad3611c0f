/*
 * Reads the installation's settings from JSON and checks them. parseJson turns the text into an
 * ordered_json document without exceptions. fromJson starts from the Settings defaults, refuses
 * unknown keys at every level, and overwrites only the values present. Errors read as settings:
 * "dotted.path" followed by the reason, and LoadSettings prefixes the file name.
 * EnsureStatusWrappingKey checks the same file through fromJson before it adds a random key. It
 * edits the parsed document itself, so every other key and their order survive the rewrite.
 */
#include "shared/settings.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "platform/files.h"
#include "platform/firefox.h"
#include "platform/openssl.h"

namespace shared {

namespace {

using Json = nlohmann::ordered_json;

// The most bytes that LoadSettings and EnsureStatusWrappingKey ask ReadFile to read.
constexpr std::size_t kMaxFileBytes = 64 * 1024;
constexpr std::size_t kMaxText = 4096;
constexpr std::size_t kMaxList = 64;
// One constant serves as the name in the list of known keys, in the lookup and in the write, so
// the three cannot differ.
constexpr const char* kWrappingKey = "statusWrappingKey";

// Example: problem("certificate.country", "must be two capital letters") gives settings:
// "certificate.country" must be two capital letters.
kit::Error problem(std::string_view where, std::string_view what) {
  return kit::Error(fmt::format("settings: \"{}\" {}", where, what));
}

// Builds the dotted path used in messages. A top-level key stands alone, and a nested one becomes,
// for example, "rootStore.folder".
std::string path(std::string_view parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

// The byte is read as unsigned char, so UTF-8 bytes at 0x80 and above pass, and only C0 controls
// and DEL count.
bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

kit::Status onlyKeys(const Json& object, std::string_view where,
                     std::initializer_list<std::string_view> known) {
  if (!object.is_object())
    return problem(where.empty() ? "(top level)" : where, "must be an object");
  // The first unknown key in document order is reported, and checking stops there.
  for (const auto& [key, value] : object.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      return problem(path(where, key), "is not a known setting");
    }
  }
  return kit::Ok();
}

// A text setting of 1 to maxLength bytes without control characters; left as it was when absent.
kit::Status text(const Json& object, std::string_view where, const char* key, std::size_t maxLength,
                 std::string& out) {
  const auto it = object.find(key);
  if (it == object.end()) return kit::Ok();
  if (!it->is_string()) return problem(path(where, key), "must be a text");
  const auto& value = it->get_ref<const std::string&>();
  // size() counts bytes, so the limit counts UTF-8 bytes rather than characters.
  if (value.empty() || value.size() > maxLength || hasControl(value)) {
    return problem(path(where, key),
                   fmt::format("must be 1 to {} characters without control characters", maxLength));
  }
  // out is written only after every check passes, so a value that is absent keeps its default.
  out = value;
  return kit::Ok();
}

// A list of texts (each as `text` checks it), at most kMaxList long.
kit::Status texts(const Json& object, std::string_view where, const char* key, bool allowEmpty,
                  std::vector<std::string>& out) {
  const auto it = object.find(key);
  if (it == object.end()) return kit::Ok();
  const std::string at = path(where, key);
  // allowEmpty lets "firefoxDirs" be [] (no folders at all), while "updateCommand" needs at least
  // the program.
  if (!it->is_array() || it->size() > kMaxList || (!allowEmpty && it->empty())) {
    return problem(at,
                   fmt::format("must be a list of {} to {} texts", allowEmpty ? 0 : 1, kMaxList));
  }
  // Items are collected apart and moved into out only when all of them pass. A given list replaces
  // the default list whole; it does not add to it.
  std::vector<std::string> values;
  for (const auto& item : *it) {
    if (!item.is_string() || item.get_ref<const std::string&>().empty() ||
        item.get_ref<const std::string&>().size() > kMaxText ||
        hasControl(item.get_ref<const std::string&>())) {
      return problem(at, "must hold non-empty texts without control characters");
    }
    values.push_back(item.get<std::string>());
  }
  out = std::move(values);
  return kit::Ok();
}

// Letters, digits, "-" and "." in labels that neither start nor end with "-", no empty label.
bool isHostName(std::string_view name, bool lowerCaseOnly) {
  std::size_t label = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '.') {
      if (label == 0 || name[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    const bool letter = (c >= 'a' && c <= 'z') || (!lowerCaseOnly && c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && !(c == '-' && label > 0)) return false;
    ++label;
  }
  return label > 0 && name.back() != '-';
}

std::optional<WrappingKey> decodeWrappingKey(std::string_view text) {
  auto bytes = platform::DecodeBase64(text, platform::Base64::kStandard);
  // Any text that does not decode to exactly 16 bytes gives nullopt.
  if (!bytes || bytes->size() != WrappingKey().size()) return std::nullopt;
  WrappingKey key;
  // The size check above makes the decoded bytes fill the array exactly.
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

kit::Result<Json> parseJson(std::string_view json) {
  // With allow_exceptions false, nlohmann returns a discarded value instead of throwing on invalid
  // JSON.
  Json doc = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return kit::Error("settings: not valid JSON");
  return doc;
}

kit::Result<Settings> fromJson(const Json& doc) {
  Settings s;
  // The default folder list is set first, so a "firefoxDirs" key in the file replaces it.
  s.firefoxDirs = platform::DefaultFirefoxDirs();
  if (auto st = onlyKeys(doc, "",
                         {"pluginHost", "webDomain", kWrappingKey, "certificate", "rootStore",
                          "firefoxDirs", "firefoxPolicyFile", "service"});
      !st) {
    return std::move(st).error();
  }

  if (auto st = text(doc, "", "pluginHost", 64, s.pluginHost); !st) return std::move(st).error();
  // The check also runs on the default "localhost" when the key is absent, and that default
  // passes.
  if (!isHostName(s.pluginHost, false)) {
    return problem("pluginHost", "must be a host name (letters, digits, \"-\" and \".\")");
  }
  if (auto st = text(doc, "", "webDomain", 253, s.webDomain); !st) return std::move(st).error();
  // Only lower-case letters are allowed here, unlike pluginHost. The default "tarv.example"
  // passes.
  if (!isHostName(s.webDomain, true)) {
    return problem("webDomain", "must be a lower-case domain name");
  }

  if (const auto it = doc.find(kWrappingKey); it != doc.end()) {
    if (!it->is_string()) return problem(kWrappingKey, "must be a text");
    // A text that is not a valid key is not an error here: it leaves the key empty.
    // EnsureStatusWrappingKey tells this case apart from an empty text.
    s.statusWrappingKey = decodeWrappingKey(it->get_ref<const std::string&>());
  }

  if (const auto it = doc.find("certificate"); it != doc.end()) {
    const std::string_view at = "certificate";
    if (auto st = onlyKeys(*it, at, {"organisation", "locality", "province", "country"}); !st) {
      return std::move(st).error();
    }
    CertificateSubject& c = s.certificate;
    // The initializer list calls all four text functions before the loop starts. The loop then
    // returns the first failure in this order.
    for (auto st :
         {text(*it, at, "organisation", 64, c.organisation),
          text(*it, at, "locality", 128, c.locality), text(*it, at, "province", 128, c.province),
          text(*it, at, "country", 2, c.country)}) {
      if (!st) return std::move(st).error();
    }
    // This check is needed because text accepts 1 or 2 bytes. When "certificate" is present
    // without "country", it checks the default "NO", which passes.
    if (c.country.size() != 2 || !std::isupper(static_cast<unsigned char>(c.country[0])) ||
        !std::isupper(static_cast<unsigned char>(c.country[1]))) {
      return problem("certificate.country", "must be two capital letters");
    }
  }

  if (const auto it = doc.find("rootStore"); it != doc.end()) {
    const std::string_view at = "rootStore";
    if (auto st = onlyKeys(*it, at, {"folder", "updateCommand"}); !st) return std::move(st).error();
    if (auto st = text(*it, at, "folder", kMaxText, s.rootStore.folder); !st) {
      return std::move(st).error();
    }
    if (auto st = texts(*it, at, "updateCommand", false, s.rootStore.updateCommand); !st) {
      return std::move(st).error();
    }
  }

  if (auto st = texts(doc, "", "firefoxDirs", true, s.firefoxDirs); !st) {
    return std::move(st).error();
  }
  if (auto st = text(doc, "", "firefoxPolicyFile", kMaxText, s.firefoxPolicyFile); !st) {
    return std::move(st).error();
  }
  // This also applies to the default when the key is absent.
  if (!s.firefoxPolicyFile.starts_with('/')) {
    return problem("firefoxPolicyFile", "must be an absolute path");
  }

  if (const auto it = doc.find("service"); it != doc.end()) {
    const std::string_view at = "service";
    if (auto st = onlyKeys(*it, at, {"unitFolder", "systemctl"}); !st) return std::move(st).error();
    for (auto st : {text(*it, at, "unitFolder", kMaxText, s.service.unitFolder),
                    text(*it, at, "systemctl", kMaxText, s.service.systemctl)}) {
      if (!st) return std::move(st).error();
    }
  }
  return s;
}

// Only ENOENT counts as missing. Any other failure, such as denied permission, stays an error.
bool missing(const std::string& file) {
  struct stat st;
  return ::stat(file.c_str(), &st) != 0 && errno == ENOENT;
}

kit::Error inFile(const std::string& file, kit::Error error) {
  error.text = file + ": " + error.text;
  return error;
}

}  // namespace

std::string SettingsFile() {
  const char* file = std::getenv("BREVANE_SETTINGS");
  return file != nullptr && *file != '\0' ? file : "/etc/brevane/settings.json";
}

kit::Result<Settings> ParseSettings(std::string_view json) {
  auto doc = parseJson(json);
  if (!doc) return std::move(doc).error();
  return fromJson(*doc);
}

kit::Result<Settings> LoadSettings(const std::string& file) {
  auto content = platform::ReadFile(file, kMaxFileBytes);
  if (!content) {
    // A missing file goes through fromJson with an empty object, so the defaults are checked the
    // same way file values would be.
    if (missing(file)) return fromJson(Json::object());
    return std::move(content).error();
  }
  auto settings = ParseSettings(*content);
  // Only parse and check errors get the file name, because read errors are returned as ReadFile
  // gave them.
  if (!settings) return inFile(file, std::move(settings).error());
  return settings;
}

kit::Status EnsureStatusWrappingKey(const std::string& file) {
  auto content = platform::ReadFile(file, kMaxFileBytes);
  Json doc = Json::object();
  if (content) {
    auto parsed = parseJson(*content);
    if (!parsed) return inFile(file, std::move(parsed).error());
    doc = std::move(*parsed);
    // The whole file is checked first, so no key is ever written into a file with other errors.
    if (auto settings = fromJson(doc); !settings) return inFile(file, std::move(settings).error());
  } else if (!missing(file)) {
    return std::move(content).error();
  }

  if (const auto it = doc.find(kWrappingKey); it != doc.end()) {
    // fromJson has already refused a value that is not a string, so get_ref finds a text here.
    const auto& value = it->get_ref<const std::string&>();
    if (decodeWrappingKey(value)) return kit::Ok();
    // An empty text falls through and is replaced, while any other invalid text is refused.
    if (!value.empty()) {
      return inFile(file, problem(kWrappingKey,
                                  "is not 22 characters of unpadded Base64 for 16 bytes; "
                                  "correct it or remove it to have a new one made"));
    }
  }

  WrappingKey key;
  if (auto st = platform::ossl::RandomBytes(key); !st) return st;
  // Adds the key to the parsed document, so the dump keeps every other key in its place.
  doc[kWrappingKey] = platform::EncodeBase64(key, platform::Base64::kStandard);
  // A bare file name has an empty parent path, and then no folder is created.
  const std::string folder = std::filesystem::path(file).parent_path().string();
  if (!folder.empty()) {
    if (auto st = platform::MakeDirs(folder); !st) return st;
  }
  // The output is indented by two spaces and ends in a newline. Mode 0644 lets the notifier,
  // running as the user, read the file.
  return platform::WriteFileAtomic(file, doc.dump(2) + "\n", 0644);
}

}  // namespace shared
