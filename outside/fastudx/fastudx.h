#pragma once
// FastUdx: framed messages, raw data and whole files over reliable UDP. One engine binds one UDP port;
// every stream of the engine, outgoing or accepted, shares it. The library is FastUdx.so in the
// program folder; its only export is CreateFastUdx.
//
// Threads: each stream delivers all of its events (stream and file events) on one engine thread of
// its own, one at a time and in order. Callbacks may call any stream operation, Destroy included.
// No callback starts after IUdxTcp::Destroy, IUdxTcp::SetFileSink(nullptr) or IUdxEngine::Destroy has
// returned; from another thread these wait for a callback in progress to end.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>

struct IUdxTcp;

// Results of a connect (IUdxTcpSink::OnStreamConnect).
enum UdxConnectError : int {
  kUdxConnectOk = 0,
  kUdxConnectTimeout = 1,    // no answer within the connect time
  kUdxConnectRefused = 2,    // the peer refused the stream (or its channel)
  kUdxConnectBadAddress = 3,
  kUdxConnectNoChannel = 4,  // a channel name that the channel table does not hold for that address
  kUdxConnectClosed = 5,     // the engine was destroyed while connecting
  kUdxConnectSocket = 6,     // the local socket could not be set up
};

// Codes of IUdxFSink::OnTransFileErro and the error of IUdxFSink::FileTransmitDone.
enum UdxFileError : int {
  kUdxFileOk = 0,
  kUdxFileNoPath = 1,       // the receiver has no receive folder or path for the file
  kUdxFileOpen = 2,         // the receiver cannot create the file
  kUdxFileWrite = 3,        // writing the received data failed
  kUdxFileRead = 4,         // reading the file being sent failed
  kUdxFileSizeMismatch = 5, // the file ended with another size than announced
  kUdxFileChecksum = 6,     // the data that arrived differs from the data sent
  kUdxFileBusy = 7,         // a file is already arriving on this stream
  kUdxFileBadData = 8,      // compressed data that does not unpack
};

// Stream events, set on the engine with IUdxEngine::SetSink. Only the three named events are raised.
struct IUdxTcpSink {
  virtual void OnUdxEvent0() {}
  // A connect's result; error is kUdxConnectOk or a UdxConnectError. A stream reported with an error
  // is released by the engine once this returns.
  virtual void OnStreamConnect(IUdxTcp* stream, int error) = 0;
  virtual void OnUdxEvent2() {}
  // The link broke; the stream stays until its owner destroys it.
  virtual void OnStreamBroken(IUdxTcp* stream) = 0;
  virtual void OnUdxEvent4() {}
  virtual void OnUdxEvent5() {}
  // One whole message as the peer sent it with SendMsg; data is valid only during the call.
  virtual void OnStreamRead(IUdxTcp* stream, const uint8_t* data, int length) = 0;
  virtual void OnUdxEvent7() {}
  virtual void OnUdxEvent8() {}
  virtual void OnUdxEvent9() {}
  virtual void OnUdxEvent10() {}
  virtual void OnUdxEvent11() {}
  virtual void OnUdxEvent12() {}
  virtual void OnUdxEvent13() {}
  virtual void OnUdxEvent14() {}
  virtual void OnUdxEvent15() {}
  virtual void OnUdxEvent16() {}

 protected:
  ~IUdxTcpSink() = default;
};

