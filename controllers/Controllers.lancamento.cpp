#include "controllers/Controllers.lancamento.h"

namespace korvanta::Controllers::lancamento {

void Registry(Router& /*router*/) {}

}  // namespace korvanta::Controllers::lancamento
