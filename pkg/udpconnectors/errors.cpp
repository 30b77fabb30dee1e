/*
 * Defines the link errors declared in errors.h, each built once with Error::New from its message
 * text during static initialization.
 */
#include "pkg/udpconnectors/errors.h"

namespace udpconnectors {

using customErrors::Error;

const Error ErrAlreadyDone = Error::New("already done");
const Error ErrTrackModeOneWriter = Error::New("can't add more then 1 writer in track mode");
const Error ErrWriterNotExist = Error::New("dosn't exist");
const Error ErrConnectorNotExist = Error::New("not exist exist");
const Error ErrNilMsg = Error::New("nill msg");
const Error ErrInvalidMixhallMsg = Error::New("invalid msg from mixhall!");

}  // namespace udpconnectors
