// The listing client, the operation object and the unzip queue against the local service's relay servers
// through the real transfer library: listings of real folders (10 000 entries among them), remote
// delete, rename, folder creation and unzip of real archives, and servers that answer late or not at all.
#include <zip.h>

#include <algorithm>

#include "outside/fastudx/tests/tsan_suppressions.h"

#include "core/remote/listing_check.h"
#include "core/remote/tests/remote_fixture.h"
#include "core/remote/transfer_file_list.h"
#include "core/remote/transfer_operation.h"
#include "core/remote/transfer_unzip.h"
#include "core/tasks/listing_text.h"
#include "platform/sync/clock.h"
#include "platform/sync/thread.h"

namespace remote_test {
namespace {

using testing_support::WaitFor;

// The relay data server's request codes, as its request counts and seams know them.
namespace relay {
// These codes are passed to RequestCount, SetDelayedRequests and SetSilentRequests, so a test can
// count, hold back or swallow one kind of request and leave the others alone.
constexpr int32_t kRequestList = 7;
constexpr int32_t kRequestDelete = 11;
constexpr int32_t kRequestUnzip = 17;
}  // namespace relay

// The entry data is not copied: zip_source_buffer with a last argument of 0 keeps only a pointer,
// so entries must stay alive and unchanged until zip_close returns. A failed ASSERT leaves only
// this helper; the calling test records the failure and runs on.
void MakeZip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(zip, nullptr);
  for (const auto& e : entries) {
    zip_source_t* source = zip_source_buffer(zip, e.second.data(), e.second.size(), 0);
    ASSERT_GE(zip_file_add(zip, e.first.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
  }
  // libzip writes the archive only on close, so this result, not that of zip_file_add, tells
  // whether the file was made.
  ASSERT_EQ(zip_close(zip), 0);
}

// ---- listing client ---------------------------------------------------------------------------------

class ListingNet : public RemoteNet {
 protected:
  void SetUp() override {
    RemoteNet::SetUp();
    // The limit is a static shared by all clients in the process, so it is put back both before
    // and after each test. Teardown also covers a test that an ASSERT ended early.
    CTransferFileList::SetAnswerTimeoutForTesting(CTransferFileList::kAnswerTimeoutMs);
  }
  void TearDown() override { CTransferFileList::SetAnswerTimeoutForTesting(CTransferFileList::kAnswerTimeoutMs); }

  // Starts the client and waits for the listing of the remote root it asks for first.
  std::unique_ptr<CTransferFileList> Started() {
    // The checks here are EXPECT because ASSERT needs a function returning void; after a failure
    // the test still gets the client. Waiting for the root listing means that no request is
    // outstanding when a test begins to count or delay requests.
    auto list = std::make_unique<CTransferFileList>(center_.get());
    EXPECT_TRUE(list->BeepOn());
    EXPECT_TRUE(center_->WaitUntil([&] { return center_->CountListings(enListReceived) == 1; }));
    return list;
  }
  // Paths are compared whole, so the empty string picks the root's listings. The default subtype
  // leaves out empty results, which have to be asked for with enListEmpty.
  std::vector<Posted> ListingsOf(const std::wstring& remote, int32_t subtype = enListReceived) {
    std::vector<Posted> out;
    for (const auto& p : center_->Listings(subtype))
      if (p.remotePath == remote) out.push_back(p);
    return out;
  }
};

// The fixture files are made before the client starts, then each folder is asked for only after
// the answer for the one before. This matters because a newer waiting request replaces an older
// one.
TEST_F(ListingNet, RootFirstThenTenThousandEntriesAMissingFolderAndUnusableNamesLeftOut) {
  std::vector<std::wstring> bigFiles;
  for (int i = 0; i < 10000; ++i) {
    const std::string name = "file " + std::to_string(i) + ".dat";
    Touch(UserDir() / "proj" / "big" / name);
    bigFiles.push_back(Utf8ToWide(name));
  }
  // The order is by character, not by number: "file 10.dat" comes before "file 2.dat". The listing
  // below is compared without being sorted, so the client has to deliver this same order.
  std::sort(bigFiles.begin(), bigFiles.end());
  for (const char* sub : {"sub a", "sub b"}) fs::create_directories(UserDir() / "proj" / "big" / sub);
  // The backslash is an ordinary character in this file's name on disk but the separator in remote
  // paths, so such an entry could not be addressed. The colon in the next name causes no such
  // clash, and that entry is expected in the listing.
  Touch(UserDir() / "proj" / "back" / "a\\b");
  Touch(UserDir() / "proj" / "drive" / "c:d");
  Touch(UserDir() / "proj" / "control" / "bell\x07");
  // A usable neighbour in each folder shows that one bad name costs only its own entry and not the
  // whole listing.
  for (const char* folder : {"back", "drive", "control"}) Touch(UserDir() / "proj" / folder / "kept");
  auto list = Started();
  const Posted root = center_->Listings(enListReceived).front();
  EXPECT_TRUE(root.remotePath.empty());
  EXPECT_NE(root.path.find(L"foldername=\"proj\""), std::wstring::npos);
  EXPECT_EQ(center_->CountListings(enListConnected), 1u);

  const uint32_t start = platform::GetTickCount();
  list->TransferStart(Packet(enGetFolder, L"proj\\big"));
  ASSERT_TRUE(center_->WaitUntil([&] { return ListingsOf(L"proj\\big").size() == 1; }));
  // Staying under the answer limit shows that the big listing came from the first request and not
  // from a repeat after a time-out. The unsigned difference stays right even if the tick counter
  // wraps between the two readings.
  EXPECT_LT(platform::GetTickCount() - start, CTransferFileList::kAnswerTimeoutMs);
  // Every entry once, whichever of the service's threads read it.
  std::vector<ListedFolder> folders;
  std::vector<std::wstring> files;
  ASSERT_TRUE(ReadFolderListing(ListingsOf(L"proj\\big")[0].path, &folders, &files));
  EXPECT_EQ(files, bigFiles);
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].name, L"sub a");
  EXPECT_EQ(folders[1].name, L"sub b");

