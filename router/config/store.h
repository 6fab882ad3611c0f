// The configuration store: the system's settings as one flat map of string keys to
// string values in "config.db", and in-process listeners told of every change.
//
// The store gives keys no meaning; namespaces such as "plugins.<name>." are walked
// as byte prefixes. Every operation runs in its own transaction of the engine
// (engine.h): reads see the last commit, writes are serialised and durable when
// they return.
#pragma once

#include <any>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "router/config/engine.h"
#include "sync/error.h"

namespace config {

// Key to value.
using Values = std::map<std::string, std::string>;

// Told of every committed change. `keys` are full keys; `source` is whatever the
// changer passed (empty when nothing), handed on unread.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void OnConfigModified(const std::vector<std::string>& keys, const std::any& source) = 0;
};

// The source of a change made on behalf of a WAMP caller: its authentication role.
struct WampSource {
  std::string Role;
  friend bool operator==(const WampSource&, const WampSource&) = default;
};

// A queue of capacity 1 whose items carry no data. Thread-safe.
class SignalQueue {
 public:
  // Puts a signal unless one is already queued or the queue is closed; never waits.
  bool TryPut();
  // Waits for a signal and takes it. False once the queue is closed and empty, or
  // when `stop` is requested first.
  bool Receive(std::stop_token stop = {});
  // Takes a queued signal without waiting.
  bool TryReceive();
  // Ends the queue: waiting receivers take a queued signal, then see the end.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool full_ = false;
  bool closed_ = false;
};

class Config;

// A ready-made listener that signals `Ch` when a change touches a key beginning
// with `Prefix`. Made by Config::AddNewPrefixListener; destruction stops it.
class PrefixListener : public Listener {
 public:
  ~PrefixListener() override;
  PrefixListener(const PrefixListener&) = delete;
  PrefixListener& operator=(const PrefixListener&) = delete;

  // Puts at most one signal per notification into `Ch`, without waiting.
  void OnConfigModified(const std::vector<std::string>& keys, const std::any& source) override;
  // Removes the listener from its store, then closes `Ch`. Idempotent; never call it
  // from a listener.
  void Stop();

  const std::string Prefix;
  SignalQueue Ch;

 private:
  friend class Config;
  PrefixListener(std::string prefix, Config* c) : Prefix(std::move(prefix)), c_(c) {}
  Config* c_;
};

// Thread-safe: every operation may be called from any task at the same time, except
// Close, which must come after all others have returned. A changing operation
// returns only after every listener has returned from its call, which runs on the
// changing task, after the commit, outside every lock. A failed change tells nobody.
//
// Errors are the engine's, unchanged: "key required", "key too large", "value too
// large", "incompatible value" (the key names a nested bucket), I/O errors; and
// "bucket not found" when the "config" bucket could not be made at Open.
class Config {
 public:
  // Opens (or creates, mode 0600) the database at `path`, waiting without limit
  // while another process holds its lock, and makes the bucket "config" when it is
  // missing (a failure there is not reported; the operations then fail).
  static kit::Result<std::unique_ptr<Config>> Open(const std::string& path);

  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // The key's value; `def` when the key is absent or holds the empty string.
  kit::Result<std::string> Get(std::string_view key, std::string_view def);
  // Every key beginning with `prefix` (all when empty), with its value.
  kit::Result<Values> GetAll(std::string_view prefix);
  // Every key beginning with `prefix`, in byte order.
  kit::Result<std::vector<std::string>> Keys(std::string_view prefix);

  kit::Status Set(std::string_view key, std::string_view value, std::any source = {});
  // All entries or none. Listeners are told the map's keys (also an empty list).
  kit::Status SetBatch(const Values& values, std::any source = {});
  // An absent key is no error; listeners are told the key either way.
  kit::Status Delete(std::string_view key, std::any source = {});
  // Listeners are told the deleted keys in byte order, also when there were none.
  kit::Status DeleteAll(std::string_view prefix, std::any source = {});
  // Deletes the prefix, then writes `values`, in one transaction; listeners are told
  // each deleted or written key once.
  kit::Status DeleteAllAndSetBatch(std::string_view prefix, const Values& values,
                                   std::any source = {});

  // Registers `l` (not owned; it must stay alive until RemoveListener has returned).
  // Adding the same listener twice registers it twice.
  void AddListener(Listener* l);
  // Unregisters the first registration of `l`, then waits until no notification is
  // under way, so that `l` is called no more once this returns. Returns at once for
  // a listener that is not registered. Never call it from a listener.
  void RemoveListener(Listener* l);
  std::unique_ptr<PrefixListener> AddNewPrefixListener(std::string prefix);

  // Closes the database and deletes its lock file. Idempotent.
  void Close();

 private:
  explicit Config(std::unique_ptr<engine::DB> db) : db_(std::move(db)) {}

  template <class F>
  kit::Status update(F&& change, std::vector<std::string>* told, const std::any& source);
  template <class F>
  kit::Status view(F&& read);
  void notifyListeners(const std::vector<std::string>& keys, const std::any& source);

  std::unique_ptr<engine::DB> db_;
  const std::string bucket_ = "config";
  std::mutex listenersLock_;
  std::vector<Listener*> listeners_;
  std::int64_t notifying_ = 0;
  std::condition_variable notifyingCond_;
};

}  // namespace config
