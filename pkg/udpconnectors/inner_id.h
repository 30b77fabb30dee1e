#pragma once

#include <string>

namespace udpconnectors {

// A fresh random UUID (version 4) in its 36-character text form.
std::string NewInnerID();

}  // namespace udpconnectors
