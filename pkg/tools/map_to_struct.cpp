/*
 * Defines the error MapToStruct returns when its input is not a JSON object.
 */
#include "pkg/tools/map_to_struct.h"

namespace tools {

const customErrors::Error ErrOnlyMapAllowed = customErrors::Error::New("only map[string]interface{} is allowed");

}  // namespace tools
