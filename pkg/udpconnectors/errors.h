// Fixed errors of the media links; callers test for them with Error::Is.
#pragma once

#include "internal/pkg/customErrors/error.h"

namespace udpconnectors {

extern const customErrors::Error ErrAlreadyDone;          // "already done"
extern const customErrors::Error ErrTrackModeOneWriter;   // "can't add more then 1 writer in track mode"
extern const customErrors::Error ErrWriterNotExist;       // "dosn't exist"
extern const customErrors::Error ErrConnectorNotExist;    // "not exist exist"
extern const customErrors::Error ErrNilMsg;               // "nill msg"
extern const customErrors::Error ErrInvalidMixhallMsg;    // "invalid msg from mixhall!"

}  // namespace udpconnectors
