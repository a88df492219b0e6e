// The request body reader on any body as the routing stage gives it to a handler: read every member (and a
// few absent ones) as an integer and as text, as the handlers do. Errors it defines (korvanta::Error) are
// expected.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/Error.h"
#include "server/BodyReader.h"
#include "server/Http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  korvanta::Request request;
  request.body = text;
  korvanta::JsonBody::Read(request, korvanta::JsonBody::Reading::kCopy);
  try {
    const korvanta::JsonBody& body = korvanta::JsonBody::Of(request);
    std::vector<std::string> names = {"codusu", "imei", "ocorrencia", "lancamento", "CODUSU", ""};
    // Member names are taken from the body itself by trying each prefix of the text between quotes.
    for (size_t start = text.find('"'); start != std::string_view::npos && names.size() < 32;
         start = text.find('"', start + 1)) {
      const size_t end = text.find('"', start + 1);
      if (end == std::string_view::npos) break;
      names.emplace_back(text.substr(start + 1, end - start - 1));
    }
    for (const std::string& name : names) {
      try {
        (void)body.AsInteger(name);
      } catch (const korvanta::Error&) {
      }
      try {
        (void)body.AsText(name);
      } catch (const korvanta::Error&) {
      }
    }
  } catch (const korvanta::Error&) {
  }
  return 0;
}