  // A missing folder gives the empty result; in a listing, only the unusable names are left out.
  list->TransferStart(Packet(enGetFolder, L"proj\\none"));
  // The empty result has its own subtype, so the wait looks for enListEmpty, and the next line
  // checks that no ordinary listing was posted for the same folder.
  ASSERT_TRUE(center_->WaitUntil([&] { return ListingsOf(L"proj\\none", enListEmpty).size() == 1; }));
  EXPECT_TRUE(ListingsOf(L"proj\\none").empty());
  const struct {
    const wchar_t* folder;
    std::vector<std::wstring> files;
  } kept[] = {{L"proj\\back", {L"kept"}}, {L"proj\\drive", {L"c:d", L"kept"}}, {L"proj\\control", {L"kept"}}};
  for (const auto& c : kept) {
    list->TransferStart(Packet(enGetFolder, c.folder));
    ASSERT_TRUE(center_->WaitUntil([&] { return ListingsOf(c.folder).size() == 1; })) << WideToUtf8(c.folder);
    std::vector<std::wstring> files;
    ASSERT_TRUE(ReadFolderListing(ListingsOf(c.folder)[0].path, nullptr, &files));
    // Sorted here because only the set of names matters in these small folders.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.files) << WideToUtf8(c.folder);
    EXPECT_TRUE(ListingsOf(c.folder, enListEmpty).empty());
  }
  list->BeepOff();
}

// Started() is not used, since it would wait for the connection. The tick of 7 must come back with
// the listing, which shows that the waiting packet kept its data until it was sent.
TEST_F(ListingNet, ARequestBeforeTheConnectionIsUpIsSentOnceItIs) {
  Touch(UserDir() / "proj" / "a" / "in-a");
  CTransferFileList list(center_.get());
  ASSERT_TRUE(list.BeepOn());
  CFilePacket* a = Packet(enGetFolder, L"proj\\a");
  a->listingTick = 7;
  list.TransferStart(a);  // the connection is still being made
  ASSERT_TRUE(center_->WaitUntil([&] { return ListingsOf(L"proj\\a").size() == 1; }));
  EXPECT_EQ(ListingsOf(L"proj\\a")[0].tick, 7u);
  list.BeepOff();
}

// Traced: a goes out with tick 5 and is held; the second a only raises that tick to 9; b waits, c
// replaces b, and d replaces c. When a is answered, d is sent, so five packets cost two requests.
TEST_F(ListingNet, WhileOneIsAwaitedADuplicateCarriesItsTickAndOnlyTheNewestOtherSurvives) {
  for (const char* f : {"a", "b", "c", "d"}) Touch(UserDir() / "proj" / f / (std::string("in-") + f));
  auto list = Started();
  const int sent = data_->RequestCount(relay::kRequestList);
  // The 600 ms hold keeps a outstanding while the four further packets are handed over. Without it
  // a could be answered first, and the duplicate would become a request of its own.
  data_->SetDelayedRequests(relay::kRequestList, 1, 600);
  CFilePacket* a = Packet(enGetFolder, L"proj\\a");
  a->listingTick = 5;
  list->TransferStart(a);
  // Waiting until the service has counted the request makes sure that a is really sent and not
  // merely queued when the duplicate arrives.
  ASSERT_TRUE(WaitFor([&] { return data_->RequestCount(relay::kRequestList) == sent + 1; }));

  CFilePacket* again = Packet(enGetFolder, L"proj\\a");
  again->listingTick = 9;
  list->TransferStart(again);
  // TransferStart takes over the packet, and a merged or replaced one is gone when it returns. The
  // pointer serves only as a lookup key from here on and must not be followed.
  EXPECT_FALSE(CFilePacketManager::Instance()->IsRegistered(again));
  CFilePacket* b = Packet(enGetFolder, L"proj\\b");
  CFilePacket* c = Packet(enGetFolder, L"proj\\c");
  CFilePacket* d = Packet(enGetFolder, L"proj\\d");
  list->TransferStart(b);
  list->TransferStart(c);
  list->TransferStart(d);
  EXPECT_FALSE(CFilePacketManager::Instance()->IsRegistered(b));
  EXPECT_FALSE(CFilePacketManager::Instance()->IsRegistered(c));

  ASSERT_TRUE(center_->WaitUntil([&] { return ListingsOf(L"proj\\d").size() == 1; }));
  ASSERT_EQ(ListingsOf(L"proj\\a").size(), 1u);
  EXPECT_EQ(ListingsOf(L"proj\\a")[0].tick, 9u) << "the manager shows only the newest tick";
  // The report comes with the first packet, not the duplicate: only the tick was carried over.
  EXPECT_EQ(ListingsOf(L"proj\\a")[0].packet, a);
  EXPECT_TRUE(ListingsOf(L"proj\\b").empty());
  EXPECT_TRUE(ListingsOf(L"proj\\c").empty());
  // One request for a and one for d; b and c never reached the service.
  EXPECT_EQ(data_->RequestCount(relay::kRequestList), sent + 2);
  list->BeepOff();
}

// Each folder holds one file named after it, so a listing shown under the wrong path can be
// recognised by its content.
TEST_F(ListingNet, ALateAnswerAfterATimeOutIsNeverShownForTheNextFolder) {
  Touch(UserDir() / "proj" / "a" / "in-a");
  Touch(UserDir() / "proj" / "b" / "in-b");
  auto list = Started();
  // Set once the root has been listed, whose answer on a loaded machine may take longer than this.
  CTransferFileList::SetAnswerTimeoutForTesting(1000);
  const int late = data_->DelayedAnswersSent();
  // The delay of 3000 ms is longer than the limit of 1000 ms, so the first request for a times
  // out. Only one request is delayed, so the repeat is answered normally and gives the listing
  // awaited below.
  data_->SetDelayedRequests(relay::kRequestList, 1, 3000);
  list->TransferStart(Packet(enGetFolder, L"proj\\a"));
  ASSERT_TRUE(center_->WaitUntil([&] { return ListingsOf(L"proj\\a").size() == 1; }));
  // B's first answer is late as well, so that A's late answer comes while B is awaited.
  data_->SetDelayedRequests(relay::kRequestList, 1, 3000);
  list->TransferStart(Packet(enGetFolder, L"proj\\b"));
  ASSERT_TRUE(center_->WaitUntil([&] { return ListingsOf(L"proj\\b").size() == 1; }));
  // Both held answers must have left the service before anything is checked, otherwise the test
  // could pass before the late ones arrive. The short sleep after it gives a wrongly accepted
  // answer time to be posted.
  ASSERT_TRUE(WaitFor([&] { return data_->DelayedAnswersSent() == late + 2; }, testing_support::kLongWait));
  platform::SleepMs(300);

  for (const Posted& p : center_->Listings(enListReceived)) {
    // The root has an empty path, from which no last character can be taken: substr would throw.
    if (p.remotePath.empty()) continue;
    // For "proj\a" the last character is "a", so the listing has to contain "in-a".
    const std::wstring expected = L"in-" + p.remotePath.substr(p.remotePath.size() - 1);
    EXPECT_NE(p.path.find(expected), std::wstring::npos) << WideToUtf8(p.remotePath) << " showed " << WideToUtf8(p.path);
  }
  // Exactly one listing for each folder: the late answer must not be shown a second time under its
  // own folder either.
  EXPECT_EQ(ListingsOf(L"proj\\a").size(), 1u);
  EXPECT_EQ(ListingsOf(L"proj\\b").size(), 1u);
  list->BeepOff();
}

// Traced: four requests go unanswered, each for 1000 ms, and the fifth is answered. That makes
// five requests and four new connections, but only one broken report, so the user is not told
// again at each further time-out.
TEST_F(ListingNet, ASilentServerTimesOutFourTimesIsReportedBrokenOnceAndTheRequestGoesOnAfter) {
  Touch(UserDir() / "proj" / "a" / "in-a");
  auto list = Started();
  // Set once the root has been listed: a time-out of the root's answer would rebuild the connection once
  // more than this test counts.
  CTransferFileList::SetAnswerTimeoutForTesting(1000);
  // Counted after the root listing, so the first connection is already included and only the
  // rebuilt ones add to it.
  const int connected = static_cast<int>(center_->CountListings(enListConnected));
  const int sent = data_->RequestCount(relay::kRequestList);
  data_->SetSilentRequests(relay::kRequestList, 4);
  list->TransferStart(Packet(enGetFolder, L"proj\\a"));
  ASSERT_TRUE(center_->WaitUntil([&] { return ListingsOf(L"proj\\a").size() == 1; }));
  EXPECT_EQ(center_->CountListings(enListConnectBroken), 1u);
  EXPECT_EQ(data_->RequestCount(relay::kRequestList), sent + 5);
  // Each time-out rebuilt the connection before the request went again.
  EXPECT_EQ(static_cast<int>(center_->CountListings(enListConnected)), connected + 4);
  list->BeepOff();
}

// ---- operation object -------------------------------------------------------------------------------

class OperationNet : public RemoteNet {
 protected:
  // The limit is static, so a shortened one would otherwise carry over into later tests.
  void TearDown() override { CTransferOperation::SetAnswerTimeoutForTesting(CTransferOperation::kAnswerTimeoutMs); }

