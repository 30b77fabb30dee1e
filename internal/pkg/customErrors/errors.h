// The service's sentinel errors: fixed values that callers test for with Error::Is.
#pragma once

#include "internal/pkg/customErrors/error.h"

namespace customErrors {

extern const Error ErrEventAlreadyExist;
extern const Error ErrEventNotExist;
extern const Error ErrEventDone;
extern const Error ErrUserNotExist;
extern const Error ErrAudioRecordAlreadyStarted;
extern const Error ErrAudioRecordAlreadyStopped;
extern const Error ErrAudioOutputEmpty;
extern const Error ErrAudioRecordConvertTaskIDNotExist;
extern const Error ErrEmptyRTPPacket;
extern const Error ErrEmptyFile;
extern const Error ErrS3;
extern const Error ErrQuillet;
extern const Error ErrS3NotEnabled;  // wraps ErrS3

}  // namespace customErrors
