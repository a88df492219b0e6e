#include "controllers/StatusPage.h"

#include <string>
#include <utility>

#include "common/DateTime.h"
#include "common/Formats.h"
#include "common/Regional.h"

namespace korvanta::Controllers {

namespace {

void StatusPage(const Request&, Response& response) {
  const DateTime now = LocalNow();
  std::string page = "<h1>Pernolux Informática</h1><p><h3>Data: ";
  page += FormatShortDate(now, Regional());
  page += "</br>";
  page += "Hora: ";
  page += FormatLongTime(now, Regional());
  page += "</h3></p>";
  page += "<h1>Servidor de Aplicação Korvanta Mobile está ativo !</h1>";
  response.Send(std::move(page));
}

}  // namespace

void RegisterStatusPage(Router& router) {
  router.GetImmediate("/v1/index", StatusPage);
}

}  // namespace korvanta::Controllers