  std::unique_ptr<CTransferOperation> Started() {
    auto op = std::make_unique<CTransferOperation>(center_.get());
    EXPECT_TRUE(op->BeepOn());
    EXPECT_TRUE(center_->WaitUntil([&] { return center_->AllConnected(); }));
    return op;
  }
  // Hands the packet over once the connection is up, as the scheduler would, and waits for its end.
  bool Run(CTransferOperation& op, CFilePacket* packet, uint32_t limitMs = 20000) {
    // The count is taken before the packet is handed over, because some packets end at once and
    // their completion could be missed. Exactly one more is expected, so nothing else may be
    // running on the object meanwhile.
    const size_t before = center_->Completed().size();
    op.TransferStart(packet);
    return center_->WaitUntil([&] { return center_->Completed().size() == before + 1; }, limitMs);
  }
};

// The steps build on each other: the rename makes new.txt, which then blocks a folder creation and
// later proves that the refused names did nothing. IsBusy has to be false after each ending, good
// or bad, or the next packet could not run.
TEST_F(OperationNet, DeleteRenameCreateAndUnzipEachRunOneRequestAtATimeToTheirCompletion) {
  Touch(UserDir() / "proj" / "f1");
  Touch(UserDir() / "proj" / "f2");
  Touch(UserDir() / "proj" / "sub" / "x");
  Touch(UserDir() / "proj" / "old.txt", "old");
  MakeZip(UserDir() / "proj" / "pack.zip", {{"in/one.txt", "one"}, {"two.txt", std::string(200000, 't')}});
  auto op = Started();

  // Three chosen items: each delete goes only after the answer to the one before; one completion.
  CFilePacket* del = Packet(enDeleteRemote, L"proj");
  del->AddFileName(L"f1", false);
  del->AddFileName(L"sub", true);
  del->AddFileName(L"f2", false);
  const int deletes = data_->RequestCount(relay::kRequestDelete);
  // The first delete is held for 400 ms and the count is looked at after about 200 ms. A client
  // that did not wait for the answer would have sent its second delete by then.
  data_->SetDelayedRequests(relay::kRequestDelete, 1, 400);
  op->TransferStart(del);
  ASSERT_TRUE(WaitFor([&] { return data_->RequestCount(relay::kRequestDelete) == deletes + 1; }));
  platform::SleepMs(200);
  EXPECT_EQ(data_->RequestCount(relay::kRequestDelete), deletes + 1);
  EXPECT_TRUE(op->IsBusy());
  ASSERT_TRUE(center_->WaitUntil([&] { return center_->Completed().size() == 1; }));
  EXPECT_EQ(center_->Completed()[0], del);
  // Three chosen items make three requests but one completion, which carries the packet they were
  // chosen in.
  EXPECT_EQ(data_->RequestCount(relay::kRequestDelete), deletes + 3);
  EXPECT_FALSE(fs::exists(UserDir() / "proj" / "f1"));
  EXPECT_FALSE(fs::exists(UserDir() / "proj" / "sub"));
  EXPECT_FALSE(fs::exists(UserDir() / "proj" / "f2"));
  EXPECT_FALSE(op->IsBusy());

  CFilePacket* rename = Packet(enRenameRemote, L"proj");
  rename->SetRenameNames(L"old.txt", L"new.txt");
  ASSERT_TRUE(Run(*op, rename));
  EXPECT_EQ(center_->Completed().back(), rename);
  EXPECT_EQ(testing_support::ReadFile((UserDir() / "proj" / "new.txt").string()), "old");

  ASSERT_TRUE(Run(*op, Packet(enCreateRemoteFolder, L"proj\\made")));
  EXPECT_TRUE(fs::is_directory(UserDir() / "proj" / "made"));
  // A failed folder creation (a file stands in the way) still frees the object.
  ASSERT_TRUE(Run(*op, Packet(enCreateRemoteFolder, L"proj\\new.txt\\below")));
  EXPECT_FALSE(op->IsBusy());

  CFilePacket* unzip = Packet(enUnzipRemote, L"proj\\pack.zip");
  ASSERT_TRUE(Run(*op, unzip));
  EXPECT_EQ(center_->Completed().back(), unzip);
  EXPECT_EQ(testing_support::ReadFile((UserDir() / "proj" / "in" / "one.txt").string()), "one");

  // A kind with no request and a delete with nothing chosen end at once, freed here.
  CFilePacket* command = Packet(enFolderCommand, L"proj");
  ASSERT_TRUE(Run(*op, command));
  // The packet has already been freed, so the completion carries null instead of a dangling
  // pointer. A receiver has to expect that.
  EXPECT_EQ(center_->Completed().back(), nullptr);
  EXPECT_FALSE(CFilePacketManager::Instance()->IsRegistered(command));
  ASSERT_TRUE(Run(*op, Packet(enDeleteRemote, L"proj")));
  EXPECT_FALSE(op->IsBusy());
  // Chosen names that are no plain names never reach the service: the folder itself stays.
  CFilePacket* odd = Packet(enDeleteRemote, L"proj");
  // Joined to "proj", an empty name would mean the folder itself, and "..\proj" climbs out and
  // back to the same place. Either one would delete everything in it if it were sent.
  odd->AddFileName(L"", true);
  odd->AddFileName(L"..\\proj", false);
  ASSERT_TRUE(Run(*op, odd));
  CFilePacket* climb = Packet(enRenameRemote, L"proj");
  climb->SetRenameNames(L"new.txt", L"..\\outside.txt");
  ASSERT_TRUE(Run(*op, climb));
  // The file still being here covers both packets: the delete did not take the folder, and the
  // rename did not move the file out of it.
  EXPECT_TRUE(fs::exists(UserDir() / "proj" / "new.txt"));
  EXPECT_FALSE(op->IsBusy());
  op->BeepOff();

  // Stopped, it has no connection: a packet is dropped, reported and the object is free.
  CFilePacket* dropped = Packet(enCreateRemoteFolder, L"proj\\never");
  // One second is enough, since nothing is sent. The completion still has to be posted, or whoever
  // handed the packet over would wait without end.
  ASSERT_TRUE(Run(*op, dropped, 1000));
  EXPECT_FALSE(op->IsBusy());
  EXPECT_FALSE(CFilePacketManager::Instance()->IsRegistered(dropped));
  EXPECT_FALSE(fs::exists(UserDir() / "proj" / "never"));
}

TEST_F(OperationNet, AnOperationAskedForBeforeTheConnectionIsUpIsCarriedOutOnceItIs) {
  Touch(UserDir() / "proj" / "early.txt", "early");
  CTransferOperation op(center_.get());
  ASSERT_TRUE(op.BeepOn());
  CFilePacket* rename = Packet(enRenameRemote, L"proj");
  rename->SetRenameNames(L"early.txt", L"renamed.txt");
  // Both the connecting and the rename have to fit into this wait, hence the longer limit.
  ASSERT_TRUE(Run(op, rename, testing_support::kLongWait));  // the connection is still being made
  EXPECT_EQ(center_->Completed().back(), rename);
  EXPECT_TRUE(fs::exists(UserDir() / "proj" / "renamed.txt"));
  op.BeepOff();
}

// Traced: the first delete is given up after 400 ms, though its answer comes at 1200 ms. By then
// the second delete is awaited, itself held for 1500 ms, so there is a stretch in which only the
// stale answer has arrived.
TEST_F(OperationNet, AnUnansweredRequestEndsAndItsLateAnswerNeverCompletesTheNextPacket) {
  Touch(UserDir() / "proj" / "x1");
  Touch(UserDir() / "proj" / "x2");
  CTransferOperation::SetAnswerTimeoutForTesting(400);
  auto op = Started();
  const int late = data_->DelayedAnswersSent();
  data_->SetDelayedRequests(relay::kRequestDelete, 1, 1200);
  CFilePacket* first = Packet(enDeleteRemote, L"proj");
  first->AddFileName(L"x1", false);
  ASSERT_TRUE(Run(*op, first, 5000));
  // A time-out also ends with the packet itself in the completion, just as an answer does.
  EXPECT_EQ(center_->Completed().back(), first);

  // Raised so that the second delete can end only through its own answer and not through a
  // time-out of 400 ms.
  CTransferOperation::SetAnswerTimeoutForTesting(10000);
  data_->SetDelayedRequests(relay::kRequestDelete, 1, 1500);
  CFilePacket* second = Packet(enDeleteRemote, L"proj");
  second->AddFileName(L"x2", false);
  const uint32_t sentAt = platform::GetTickCount();
  op->TransferStart(second);
  // The first held answer to leave is that of the first delete, so one more than before means the
  // stale answer is on its way.
  ASSERT_TRUE(WaitFor([&] { return data_->DelayedAnswersSent() == late + 1; }, testing_support::kLongWait));
  platform::SleepMs(200);
  EXPECT_TRUE(op->IsBusy()) << "the first request's late answer must not end the second";
  EXPECT_EQ(center_->Completed().size(), 1u);
  ASSERT_TRUE(center_->WaitUntil([&] { return center_->Completed().size() == 2; }, 10000));
  EXPECT_EQ(center_->Completed().back(), second);
  // Ending no sooner than about the 1500 ms hold shows that it was the second delete's own answer;
  // the bound is 100 ms lower to allow for coarse ticks.
  EXPECT_GE(platform::GetTickCount() - sentAt, 1400u);
  EXPECT_FALSE(fs::exists(UserDir() / "proj" / "x2"));
  op->BeepOff();
}

// ---- unzip queue ------------------------------------------------------------------------------------

class RecordingUnzipSink : public IUnzipCallback {
 public:
  // The connection events carry no request id and therefore no bar, which is how Of() tells them
  // from the events of a request.
  void OnConnectOk() override { Add("ConnectOk"); }
  void OnConnectError() override { Add("ConnectError"); }
  void OnConnectBroken() override { Add("ConnectBroken"); }
  void OnReserved3() override { Add("Reserved3"); }
  void OnUnzipBegin(UnzipRequestId id) override { Add("Begin|" + std::to_string(id)); }
  // A report reads, for example, "Progress|3|1|Unzipping 100 %", with the ok flag after the id.
  // The text comes last, so a bar inside it cannot upset the search for the id.
  void OnUnzipProgress(UnzipRequestId id, std::wstring text, bool ok) override {
    Add("Progress|" + std::to_string(id) + "|" + (ok ? "1" : "0") + "|" + WideToUtf8(text));
  }
  void OnUnzipFinished(UnzipRequestId id) override { Add("Finished|" + std::to_string(id)); }

