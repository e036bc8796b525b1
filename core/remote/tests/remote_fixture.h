/*
 * Sets up one relay environment per test suite and a new recorder per test. The servers, the
 * application and the transfer library are static and shared, while each test starts with an empty
 * RecordingCenter and an emptied user folder. A client under test gets its connections from the
 * center and reports back to it; the test then waits on the recorded copies with WaitUntil. The
 * start order matters, because each later piece is given the port or folder of an earlier one.
 */
#pragma once
// The listing client, the operation object and the unzip queue against the local service's relay servers
// in this process, through the real transfer library. The clients are given a scheduler side that hands
// out the library's connections and records what the clients report (transfer messages, completions),
// which is all a client sees of the scheduler.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/harness/harness_app.h"
#include "core/tasks/file_packet.h"
#include "core/tasks/transfer_interfaces.h"
#include "foundation/base/text_convert.h"
#include "foundation/base/transfer_msg.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "service/relay/relay_servers.h"
#include "transfer/library/corvane_transfer.h"

namespace remote_test {

namespace fs = std::filesystem;

// A snapshot of one message, taken because the message itself goes back to its pool straight after
// posting. Only packet still points at the live object, whose fields may have moved on since; tick
// and remotePath keep the values of the moment of posting.
struct Posted {
  int32_t type = 0;
  int32_t subtype = 0;
  CFilePacket* packet = nullptr;
  uint32_t tick = 0;  // the packet's listing tick when it was posted
  std::wstring path;
  std::wstring remotePath;
};

// The mutex guards the three lists, so clients may report from other threads while the test reads.
// The center owns neither the transfer library, the connections nor the packets it notes; the
// library must outlive it.
class RecordingCenter : public ITransferCenter {
 public:
  explicit RecordingCenter(ICorvaneTransfer* transfer) : transfer_(transfer) {}

  ITransConnection* GetConnection(int32_t kind) override {
    // The connection is made before the lock is taken, so the library is not called with the mutex
    // held here.
    ITransConnection* connection = transfer_->CreateConnection(kind);
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.push_back(connection);
    return connection;
  }
  // Also true while no connection has been handed out, so a wait on this alone can end before the
  // client has asked for one.
  bool AllConnected() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (ITransConnection* c : connections_)
      if (!c->IsConnected()) return false;
    return true;
  }
  // Takes over the message: the caller must not touch it afterwards.
  void PostTransferMsg(CTransferMsg* message) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A message without a packet is recorded with tick 0 and an empty remotePath.
      Posted p{message->type, message->subtype, message->packet, 0, message->path, L""};
      if (p.packet) {
        p.tick = p.packet->listingTick;
        p.remotePath = p.packet->remotePath;
      }
      posted_.push_back(p);
    }
    changed_.notify_all();
    // Reset comes after the copy, which it would otherwise wipe, and before the release, after
    // which the pool may give the message to another thread.
    message->Reset();
    CTransferMsgPool::Instance()->ReleaseItem(message);
  }
  void OnPacketComplete(CFilePacket*) override {}
  void OnOperationComplete(CFilePacket* packet) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      completed_.push_back(packet);
    }
    changed_.notify_all();
  }
  void OnTaskStopped(CFilePacket*) override {}
  ITransConnection* GetCountConnection() override { return nullptr; }
  int32_t GetCountUserId() override { return 0; }

  // Returns copies in posting order, so the test can go through them while further messages
  // arrive. Messages of a type other than enFileList are recorded but skipped here.
  std::vector<Posted> Listings(int32_t subtype) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Posted> out;
    for (const auto& p : posted_)
      if (p.type == enFileList && p.subtype == subtype) out.push_back(p);
    return out;
  }
  size_t CountListings(int32_t subtype) { return Listings(subtype).size(); }
  std::vector<CFilePacket*> Completed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_;
  }
  // The mutex is not held here, so pred may call CountListings, Completed or AllConnected. Each of
  // them locks it, and it is not recursive.
  bool WaitUntil(const std::function<bool()>& pred, uint32_t limitMs = 20000) {
    return testing_support::WaitFor(pred, limitMs);
  }

 private:
  ICorvaneTransfer* transfer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Posted> posted_;
  std::vector<CFilePacket*> completed_;
  std::vector<ITransConnection*> connections_;
};

