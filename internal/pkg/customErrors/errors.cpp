/*
 * Defines the sentinel errors as namespace constants, each made once by Error::New, so its node
 * address is its identity and Is matches it by address, never by text.
 */
#include "internal/pkg/customErrors/errors.h"

namespace customErrors {

const Error ErrEventAlreadyExist = Error::New("event already exist");
const Error ErrEventNotExist = Error::New("event not exist");
const Error ErrEventDone = Error::New("event done");
const Error ErrUserNotExist = Error::New("user not exist");
const Error ErrAudioRecordAlreadyStarted = Error::New("audio record already started");
const Error ErrAudioRecordAlreadyStopped = Error::New("audio record already stopped");
const Error ErrAudioOutputEmpty = Error::New("audio output empty");
const Error ErrAudioRecordConvertTaskIDNotExist = Error::New("audio record convert task id not exist");
const Error ErrEmptyRTPPacket = Error::New("empty rtp packet");
const Error ErrEmptyFile = Error::New("empty file");
const Error ErrS3 = Error::New("s3 error");
const Error ErrQuillet = Error::New("quillet error");
// This works during static initialisation only because ErrS3 is defined earlier in this same file,
// so it is built first; the result matches both itself and ErrS3.
const Error ErrS3NotEnabled = Error::Wrap(ErrS3, "not enabled in this version of the service");

}  // namespace customErrors