  // Hands out a copy made under the lock, so that callers can walk it while further callbacks are
  // being added.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Events about one request, in order.
  std::vector<std::string> Of(UnzipRequestId id) {
    std::vector<std::string> out;
    const std::string wanted = std::to_string(id);
    for (const auto& e : Events()) {
      const auto first = e.find('|');
      if (first == std::string::npos) continue;
      // In "Progress|12|0|" the bars at 8 and 11 give a length of 2, hence "12". "Begin|12" has no
      // second bar; the length becomes huge and substr cuts it at the end of the string, which
      // again gives "12". Comparing the whole id keeps 1 apart from 11.
      if (e.substr(first + 1, e.find('|', first + 1) - first - 1) == wanted) out.push_back(e);
    }
    return out;
  }
  size_t Count(const std::string& event) {
    size_t n = 0;
    for (const auto& e : Events()) n += e == event;
    return n;
  }
  // Index of the first event equal to event, or -1.
  int IndexOf(const std::string& event) {
    // Events are only ever appended, so positions from separate calls can be compared with each
    // other.
    const auto events = Events();
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i] == event) return static_cast<int>(i);
    return -1;
  }

 private:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class UnzipNet : public RemoteNet {
 protected:
  // The connection kind has to be set before BeepOn, which makes the connection. The callback is
  // registered only after the connection is up, so the tests see no ConnectOk they would have to
  // allow for.
  void SetUp() override {
    RemoteNet::SetUp();
    // The kind-1 connection would need the relay data server's fixed port.
    CTransferUnzip::SetConnectionKindForTesting(0);
    MakeZip(UserDir() / "proj" / "pack.zip",
            {{"in/one.txt", "one"}, {"two.txt", std::string(400000, 't')}, {"three.txt", std::string(400000, 'h')}});
    queue_ = std::make_unique<CTransferUnzip>();
    ASSERT_TRUE(queue_->BeepOn(center_.get()));
    ASSERT_TRUE(WaitFor([&] { return queue_->IsConnected(); }, 20000));
    EXPECT_TRUE(queue_->SetCallback(&sink_)) << "registered while connected: the caller is told so";
  }
  void TearDown() override {
    // The queue is stopped here while sink_ still exists; sink_ is declared after queue_ and would
    // be destroyed first. The pointer is null if setup ended early, and one test has already
    // stopped the queue itself.
    if (queue_) queue_->BeepOff();
    CTransferUnzip::SetConnectionKindForTesting(CTransferUnzip::kConnectionKind);
    CTransferUnzip::SetQuietLimitForTesting(CTransferUnzip::kQuietLimitMs);
  }
  // Good only for requests that end with a finished report. A failed one gets none, so waiting for
  // it would run to the limit.
  bool Finished(UnzipRequestId id, uint32_t limitMs = 20000) {
    return WaitFor([&] { return sink_.Count("Finished|" + std::to_string(id)) > 0; }, limitMs);
  }

  std::unique_ptr<CTransferUnzip> queue_;
  RecordingUnzipSink sink_;
};

