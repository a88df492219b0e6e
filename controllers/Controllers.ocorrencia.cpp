#include "controllers/Controllers.ocorrencia.h"

namespace korvanta::Controllers::ocorrencia {

void Registry(Router& /*router*/) {}

}  // namespace korvanta::Controllers::ocorrencia
