// Method paths that peers route by, with request and response types, per service in
// declaration order, and the list of those services. Shared by the schema and the routing tests.
#pragma once

#include <array>
#include <ostream>
#include <span>
#include <string_view>

namespace proto::testing {

// One RPC: the path as sent on the wire, "/<package>.<service>/<method>", and the full names of
// its request and response message types.
struct MethodCase {
  std::string_view path;
  std::string_view request;
  std::string_view response;
};

// The shared response type of methods that return nothing.
inline constexpr std::string_view kEmpty = "google.protobuf.Empty";

// The operations the server implements, in declaration order. The client test compares the stub
// calls with these entries in this order, and the server test takes each operation's name from the
// text after the last slash. If an entry is removed without lowering 24, the final slot becomes a
// value-initialised case with empty strings, so the count and the list must change together.
inline constexpr std::array<MethodCase, 24> kServedMethods{{
    {"/proto.MixHall/LaunchEvent", "proto.LaunchReq", "proto.LaunchResp"},
    {"/proto.MixHall/AttachSpeaker", "proto.AttachSpeakerReq", "proto.AttachSpeakerResp"},
    {"/proto.MixHall/DetachSpeaker", "proto.DetachSpeakerReq", "proto.DetachSpeakerResp"},
    {"/proto.MixHall/SetEventLiveState", "proto.SetEventLiveStateReq", "proto.SetEventLiveStateResp"},
    {"/proto.MixHall/TerminateEvent", "proto.TerminateEventReq", "proto.TerminateEventResp"},
    {"/proto.MixHall/GetActiveVoiceDetect", "proto.GetActiveVoiceDetectReq",
     "proto.GetActiveVoiceDetectResp"},
    {"/proto.MixHall/SetMicState", "proto.SetMicStateReq", "proto.SetMicStateResp"},
    {"/proto.MixHall/SetNoiseSuppressionState", "proto.SetNoiseSuppressionStateReq",
     "proto.SetNoiseSuppressionStateResp"},
    {"/proto.MixHall/HealthCheckMixhall", "proto.HealthCheckReq", "proto.HealthCheckResp"},
    {"/proto.MixHall/AddTrack", "proto.AddTrackReq", "proto.AddTrackResp"},
    {"/proto.MixHall/DeleteAllSpeakersFromSFU", "proto.DeleteAllSpeakersFromSFUReq",
     "proto.DeleteAllSpeakersFromSFUResp"},
    {"/proto.MixHall/ConnectSFUPC", "proto.ConnectSFUPCReq", "proto.ConnectSFUPCResp"},
    {"/proto.MixHall/ConnectSFUDirect", "proto.ConnectSFUDirectReq", "proto.ConnectSFUDirectResp"},
    {"/proto.MixHall/RequestConnectAnotherMixhalls", "proto.RequestConnectAnotherMixhallsReq",
     "proto.RequestConnectAnotherMixhallsResp"},
    {"/proto.MixHall/ConnectAnotherMixhall", "proto.ConnectAnotherMixhallReq",
     "proto.ConnectAnotherMixhallResp"},
    {"/proto.MixHall/StartRecordAudioToFile", "proto.StartRecordAudioToFileRequest", kEmpty},
    {"/proto.MixHall/StopRecordAudioToFile", "proto.StopRecordAudioToFileRequest", kEmpty},
    {"/proto.MixHall/PauseRecordAudioToFile", "proto.PauseRecordAudioToFileRequest", kEmpty},
    {"/proto.MixHall/ResumeRecordAudioToFile", "proto.ResumeRecordAudioToFileRequest", kEmpty},
    {"/proto.MixHall/SetRecordAudioLive", "proto.SetRecordAudioLiveRequest", kEmpty},
    {"/proto.MixHall/StartSpeechRecord", "proto.StartSpeechRecordRequest", kEmpty},
    {"/proto.MixHall/StopSpeechRecord", "proto.StopSpeechRecordRequest", kEmpty},
    {"/proto.MixHall/PauseSpeechRecord", "proto.PauseSpeechRecordRequest", kEmpty},
    {"/proto.MixHall/ResumeSpeechRecord", "proto.ResumeSpeechRecordRequest", kEmpty},
}};

// Methods called on quillet.Quillet; most of them answer with Empty.
inline constexpr std::array<MethodCase, 8> kQuilletMethods{{
    {"/quillet.Quillet/RecordConvertTaskCreate", "quillet.RecordConvertTaskCreateRequest",
     "quillet.RecordConvertTaskCreateResponse"},
    {"/quillet.Quillet/RecordConvertTaskUpdateStatus", "quillet.RecordConvertTaskUpdateStatusRequest",
     kEmpty},
    {"/quillet.Quillet/RecordConvertTaskSetS3SourcePath",
     "quillet.RecordConvertTaskSetS3SourcePathRequest", kEmpty},
    {"/quillet.Quillet/RecordConvertTaskSetRecordEndAt",
     "quillet.RecordConvertTaskSetRecordEndAtRequest", kEmpty},
    {"/quillet.Quillet/RecordSpeechTaskCreate", "quillet.RecordSpeechTaskCreateRequest",
     "quillet.RecordSpeechTaskCreateResponse"},
    {"/quillet.Quillet/RecordSpeechTaskUpdate", "quillet.RecordSpeechTaskUpdateRequest", kEmpty},
    {"/quillet.Quillet/RecordConvertTaskGetByID", "quillet.RecordConvertTaskGetByIDRequest",
     "quillet.RecordConvertTaskGetByIDResponse"},
    {"/quillet.Quillet/RecordConvertTaskDelete", "quillet.RecordConvertTaskDeleteRequest", kEmpty},
}};

// The request is the StringValue wrapper type, not a message of the marlo package.
inline constexpr std::array<MethodCase, 1> kEventsMethods{{
    {"/marlo.Events/GetByID", "google.protobuf.StringValue", "marlo.Event"},
}};

// The one method of kms.KmsService; both of its types come from the kms package.
inline constexpr std::array<MethodCase, 1> kKmsMethods{{
    {"/kms.KmsService/GetRecordsMasterKey", "kms.GetRecordsMasterKeyRequest",
     "kms.GetRecordsMasterKeyResponse"},
}};

// This path reuses the request and response types of the MixHall method of the same name but under
// another service, so the server test can show that the method name alone does not reach the
// MixHall operation.
inline constexpr std::array<MethodCase, 1> kMediaControllerMethods{{
    {"/mediacontroller.mediacontroller/ConnectAnotherMixhall", "proto.ConnectAnotherMixhallReq",
     "proto.ConnectAnotherMixhallResp"},
}};

// Pairs a full service name with a view of one of the arrays above; those arrays are constexpr
// objects with static storage, so the span stays valid for the whole program. PrintTo is the hook
// GoogleTest looks up to print a value.
struct ServiceCase {
  std::string_view name;  // full service name, "<package>.<service>"
  std::span<const MethodCase> methods;
  // Test names and failure messages show the service rather than its bytes.
  friend void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.name; }
};

// Every contracted service, served and called, in the order the tests walk them.
inline constexpr std::array<ServiceCase, 5> kServices{{
    {"proto.MixHall", kServedMethods},
    {"quillet.Quillet", kQuilletMethods},
    {"marlo.Events", kEventsMethods},
    {"kms.KmsService", kKmsMethods},
    {"mediacontroller.mediacontroller", kMediaControllerMethods},
}};

}  // namespace proto::testing