// Of three requests the first is held at the service, the second withdrawn and the third left
// waiting. The withdrawn one must leave no event at all, not even a begin.
TEST_F(UnzipNet, ARealArchiveUnpacksWithProgressAndQueuedRequestsGoInOrderLessTheWithdrawn) {
  EXPECT_EQ(queue_->UserId(), kUser);
  EXPECT_NE(queue_->Connection(), nullptr);
  // A is held at the service for a while, so that B can be withdrawn before it is taken.
  data_->SetDelayedRequests(relay::kRequestUnzip, 1, 400);
  ASSERT_TRUE(queue_->AddRequest(L"proj\\pack.zip", 0, 1));
  ASSERT_TRUE(queue_->AddRequest(L"proj\\pack.zip", 0, 2));
  ASSERT_TRUE(queue_->AddRequest(L"proj\\pack.zip", 0, 3));
  // The begin report shows that request 1 has been sent, which the refusal to withdraw it below
  // depends on.
  ASSERT_TRUE(WaitFor([&] { return sink_.Count("Begin|1") == 1; }));
  EXPECT_TRUE(queue_->RemoveRequest(2));
  EXPECT_FALSE(queue_->RemoveRequest(99));
  EXPECT_FALSE(queue_->RemoveRequest(1)) << "a sent request is not withdrawn; it ends with its report";
  ASSERT_TRUE(Finished(3));

  for (UnzipRequestId id : {1, 3}) {
    const auto events = sink_.Of(id);
    ASSERT_GE(events.size(), 3u) << id;
    EXPECT_EQ(events.front(), "Begin|" + std::to_string(id));
    EXPECT_EQ(events.back(), "Finished|" + std::to_string(id));
    int last = -1;
    // Looks at everything between the begin and the finished report; the size check above
    // guarantees at least one. Starting from -1 lets a first report of 0 percent pass, and equal
    // values are allowed.
    for (size_t i = 1; i + 1 < events.size(); ++i) {
      const std::string prefix = "Progress|" + std::to_string(id) + "|1|";
      ASSERT_EQ(events[i].rfind(prefix, 0), 0u) << events[i];
      int32_t percent = -1;
      ASSERT_TRUE(ParseUnzipPercent(Utf8ToWide(events[i].substr(prefix.size())), &percent));
      EXPECT_GE(percent, last);
      last = percent;
    }
    EXPECT_EQ(last, 100);
  }
  EXPECT_TRUE(sink_.Of(2).empty());
  // The third request begins only after the first has finished, so the queue has one request at
  // the service at a time.
  EXPECT_LT(sink_.IndexOf("Finished|1"), sink_.IndexOf("Begin|3"));
  EXPECT_EQ(testing_support::ReadFile((UserDir() / "proj" / "in" / "one.txt").string()), "one");
  EXPECT_EQ(fs::file_size(UserDir() / "proj" / "three.txt"), 400000u);
}

