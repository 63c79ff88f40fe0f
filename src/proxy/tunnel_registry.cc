#include "proxy/tunnel_registry.h"

#include <boost/asio/post.hpp>

#include <utility>
#include <vector>

namespace proxy {

TunnelRegistry::Registration::Registration(Registration&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), id_(other.id_) {}

TunnelRegistry::Registration& TunnelRegistry::Registration::operator=(
    Registration&& other) noexcept {
  if (this != &other) {
    Release();
    registry_ = std::exchange(other.registry_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

void TunnelRegistry::Registration::Release() {
  if (TunnelRegistry* r = std::exchange(registry_, nullptr)) r->Remove(id_);
}

TunnelRegistry::Registration TunnelRegistry::AddConnection(base::TcpStream& client) {
  const uint64_t id = nextId_++;
  entries_[id] = Entry{.connection = &client};
  connections_[&client] = id;
  return Registration(this, id);
}

TunnelRegistry::Registration TunnelRegistry::AddTunnel(CuttableTunnel& tunnel) {
  const uint64_t id = nextId_++;
  entries_[id] = Entry{.tunnel = &tunnel};
  return Registration(this, id);
}

bool TunnelRegistry::SetWaiting(base::TcpStream& client, bool waiting) {
  const auto it = connections_.find(&client);
  if (it == connections_.end()) return true;
  if (waiting && draining_) {
    client.Close();
    return false;
  }
  entries_[it->second].waiting = waiting;
  return true;
}

void TunnelRegistry::BeginDrain(std::function<void()> onEmpty) {
  if (draining_) return;
  draining_ = true;
  onEmpty_ = std::move(onEmpty);
  // Closing wakes each waiting road, which then ends and releases its registration.
  for (auto& [id, e] : entries_) {
    if (e.connection != nullptr && e.waiting) e.connection->Close();
  }
  NotifyIfEmpty();
}

void TunnelRegistry::CutAll() {
  // A cut may end other entries on the way: each is looked up again before it is cut.
  std::vector<uint64_t> ids;
  for (const auto& [id, e] : entries_) ids.push_back(id);
  for (const uint64_t id : ids) {
    const auto it = entries_.find(id);
    if (it == entries_.end() || it->second.cut) continue;
    it->second.cut = true;
    if (it->second.tunnel != nullptr) {
      ++cut_;
      it->second.tunnel->Cut();
    } else {
      it->second.connection->Reset();
    }
  }
}

void TunnelRegistry::Remove(uint64_t id) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (draining_ && it->second.tunnel != nullptr && !it->second.cut) ++ended_;
  if (it->second.connection != nullptr) connections_.erase(it->second.connection);
  entries_.erase(it);
  NotifyIfEmpty();
}

void TunnelRegistry::NotifyIfEmpty() {
  if (!draining_ || !entries_.empty() || !onEmpty_) return;
  // Never from inside the end of the last entry: the caller may still be using it.
  boost::asio::post(ex_, std::exchange(onEmpty_, nullptr));
}

}  // namespace proxy
