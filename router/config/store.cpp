/*
 * Implements the configuration store over the engine's database. Each read runs in a read
 * transaction through view, and each change runs in a write transaction through update. All keys
 * live in the single bucket named by bucket_. update commits first and only then calls
 * notifyListeners, which copies the listener list under listenersLock_ and counts the round in
 * notifying_ so that RemoveListener can wait for it to end. SignalQueue is a one-slot queue
 * without data, guarded by one mutex; PrefixListener fills it from notifications and closes it
 * when stopped.
 */
#include "router/config/store.h"

#include <algorithm>
#include <utility>

namespace config {

namespace {

// Calls `fn(item)` for every plain key of `b` that begins with `prefix`, in order.
// Nested buckets (which this store never makes) are passed over.
template <class F>
void walkPrefix(const engine::Bucket& b, std::string_view prefix, F&& fn) {
  engine::Cursor c = b.NewCursor();
  // Seek lands on the first key not below prefix, and keys come in byte order, so the first key
  // without the prefix ends the walk. With prefix "a." and keys "a", "a.b", "ab", Seek lands on
  // "a.b" and "ab" stops it.
  for (auto item = c.Seek(prefix); item && item->key.starts_with(prefix); item = c.Next()) {
    if (!item->isBucket) fn(*item);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------
// SignalQueue

bool SignalQueue::TryPut() {
  {
    std::lock_guard lock(mu_);
    // While full, a put returns false instead of queueing, so two changes made before the reader
    // takes a signal collapse into one signal.
    if (full_ || closed_) return false;
    full_ = true;
  }
  // Notified after the lock is released; waking one waiter is enough because only one signal can
  // be taken.
  cv_.notify_one();
  return true;
}

bool SignalQueue::Receive(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The stop_token overload of condition_variable_any::wait also returns when stop is requested.
  // It then returns the predicate's value, so the next line can see full_ and closed_ both false.
  cv_.wait(lock, stop, [&] { return full_ || closed_; });
  // A queued signal is still taken after Close. The result is false only when nothing is queued,
  // that is, when the queue is closed and empty or stop was requested.
  if (!full_) return false;
  full_ = false;
  return true;
}

bool SignalQueue::TryReceive() {
  std::lock_guard lock(mu_);
  // Reads and clears the flag in one step under the lock.
  return std::exchange(full_, false);
}

void SignalQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // notify_all, because every waiter must wake to see closed_.
  cv_.notify_all();
}

// ---------------------------------------------------------------------------------
// PrefixListener

PrefixListener::~PrefixListener() {
  Stop();
}

void PrefixListener::OnConfigModified(const std::vector<std::string>& keys, const std::any&) {
  for (const std::string& k : keys) {
    // The queue holds at most one signal, so the loop stops at the first matching key.
    if (std::string_view(k).starts_with(Prefix)) {
      Ch.TryPut();
      return;
    }
  }
}

void PrefixListener::Stop() {
  // Unregistering comes before closing: RemoveListener waits out notifications under way, so
  // nothing can put into Ch after it is closed. A second Stop finds nothing to remove and only
  // sets closed_ again.
  c_->RemoveListener(this);
  Ch.Close();
}

// ---------------------------------------------------------------------------------
// Config

kit::Result<std::unique_ptr<Config>> Config::Open(const std::string& path) {
  auto db = engine::DB::Open(path);
  if (!db) return std::move(db).error();
  std::unique_ptr<Config> c(new Config(std::move(*db)));
  // initBucket: a failure is not reported here; every operation then reports the
  // missing bucket.
  if (auto tx = c->db_->Begin(true)) {
    // The bucket is made only when it is absent, and Commit runs only when making it succeeded;
    // the commit's result is dropped.
    if (!tx->GetBucket(c->bucket_) && tx->CreateBucketIfNotExists(c->bucket_)) {
      (void)tx->Commit();
    }
  }
  return c;
}

Config::~Config() {
  Close();
}

void Config::Close() {
  db_->Close();
}

template <class F>
kit::Status Config::view(F&& read) {
  auto tx = db_->Begin(false);
  if (!tx) return std::move(tx).error();
  engine::Bucket b = tx->GetBucket(bucket_);
  if (!b) {
    // A missing bucket may come from a failed transaction, so that transaction's own error is
    // returned first; "bucket not found" is returned only when it reports none.
    if (auto st = tx->Err(); !st) return st;
    return kit::Error("bucket not found");
  }
  read(b);
  // The read callback returns nothing, so any error the reads hit comes back through tx->Err().
  return tx->Err();
}

template <class F>
kit::Status Config::update(F&& change, std::vector<std::string>* told, const std::any& source) {
  {
    auto tx = db_->Begin(true);
    if (!tx) return std::move(tx).error();
    engine::Bucket b = tx->GetBucket(bucket_);
    if (!b) {
      if (auto st = tx->Err(); !st) return st;
      return kit::Error("bucket not found");
    }
    // Returning before Commit means the listeners below are never reached for a failed change.
    if (kit::Status st = change(b); !st) return st;  // rolled back
    if (auto st = tx->Commit(); !st) return st;
  }
  // told was filled by the change callback inside the transaction, so listeners get exactly the
  // keys it touched. They run after the transaction's scope has ended.
  notifyListeners(*told, source);
  return kit::Ok();
}

kit::Result<std::string> Config::Get(std::string_view key, std::string_view def) {
  std::string out(def);
  auto st = view([&](engine::Bucket& b) {
    // A stored empty string counts as absent, so out keeps def.
    if (auto v = b.Get(key); v && !v->empty()) out.assign(*v);
  });
  if (!st) return std::move(st).error();
  return out;
}

kit::Result<Values> Config::GetAll(std::string_view prefix) {
  Values out;
  auto st = view([&](engine::Bucket& b) {
    walkPrefix(b, prefix, [&](const engine::Cursor::Item& item) {
      // The walk yields keys in ascending order, so hinting at end() inserts each one in constant
      // time.
      out.emplace_hint(out.end(), item.key, item.value);
    });
  });
  if (!st) return std::move(st).error();
  return out;
}

kit::Result<std::vector<std::string>> Config::Keys(std::string_view prefix) {
  std::vector<std::string> out;
  auto st = view([&](engine::Bucket& b) {
    walkPrefix(b, prefix, [&](const engine::Cursor::Item& item) { out.emplace_back(item.key); });
  });
  if (!st) return std::move(st).error();
  return out;
}

kit::Status Config::Set(std::string_view key, std::string_view value, std::any source) {
  std::vector<std::string> told{std::string(key)};
  return update([&](engine::Bucket& b) { return b.Put(key, value); }, &told, source);
}

kit::Status Config::SetBatch(const Values& values, std::any source) {
  std::vector<std::string> told;
  told.reserve(values.size());
  return update(
      [&](engine::Bucket& b) -> kit::Status {
        for (const auto& [k, v] : values) {
          if (auto st = b.Put(k, v); !st) return st;
          // A key is appended only after its Put succeeds. On failure the batch is rolled back and
          // told is never read.
          told.push_back(k);
        }
        return kit::Ok();
      },
      &told, source);
}

kit::Status Config::Delete(std::string_view key, std::any source) {
  std::vector<std::string> told{std::string(key)};
  return update([&](engine::Bucket& b) { return b.Delete(key); }, &told, source);
}

namespace {

// Deletes every plain key beginning with `prefix` and appends it to `deleted`. The
// keys are collected first: deleting under a cursor would shift it past keys.
kit::Status deletePrefix(engine::Bucket& b, std::string_view prefix,
                         std::vector<std::string>* deleted) {
  // The views point into the transaction's data, so they are used only inside this change
  // callback.
  std::vector<std::string_view> keys;  // valid until the transaction ends
  walkPrefix(b, prefix, [&](const engine::Cursor::Item& item) { keys.push_back(item.key); });
  for (std::string_view k : keys) {
    if (auto st = b.Delete(k); !st) return st;
    deleted->emplace_back(k);
  }
  return kit::Ok();
}

}  // namespace

kit::Status Config::DeleteAll(std::string_view prefix, std::any source) {
  std::vector<std::string> told;
  return update([&](engine::Bucket& b) { return deletePrefix(b, prefix, &told); }, &told, source);
}

kit::Status Config::DeleteAllAndSetBatch(std::string_view prefix, const Values& values,
                                         std::any source) {
  std::vector<std::string> told;
  return update(
      [&](engine::Bucket& b) -> kit::Status {
        if (auto st = deletePrefix(b, prefix, &told); !st) return st;
        // deletePrefix appended in walk order, so told[0, deleted) is sorted and binary_search can
        // test it. Example: deleted "a.x" and "a.y", then writing "a.x" and "c" finds "a.x" there
        // and appends only "c".
        const std::size_t deleted = told.size();  // sorted: the walk's order
        for (const auto& [k, v] : values) {
          if (auto st = b.Put(k, v); !st) return st;
          if (!std::binary_search(told.begin(), told.begin() + static_cast<std::ptrdiff_t>(deleted),
                                  k)) {
            told.push_back(k);
          }
        }
        return kit::Ok();
      },
      &told, source);
}

void Config::notifyListeners(const std::vector<std::string>& keys, const std::any& source) {
  std::vector<Listener*> copy;
  {
    std::lock_guard lock(listenersLock_);
    // The count rises under the same lock that RemoveListener holds, so a removal that starts
    // after this copy waits for this round.
    ++notifying_;
    copy = listeners_;
  }
  // Also when a listener throws: RemoveListener waits for this count.
  struct Done {
    Config* c;
    ~Done() {
      {
        std::lock_guard lock(c->listenersLock_);
        --c->notifying_;
      }
      c->notifyingCond_.notify_all();
    }
  } done{this};
  // The calls use the copy and run outside the lock. A listener removed during the round may still
  // be called in it; its RemoveListener returns only after the round ends.
  for (Listener* l : copy) l->OnConfigModified(keys, source);
}

void Config::AddListener(Listener* l) {
  std::lock_guard lock(listenersLock_);
  listeners_.push_back(l);
}

void Config::RemoveListener(Listener* l) {
  std::unique_lock lock(listenersLock_);
  auto it = std::find(listeners_.begin(), listeners_.end(), l);
  if (it == listeners_.end()) return;
  *it = listeners_.back();
  listeners_.pop_back();
  // This waits for every notification under way, not only those that call l. Called from a
  // listener, it would wait on its own round forever.
  notifyingCond_.wait(lock, [&] { return notifying_ == 0; });
}

std::unique_ptr<PrefixListener> Config::AddNewPrefixListener(std::string prefix) {
  // The constructor is private and reachable through friendship, so new is used instead of
  // make_unique.
  std::unique_ptr<PrefixListener> l(new PrefixListener(std::move(prefix), this));
  AddListener(l.get());
  return l;
}

}  // namespace config
