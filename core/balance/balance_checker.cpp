/*
 * Sends a small JSON request to the login host once per period and turns the reply into the
 * download-disable value. BeepOn builds the request body once, and each DoWork on the periodic
 * thread only aims the one reused job at the host and submits it. The reply comes back through
 * RecvDataOk, which stores the value and, when it is above 0, has the file control stop its tasks.
 */
#include "core/balance/balance_checker.h"

#include <json/json.h>

#include <memory>

#include "core/tasks/transfer_interfaces.h"
#include "foundation/base/logger.h"
#include "foundation/base/thread_pool.h"
#include "foundation/config/config_db.h"
#include "foundation/net/http_text.h"
#include "foundation/system/system_util.h"

CBalanceChecker::CBalanceChecker() {
  SiteInfo site;
  // Read once here: a site selected later does not change this object's mode.
  framedSite_ = CConfigDb::Instance()->GetCurrentSite(site) && site.usenetty;
}

CBalanceChecker::~CBalanceChecker() {
  // The thread ends first, so that no DoWork can submit the job again after it is removed.
  Stop();
  WaitForExit();
  // A check still listed in the pool must not outlive the job it runs.
  if (CThreadPoolHelp::Exists()) CThreadPoolHelp::Instance()->RemoveJob(&job_);
}

void CBalanceChecker::BeepOn() {
  job_.SetCallback(this);
  if (!framedSite_) return;
  Json::Value v;
  v["serviceName"] = "balance";
  v["version"] = "s1.0";
  v["msgId"] = MakeMessageId();
  v["site"] = std::to_string(CConfigDb::Instance()->GetCurrentSiteId());
  v["tokenId"] = GetMacAddress();
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  job_.SetRequestBody(Json::writeString(b, v) + "\n");
  job_.SetFramed(true);
  if (!IsRunning()) Start(periodMs_);
}

void CBalanceChecker::DoWork() {
  LOG4("begin");
  if (job_.IsListed()) return;  // the last check still runs
  // The host is read anew for each check, so a changed login host counts from the next period.
  job_.SetServer(CConfigDb::Instance()->GetLoginHost(), port_, false);
  job_.Submit();
}

void CBalanceChecker::RecvDataOk(std::string text) {
  if (framedSite_) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    if (reader->parse(text.data(), text.data() + text.size(), &v, &errors) && v.isObject()) {
      // asString throws when a field holds an array or object; the catch then leaves the previous
      // value in force.
      try {
        const std::string code = v.get("errorCode", "").asString();
        if (code == "0000") {
          const std::string disable = v["data"].isObject() ? v["data"].get("downloadDisable", "").asString() : "";
          const int32_t value = LeadingInt(disable);
          downloadDisable_.store(value);
          SetDownloadDisableValue(value);
          IFileControl* control = fileControl_.load();
          if (value > 0 && control != nullptr) control->StopAllTask(true);
        } else {
          LOG4("errorcode: %s, errormsg: %s", code.c_str(), v.get("errorMsg", "").asString().c_str());
        }
      } catch (const Json::Exception& e) {
        LOG4("%s", e.what());
      }
    }
  }
  LOG4("end");
}
