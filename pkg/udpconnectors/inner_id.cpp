#include "pkg/udpconnectors/inner_id.h"

#include <stdexcept>

#include "pkg/tools/uuid.h"

namespace udpconnectors {

std::string NewInnerID() {
  auto id = tools::NewUUID();
  // Without a random source no identity can be told apart; nothing sensible can go on.
  if (!id.ok()) throw std::runtime_error(id.error().Text());
  return std::move(id).value();
}

}  // namespace udpconnectors
