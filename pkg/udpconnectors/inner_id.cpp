#include "pkg/udpconnectors/inner_id.h"

#include <uuid/uuid.h>

namespace udpconnectors {

std::string NewInnerID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text);
}

}  // namespace udpconnectors
