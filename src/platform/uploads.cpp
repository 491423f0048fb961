/*
 * Holds uploads per window in a map keyed by token, and erase keeps the per-window and total byte
 * counts in step. put admits, spoils or evicts uploads. claim, document_replaced, window_gone and
 * sweep remove them, and put refuses documents on the window's gone list.
 */
#include "platform/uploads.h"

#include <algorithm>
#include <vector>

namespace platform {
namespace {
// Documents a window showed before, remembered so that a late upload of one is
// refused; a few cover the uploads still on their way when a document goes.
constexpr std::size_t kGoneKept = 16;
}  // namespace

void UploadPool::erase(Window& w, std::map<std::string, Upload>::iterator it) {
  w.held -= it->second.bytes.size();
  held_ -= it->second.bytes.size();
  w.uploads.erase(it);
}

UploadPool::Put UploadPool::put(const std::string& window, const std::string& document, const std::string& token,
                                envelope::Bytes bytes, Clock::time_point now) {
  // operator[] creates the window's entry on first use, even when the put is then refused.
  Window& w = windows_[window];
  if (std::find(w.gone.begin(), w.gone.end(), document) != w.gone.end()) return Put::Gone;
  w.documents.insert(document);
  if (const auto it = w.uploads.find(token); it != w.uploads.end()) {
    const std::string owner = it->second.document;
    erase(w, it);
    // Both the new bytes and the first upload's bytes are dropped. An empty spoiled entry keeps
    // the token so that claiming it fails until the entry is claimed, swept or cleared.
    w.uploads.emplace(token, Upload{owner, {}, now, true});
    return Put::Spoiled;
  }
  // A window shows one document at a time: what others left makes room for it, oldest first.
  while (w.held + bytes.size() > limits_.per_window) {
    auto oldest = w.uploads.end();
    for (auto it = w.uploads.begin(); it != w.uploads.end(); ++it)
      if (it->second.document != document && (oldest == w.uploads.end() || it->second.at < oldest->second.at))
        oldest = it;
    // Only this document's uploads are left. Uploads evicted in earlier rounds stay gone even
    // though this put fails.
    if (oldest == w.uploads.end()) return Put::Full;
    erase(w, oldest);
  }
  w.held += bytes.size();
  held_ += bytes.size();
  w.uploads.emplace(token, Upload{document, std::move(bytes), now, false});
  return Put::Kept;
}

bool UploadPool::claim(const std::string& window, const std::map<std::string, std::string>& named,
                       std::map<std::string, envelope::Bytes>& into) {
  const auto wit = windows_.find(window);
  bool ok = true;
  for (const auto& [name, token] : named) {
    if (wit == windows_.end()) {
      ok = false;
      continue;
    }
    Window& w = wit->second;
    const auto it = w.uploads.find(token);
    if (it == w.uploads.end() || it->second.spoiled) {
      ok = false;
    } else {
      into[name] = std::move(it->second.bytes);
      // What moved out is no longer held.
      w.held -= into[name].size();
      held_ -= into[name].size();
      it->second.bytes.clear();
    }
    // A spoiled entry is removed too, so each named token is used up once.
    if (it != w.uploads.end()) erase(w, it);
  }
  return ok;
}

void UploadPool::document_replaced(const std::string& window) {
  const auto wit = windows_.find(window);
  if (wit == windows_.end()) return;
  Window& w = wit->second;
  while (!w.uploads.empty()) erase(w, w.uploads.begin());
  // Later puts from these documents return Gone; only the newest kGoneKept are remembered.
  for (const auto& d : w.documents) w.gone.push_back(d);
  w.documents.clear();
  while (w.gone.size() > kGoneKept) w.gone.pop_front();
}

void UploadPool::window_gone(const std::string& window) {
  const auto wit = windows_.find(window);
  if (wit == windows_.end()) return;
  held_ -= wit->second.held;
  // The window's gone list goes with it, so a later put under this label remembers no documents.
  windows_.erase(wit);
}

std::optional<UploadPool::Clock::time_point> UploadPool::sweep(Clock::time_point now) {
  std::optional<Clock::time_point> next;
  for (auto& [label, w] : windows_) {
    for (auto it = w.uploads.begin(); it != w.uploads.end();) {
      const auto stale_at = it->second.at + limits_.lifetime;
      if (stale_at <= now) {
        // Advancing before the erase keeps the iterator valid.
        const auto gone = it++;
        erase(w, gone);
        continue;
      }
      if (!next || stale_at < *next) next = stale_at;
      ++it;
    }
  }
  return next;
}

std::size_t UploadPool::held(const std::string& window) const {
  const auto it = windows_.find(window);
  return it == windows_.end() ? 0 : it->second.held;
}

}  // namespace platform