// File events of one stream, set with IUdxTcp::SetFileSink. Names are UTF-8 file names without a
// folder. Sender: OnSendFileBegin, OnFileContinue when resuming, then FileTransmitDone, OnFileCanceled,
// OnTransFileErro or (after its own Cancel) OnCancelAck. Receiver: OnNewFile, OnFileContinue when
// resuming, then FileTransmitDone, OnFileCanceled, OnTransFileErro or OnCancelAck.
struct IUdxFSink {
  // A file is offered; the receive path set with IUdxTcp::SetRecvPath during this call is where it is
  // written (else the receive folder followed by the name).
  virtual void OnNewFile(const char* name, int64_t size) = 0;
  virtual void OnSendFileBegin(const char* name) = 0;
  // The peer cancelled the file in either direction.
  virtual void OnFileCanceled() = 0;
  virtual void FileTransmitDone(const char* name, bool pass, int error) = 0;
  // The file resumes at offset: that much of it is already at the receiver.
  virtual void OnFileContinue(uint64_t offset) = 0;
  virtual void OnFileSinkEvent5() {}
  virtual void OnFileSinkEvent6() {}
  virtual void OnFileSinkEvent7() {}
  virtual void OnFileSinkEvent8() {}
  virtual void OnFileSinkEvent9() {}
  virtual void OnTransFileErro(int code) = 0;
  // The peer confirmed this side's IUdxTcp::Cancel.
  virtual void OnCancelAck() = 0;
  virtual void OnFileSinkEvent12() {}
  virtual void OnFileSinkEvent13() {}

 protected:
  ~IUdxFSink() = default;
};

// Byte counts of a stream since its start or the last Reset: payload bytes of messages, raw data and
// file data (file data counted before compression).
struct IUdxStats {
  virtual int64_t GetBytesRecv() = 0;
  virtual int64_t GetBytesSent() = 0;
  virtual void Reset() = 0;

 protected:
  ~IUdxStats() = default;
};

// How a stream shares a link with other traffic (UdxOptions::policy).
enum UdxPolicy : int {
  kUdxPolicyFair = 0,  // an equal share with other streams and with TCP
  kUdxPolicyLow = 1,   // yields to other traffic as soon as a queue shows, down to minRate
  kUdxPolicyHigh = 2,  // about twice a fair stream's share
  kUdxPolicyFixed = 3, // sendRate whatever the link does (queue, loss, silence); fair without a sendRate
};

// Options of a stream that its owner writes; the engine picks changes up within 50 ms.
struct UdxOptions {
  std::atomic<int64_t> sendRate{0};  // bytes per second, 0 = no limit
  std::atomic<int> policy{kUdxPolicyFair};
  std::atomic<int64_t> minRate{0};   // bytes per second a low stream keeps whatever the queue
  // Bytes of the loss report that the receiving side repeats for the gaps it still has (0: 1024;
  // at least one gap always goes).
  std::atomic<int> gapReportBytes{0};
};

struct IUdxWaiter {
  // Waits up to ms milliseconds, less when the stream can take raw data again.
  virtual void Wait(int ms) = 0;

 protected:
  ~IUdxWaiter() = default;
};

// Channels through which a connect reaches an agent: the name travels in the connect so that the
// agent can match the stream to the channel the relay server opened.
struct IUdxChannelTable {
  virtual bool Register(const char* address, int port, const char* channelName) = 0;
  virtual bool Unregister(const char* channelName) = 0;

 protected:
  ~IUdxChannelTable() = default;
};

