/*
 * Checks how a packet resets and is sorted by kind, how the packet manager guards its deletes, and
 * which remote names and paths are accepted. The tests build their objects locally and share none,
 * so they can run in any order. The name and path tests are tables whose failure output shows the
 * input concerned.
 */
#include <gtest/gtest.h>

#include "core/tasks/file_packet.h"
#include "core/tasks/remote_path.h"

TEST(FilePacket, ResetKeepsDeleteFlagOxtpDataAndStarted) {
  CFilePacket p;
  EXPECT_EQ(p.GetFirstFileName(), L"");
  p.kind = enDownload;
  p.projectId = 7;
  p.projectName = L"proj";
  p.stopFlag = true;
  p.deleteFlag = true;
  p.started = true;
  p.oxtpHost = L"host";
  p.oxtpTcpPort = 9;
  p.completed = true;
  p.AddFileName(L"a", false);
  p.pendingFiles.push_back(L"x");
  // The fields were moved off their reset values first, so a reset that skips one of them shows up
  // in the checks below.
  p.Reset();
  EXPECT_EQ(p.kind.load(), enUpload);
  EXPECT_EQ(p.projectId, 0);
  EXPECT_TRUE(p.projectName.empty());
  EXPECT_FALSE(p.stopFlag);
  EXPECT_FALSE(p.completed);
  EXPECT_TRUE(p.fileList.empty());
  EXPECT_TRUE(p.pendingFiles.empty());
  EXPECT_TRUE(p.deleteFlag);
  EXPECT_TRUE(p.started);
  EXPECT_EQ(p.oxtpHost, L"host");
  EXPECT_EQ(p.oxtpTcpPort, 9);
}

// Kind 14 tells the two predicates apart: it belongs to the up/download list but is not a
// transfer, so one cannot replace the other.
TEST(FilePacket, KindsRouteToTheUpDownloadListOrTheOtherList) {
  for (int kind : {0, 1, 2, 3, 14}) EXPECT_TRUE(IsUpDownloadKind(kind)) << kind;
  for (int kind : {4, 5, 6, 8, 9, 13}) EXPECT_FALSE(IsUpDownloadKind(kind)) << kind;
  for (int kind : {0, 1, 2, 3}) EXPECT_TRUE(IsTransferKind(kind)) << kind;
  EXPECT_FALSE(IsTransferKind(14));
}

TEST(FilePacketManager, DeletesOnlyWhatItHolds) {
  CFilePacketManager manager;
  CFilePacket* p = manager.CreateFilePacket();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->taskState.load(), nullptr);
  EXPECT_TRUE(manager.IsRegistered(p));
  EXPECT_TRUE(manager.DeleteFilePacket(p));
  EXPECT_FALSE(manager.DeleteFilePacket(p));  // twice: refused, nothing freed
  // This packet lives on the stack, so the manager has to look a pointer up before freeing it; a
  // blind delete would corrupt memory here.
  CFilePacket outside;
  EXPECT_FALSE(manager.DeleteFilePacket(&outside));
  EXPECT_FALSE(manager.DeleteFilePacket(nullptr));
  EXPECT_EQ(manager.Count(), 0u);
}

TEST(RemotePath, NamesFromTheServiceAndPathsUnderARoot) {
  struct Case {
    const wchar_t* name;
    bool plain;
  } cases[] = {{L"a.txt", true},     {L"中文 名.bin", true}, {L"report 10:30.txt", true}, {L"C:", true},
               {L"", false},          {L".", false},          {L"..", false},              {L"a/b", false},
               {L"a\\b", false},       {L"/etc", false},       {L"tab\there", false},        {L"line\nfeed", false},
               {L"bell\x7f", false}};
  for (const auto& c : cases) EXPECT_EQ(IsPlainRemoteName(c.name), c.plain) << c.name;
  // The explicit length of 3 keeps the embedded null; built from the literal alone, the string
  // would end after the first letter.
  EXPECT_FALSE(IsPlainRemoteName(std::wstring(L"a\0b", 3)));
  // One trailing separator is accepted, while a leading or doubled one is refused in the next
  // table.
  for (const wchar_t* path : {L"proj", L"proj\\sub\\New folder", L"proj\\10:30\\"})
    EXPECT_TRUE(IsPlainRemotePath(path)) << path;
  for (const wchar_t* path : {L"", L"\\", L"proj\\..\\x", L"proj\\\\x", L"\\proj", L"proj/x", L"proj\\a\tb"})
    EXPECT_FALSE(IsPlainRemotePath(path)) << path;

  EXPECT_TRUE(IsLocalPathUnder(L"/tmp/down", L"/tmp/down/a/b.txt"));
  EXPECT_TRUE(IsLocalPathUnder(L"/tmp/down/", L"/tmp/down/a/"));
  EXPECT_FALSE(IsLocalPathUnder(L"/tmp/down", L"/tmp/down/../x"));
  // The text "/tmp/downer" starts with "/tmp/down", so a bare prefix comparison would accept it;
  // the root must match up to a separator.
  EXPECT_FALSE(IsLocalPathUnder(L"/tmp/down", L"/tmp/downer/x"));
  EXPECT_FALSE(IsLocalPathUnder(L"/tmp/down", L"/etc/passwd"));
  EXPECT_EQ(LocalToRemoteSeparators(L"/a/b/"), L"\\a\\b\\");
  EXPECT_EQ(RemoteToLocalSeparators(L"a\\b"), L"a/b");
  EXPECT_EQ(LastPathPart(L"x\\y/z.txt"), L"z.txt");
  EXPECT_EQ(LastPathPart(L"z"), L"z");
}