class RemoteNet : public ::testing::Test {
 protected:
  static constexpr int32_t kUser = 4321;

  static void SetUpTestSuite() {
    root_ = new testing_support::TempDir();
    app_ = new core_harness::CHarnessApp();
    ASSERT_TRUE(app_->SetUpFolders(root_->path() + "/app", CORVANE_CONFIG_TEMPLATE, ""));
    storage_ = new fs::path(fs::path(root_->path()) / "storage");
    fs::create_directories(*storage_);
    // The data server comes first because the message server is told its port before starting.
    // Ports are read back after Start, since both are started with 0.
    data_ = new relay_service::CRelayDataServer(storage_->string());
    ASSERT_TRUE(data_->Start(0, false));
    data_->SetUnzipProgressPeriodMs(20);
    message_ = new relay_service::CRelayMessageServer();
    message_->SetDataServer("127.0.0.1", data_->Port());
    ASSERT_TRUE(message_->Start(0));
    core_harness::SiteSettings site;
    site.relayMsgPort = message_->Port();
    site.userId = kUser;
    // The site settings carry the message server's port, so they are written before the
    // application starts up.
    app_->ConfigureSite(site);
    app_->GlobalStartup();
    transfer_ = CreateCorvaneTransfer();
    ASSERT_NE(transfer_, nullptr);
    transfer_->SetVarnelMsgServer("127.0.0.1", message_->Port());
    transfer_->SetOrvixPath((root_->path() + "/app/program/module/oxcp").c_str());
    transfer_->Run();
  }
  static void TearDownTestSuite() {
    // The library stops first, while the servers it talks to still run.
    transfer_->Stop();  // the object itself lives on, as the library's objects do
    message_->Stop();
    data_->Stop();
    delete message_;
    delete data_;
    app_->GlobalShutdown();
    delete app_;
    delete storage_;
    // Last, because the application's folders and the storage lie under this directory.
    delete root_;
  }

  void SetUp() override {
    // A new center drops the records of the test before, while the library behind it stays the
    // same.
    center_ = std::make_unique<RecordingCenter>(transfer_);
    // Clearing first keeps files of an earlier test out of this one's listings; each test begins
    // with an empty "proj" in storage/u4321.
    fs::remove_all(UserDir());
    fs::create_directories(UserDir() / "proj");
  }

  static fs::path UserDir() { return *storage_ / ("u" + std::to_string(kUser)); }
  static void Touch(const fs::path& path, const std::string& data = "x") {
    fs::create_directories(path.parent_path());
    testing_support::WriteFile(path.string(), data);
  }
  // Sets just the fields given here; the others stay as CreateFilePacket left them. The kind is
  // one the caller chooses for the operation it tests.
  static CFilePacket* Packet(int32_t kind, const std::wstring& remotePath, int32_t projectId = 0) {
    CFilePacket* packet = CFilePacketManager::Instance()->CreateFilePacket();
    packet->kind.store(kind);
    packet->remotePath = remotePath;
    packet->userId = kUser;
    packet->projectId = projectId;
    return packet;
  }

  static testing_support::TempDir* root_;
  static fs::path* storage_;
  static core_harness::CHarnessApp* app_;
  static relay_service::CRelayDataServer* data_;
  static relay_service::CRelayMessageServer* message_;
  static ICorvaneTransfer* transfer_;
  std::unique_ptr<RecordingCenter> center_;
};

// Defined inline so that several test sources can include this header and still link to one set of
// objects. They are pointers so that SetUpTestSuite and TearDownTestSuite decide the order of
// creation and destruction.
inline testing_support::TempDir* RemoteNet::root_ = nullptr;
inline fs::path* RemoteNet::storage_ = nullptr;
inline core_harness::CHarnessApp* RemoteNet::app_ = nullptr;
inline relay_service::CRelayDataServer* RemoteNet::data_ = nullptr;
inline relay_service::CRelayMessageServer* RemoteNet::message_ = nullptr;
inline ICorvaneTransfer* RemoteNet::transfer_ = nullptr;

}  // namespace remote_test
