// What the proxy's stop waits for and, at its deadline, cuts: every client connection while its
// road runs (reading a request, setting up a tunnel, relaying a forwarded response), and every
// tunnel (CONNECT, SOCKS5, upgraded) from its start until both of its ends are closed.
#pragma once

#include "base/tcp_stream.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <map>

namespace proxy {

// A tunnel as the registry sees it.
class CuttableTunnel {
 public:
  // Ends the tunnel at once with a reset on both sides (the client connection and the relay
  // stream). Every cut of a tunnel goes through here.
  virtual void Cut() = 0;

 protected:
  ~CuttableTunnel() = default;
};

class TunnelRegistry {
 public:
  // One registered connection or tunnel, registered until Release() or its destruction.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration() { Release(); }
    void Release();

   private:
    friend class TunnelRegistry;
    Registration(TunnelRegistry* registry, uint64_t id) : registry_(registry), id_(id) {}
    TunnelRegistry* registry_ = nullptr;
    uint64_t id_ = 0;
  };

  explicit TunnelRegistry(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  TunnelRegistry(const TunnelRegistry&) = delete;
  TunnelRegistry& operator=(const TunnelRegistry&) = delete;

  // |client| is a connection whose road runs; it must outlive the registration.
  Registration AddConnection(base::TcpStream& client);
  // |tunnel| is open; it must outlive the registration.
  Registration AddTunnel(CuttableTunnel& tunnel);

  // Marks the registered connection |client| as waiting for a request (|waiting|) or not. While
  // the drain runs a waiting connection is closed at once; SetWaiting(true) then closes it and
  // gives false.
  bool SetWaiting(base::TcpStream& client, bool waiting);

  // From now on the registry drains: waiting connections are closed (now and whenever one
  // starts to wait), tunnels that end are counted, and |onEmpty| runs on the executor once
  // nothing is registered (at once when nothing is).
  void BeginDrain(std::function<void()> onEmpty);
  bool Draining() const { return draining_; }

  // Resets every registered connection and cuts every tunnel (through CuttableTunnel::Cut).
  void CutAll();

  // Tunnels that ended by themselves while draining, and tunnels cut.
  int64_t Ended() const { return ended_; }
  int64_t CutCount() const { return cut_; }
  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    base::TcpStream* connection = nullptr;  // a connection's, or none for a tunnel
    CuttableTunnel* tunnel = nullptr;
    bool waiting = false;
    bool cut = false;
  };
  void Remove(uint64_t id);
  void NotifyIfEmpty();

  boost::asio::any_io_executor ex_;
  std::map<uint64_t, Entry> entries_;
  std::map<base::TcpStream*, uint64_t> connections_;
  uint64_t nextId_ = 1;
  bool draining_ = false;
  std::function<void()> onEmpty_;
  int64_t ended_ = 0;
  int64_t cut_ = 0;
};

}  // namespace proxy
