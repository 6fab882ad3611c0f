/*
 * Splits a byte stream into lines. Feed scans each chunk for line feeds and hands each finished
 * line to the callback through emit, which drops one trailing carriage return. The unfinished tail
 * waits in partial_ until a later chunk or Finish completes it.
 */
#include "router/plugin/lines.h"

namespace plugin {

void LineSplitter::emit(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  onLine_(line);
}

bool LineSplitter::Feed(std::string_view data) {
  if (failed_) return false;
  while (!data.empty()) {
    const std::size_t lf = data.find('\n');
    const std::string_view piece = data.substr(0, lf);
    // The limit counts the buffered tail plus this piece, carriage return included. With maxBytes
    // 8, 3 buffered bytes plus a 6-byte piece fail.
    if (partial_.size() + piece.size() > maxBytes_) {
      failed_ = true;
      partial_.clear();
      return false;
    }
    if (lf == std::string_view::npos) {
      partial_.append(piece);
      return true;
    }
    if (partial_.empty()) {
      emit(piece);
    } else {
      partial_.append(piece);
      emit(partial_);
      partial_.clear();
    }
    data.remove_prefix(lf + 1);
  }
  return true;
}

void LineSplitter::Finish() {
  if (failed_ || partial_.empty()) return;
  emit(partial_);
  partial_.clear();
}

}  // namespace plugin
