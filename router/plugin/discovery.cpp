/*
 * Scans the plugins folder and keeps the snapshot of parsed manifests that activation receives.
 * Each scan builds a fresh map from the folder's entries in name order. It carries each known
 * plugin's record over, and reads a manifest again only when forced or when its modification time
 * moved forward. A failed read or decode therefore leaves the carried-over record in place. The
 * map replaces the current snapshot only when something was read or a plugin disappeared. Start
 * repeats scans on a timer or on request and sends each changed snapshot, with the first one sent
 * unconditionally.
 */
#include "router/plugin/discovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/files.h"
#include "router/plugin/name.h"
#include "wamp/utf8.h"

namespace plugin {
namespace {

namespace fs = std::filesystem;

// The byte limit handed to ReadFile for one manifest: 1 << 20, that is 1048576 bytes.
constexpr std::size_t kMaxManifestBytes = 1 << 20;

// Names of the folder's entries in order; none when it cannot be listed.
std::vector<std::string> entryNames(const std::string& dir) {
  // An error partway through the listing ends the loop but keeps the names already collected;
  // sorting makes scans and their log records go in folder-name order.
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Joins whole seconds and nanoseconds into one time point, e.g. tv_sec 1000 and tv_nsec 5 give
// 1000 s + 5 ns, so comparisons see sub-second moves.
FileTime modificationTime(const struct stat& st) {
  return FileTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                  std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

// Starts from an empty snapshot, so the first scan treats every manifest as new.
Discoverer::Discoverer(std::string pluginsDir, std::shared_ptr<logging::LogWriter> logger)
    : pluginsDir_(std::move(pluginsDir)),
      logger_(std::move(logger)),
      configs_(std::make_shared<const std::map<std::string, ConfigPtr>>()) {}

kit::Result<std::unique_ptr<Discoverer>> NewDiscoverer(std::string pluginsDir,
                                                       std::shared_ptr<logging::LogWriter> logger) {
  // The forced first scan only logs problems, so this always returns a discoverer.
  std::unique_ptr<Discoverer> d(new Discoverer(std::move(pluginsDir), std::move(logger)));
  d->scan(true);
  return d;
}

bool Discoverer::scan(bool forced) {
  auto next = std::make_shared<std::map<std::string, ConfigPtr>>();
  std::set<std::string> refused;
  bool changed = false;

  for (const std::string& name : entryNames(pluginsDir_)) {
    const fs::path folder = fs::path(pluginsDir_) / name;
    // A folder entry that is a plain file gives a path such as "file/plugin.json", which lstat
    // rejects, so only folders can hold plugins.
    const std::string path = (folder / kManifestName).lexically_normal().string();
    struct stat st;
    // lstat succeeds for a link that points nowhere, so such a manifest reaches stat below and is
    // logged instead of being silently ignored.
    if (::lstat(path.c_str(), &st) != 0) continue;  // no manifest: no plugin
    if (auto problem = NameProblem(name)) {
      refused.insert(name);
      // refused_ holds the names already reported, so each unusable name is logged once while its
      // folder stays.
      if (!refused_.contains(name)) {
        const std::string shown = wamp::FixUtf8(name);
        logger_->ErrorFields(
            "Skipping plugin folder \"" + shown + "\": a plugin's name " + *problem,
            {{"plugin", shown}});
      }
      continue;
    }
    const logging::Fields plugin{{"plugin", name}};
    // stat follows links; a failure here drops the plugin from the next map, because the
    // carry-over has not happened yet.
    if (::stat(path.c_str(), &st) != 0) {
      logger_->ErrorFields("Scan error " + kit::ErrnoError("stat " + path, errno).text, plugin);
      continue;
    }
    const FileTime modified = modificationTime(st);

    const auto current = configs_->find(name);
    if (current != configs_->end()) {
      (*next)[name] = current->second;
      // `<=` skips equal and earlier times: a manifest set back from 2000 to 1500 keeps its old
      // record.
      if (!forced && modified <= current->second->discovererMetadata.lastModified) continue;
    }

    auto text = platform::ReadFile(path, kMaxManifestBytes);
    if (!text.ok()) {
      logger_->ErrorFields("Read error " + text.error().text, plugin);
      continue;
    }
    auto config = std::make_shared<Config>();
    std::error_code ec;
    const fs::path absolute = fs::absolute(folder, ec);
    if (!ec) config->pluginDir = absolute.lexically_normal().string();
    config->discovererMetadata.lastModified = modified;
    // On a decode error nothing is stored. A known plugin keeps the record carried over above, and
    // a new one stays out.
    if (auto parsed = ParseManifest(*text, *config); !parsed.ok()) {
      logger_->ErrorFields("Json error " + parsed.error().text, plugin);
      continue;
    }
    logger_->InfoFields("Found update for plugin", plugin);
    (*next)[name] = std::move(config);
    changed = true;
  }
  // Replaced on each scan, so a bad folder that is removed and later returns is reported again.
  refused_ = std::move(refused);

  // With nothing read, the snapshot still changed if any old name is missing from the new map.
  if (!changed) {
    changed = std::any_of(configs_->begin(), configs_->end(),
                          [&](const auto& entry) { return !next->contains(entry.first); });
  }
  // Left untouched when unchanged, so Configs keeps returning the very same pointer.
  if (changed) configs_ = std::move(next);
  return changed;
}

void Discoverer::Start(std::chrono::milliseconds interval, kit::HandOff<bool>& rescan,
                       kit::HandOff<Snapshot>& snapshots) {
  bool changed = true;  // the snapshot made by NewDiscoverer goes out first
  auto due = std::chrono::steady_clock::now() + interval;
  for (;;) {
    // Send waits until the receiver takes the snapshot.
    if (changed) snapshots.Send(configs_);
    std::optional<bool> forced = rescan.ReceiveUntil(due);
    // ReceiveUntil gives nothing on time-out as well as on close; only a closed queue ends the
    // loop.
    if (!forced && rescan.Closed()) break;
    // A time-out scans unforced; a received value chooses between a forced and an unforced scan.
    changed = scan(forced.value_or(false));
    // The next deadline counts from the end of this scan, not from the previous deadline.
    due = std::chrono::steady_clock::now() + interval;
  }
  snapshots.Close();
}

}  // namespace plugin
