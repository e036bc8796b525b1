/*
 * Turns command-line words into a list of part plans and runs those parts. ParseCommandLine
 * collects the plans and gives each one the shared folders and certificate files;
 * ServiceHost::Start then creates each part by name and starts it with its ports and context.
 * Running parts are held in start order, which Ports, ReadyText and Stop rely on. The ready file
 * makes sense only after Start has succeeded, because it lists the ports the parts report then.
 */
#include "service/core/service_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "service/core/test_certs.h"

namespace service {
namespace {

bool ParsePorts(const std::string& text, std::vector<uint16_t>* ports) {
  size_t start = 0;
  // The comparison includes the end of the text so that the piece after a trailing comma is still
  // looked at: for "80," start becomes 3, the size, and the empty piece is refused. "8080,0" gives
  // 8080 and 0.
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const std::string one = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    char* end = nullptr;
    const long value = std::strtol(one.c_str(), &end, 10);
    if (one.empty() || *end != '\0' || value < 0 || value > 65535) return false;
    ports->push_back(static_cast<uint16_t>(value));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return !ports->empty();
}

bool ParsePartPlan(const std::string& text, PartPlan* plan) {
  const size_t eq = text.find('=');
  // A name is required, so "=80" is refused here; missing ports, as in "name=", are refused by
  // ParsePorts.
  if (eq == std::string::npos || eq == 0) return false;
  plan->name = text.substr(0, eq);
  return ParsePorts(text.substr(eq + 1), &plan->ports);
}

}  // namespace

std::string Usage() {
  std::string text =
      "usage: corvane-service [--root DIR] [--fixtures DIR] [--cert PEM --key PEM | --make-certs DIR]\n"
      "                       [--ready FILE] NAME=PORT[,PORT...] [--opt KEY=VALUE ...] ...\n"
      "       corvane-service --list\n"
      "Serves on 127.0.0.1 only; port 0 picks a free port. SIGTERM or SIGINT stops it.\n";
  return text;
}

bool ParseCommandLine(const std::vector<std::string>& args, HostOptions* out, std::string* error) {
  std::string root;
  std::string fixtures;
  std::string cert;
  std::string key;
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves i on to the value it takes, so the loop does not read that word again as an argument
    // of its own.
    auto value = [&](std::string* into) {
      if (i + 1 >= args.size()) return false;
      *into = args[++i];
      return true;
    };
    if (a == "--root") {
      if (!value(&root)) return fail("--root needs a folder");
    } else if (a == "--fixtures") {
      if (!value(&fixtures)) return fail("--fixtures needs a folder");
    } else if (a == "--cert") {
      if (!value(&cert)) return fail("--cert needs a file");
    } else if (a == "--key") {
      if (!value(&key)) return fail("--key needs a file");
    } else if (a == "--make-certs") {
      if (!value(&out->certDir)) return fail("--make-certs needs a folder");
    } else if (a == "--ready") {
      if (!value(&out->readyFile)) return fail("--ready needs a file");
    } else if (a == "--list") {
      out->list = true;
    } else if (a == "--help" || a == "-h") {
      out->help = true;
    } else if (a == "--opt") {
      std::string kv;
      if (!value(&kv)) return fail("--opt needs KEY=VALUE");
      const size_t eq = kv.find('=');
      // The setting goes to the part named last, so one placed before the first part has no owner.
      // The split is at the first equals sign: "a=b=c" sets a to "b=c".
      if (out->parts.empty() || eq == std::string::npos || eq == 0) return fail("--opt KEY=VALUE follows a part");
      out->parts.back().context.options[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else {
      std::string planText = a;
      // A bare word is itself the plan, while --part takes the next word. A mistyped option such
      // as "--foo" also lands here and is refused for lacking an equals sign.
      if (a == "--part" && !value(&planText)) return fail("--part needs NAME=PORTS");
      PartPlan plan;
      if (!ParsePartPlan(planText, &plan)) return fail("not a part: " + planText);
      out->parts.push_back(std::move(plan));
    }
  }
  // The generated files replace whatever --cert and --key named.
  if (!out->certDir.empty()) {
    TestCertificates made;
    std::string why;
    if (!MakeTestCertificates(out->certDir, {"localhost"}, {"127.0.0.1"}, &made, &why))
      return fail("test certificates: " + why);
    cert = made.certFile;
    key = made.keyFile;
  }
  // Done after the loop so that shared options reach every part, whether they came before or after
  // it on the command line.
  for (auto& p : out->parts) {
    p.context.storageRoot = root;
    p.context.fixtureDir = fixtures;
    p.context.certFile = cert;
    p.context.keyFile = key;
  }
  return true;
}

ServiceHost::~ServiceHost() { Stop(); }

bool ServiceHost::Start(const std::vector<PartPlan>& plans, std::string* error) {
  for (const auto& plan : plans) {
    std::unique_ptr<ServicePart> part = CreateServicePart(plan.name);
    if (!part) {
      Stop();
      if (error) *error = "no such part: " + plan.name;
      return false;
    }
    if (!part->Start(plan.ports, plan.context)) {
      Stop();
      if (error) *error = "part " + plan.name + " could not start";
      return false;
    }
    // A part joins the list only once it has started, so the Stop calls above reach just the
    // earlier ones.
    parts_.push_back({plan.name, std::move(part)});
  }
  return true;
}

void ServiceHost::Stop() {
  // Stops the parts in reverse start order and empties the list, so a second call, such as the
  // destructor's after an explicit Stop, does nothing.
  while (!parts_.empty()) {
    parts_.back().part->Stop();
    parts_.pop_back();
  }
}

std::vector<uint16_t> ServiceHost::Ports(size_t index) const {
  return index < parts_.size() ? parts_[index].part->Ports() : std::vector<uint16_t>();
}

std::string ServiceHost::ReadyText() const {
  std::string text;
  for (const auto& p : parts_) {
    text += p.name;
    for (uint16_t port : p.part->Ports()) {
      text += ' ';
      text += std::to_string(port);
    }
    text += "\n";
  }
  return text;
}

bool ServiceHost::WriteReadyFile(const std::string& path) const {
  // The temporary file sits beside the target, so the rename stays within one folder and a reader
  // waiting for the final name does not find a half-written file.
  const std::string temp = path + ".part";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string text = ReadyText();
  // A short write counts as failure, and the rename is then skipped.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written && std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace service
