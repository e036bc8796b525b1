/*
 * Reads the level afresh from log.xml at each start and hands it to the one shared logger, which
 * is destroyed once it has stopped.
 */
#include "app/entry/logging.h"

#include "foundation/base/logger.h"
#include "foundation/config/config_db.h"
#include "foundation/system/system_util.h"
#include "foundation/base/text_convert.h"
#include "foundation/xml/xml_document.h"

namespace app {

int32_t ReadLogLevel(const std::wstring& path) {
  int32_t level = 6;
  CXmlDocument doc;
  if (!CXmlDocument::ReadFileToText(path, doc.DocText(), &doc.resultLog, &doc.DocFlags()) || !doc.Parse()) {
    return level;
  }
  if (doc.FindElement(L"log") && doc.EnterElement() && doc.FindElement(L"loglevel")) {
    // Only the leading number counts: "12abc" gives 12, and text without one, such as "abc", gives
    // 0 rather than 6.
    level = LeadingInt(WideToUtf8(doc.GetElementText()));
  }
  return level;
}

void StartLogging() {
  CLogger* logger = CLogger::Instance();
  logger->SetFileName("CorvaneSync.log");
  logger->Start(ReadLogLevel(GetModuleDir(L"log.xml")));
}

void StopLogging() {
  CLogger::Instance()->Stop();
  CLogger::Destroy();
}

}  // namespace app
