/*
 * Answers one route with a small HTML page made of fixed text around the local date and time. Each
 * thread keeps its own copy of the date text for the current second, so threads share nothing here
 * and need no lock.
 */
#include "controllers/StatusPage.h"

#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "common/DateTime.h"
#include "common/Formats.h"
#include "common/PerSecondText.h"
#include "common/Regional.h"

namespace korvanta::Controllers {

namespace {

// "Data: 18/12/2026</br>Hora: 14:32:42" at `now`: the same for every page of a second. The reference holds
// until the thread's next call.
const std::string& DateAndTime(std::time_t now) {
  thread_local PerSecondText date_and_time;
  return date_and_time.At(now, [now](std::string& text) {
    const DateTime local = LocalTime(now);
    // Assigns where the later lines append, so whatever the text held before is dropped.
    text = "Data: ";
    text += FormatShortDate(local, Regional());
    text += "</br>Hora: ";
    text += FormatLongTime(local, Regional());
  });
}

void StatusPage(const Request&, Response& response) {
  constexpr std::string_view kBefore = "<h1>Pernolux Informática</h1><p><h3>";
  constexpr std::string_view kAfter = "</h3></p><h1>Servidor de Aplicação Korvanta Mobile está ativo !</h1>";
  const std::string& date_and_time = DateAndTime(std::time(nullptr));
  std::string page;
  // Reserves the sum of the three lengths, so the appends below need no further allocation.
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
