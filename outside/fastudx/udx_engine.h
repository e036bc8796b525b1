/*
 * Joins the caller's engine interface and the channel table in one object, which deletes itself in
 * Destroy. Streams reach back into it through the accessors, ChannelKnown, NewSocket and Wake.
 * Values the engine's threads read without a lock are atomic or set by Create before it starts the
 * reaper, while the stream and channel tables need mutex_.
 */
#pragma once
// The engine: one UDP port shared by its streams (udx_stream.h), the channel table, and its own
// threads that accept peers and reap ended streams.
#include <udt/udt.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "outside/fastudx/fastudx.h"
#include "outside/fastudx/udx_stream.h"

namespace fastudx {

class CUdxEngine final : public IUdxEngine, public IUdxChannelTable {
 public:
  CUdxEngine();
  ~CUdxEngine();

  // IUdxEngine
  void SetSink(IUdxTcpSink* sink) override { sink_.store(sink); }
  // Applies to sockets made later; Connect reads the option when it is called.
  void SetOption(int option) override { option_.store(option); }
  bool Create(const char* localAddr, int port) override;
  const sockaddr* GetLocalAddr() override;
  IUdxTcp* Connect(const char* address, int port, int reserved1, void* userData, intptr_t userExtra, int reserved2,
                   int reserved3, int connectTime, const char* channelName, int reserved4, int reserved5) override;
  IUdxChannelTable* GetChannelTable() override { return this; }
  void Destroy() override;
  bool Listen(IUdxAcceptSink* sink) override;
  bool SetDatagramSize(int bytes) override;

  // IUdxChannelTable
  bool Register(const char* address, int port, const char* channelName) override;
  bool Unregister(const char* channelName) override;

  // For the streams.
  IUdxTcpSink* sink() const { return sink_.load(); }
  IUdxAcceptSink* acceptSink() const { return acceptSink_.load(); }
  int port() const { return port_; }
  int family() const { return family_; }
  bool ChannelKnown(const std::string& address, int port, const std::string& name);
  // A socket bound to the engine's port with the stream options.
  UDTSOCKET NewSocket(int option);
  // Spares an ended stream the rest of the reaper's 200 ms wait.
  void Wake() { reapCv_.notify_all(); }

 private:
  void AcceptLoop();
  void ReapLoop();
  void Add(std::unique_ptr<CUdxStream> stream);

  std::atomic<IUdxTcpSink*> sink_{nullptr};
  std::atomic<IUdxAcceptSink*> acceptSink_{nullptr};
  std::atomic<int> option_{kUdxOptionPacedControl};
  // Holds the port from Create to Destroy and is also the socket that listens.
  UDTSOCKET anchor_ = UDT::INVALID_SOCK;
  int port_ = 0;
  bool created_ = false;
  bool udtStarted_ = false;
  // The address as bound, with the real port even when 0 was asked for.
  sockaddr_storage local_{};
  int family_ = AF_INET;
  int datagramSize_ = 0;  // 0: the default
  std::string bindAddress_;

  std::mutex mutex_;
  // Keyed by the address of the stream that the entry owns.
  std::map<CUdxStream*, std::unique_ptr<CUdxStream>> streams_;
  struct Channel {
    std::string address;
    int port;
  };
  std::map<std::string, Channel> channels_;
  // Set by Destroy and never cleared.
  std::atomic<bool> stopping_{false};
  std::condition_variable reapCv_;
  std::thread reaper_;
  std::thread acceptor_;
};

}  // namespace fastudx
