/*
 * Streams made by Engine::Connect start out unconnected and stay owned by the engine, while the
 * code under test gets bare pointers to them. What that code sends piles up in each Stream, and a
 * test reads it back through accessors that copy under the stream's mutex. Events go the other
 * way: Answer, Reply and Break call the sink on the calling thread, so SetSink has to come before
 * them. Current holds the engine that Factory returns, so a test must assign it before the factory
 * is used.
 */
#pragma once
// A fake reliable-UDP engine for the library's unit tests: records every connect and every message a
// stream sends, and lets the test deliver connect results, breaks, replies and file events by hand.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "outside/fastudx/fastudx.h"

namespace fake {

struct Sent {
  std::vector<uint8_t> bytes;
  // Reads the first four bytes in the host's byte order, so 22 00 00 00 (hex) gives 34 on a
  // little-endian machine. A shorter message gives 0, which therefore can also mean "too short".
  int32_t Code() const {
    int32_t code = 0;
    if (bytes.size() >= 4) std::memcpy(&code, bytes.data(), 4);
    return code;
  }
};

class Engine;

class Stream : public IUdxTcp, public IUdxStats, public IUdxWaiter {
 public:
  Stream(Engine* engine, std::string address, int port, void* user, std::string channel)
      : engine_(engine), address(std::move(address)), port(port), user_(user), channel(std::move(channel)) {}

  // The message is recorded and counted even while the stream is unconnected, and just the return
  // value tells the sender. A test can therefore see attempts made before Answer or after Break.
  bool SendMsg(const void* data, int length) override {
    std::lock_guard<std::mutex> lock(mutex);
    const auto* p = static_cast<const uint8_t*>(data);
    sent.push_back(Sent{std::vector<uint8_t>(p, p + length)});
    bytesSent += static_cast<uint64_t>(length);
    return connected;
  }
  // Raw data raises the byte count but its content is dropped, so it never shows up in Codes or
  // SentCopy.
  int SendRaw(const void* /*data*/, int length) override {
    std::lock_guard<std::mutex> lock(mutex);
    bytesSent += static_cast<uint64_t>(length);
    return length;
  }
  // The path is recorded before the refusal is decided: with refuseFiles set the caller gets 0,
  // yet the file is still listed in FilesSent.
  int SendFile(const char* utf8Path) override {
    std::lock_guard<std::mutex> lock(mutex);
    filesSent.push_back(utf8Path);
    return refuseFiles.load() ? 0 : 1;
  }
  void SetRecvFolder(const char* folder) override {
    std::lock_guard<std::mutex> lock(mutex);
    recvFolder = folder;
  }
  void SetRecvPath(const char* path) override {
    std::lock_guard<std::mutex> lock(mutex);
    recvPath = path;
  }
  void SetFileSink(IUdxFSink* sink) override {
    std::lock_guard<std::mutex> lock(mutex);
    fileSink = sink;
  }
  // Notes the direction, true for an upload, and leaves the connection state alone.
  bool Cancel(bool upload) override {
    std::lock_guard<std::mutex> lock(mutex);
    cancels.push_back(upload);
    return true;
  }
  bool Attach() override { return true; }
  void Destroy() override;
  bool IsConnected() override { return connected; }
  void* GetUserData() override { return user_; }
  void SetUserData(void* user, intptr_t) override { user_ = user; }
  IUdxStats* GetStats() override { return this; }
  UdxOptions* GetOptions() override { return &options; }
  // The two directions differ, so a test can tell from the number which one was asked for.
  float GetSpeed(bool send) override { return send ? 1000.0f : 2000.0f; }
  int64_t GetSendFileSize() override { return sendFileSize; }
  int64_t GetRecvFileSize() override { return recvFileSize; }
  void SetLinkCheck(int a, int b, int c) override {
    std::lock_guard<std::mutex> lock(mutex);
    linkCheck = {a, b, c};
  }
  void SetMemoryZip(bool on) override { memoryZip = on; }
  IUdxWaiter* GetWaiter() override { return this; }
  const char* GetChannelName() override { return channel.c_str(); }
  bool GetPeerAddr(sockaddr_in*) override { return false; }

  // Reply does not raise bytesRecv; a test that needs a received count stores it itself.
  int64_t GetBytesRecv() override { return static_cast<int64_t>(bytesRecv); }
  int64_t GetBytesSent() override { return static_cast<int64_t>(bytesSent); }
  void Reset() override { bytesSent = bytesRecv = 0; }
  // Returns at once, so code that paces itself through the waiter is not slowed down.
  void Wait(int) override {}

