/*
 * Pins down the oxcp command that a Job builds from its two locations and its parameters, without
 * starting a process. Each test makes the locations and an XferParams, hands them to a Job and
 * calls BuildCmd, which returns the command twice: as quoted text for the log and as the argument
 * vector. The option order, the quoting and the places where a user name or path could split into
 * more arguments are compared with literal text. A last test covers the names of the job states.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "oxtp/exceptions.h"
#include "oxtp/job.h"

using namespace Orvix::OxtpManager;

namespace {

const char* kOxcp = "/opt/orvix/bin/oxcp";
const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// LocationImpl(true) is a remote end and LocationImpl(false) a local one. The fixed password is
// the text that the first test looks for in the command.
LocationImpl Remote(const std::string& host, const std::string& user) {
  LocationImpl l(true);
  l.SetAccount(host, user, "secret-pw");
  return l;
}

TEST(BuildCmd, TheFullExampleAsLogTextAndArgumentVector) {
  XferParams p;  // target 10000, minimum 0, ports 22 and 33001, fair, resume 2, encryption on, overwrite diff
  // The first location is the source, so a remote source with a local destination gives
  // --mode=recv; the tests with a local source get --mode=send.
  Job job(Remote("h", "u"), LocationImpl(false), p, nullptr, kId, kOxcp);
  // The first number becomes -M4444. The second is the log level: 0 adds no -D here, 1 adds -D and
  // 3 adds -DDD in the tests below.
  const CommandLine cmd = job.BuildCmd(4444, 0);
  EXPECT_EQ(cmd.text, std::string("\"/opt/orvix/bin/oxcp\" -M4444 -q -m0 -l10000 -P22 -O33001 -u") + kId +
                          " --policy=fair -k2 --mode=recv --host=h \"--user=u\" --overwrite=diff"
                          " --file-manifest=none   \"\"");
  // The quotes belong to the text form alone: "--user=u" in the log is the bare argument --user=u
  // here, and the empty destination stays as an empty last argument.
  const std::vector<std::string> want = {kOxcp,         "-M4444",     "-q",         "-m0",
                                         "-l10000",     "-P22",       "-O33001",    std::string("-u") + kId,
                                         "--policy=fair", "-k2",      "--mode=recv", "--host=h",
                                         "--user=u",    "--overwrite=diff", "--file-manifest=none", ""};
  EXPECT_EQ(cmd.argv, want);
  EXPECT_EQ(cmd.text.find("secret-pw"), std::string::npos);
}

TEST(BuildCmd, OptionsInOrder) {
  XferParams p;
  p.source_base = "/base";
  p.preserve_owner_uid = p.preserve_owner_gid = p.preserve_times = p.persistent = p.precalculate_job_size = true;
  p.encryption = 0;
  p.policy = 3;
  p.create_destination = true;
  p.resume_level = 3;
  p.bandwidth_measurement = true;
  p.datagram_size = 1400;
  // Larger than the command may carry with a datagram size of 1400: the 2000 comes out as -X 1440.
  p.retransmission_request_size = 2000;
  p.write_block_size = 7;
  p.read_block_size = 8;
  p.file_passphrase = "fp";
  p.skip_special_files = p.remove_after_transfer = p.remove_empty_directories = true;
  // Rule 5 combines two rules, so it is written as a single -o argument and not as --overwrite.
  p.overwrite = 5;
  p.manifest = 1;
  p.manifest_path = "/m";
  p.retry_timeout = 30;
  p.exclude_patterns = {"*.tmp", "-dash"};
  p.oxtp_log_path = "/logs";
  p.remote_log_path = "/rlogs";
  p.destination_path = "1000/1234/proj\\a";
  Job job(LocationImpl(false), Remote("::1", "bob smith"), p, nullptr, kId, kOxcp);
  const CommandLine cmd = job.BuildCmd(1, 3);
  const std::string tail =
      " --src-base=/base --preserve-file-owner-uid --preserve-file-owner-gid -p --keepalive --precalculate-job-size"
      " -T --policy=low -d -k3 -w f -Z 1400 -X 1440 -G 7 -g 8 -DDD --mode=send --host=::1 \"--user=bob smith\""
      " --file-crypt=encrypt -6 --skip-special-files --remove-after-transfer --remove-empty-directories"
      " -o Overwrite=diff,Overwrite=older --file-manifest=text --file-manifest-path=/m --retry-timeout 30"
      " -E \"*.tmp\" -E \"-dash\" -L \"/logs\" -R \"/rlogs\"   \"1000/1234/proj\\a\"";
  EXPECT_NE(cmd.text.find(tail), std::string::npos) << cmd.text;
  EXPECT_EQ(job.Params()->retransmission_request_size, 1440u);  // kept in the job's parameters
  // Each value is one argument of its own; the last argument is the destination.
  const std::vector<std::string>& a = cmd.argv;
  auto at = [&a](const std::string& s) { return std::find(a.begin(), a.end(), s) - a.begin(); };
  EXPECT_EQ(a[at("-X") + 1], "1440");
  EXPECT_EQ(a[at("-E") + 1], "*.tmp");
  EXPECT_EQ(a[at("-w") + 1], "f");
  EXPECT_NE(at("--user=bob smith"), static_cast<long>(a.size()));
  EXPECT_EQ(a.back(), "1000/1234/proj\\a");
}

TEST(BuildCmd, LocalEndsAndDestinationFromTheLocation) {
  LocationImpl src(false), dst(false);
  // With no destination_path in the parameters, the first path of the destination location becomes
  // the last argument.
  dst.AddPath("/dst/first", "x");
  XferParams p;
  Job job(src, dst, p, nullptr, kId, kOxcp);
  const CommandLine cmd = job.BuildCmd(2, 1);
  EXPECT_NE(cmd.text.find(" -D --mode=send --host= \"--user=\" --overwrite"), std::string::npos) << cmd.text;
  // No key file and no passphrase were set, so neither option may show up, not even with an empty
  // value.
  EXPECT_EQ(cmd.text.find("-i "), std::string::npos);
  EXPECT_EQ(cmd.text.find("--file-crypt"), std::string::npos);
  EXPECT_EQ(cmd.argv.back(), "/dst/first");
}

TEST(BuildCmd, QuotesInUserOrPathsStayInsideTheirArgument) {
  LocationImpl src(false);
  src.AddPath("/a b/\"c\" --remove-after-transfer");
  XferParams p;
  p.destination_path = "x\" --overwrite=always \"";
  // If the user name were pasted in unescaped, its quote would end the argument and
  // --remove-after-transfer would become an option. The counts below look for whole arguments, so
  // the same text inside a longer argument does not fail them.
  Job job(src, Remote("host.example", "u\" --remove-after-transfer \"v"), p, nullptr, kId, kOxcp);
  const CommandLine cmd = job.BuildCmd(3, 0);
  EXPECT_EQ(std::count(cmd.argv.begin(), cmd.argv.end(), "--remove-after-transfer"), 0);
  EXPECT_EQ(std::count(cmd.argv.begin(), cmd.argv.end(), "--overwrite=always"), 0);
  EXPECT_EQ(cmd.argv.back(), "x\" --overwrite=always \"");
  // The source path is not on the command line: the argument before the destination names a list
  // file instead.
  const std::string& list = cmd.argv[cmd.argv.size() - 2];
  ASSERT_EQ(list.rfind("--file-list=", 0), 0u);
}

TEST(BuildCmd, HostsThatReadAsOptionsAreRefused) {
  for (const char* host : {"-oProxyCommand=x", "a b", "h\"x", "h;rm", ""}) {
    XferParams p;
    Job job(LocationImpl(false), Remote(host, "u"), p, nullptr, kId, kOxcp);
    // An empty host passes, since a local end has none to give.
    if (*host == '\0') {
      EXPECT_NO_THROW(job.BuildCmd(1, 0));
    } else {
      EXPECT_THROW(job.BuildCmd(1, 0), ValidationException) << host;
    }
  }
  // Colons, a percent sign and inner dashes are legal in a host; the refused ones above start with
  // a dash or hold a space, a quote or a semicolon.
  EXPECT_TRUE(IsValidHost("127.0.0.1"));
  EXPECT_TRUE(IsValidHost("fe80::1%eth0"));
  EXPECT_TRUE(IsValidHost("oxtp-1.example.com"));
}

TEST(JobState, Names) {
  EXPECT_STREQ(JobStateName(0), "Idle");
  EXPECT_STREQ(JobStateName(4), "Transferring");
  EXPECT_STREQ(JobStateName(6), "Finished");
  // 7 and -1 lie just outside the table on either side, so both bounds are tried.
  EXPECT_STREQ(JobStateName(7), "Unknown");
  EXPECT_STREQ(JobStateName(-1), "Unknown");
}

}  // namespace
