/*
 * Checks the management message code from both directions: text is read from a socket or from
 * memory into a record, and a record is written back to text. One table of wire texts feeds both
 * lenient readers, so they have to agree on results, defaults and limits. The strict host parser
 * has its own cases, because it refuses input that the lenient readers repair or skip. The closing
 * tests pin down the name tables, the error code classes and the one-line text form of a record.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "outside/orvixutil/orvix_util.h"
#include "oxtp/mgmt_message.h"
#include "oxtp/tests/oxtp_test_support.h"

using namespace Orvix::OxtpManager;

namespace {

using oxtp_test::LogCapture;

// Owns a connected pair of stream sockets: the tests write into fd[1] and read from fd[0]. A
// descriptor of -1 marks an end that is not open, which the destructor skips.
struct SocketPair {
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    if (fd[0] >= 0) close(fd[0]);
    if (fd[1] >= 0) close(fd[1]);
  }
  // The same thread writes and later reads, so the whole text has to fit the socket buffer; the
  // largest table row is about 12 KB. A failed assertion here returns from this helper but does
  // not stop the calling test.
  void Write(const std::string& s) { ASSERT_TRUE(orvix::SendAll(fd[1], s.data(), s.size())); }
  // Gives the reader an end of stream once the queued bytes are used up. Setting -1 keeps the
  // destructor from closing the same number twice, which could hit an unrelated descriptor opened
  // since.
  void CloseWriter() {
    close(fd[1]);
    fd[1] = -1;
  }
  int fd[2] = {-1, -1};
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// One row of the reader table. The name also becomes part of the test name after its blanks are
// replaced, so two names must still differ after that.
struct ReadCase {
  const char* name;
  std::string wire;
  int result;
  int command;                                     // checked when result is 0
  std::vector<std::pair<int, std::string>> fields;  // checked when result is 0; others must be empty
  // The version after defaulting, not the one on the wire: a wire version of 0 is expected as 2.
  // Failing rows put 0 here, which is not compared.
  uint16_t version;
  const char* logged;  // a log text expected, or null
};

// 47 bytes long; the writer tests use this length to set an exact buffer limit.
const std::string kStats = "OXTPMGR 2\nType: STATS\nFile: a.txt\nWritten: 10\n\n";

std::vector<ReadCase> ReadCases() {
  // The rows come in pairs around a limit where there is one: a value of 4095 bytes is kept, one
  // of 4096 gives -3. In the last row the values have 3000 bytes and pass that limit, so the
  // refusal must come from the total, 4 * 3007 bytes plus the header.
  return {
      {"plain", kStats, 0, kCmdStats, {{kFFile, "a.txt"}, {kFWritten, "10"}}, 2, nullptr},
      {"carriage returns", "OXTPMGR 2\r\nType: STATS\r\nFile: a.txt\r\nWritten: 10\r\n\r\n", 0, kCmdStats,
       {{kFFile, "a.txt"}, {kFWritten, "10"}}, 2, nullptr},
      {"version 0 becomes 2", "OXTPMGR 0\nType: INIT\n\n", 0, kCmdInit, {}, 2, "Invalid version: 0; Defaulting to 2."},
      {"header word alone", "OXTPMGR\nType: INIT\n\n", 0, kCmdInit, {}, 2, "No version.  Defaulting to 2"},
      {"version 1", "OXTPMGR 1\nType: INIT\n\n", 0, kCmdInit, {}, 1, nullptr},
      {"other first line skipped", "FOO 3\nOXTPMGR 2\nType: DONE\n\n", 0, kCmdDone, {}, 2, "Protocol mismatch: FOO != OXTPMGR"},
      {"leading empty lines skipped", "\n\nOXTPMGR 2\nType: DONE\n\n", 0, kCmdDone, {}, 2, "Protocol mismatch: empty message"},
      {"no blank after colon", "OXTPMGR 2\nType:STATS\n\n", 0, kCmdStats, {}, 2, "Expected space after ':', instead of S"},
      {"notification is 12", "OXTPMGR 2\nType: NOTIFICATION\n\n", 0, kCmdNotification, {}, 2, nullptr},
      {"unknown field ignored", "OXTPMGR 2\nType: STOP\nBogus: 1\nFile: x\n\n", 0, kCmdStop, {{kFFile, "x"}}, 2, nullptr},
      {"line without colon ends the fields", "OXTPMGR 2\nType: STOP\nnocolon\nFile: x\n\n", 0, kCmdStop, {}, 2, nullptr},
      {"value of 4095 bytes", "OXTPMGR 2\nType: STOP\nFile: " + Repeat('v', 4095) + "\n\n", 0, kCmdStop,
       {{kFFile, Repeat('v', 4095)}}, 2, nullptr},
      {"value of 4096 bytes", "OXTPMGR 2\nType: STOP\nFile: " + Repeat('v', 4096) + "\n\n", -3, 0, {}, 0,
       "MGMT Message field too long.  Rejecting message"},
      {"NOP rejected", "OXTPMGR 2\nType: NOP\n\n", -3, 0, {}, 0, "Unrecognized command NOP"},
      {"unknown command rejected", "OXTPMGR 2\nType: JUMP\n\n", -3, 0, {}, 0, "Unrecognized command JUMP"},
      {"message too long", "OXTPMGR 2\nType: STOP\n" + [] {
         std::string s;
         for (int i = 0; i < 4; ++i) s += "File: " + Repeat('z', 3000) + "\n";
         return s;
       }() + "\n", -3, 0, {}, 0, "MGMT Message too long.  Rejecting"},
  };
}

class ReadTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTable, SocketReaderGivesTheRecord) {
  const ReadCase& c = GetParam();
  // Has to exist before the read, since it collects just the lines logged while its sink is set.
  LogCapture log;
  SocketPair pair;
  pair.Write(c.wire);
  auto msg = NewMgmtMessage();
  EXPECT_EQ(as_mgmt_read_msg(pair.fd[0], msg.get()), c.result);
  if (c.result == 0) {
    EXPECT_EQ(msg->command, c.command);
    EXPECT_EQ(msg->version, c.version);
    // Starts at 1 because field 0 is Type, which the reader fills with the command name and which
    // no row lists.
    for (int f = 1; f < kMgmtFieldCount; ++f) {
      std::string want;
      // An index the row does not list keeps an empty want. This catches a field that should have
      // been dropped, such as the File line after "nocolon".
      for (const auto& [idx, v] : c.fields)
        if (idx == f) want = v;
      EXPECT_EQ(std::string(msg->Get(f)), want) << as_mgmt_field2str(f);
    }
  }
  if (c.logged) {
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
  }
}

// A second message follows directly, so a position that is off by even one byte spoils the next
// read. For the plain row pos goes from 0 to 47 and then to 94.
TEST_P(ReadTable, BufferReaderAgreesAndAdvancesOverTheWholeMessage) {
  const ReadCase& c = GetParam();
  auto msg = NewMgmtMessage();
  size_t pos = 0;
  const std::string two = c.wire + kStats;
  EXPECT_EQ(as_mgmt_read_msg_buf_to(msg.get(), two.data(), two.size(), &pos), c.result);
  if (c.result == 0) {
    EXPECT_EQ(msg->command, c.command);
    // This also holds for the row whose fields end at "nocolon": the File line after it is not
    // stored, but it must still be consumed up to the empty line.
    EXPECT_EQ(pos, c.wire.size());  // carriage returns included
    EXPECT_EQ(as_mgmt_read_msg_buf_to(msg.get(), two.data(), two.size(), &pos), 0);
    EXPECT_EQ(msg->command, kCmdStats);
    EXPECT_EQ(pos, two.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadTable, ::testing::ValuesIn(ReadCases()),
                         [](const auto& info) {
                           // Test names may not contain blanks, so "version 0 becomes 2" turns
                           // into "version_0_becomes_2".
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Both messages arrive in one write, so the first read must leave the second one available for the
// next call. An end of stream gives -2 and an unusable descriptor -1.
TEST(MgmtReader, SocketResultsForClosedPeerAndSeveralMessagesInARow) {
  SocketPair pair;
  pair.Write(kStats + "OXTPMGR 2\nType: DONE\n\n");
  pair.CloseWriter();
  auto msg = NewMgmtMessage();
  EXPECT_EQ(as_mgmt_read_msg(pair.fd[0], msg.get()), 0);
  EXPECT_EQ(msg->command, kCmdStats);
  EXPECT_EQ(as_mgmt_read_msg(pair.fd[0], msg.get()), 0);
  EXPECT_EQ(msg->command, kCmdDone);
  EXPECT_STREQ(msg->Get(kFFile), "");  // cleared between messages
  EXPECT_EQ(as_mgmt_read_msg(pair.fd[0], msg.get()), -2);
  EXPECT_EQ(as_mgmt_read_msg(-1, msg.get()), -1);
}

TEST(MgmtReader, TextInMemory) {
  auto msg = NewMgmtMessage();
  // Ends before the empty line: the message ends there.
  EXPECT_EQ(as_mgmt_read_msg_buf("OXTPMGR 2\nType: STOP\nFile: f", 0, msg.get()), 0);
  // The last field counts although its line has no line break.
  EXPECT_STREQ(msg->Get(kFFile), "f");
  // The position already equals the length, so no text is left. In memory that is -3, not the -2
  // of a closed socket.
  size_t pos = 3;
  EXPECT_EQ(as_mgmt_read_msg_buf_to(msg.get(), "abc", 3, &pos), -3);
}

// The sender sets just the command number. Type arrives as SESSION because the writer derives the
// name from the number and the reader stores it as a field.
TEST(MgmtWriter, RoundTripsOverASocketPair) {
  auto out = NewMgmtMessage();
  out->version = 2;
  out->command = kCmdSession;
  out->Set(kFUser, "u");
  out->Set(kFFileChecksum, "abc");
  out->Set(kFSessionId, "7");
  SocketPair pair;
  ASSERT_EQ(MgmtSend(pair.fd[1], out.get()), 0);
  auto in = NewMgmtMessage();
  ASSERT_EQ(as_mgmt_read_msg(pair.fd[0], in.get()), 0);
  EXPECT_EQ(in->command, kCmdSession);
  EXPECT_STREQ(in->Get(kFUser), "u");
  EXPECT_STREQ(in->Get(kFFileChecksum), "abc");
  EXPECT_STREQ(in->Get(kFType), "SESSION");
}

TEST(MgmtWriter, WireTextAndResults) {
  auto m = NewMgmtMessage();
  m->version = 2;
  m->command = kCmdStats;
  // Set in the opposite order to kStats: the text must follow the field order, not the order of
  // the Set calls.
  m->Set(kFWritten, "10");
  m->Set(kFFile, "a.txt");
  char buf[200];
  // Goes in as the room in the buffer and comes back as the text length, or -1 on failure, so it
  // has to be set again before the next call.
  int len = sizeof buf;
  ASSERT_EQ(as_mgmt_write_msg_buf(buf, &len, m.get()), 0);
  EXPECT_EQ(std::string(buf), kStats);
  EXPECT_EQ(len, static_cast<int>(kStats.size()));

  len = static_cast<int>(kStats.size()) - 1;  // one byte short
  EXPECT_EQ(as_mgmt_write_msg_buf(buf, &len, m.get()), kMgmtTooLong);
  EXPECT_EQ(len, -1);

  // This variant appends at pos and moves it on, here from 5 to 52, while the size passed stays
  // that of the whole buffer.
  int pos = 5;
  ASSERT_EQ(as_mgmt_write_msg_buf_to(buf, m.get(), sizeof buf, &pos), 0);
  EXPECT_EQ(pos, 5 + static_cast<int>(kStats.size()));
  EXPECT_EQ(std::string(buf + 5), kStats);

  // The first number past the command names, so there is no text to write for it.
  m->command = 16;
  len = sizeof buf;
  EXPECT_EQ(as_mgmt_write_msg_buf(buf, &len, m.get()), kMgmtBadCommand);
  // 15 shares its name with 12. The number is therefore lost on the wire: a reader turns this text
  // into 12.
  m->command = 15;
  len = sizeof buf;
  ASSERT_EQ(as_mgmt_write_msg_buf(buf, &len, m.get()), 0);
  EXPECT_NE(std::string(buf).find("Type: NOTIFICATION\n"), std::string::npos);
  // With -1 the writer takes the command name from the Type field instead of the number.
  m->command = -1;
  m->Set(kFType, "DONE");
  len = sizeof buf;
  ASSERT_EQ(as_mgmt_write_msg_buf(buf, &len, m.get()), 0);
  EXPECT_NE(std::string(buf).find("Type: DONE\n"), std::string::npos);
}

// Covers a line feed inside the value, a lone carriage return at its end and a complete embedded
// message. The refusal comes when the message is written, not from Set, and MgmtSend has to report
// the same code as the buffer writer.
TEST(MgmtWriter, RefusesALineBreakInAValue) {
  // A value with a line break would add fields, or whole messages, on the wire.
  for (const char* bad : {"a\nPassword: x", "a\r", "x\n\nOXTPMGR 2\nType: CANCEL\n"}) {
    auto m = NewMgmtMessage();
    m->version = 2;
    m->command = kCmdStart;
    m->Set(kFSource, bad);
    char buf[512];
    int len = sizeof buf;
    EXPECT_EQ(as_mgmt_write_msg_buf(buf, &len, m.get()), kMgmtBadValue) << bad;
    SocketPair pair;
    EXPECT_EQ(MgmtSend(pair.fd[1], m.get()), kMgmtBadValue);
  }
}

// Result 1 stands for content that is refused: another version, an unknown field, no Type, an
// unknown command or too short a text. Result 2 stands for broken form: no colon, no closing empty
// line or too long a value. Unlike the lenient readers, this parser accepts NOP and refuses
// unknown fields.
TEST(MgmtStrict, ParseHostMessage) {
  struct Case {
    std::string text;
    int result;
    int command;
  } cases[] = {
      {"OXTPMGR 2\nType: STATS\nFile: a\n\n", 0, kCmdStats},
      {"  \n OXTPMGR 2\r\nType: NOP\r\n\r\n", 0, kCmdNop},
      {"OXTPMGR 3\nType: STATS\n\n", 1, 0},
      {"OXTPMGR 2\nType: STATS\nBogus: 1\n\n", 1, 0},
      {"OXTPMGR 2\nFile: a\n\n", 1, 0},
      {"OXTPMGR 2\nType: JUMP\n\n", 1, 0},
      {"OXTPMGR 2\nType STATS\n\n", 2, 0},
      {"OXTPMGR 2\nType: STATS", 2, 0},
      {"OXTPMGR 2\nType: STATS\nFile: " + Repeat('q', 4096) + "\n\n", 2, 0},
      {"OXTPMGR 2\n", 1, 0},  // shorter than 14 bytes
  };
  for (const Case& c : cases) {
    auto m = NewMgmtMessage();
    EXPECT_EQ(as_mgmt_parse_host_msg(c.text.data(), c.text.data() + c.text.size(), m.get()), c.result) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(m->command, c.command);
    }
  }
  auto m = NewMgmtMessage();
  m->Set(kFFile, "kept");
  // Blank text gives 0 and leaves the record untouched, so a result of 0 alone does not prove that
  // a message was parsed.
  const std::string blank = " \n\t ";
  EXPECT_EQ(as_mgmt_parse_host_msg(blank.data(), blank.data() + blank.size(), m.get()), 0);
  EXPECT_STREQ(m->Get(kFFile), "kept");
}

// One record is reused for all messages, so the handler has to take what it needs before it
// returns. A message that cannot be parsed and a handler that returns nonzero both end in 22.
TEST(MgmtStrict, ProcessHostMessagesCallsTheHandlerPerMessage) {
  const std::string text = "OXTPMGR 2\nType: STATS\n\nOXTPMGR 2\r\nType: DONE\r\n\r\nOXTPMGR 2\nType: STOP\n";
  std::vector<int> seen;
  // Captures nothing; the vector reaches it through the arg pointer.
  auto handler = [](void* arg, MgmtMessage* m) {
    static_cast<std::vector<int>*>(arg)->push_back(m->command);
    return 0;
  };
  auto m = NewMgmtMessage();
  EXPECT_EQ(as_mgmt_process_host_msgs(text.data(), text.size(), m.get(), handler, &seen), 0);
  EXPECT_EQ(seen, (std::vector<int>{kCmdStats, kCmdDone}));  // the incomplete tail is ignored
  const std::string bad = "OXTPMGR 2\nType: JUMP\n\n";
  EXPECT_EQ(as_mgmt_process_host_msgs(bad.data(), bad.size(), m.get(), handler, &seen), 22);
  auto refuse = [](void*, MgmtMessage*) { return 1; };
  EXPECT_EQ(as_mgmt_process_host_msgs(text.data(), text.size(), m.get(), refuse, nullptr), 22);
}

// Probes the last entry of a table and the number after it: 15 and 16 for commands, 88 and 89 for
// fields, 50 and 51 for errors. Looking up NOTIFICATION by name gives 12, never 15.
TEST(MgmtNames, TablesAndCodes) {
  EXPECT_STREQ(as_mgmt_cmd2str(12), "NOTIFICATION");
  EXPECT_STREQ(as_mgmt_cmd2str(15), "NOTIFICATION");
  EXPECT_EQ(MgmtCommandOf("NOTIFICATION"), 12);
  EXPECT_STREQ(as_mgmt_cmd2str(16), "Undefined");
  EXPECT_STREQ(as_mgmt_field2str(0), "Type");
  EXPECT_STREQ(as_mgmt_field2str(88), "FileChecksum");
  EXPECT_STREQ(as_mgmt_field2str(89), "Undefined");
  EXPECT_STREQ(as_mgmt_err2str(19), "Authentication failure");
  EXPECT_STREQ(as_mgmt_err2str(28), "Cancelled by user");
  EXPECT_STREQ(as_mgmt_err2str(50), "Invalid configuration");
  EXPECT_STREQ(as_mgmt_err2str(51), "Undefined");
  std::vector<int> retryable;
  // Runs past the last named code, 50, so that a number beyond the table counted as retryable
  // would show up in the list.
  for (uint32_t c = 0; c <= 60; ++c)
    if (as_mgmt_err_is_retryable(c)) retryable.push_back(static_cast<int>(c));
  EXPECT_EQ(retryable, (std::vector<int>{12, 13, 14, 15, 16, 17, 18, 23, 32, 33, 35, 36, 37, 39, 40, 44, 45}));
  // A code beyond the table still counts as resumable.
  EXPECT_EQ(as_mgmt_err_is_resumable(99), 1);
}

TEST(MgmtNames, ArgsToString) {
  auto m = NewMgmtMessage();
  m->Set(kFType, "STATS");
  m->Set(kFFile, "a");
  // The caller owns the returned text and releases it with free. Each entry ends in " | ", the
  // last one included.
  char* s = as_mgmt_args2str(m.get());
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "Type STATS | File a | ");
  free(s);
  // Four values of 3000 bytes are more than the text form can hold; the result is then null, not a
  // shortened text.
  for (int f = 1; f < 5; ++f) m->Set(f, Repeat('x', 3000).c_str());
  EXPECT_EQ(as_mgmt_args2str(m.get()), nullptr);
}

}  // namespace
