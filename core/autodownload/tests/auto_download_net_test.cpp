// The automatic download against the service program through the real transfer manager, scheduler and
// workers: a result that appears on the service after the first download is fetched by the repetition.
#include "core/autodownload/auto_download_manager.h"
#include "core/scheduler/tests/transfer_fixture.h"
#include "foundation/base/transfer_msg.h"

namespace transfer_test {
namespace {

TEST_F(TransferNet, AutomaticDownloadFetchesWhatAppearedSinceItsLastRun) {
  fs::create_directories(UdxRemote("proj/out"));
  testing_support::WriteFile(UdxRemote("proj/out/first.txt").string(), "first");
  const fs::path local = fs::path(dir.path()) / "results";
  fs::create_directories(local);

  CAutoDownloadManager manager;
  manager.SetInterval(300);
  ASSERT_TRUE(manager.Start(20));
  CFilePacket* packet = app.NewPacket(enAutoDownload);
  ASSERT_NE(packet, nullptr);
  packet->AddFileName(L"out\\", true);
  packet->fileFlag = false;
  packet->SetLocalPath(Utf8ToWide(local.string()));
  packet->SetRemotePath(L"proj");
  packet->SetSelectedPath(Utf8ToWide(local.string()));
  app.AttachToTaskState(packet);
  app.Post(enNewFilePacket, packet);
  manager.AddFilePacket(packet);
  ASSERT_TRUE(WaitComplete(packet));
  EXPECT_EQ(testing_support::ReadFile((local / "out" / "first.txt").string()), "first");

  testing_support::WriteFile(UdxRemote("proj/out/later.txt").string(), "later");
  EXPECT_TRUE(testing_support::WaitFor(
      [&] { return testing_support::ReadFile((local / "out" / "later.txt").string()) == "later"; }, 60000));
  // Once removed, the packet is left alone.
  manager.RemoveFilePacket(packet);
  manager.BeepOff();
  EXPECT_TRUE(manager.Packets().empty());
}

}  // namespace
}  // namespace transfer_test
