#include "controllers/StatusPage.h"

#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "common/DateTime.h"
#include "common/Formats.h"
#include "common/Regional.h"

namespace korvanta::Controllers {

namespace {

// "Data: 18/12/2026</br>Hora: 14:32:42" at `now`. Every page of the same second shows the same, so it is
// written once per second and thread; the reference holds until the thread's next call.
const std::string& DateAndTime(std::time_t now) {
  thread_local std::time_t written_for = -1;
  thread_local std::string written;
  if (now != written_for) {
    const DateTime local = LocalTime(now);
    written = "Data: ";
    written += FormatShortDate(local, Regional());
    written += "</br>Hora: ";
    written += FormatLongTime(local, Regional());
    written_for = now;
  }
  return written;
}

void StatusPage(const Request&, Response& response) {
  constexpr std::string_view kBefore = "<h1>Pernolux Informática</h1><p><h3>";
  constexpr std::string_view kAfter = "</h3></p><h1>Servidor de Aplicação Korvanta Mobile está ativo !</h1>";
  const std::string& date_and_time = DateAndTime(std::time(nullptr));
  std::string page;
  page.reserve(kBefore.size() + date_and_time.size() + kAfter.size());
  page += kBefore;
  page += date_and_time;
  page += kAfter;
  response.Send(std::move(page));
}

}  // namespace

void RegisterStatusPage(Router& router) {
  router.GetImmediate("/v1/index", StatusPage);
}

}  // namespace korvanta::Controllers
