#include "controllers/Controllers.geral.h"

namespace korvanta::Controllers::geral {

void Registry(Router& /*router*/) {}

}  // namespace korvanta::Controllers::geral
