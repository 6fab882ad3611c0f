#include "router/logging/limits.h"

#include <fmt/format.h>

#include <algorithm>

namespace logging {
namespace {

using Value = wamp::Value;

// Fields up to this size are kept before any larger one.
constexpr std::size_t kSmallField = 256;
constexpr std::string_view kEllipsis = "\u2026";

// A text byte as the log file writes it: quotes and backslashes escaped, control
// characters and "<", ">", "&" as \uXXXX.
std::size_t charBytes(unsigned char c) {
  if (c < 0x20 || c == '<' || c == '>' || c == '&') return 6;
  if (c == '"' || c == '\\') return 2;
  return 1;
}

// A text in quotes; a text longer than `stopAt` is not looked at.
std::size_t textBytes(std::string_view text, std::size_t stopAt) {
  if (text.size() > stopAt) return text.size() + 2;
  std::size_t n = 2;
  for (unsigned char c : text) n += charBytes(c);
  return n;
}

// The longest start of `text` whose escaped form takes at most `room` bytes and that
// ends before a character's continuation bytes.
std::size_t fitText(std::string_view text, std::size_t room) {
  std::size_t used = 0, n = 0;
  while (n < text.size() && used + charBytes(text[n]) <= room) used += charBytes(text[n++]);
  if (n == text.size()) return n;
  for (std::size_t back = 0; back < 3 && n > 0 && (text[n] & 0xC0) == 0x80; ++back) --n;
  return n;
}

// The start of `text` that fits `room`, then `end`: a new string, so that the cut
// one's memory goes with it.
std::string cut(std::string_view text, std::size_t room, std::string_view end) {
  std::string out(text.substr(0, fitText(text, room)));
  out += end;
  return out;
}

std::size_t fieldBytes(const std::string& key, const Value& value, std::size_t stopAt) {
  return textBytes(key, SIZE_MAX) + 2 + JsonBytes(value, stopAt);  // "key": value,
}

}  // namespace

std::size_t JsonBytes(const Value& value, std::size_t stopAt) {
  switch (value.type()) {
    case Value::value_t::string:
      return textBytes(value.get_ref<const std::string&>(), stopAt);
    case Value::value_t::binary:
      return (value.get_binary().size() + 2) / 3 * 4 + 2;  // Base64 in the file
    case Value::value_t::array:
    case Value::value_t::object: {
      std::size_t n = 2;
      for (auto it = value.begin(); it != value.end() && n <= stopAt; ++it) {
        if (value.is_object()) n += textBytes(it.key(), SIZE_MAX) + 1;
        n += JsonBytes(*it, stopAt - std::min(n, stopAt)) + 1;
      }
      return n;
    }
    default:
      return 8;  // a number, true, false or null: a few characters
  }
}

std::size_t RecordBytes(std::string_view message, const Fields& fields) {
  std::size_t n = textBytes(message, SIZE_MAX);
  for (const auto& [key, value] : fields) n += fieldBytes(key, value, SIZE_MAX);
  return n;
}

bool CutRecord(std::string& message, Fields& fields, std::size_t bound) {
  std::size_t total = textBytes(message, bound);
  for (auto it = fields.begin(); it != fields.end() && total <= bound; ++it)
    total += fieldBytes(it->first, it->second, bound);
  if (total <= bound) return false;

  const std::string marker = fmt::format("{} [log record cut to {} bytes]", kEllipsis, bound);
  const std::size_t room = bound - std::min(bound, marker.size() + 2);
  // The fields take what the message leaves, but no more than half when it needs more.
  const std::size_t fieldRoom = room - std::min(textBytes(message, room), room / 2);
  std::size_t used = 0;
  Fields kept;
  // Small fields first, then larger ones in key order while room remains.
  for (const bool small : {true, false}) {
    for (auto it = fields.begin(); it != fields.end() && used < fieldRoom;) {
      const std::size_t limit = small ? kSmallField : fieldRoom - used;
      const std::size_t cost = fieldBytes(it->first, it->second, limit);
      if (cost <= limit && used + cost <= fieldRoom) {
        used += cost;
        kept.insert(fields.extract(it++));
        continue;
      }
      const std::size_t keyBytes = textBytes(it->first, SIZE_MAX) + 4;  // "key": ""
      if (!small && it->second.is_string() && used + keyBytes + kEllipsis.size() < fieldRoom) {
        auto& text = it->second.get_ref<std::string&>();
        text = cut(text, fieldRoom - used - keyBytes - kEllipsis.size(), kEllipsis);
        used += keyBytes + textBytes(text, SIZE_MAX) - 2;
        kept.insert(fields.extract(it++));
        continue;
      }
      ++it;
    }
  }
  fields.swap(kept);  // what did not fit goes with `kept`

  message = cut(message, room - used, marker);
  return true;
}

bool CutRecord(wamp::List& args, std::size_t bound) {
  std::string noMessage;
  Fields noFields;
  std::string& message =
      args.size() > 1 && args[1].is_string() ? args[1].get_ref<std::string&>() : noMessage;
  Fields& fields = args.size() > 2 && args[2].is_object() ? args[2].get_ref<Fields&>() : noFields;
  return CutRecord(message, fields, bound);
}

void RecordLimiter::refill(Bucket& b, TimePoint now) const {
  if (now <= b.last) return;
  const double seconds = std::chrono::duration<double>(now - b.last).count();
  b.records = std::min(limits_.burstRecords, b.records + seconds * limits_.recordsPerSecond);
  b.bytes = std::min(limits_.burstBytes, b.bytes + seconds * limits_.bytesPerSecond);
  b.last = now;
}

bool RecordLimiter::Admit(const std::string& origin, std::size_t bytes, TimePoint now) {
  std::lock_guard lock(mu_);
  Bucket& b = buckets_.try_emplace(origin, Bucket{limits_.burstRecords, limits_.burstBytes, now})
                  .first->second;
  refill(b, now);
  const auto size = static_cast<double>(bytes);
  if (b.records >= 1 && b.bytes >= size) {
    b.records -= 1;
    b.bytes -= size;
    return true;
  }
  ++b.dropped;
  return false;
}

std::vector<RecordLimiter::Dropped> RecordLimiter::TakeDropped(TimePoint now) {
  std::vector<Dropped> dropped;
  std::lock_guard lock(mu_);
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    Bucket& b = it->second;
    if (b.dropped > 0) dropped.push_back({it->first, std::exchange(b.dropped, 0)});
    refill(b, now);
    if (b.records >= limits_.burstRecords && b.bytes >= limits_.burstBytes) {
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

std::string DroppedMessage(const RecordLimiter::Dropped& dropped) {
  return fmt::format("{} record{} from {} dropped", dropped.records,
                     dropped.records == 1 ? "" : "s", dropped.origin);
}

}  // namespace logging