struct IUdxTcp {
  // One message; the peer receives it whole with OnStreamRead. False when the stream is closed or the
  // message is larger than 64 MB.
  virtual bool SendMsg(const void* data, int length) = 0;
  // Raw data, counted by the peer and dropped; returns how many bytes were taken (0 when the send
  // queue is full or the stream is closed).
  virtual int SendRaw(const void* data, int length) = 0;
  // Starts sending the file at the UTF-8 path; non-zero when started (the file opened and no other
  // file is being sent on this stream).
  virtual int SendFile(const char* utf8Path) = 0;
  virtual void SetRecvFolder(const char* utf8Folder) = 0;
  virtual void SetRecvPath(const char* utf8Path) = 0;
  virtual void SetFileSink(IUdxFSink* sink) = 0;
  // Cancels the file being sent (upload true) or received; false when there is none.
  virtual bool Cancel(bool upload) = 0;
  // Starts reading: a stream delivers no message before it has been attached.
  virtual bool Attach() = 0;
  // Releases the stream; it must not be used afterwards.
  virtual void Destroy() = 0;
  virtual bool IsConnected() = 0;
  virtual void* GetUserData() = 0;
  virtual void SetUserData(void* user, intptr_t extra) = 0;
  virtual IUdxStats* GetStats() = 0;
  virtual UdxOptions* GetOptions() = 0;
  // Bytes per second over the last second or so.
  virtual float GetSpeed(bool send) = 0;
  virtual int64_t GetSendFileSize() = 0;
  virtual int64_t GetRecvFileSize() = 0;
  // Link check in tenths of a second: the link is looked at every checkPeriod, probed after probeAfter
  // without a word from the peer and reported broken after deadAfter without one. 0s turn it off.
  virtual void SetLinkCheck(int checkPeriod, int probeAfter, int deadAfter) = 0;
  // Offers zlib compression of the file data this side sends and accepts it for files it receives;
  // a file is compressed when both ends have it on.
  virtual void SetMemoryZip(bool on) = 0;
  virtual IUdxWaiter* GetWaiter() = 0;
  // The channel name the peer connected with (accepted streams), else empty.
  virtual const char* GetChannelName() = 0;
  // The peer's IPv4 address and port (false for an IPv6 peer).
  virtual bool GetPeerAddr(sockaddr_in* out) = 0;

 protected:
  ~IUdxTcp() = default;
};

// The listening side: streams that peers open on the engine's port.
struct IUdxAcceptSink {
  // A peer opened a stream (with the channel name it gave, if any). Return true to keep it (attach it
  // and set its user data here), false to refuse it. Its events then go to the engine's sink.
  virtual bool OnStreamAccept(IUdxTcp* stream) = 0;

 protected:
  ~IUdxAcceptSink() = default;
};

// Engine options (IUdxEngine::SetOption): the rate controller of new streams.
enum UdxEngineOption : int {
  kUdxOptionNativeControl = 1,  // the transport's own loss-driven control (for comparison)
  kUdxOptionPacedControl = 2,   // paced, delay-driven control (the default)
};

struct IUdxEngine {
  virtual void SetSink(IUdxTcpSink* sink) = 0;
  virtual void SetOption(int option) = 0;
  // Binds the engine's UDP port on the local address (empty or null: all of IPv4; an IPv6 address
  // such as "::" or "::1" makes an IPv6 engine, whose streams reach IPv6 peers only); port 0 picks a
  // free one. False when the port is taken.
  virtual bool Create(const char* localAddr, int port) = 0;
  // The bound address and port (null before Create); sockaddr_in6 for an IPv6 engine.
  virtual const sockaddr* GetLocalAddr() = 0;
  // Opens a stream to address:port; the result arrives as IUdxTcpSink::OnStreamConnect on the new
  // stream, whose user data is userData. connectTime is the limit in tenths of a second (0: 5 s).
  // channelName (or null) must be registered in the channel table for that address and port. The
  // reserved arguments are 0. Null only when the engine has not been created.
  virtual IUdxTcp* Connect(const char* address, int port, int reserved1, void* userData, intptr_t userExtra,
                           int reserved2, int reserved3, int connectTime, const char* channelName,
                           int reserved4, int reserved5) = 0;
  virtual IUdxChannelTable* GetChannelTable() = 0;
  // Closes every stream and releases the engine; nothing of it may be used afterwards. Must not be
  // called from one of the engine's callbacks.
  virtual void Destroy() = 0;
  // Accepts streams on the engine's port from now on (after Create).
  virtual bool Listen(IUdxAcceptSink* sink) = 0;
  // Bytes of each UDP datagram of the engine's streams, IP and UDP headers included (576 to 1500; 0:
  // 1500); false outside that range or after Create, since every stream shares the engine's socket and
  // so its size. A stream uses the smaller of its two ends' sizes.
  virtual bool SetDatagramSize(int bytes) = 0;

 protected:
  ~IUdxEngine() = default;
};

extern "C" __attribute__((visibility("default"))) IUdxEngine* CreateFastUdx();