  std::vector<int32_t> Codes() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int32_t> codes;
    for (const auto& s : sent) codes.push_back(s.Code());
    return codes;
  }
  // A copy, so the test can walk it while another thread goes on sending.
  std::vector<Sent> SentCopy() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent;
  }
  IUdxFSink* FileSink() {
    std::lock_guard<std::mutex> lock(mutex);
    return fileSink;
  }
  std::vector<std::string> FilesSent() {
    std::lock_guard<std::mutex> lock(mutex);
    return filesSent;
  }
  std::string RecvFolder() {
    std::lock_guard<std::mutex> lock(mutex);
    return recvFolder;
  }
  void SetFolderForTest(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex);
    recvFolder = folder;
  }
  std::string RecvPath() {
    std::lock_guard<std::mutex> lock(mutex);
    return recvPath;
  }
  void* User() const { return user_; }

  Engine* engine_;
  std::string address;
  int port;
  // Atomic because the user data is read and replaced without taking the mutex.
  std::atomic<void*> user_;
  std::string channel;
  std::mutex mutex;
  std::vector<Sent> sent;
  std::vector<std::string> filesSent;
  std::vector<bool> cancels;
  std::string recvFolder, recvPath;
  IUdxFSink* fileSink = nullptr;
  std::atomic<bool> connected{false};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> refuseFiles{false};
  std::atomic<uint64_t> bytesSent{0}, bytesRecv{0};
  UdxOptions options;
  std::atomic<int64_t> sendFileSize{0}, recvFileSize{0};
  std::vector<int> linkCheck;
  std::atomic<bool> memoryZip{false};
};

class Engine : public IUdxEngine, public IUdxChannelTable {
 public:
  void SetSink(IUdxTcpSink* s) override { sink = s; }
  void SetOption(int) override {}
  // A port listed in failPorts is refused and boundPort keeps its former value, so a test can
  // drive the caller's handling of a taken port.
  bool Create(const char*, int port) override {
    if (failPorts.count(port)) return false;
    boundPort = port;
    return true;
  }
  const sockaddr* GetLocalAddr() override { return nullptr; }
  // Makes no sink call: the stream stays unconnected until the test calls Answer. A null channel
  // is stored as an empty string, since a std::string cannot be built from a null pointer.
  IUdxTcp* Connect(const char* address, int port, int, void* user, intptr_t, int, int, int, const char* channel, int,
                   int) override {
    std::lock_guard<std::mutex> lock(mutex);
    streams.push_back(std::make_unique<Stream>(this, address, port, user, channel ? channel : ""));
    return streams.back().get();
  }
  IUdxChannelTable* GetChannelTable() override { return this; }
  void Destroy() override { destroyed = true; }
  bool Listen(IUdxAcceptSink*) override { return false; }
  bool SetDatagramSize(int) override { return true; }
  bool Register(const char* address, int port, const char* name) override {
    std::lock_guard<std::mutex> lock(mutex);
    channels.push_back(std::string(address) + ":" + std::to_string(port) + "/" + name);
    return true;
  }
  // Leaves the list untouched, so ChannelCount gives the registrations made so far, not those
  // still in force.
  bool Unregister(const char*) override { return true; }

  size_t ChannelCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return channels.size();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return streams.size();
  }
  Stream* At(size_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    return index < streams.size() ? streams[index].get() : nullptr;
  }
  Stream* Last() {
    std::lock_guard<std::mutex> lock(mutex);
    return streams.empty() ? nullptr : streams.back().get();
  }
  // Delivers a connect result as the engine's thread would.
  void Answer(Stream* stream, int error) {
    // The flag changes before the sink is told, so a callback that asks IsConnected or sends at
    // once sees the new state. The engine's mutex is not held here, so the callback may call
    // Connect.
    stream->connected = error == 0;
    sink->OnStreamConnect(stream, error);
  }
  // Hands over all the bytes as one read. The pointer belongs to the caller's vector, which must
  // stay unchanged until the sink returns.
  void Reply(Stream* stream, const std::vector<uint8_t>& bytes) {
    sink->OnStreamRead(stream, bytes.data(), static_cast<int>(bytes.size()));
  }
  void Break(Stream* stream) {
    stream->connected = false;
    sink->OnStreamBroken(stream);
  }

  IUdxTcpSink* sink = nullptr;
  std::mutex mutex;
  std::vector<std::unique_ptr<Stream>> streams;  // kept to the end so pointers stay valid
  std::vector<std::string> channels;
  std::set<int> failPorts;
  int boundPort = 0;
  bool destroyed = false;
};

// Just flips flags; the object stays in Engine::streams, so a test can still inspect it and a
// repeated call does no harm.
inline void Stream::Destroy() {
  destroyed = true;
  connected = false;
}

// The engine the manager's factory hands out next.
inline Engine*& Current() {
  // A static in an inline function is one object for the whole program, so every source file of a
  // test sees the same engine.
  static Engine* engine = nullptr;
  return engine;
}
inline IUdxEngine* Factory() { return Current(); }

}  // namespace fake
