/*
 * Pins the message numbers and the empty state of a new record, then follows a record's ownership
 * through a post that succeeds and one that fails.
 */
#include <gtest/gtest.h>

#include "core/harness/message_target.h"
#include "core/messages/window_messages.h"

TEST(WindowMessages, NumbersAndPointerSizedParameters) {
  struct Case {
    UINT msg;
    UINT number;
  } cases[] = {{WM_LOGIN_RESULT, 2125},  {WM_FOLDER_UPDATE, 2134},    {WM_TASK_UPDATE, 2135},
               {WM_TESTSPEED_PROGRESS, 2136}, {WM_FILELIST_CONNECT, 2137}, {WM_UPDATE_AVAILABLE, 2139},
               {WM_UPDATE_CHECKED, 2144}, {WM_SITEINFO_OK, 2145},      {WM_SITEINFO_FAILED, 2146}};
  // WM_USER is 1024, so WM_LOGIN_RESULT comes to 1024 + 1101 = 2125.
  for (const auto& c : cases) EXPECT_EQ(c.msg, c.number);
  // Records travel as pointers cast to LPARAM; a narrower parameter would cut the address.
  static_assert(sizeof(WPARAM) == sizeof(void*) && sizeof(LPARAM) == sizeof(void*));
  _UIMsgItem item;
  EXPECT_EQ(item.kind, 0);
  EXPECT_EQ(item.projectId, 0);
  EXPECT_TRUE(item.text1.empty() && item.text4.empty());
}

TEST(WindowMessages, RecordsReachTheWindowAndAFailedPostFreesThem) {
  core_harness::CMessageTarget target;
  auto* item = new _UIMsgItem();
  item->kind = enFolderListing;
  item->text2 = L"<packetall/>";
  item->projectId = 3;
  EXPECT_TRUE(PostUIMsgItem(target.Handle(), WM_FOLDER_UPDATE, 0, item));
  target.Drain();
  auto seen = target.Messages();
  // ASSERT ends the test here on a mismatch, because seen[0] below needs an element.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].hasItem);
  EXPECT_EQ(seen[0].item.text2, L"<packetall/>");
  EXPECT_EQ(seen[0].item.projectId, 3);
  // A window that is gone: the sender frees the record (the leak checker would see it otherwise).
  HWND gone = nullptr;
  {
    // Leaving this scope destroys the target, so gone keeps a handle without a window.
    core_harness::CMessageTarget other;
    gone = other.Handle();
  }
  EXPECT_FALSE(PostUIMsgItem(gone, WM_FOLDER_UPDATE, 0, new _UIMsgItem()));
}
