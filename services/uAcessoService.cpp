#include "services/uAcessoService.h"

namespace korvanta {

namespace {
int password_offset = 7;
}  // namespace

void SetPasswordOffset(int offset) { password_offset = offset; }

}  // namespace korvanta
