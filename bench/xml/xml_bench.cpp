// Parse speed of CXmlDocument beside libxml2, in MB/s of the file's bytes, on one large XML file.
//   xml_bench [--file=PATH] [benchmark options]
// The default file is the shared MIME database that Debian installs (about 2.4 MB of UTF-8 XML).
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/base/text_convert.h"
#include "foundation/xml/xml_document.h"

namespace {

std::string g_path = "/usr/share/mime/packages/freedesktop.org.xml";
std::string g_bytes;
std::wstring g_text;

bool LoadFile() {
  FILE* f = std::fopen(g_path.c_str(), "rbe");
  if (!f) return false;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) g_bytes.append(buffer, n);
  std::fclose(f);
  g_text = Utf8ToWide(g_bytes);
  return !g_bytes.empty();
}

// The document's parse of the text already in memory (the table over the wide text).
void CXmlDocument_Parse(benchmark::State& state) {
  CXmlDocument doc;
  bool verdict = false;
  for (auto _ : state) {
    verdict = doc.ParseString(g_text);
    benchmark::DoNotOptimize(verdict);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_bytes.size()));
  state.counters["elements"] = doc.UsedSlots() - 1;
  state.counters["well_formed"] = verdict;
}

// The whole load from the file: reading, encoding detection, conversion to wide text and the parse.
void CXmlDocument_ReadFileAndParse(benchmark::State& state) {
  const std::wstring path = AnsiToWide(g_path);
  bool verdict = false;
  for (auto _ : state) {
    CXmlDocument doc;
    if (CXmlDocument::ReadFileToText(path, doc.DocText(), &doc.resultLog, &doc.DocFlags())) verdict = doc.Parse();
    benchmark::DoNotOptimize(verdict);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_bytes.size()));
  state.counters["well_formed"] = verdict;
}

// libxml2 building its tree from the same bytes in memory.
void Libxml2_ReadMemory(benchmark::State& state) {
  long nodes = 0;
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadMemory(g_bytes.data(), static_cast<int>(g_bytes.size()), "bench.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    benchmark::DoNotOptimize(doc);
    if (doc) {
      nodes = xmlChildElementCount(xmlDocGetRootElement(doc));
      xmlFreeDoc(doc);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_bytes.size()));
  state.counters["root_children"] = static_cast<double>(nodes);
}

// libxml2 reading the file itself, to set beside the document's whole load.
void Libxml2_ReadFile(benchmark::State& state) {
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadFile(g_path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    benchmark::DoNotOptimize(doc);
    if (doc) xmlFreeDoc(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_bytes.size()));
}

}  // namespace

BENCHMARK(CXmlDocument_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(Libxml2_ReadMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(CXmlDocument_ReadFileAndParse)->Unit(benchmark::kMillisecond);
BENCHMARK(Libxml2_ReadFile)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--file=", 7) == 0) {
      g_path = argv[i] + 7;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (!LoadFile()) {
    std::fprintf(stderr, "xml_bench: cannot read %s\n", g_path.c_str());
    return 1;
  }
  std::printf("file: %s (%zu bytes, %zu characters)\n", g_path.c_str(), g_bytes.size(), g_text.size());
  xmlInitParser();
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  xmlCleanupParser();
  return 0;
}
