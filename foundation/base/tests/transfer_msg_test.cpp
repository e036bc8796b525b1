/*
 * Checks that a message can be used again without leftovers, and that the message pool hands
 * released items out again. The pool leaves clearing to its user: the test calls Reset before each
 * release.
 */
#include <gtest/gtest.h>

#include "foundation/base/transfer_msg.h"

TEST(TransferMsg, ResetClearsAllButTheTwoSpareTexts) {
  CTransferMsg m;
  m.type = enFileMsg;
  m.param1 = 1;
  m.param2 = 2;
  m.spare1 = 3;
  m.spare2 = 4;
  // Only has to be non-null; the test never dereferences it.
  m.packet = reinterpret_cast<CFilePacket*>(&m);
  m.subtype = enFileContinue;
  m.value1 = 99;
  m.value2 = 98;
  m.text1 = "a";
  m.text2 = "b";
  m.path = L"/x";
  m.text3 = "kept";
  m.wtext2 = L"kept";
  EXPECT_EQ(m.GetPath(), L"/x");
  m.Reset();
  EXPECT_EQ(m.type, 0);
  EXPECT_EQ(m.param1 + m.param2 + m.spare1 + m.spare2 + m.subtype, 0);
  EXPECT_EQ(m.packet, nullptr);
  EXPECT_EQ(m.value1 + m.value2, 0u);
  EXPECT_TRUE(m.text1.empty() && m.text2.empty() && m.path.empty());
  EXPECT_EQ(m.text3, "kept");
  EXPECT_EQ(m.wtext2, L"kept");
}

TEST(TransferMsgPool, IsCreatedOnDemandAndReusedInReleaseOrder) {
  CTransferMsgPool* pool = CTransferMsgPool::Instance();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->FreeCount(), 0u);  // never pre-filled
  EXPECT_EQ(pool->KeepCount(), 300);
  CTransferMsg* a = pool->GetItem();
  CTransferMsg* b = pool->GetItem();
  a->type = enNewFilePacket;
  a->Reset();
  pool->ReleaseItem(a);
  b->Reset();
  pool->ReleaseItem(b);
  // First released, first handed out: a went back before b, so a comes out first.
  EXPECT_EQ(pool->GetItem(), a);
  EXPECT_EQ(pool->GetItem(), b);
  EXPECT_EQ(a->type, 0);
  pool->ReleaseItem(a);
  pool->ReleaseItem(b);
  CTransferMsgPool::Destroy();
}
