#include "controllers/Controllers.acesso.h"

namespace korvanta::Controllers::acesso {

void Registry(Router& /*router*/) {}

}  // namespace korvanta::Controllers::acesso