TEST_F(UnzipNet, FailuresSilenceAndRefusedArchivesEndTheirRequestAndTheNextGoes) {
  CTransferUnzip::SetQuietLimitForTesting(300);
  // The harmless entry comes first, so its absence later shows that the archive was refused before
  // anything was unpacked, not stopped halfway.
  MakeZip(UserDir() / "proj" / "evil.zip", {{"fine.txt", "f"}, {"../escaped.txt", "x"}});
  // A missing archive fails: no finished report, the next goes.
  ASSERT_TRUE(queue_->AddRequest(L"proj\\missing.zip", 0, 11));
  // A climbing archive is refused by the service: a failure, and nothing written anywhere.
  ASSERT_TRUE(queue_->AddRequest(L"proj\\evil.zip", 0, 12));
  ASSERT_TRUE(queue_->AddRequest(L"proj\\pack.zip", 0, 13));
  ASSERT_TRUE(Finished(13));
  // The whole list is compared, which also proves that no finished report follows a failure. The
  // text after the last bar is empty.
  EXPECT_EQ(sink_.Of(11), (std::vector<std::string>{"Begin|11", "Progress|11|0|"}));
  EXPECT_EQ(sink_.Of(12), (std::vector<std::string>{"Begin|12", "Progress|12|0|"}));
  EXPECT_FALSE(fs::exists(UserDir() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(UserDir() / "proj" / "fine.txt"));

  // No result at all: ended within the quiet limit after its send, and the next is sent.
  data_->SetSilentRequests(relay::kRequestUnzip, 1);
  const uint32_t start = platform::GetTickCount();
  ASSERT_TRUE(queue_->AddRequest(L"proj\\pack.zip", 0, 14));
  ASSERT_TRUE(queue_->AddRequest(L"proj\\pack.zip", 0, 15));
  ASSERT_TRUE(Finished(14, 5000));
  const uint32_t ended = platform::GetTickCount() - start;
  // The clock starts before the request is added, so the time cannot be much under the limit of
  // 300 ms; 290 allows for coarse ticks.
  EXPECT_GE(ended, 290u);
  EXPECT_LT(ended, 3000u);
  ASSERT_TRUE(Finished(15));
  // Silence ends with a finished report and no progress, unlike a failure, which gives a progress
  // report with the flag 0 and nothing after it.
  EXPECT_EQ(sink_.Of(14), (std::vector<std::string>{"Begin|14", "Finished|14"}));

  // A progress text without a number is refused: a failure for that request.
  data_->SetSilentRequests(relay::kRequestUnzip, 1);
  // The service stays silent and the limit is raised, so neither a real result nor the quiet limit
  // can end request 16 before the text is handed in.
  CTransferUnzip::SetQuietLimitForTesting(5000);
  ASSERT_TRUE(queue_->AddRequest(L"proj\\pack.zip", 0, 16));
  // A result carries no id and counts for the request being awaited, so that one must have begun
  // first.
  ASSERT_TRUE(WaitFor([&] { return sink_.Count("Begin|16") == 1; }));
  queue_->OnUnzipResult(L"Unzipping, nearly there", true);  // as the library hands the service's text on
  // Checked without waiting, so the report has to be made within the call. The flag is 0 although
  // true was passed in, because the text gave no percentage.
  EXPECT_EQ(sink_.Of(16), (std::vector<std::string>{"Begin|16", "Progress|16|0|Unzipping, nearly there"}));
}

// Traced: request 21 is given up after 300 ms and 22 is sent, while the service takes up the held
// request only at 900 ms. Its results must then be added neither to 21 nor to 22.
TEST_F(UnzipNet, LateResultsOfARequestEndedForSilenceNeverReachTheNext) {
  CTransferUnzip::SetQuietLimitForTesting(300);
  const int late = data_->DelayedAnswersSent();
  data_->SetDelayedRequests(relay::kRequestUnzip, 1, 900);
  ASSERT_TRUE(queue_->AddRequest(L"proj\\pack.zip", 0, 21));
  ASSERT_TRUE(queue_->AddRequest(L"proj\\pack.zip", 0, 22));
  ASSERT_TRUE(Finished(21, 5000));
  ASSERT_TRUE(Finished(22));
  ASSERT_TRUE(WaitFor([&] { return data_->DelayedAnswersSent() == late + 1; }, testing_support::kLongWait));
  platform::SleepMs(500);  // the late unzip runs and reports on the stream the queue left
  EXPECT_EQ(sink_.Of(21), (std::vector<std::string>{"Begin|21", "Finished|21"}));
  // One finished report only: a late result credited to request 22 could have ended it a second
  // time.
  EXPECT_EQ(sink_.Count("Finished|22"), 1u);
}

// Request 31 is sent and never answered, while 32 to 35 wait behind it.
TEST_F(UnzipNet, StopWithARequestAwaitedAndMoreQueuedEndsAtOnce) {
  data_->SetSilentRequests(relay::kRequestUnzip, 1);
  for (UnzipRequestId id = 31; id < 36; ++id) ASSERT_TRUE(queue_->AddRequest(L"proj\\pack.zip", 0, id));
  ASSERT_TRUE(WaitFor([&] { return sink_.Count("Begin|31") == 1; }));
  const uint32_t start = platform::GetTickCount();
  queue_->BeepOff();
  // The stop must neither wait for the missing answer nor work through the queue.
  EXPECT_LT(platform::GetTickCount() - start, 2000u);
  EXPECT_EQ(queue_->Connection(), nullptr);
  EXPECT_FALSE(queue_->AddRequest(L"proj\\pack.zip", 0, 40)) << "no connection: refused, not kept for ever";
  // Dropping the awaited request must not set the next one going during the stop.
  EXPECT_EQ(sink_.Count("Begin|32"), 0u);
}

}  // namespace
}  // namespace remote_test
