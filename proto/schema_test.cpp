// The schemas are a wire contract with the callers and the called services: these tests pin
// field numbers, types, enum values, reserved numbers and method signatures, and check that
// every message survives a binary round trip with all of its fields set.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include <span>
#include <string>
#include <vector>

#include "dmz_proxy/dmz_proxy.pb.h"
#include "kms/kms.grpc.pb.h"
#include "marlo_service/decl.grpc.pb.h"
#include "mediacontroller/mediacontroller.grpc.pb.h"
#include "mixhall/mixhall.grpc.pb.h"
#include "proto/method_paths_test.h"
#include "quillet/quillet.grpc.pb.h"
#include "signalling/signalling.pb.h"

namespace {

namespace pb = google::protobuf;
using proto::testing::MethodCase;
using proto::testing::ServiceCase;

// Looks a schema file up by its path in the pool of descriptors compiled into this binary. The
// result is null when no linked generated code registers that path, so every caller asserts on it
// before use.
const pb::FileDescriptor* File(const std::string& name) {
  return pb::DescriptorPool::generated_pool()->FindFileByName(name);
}

// "Name=number:type" per field in declaration order; "[]" marks repeated fields and message
// and enum types are given by their full name.
std::string RenderFields(const pb::Descriptor* d) {
  // Scalars render with protobuf's lower-case type name. For example, a repeated string field
  // numbered 2 gives "TargetDatacenters=2:[]string" and a message field gives
  // "ProxyInfo=11:dmz_proxy.ProxyMetaData". A message without fields gives empty text.
  std::string out;
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (!out.empty()) out += ' ';
    out += f->name() + "=" + std::to_string(f->number()) + ":";
    // The "[]" prefix makes a repeated field and a single field of the same type render
    // differently, so switching between them changes the text.
    if (f->is_repeated()) out += "[]";
    // Message and enum types are named with their package, so pointing a field at a same-named
    // type from another package changes the text.
    if (f->message_type() != nullptr) {
      out += f->message_type()->full_name();
    } else if (f->enum_type() != nullptr) {
      out += f->enum_type()->full_name();
    } else {
      out += f->type_name();
    }
  }
  return out;
}

std::string RenderEnum(const pb::EnumDescriptor* e) {
  // Gives NAME=number per value in declaration order, separated by blanks, e.g. "OPUS=0 G722=1
  // G711_PCMU=2 G711_PCMA=3". A renamed, renumbered or reordered value changes the text.
  std::string out;
  for (int i = 0; i < e->value_count(); ++i) {
    if (!out.empty()) out += ' ';
    out += e->value(i)->name() + "=" + std::to_string(e->value(i)->number());
  }
  return out;
}

// Expected layout of one schema file: the path it is registered under in the pool, its package,
// and its imports in the order the file lists them.
struct FileCase {
  std::string file;
  std::string package;
  std::vector<std::string> imports;
  // Messages in declaration order, each with its rendered fields.
  std::vector<std::pair<std::string, std::string>> messages;
  // Top-level enums in declaration order, each paired with the text RenderEnum gives for it.
  std::vector<std::pair<std::string, std::string>> enums;
};

// Built once on first call and never freed, so the reference handed to the parameter generator and
// to the round-trip test stays valid to program exit. The package of mixhall/mixhall.proto is
// "proto", not "mixhall". mediacontroller/mediacontroller.proto declares no messages or enums of
// its own, only an import of the mixhall file.
const std::vector<FileCase>& FileCases() {
  static const auto* cases = new std::vector<FileCase>{
      {"dmz_proxy/dmz_proxy.proto", "dmz_proxy", {}, {{"ProxyMetaData", "ServiceID=1:string"}}, {}},
      {"signalling/signalling.proto",
       "signalling",
       {},
       {{"UserInfo", "IsUseCloudResources=1:bool TargetDatacenters=2:[]string TargetDCPolicy=3:string"}},
       {{"ClientName", "UNKNOWN=0 SIP_DEVICE=1 SIP_PSTN=2 WEB=3 IOS=4 ANDROID=5"}}},
      {"mixhall/mixhall.proto",
       "proto",
       {"signalling/signalling.proto", "google/protobuf/empty.proto", "dmz_proxy/dmz_proxy.proto"},
       {
           {"LaunchReq", "EventID=1:string MixhallID=2:string ProxyInfo=11:dmz_proxy.ProxyMetaData"},
           {"LaunchResp", ""},
           {"AttachSpeakerReq",
            "SpeakerID=2:string EventID=4:string AudioCodec=5:proto.CodecsEnum MicState=8:bool "
            "ClientName=9:signalling.ClientName ProxyInfo=11:dmz_proxy.ProxyMetaData SfuID=12:string "
            "MixedTrackSSRC=13:uint32 NoiseSuppressionState=14:bool IsSpeakerAnotherMixhall=15:bool "
            "UserID=16:string"},
           {"AttachSpeakerResp", ""},
           {"DeleteAllSpeakersFromSFUReq",
            "EventID=1:string SfuID=2:string ProxyInfo=3:dmz_proxy.ProxyMetaData"},
           {"DeleteAllSpeakersFromSFUResp", ""},
           {"DetachSpeakerReq",
            "SpeakerID=2:string EventID=4:string ProxyInfo=11:dmz_proxy.ProxyMetaData"},
           {"DetachSpeakerResp", ""},
           {"SetEventLiveStateReq", "EventID=1:string ProxyInfo=11:dmz_proxy.ProxyMetaData"},
           {"SetEventLiveStateResp", "MixhallID=1:string"},
           {"TerminateEventReq", "EventID=1:string ProxyInfo=11:dmz_proxy.ProxyMetaData"},
           {"TerminateEventResp", ""},
           {"GetActiveVoiceDetectReq", "EventID=1:string ProxyInfo=11:dmz_proxy.ProxyMetaData"},
           {"GetActiveVoiceDetectResp", "SpeakerID=2:string IsVoicePresented=4:bool"},
           {"SetMicStateReq",
            "EventID=2:string SpeakerID=3:string State=5:bool ProxyInfo=11:dmz_proxy.ProxyMetaData"},
           {"SetMicStateResp", ""},
           {"SetNoiseSuppressionStateReq",
            "EventID=1:string SpeakerID=2:string State=3:bool ProxyInfo=4:dmz_proxy.ProxyMetaData"},
           {"SetNoiseSuppressionStateResp", ""},
           {"HealthCheckReq", "ProxyInfo=11:dmz_proxy.ProxyMetaData"},
           {"HealthCheckResp", ""},
           {"AddTrackReq",
            "EventID=2:string SpeakerID=3:string SSRCTrack=5:uint32 IsMainTrack=6:bool "
            "ProxyInfo=11:dmz_proxy.ProxyMetaData"},
           {"AddTrackResp", ""},
           {"ConnectSFUPCReq",
            "EventID=1:string SDP=2:string SfuID=3:string ProxyInfo=11:dmz_proxy.ProxyMetaData"},
           {"ConnectSFUPCResp", "SDP=1:string"},
           {"ConnectSFUDirectReq",
            "EventID=1:string SfuUDPAddress=2:string SfuID=3:string "
            "ProxyInfo=11:dmz_proxy.ProxyMetaData"},
           {"ConnectSFUDirectResp", "MixhallUDPPort=2:uint32"},
           {"RequestConnectAnotherMixhallsReq",
            "EventID=1:string MixhallIDs=2:[]string IceServersForOfferer=3:[]proto.IceServers "
            "ProxyInfo=11:dmz_proxy.ProxyMetaData"},
           {"RequestConnectAnotherMixhallsResp", ""},
           {"ConnectAnotherMixhallReq",
            "EventID=1:string ToMixhallID=2:string FromMixhallID=3:string Offer=4:string "
            "IceServersForAnswerer=5:[]proto.IceServers ProxyInfo=11:dmz_proxy.ProxyMetaData"},
           {"ConnectAnotherMixhallResp", "Answer=2:string"},
           {"UDPAddr", "IP=1:string Port=2:int32"},
           {"IceServers", "urls=1:[]string username=2:string credential=3:string"},
           {"StartRecordAudioToFileRequest",
            "EventID=1:string UserIDsReceiveRecord=2:[]string isOnCloud=3:bool "
            "ProxyInfo=4:dmz_proxy.ProxyMetaData S3BasePath=5:string RecordSpeech=6:bool "
            "userInfo=7:signalling.UserInfo"},
           {"StopRecordAudioToFileRequest", "EventID=1:string ProxyInfo=2:dmz_proxy.ProxyMetaData"},
           {"PauseRecordAudioToFileRequest", "EventID=1:string ProxyInfo=2:dmz_proxy.ProxyMetaData"},
           {"ResumeRecordAudioToFileRequest", "EventID=1:string ProxyInfo=2:dmz_proxy.ProxyMetaData"},
           {"SetRecordAudioLiveRequest", "EventID=1:string ProxyInfo=2:dmz_proxy.ProxyMetaData"},
           // ProxyInfo is declared before userInfo here, against number order.
           {"StartSpeechRecordRequest",
            "EventID=1:string S3BasePath=2:string RecordConvertTaskID=3:string "
            "ProxyInfo=11:dmz_proxy.ProxyMetaData userInfo=7:signalling.UserInfo"},
           {"StopSpeechRecordRequest", "EventID=1:string ProxyInfo=11:dmz_proxy.ProxyMetaData"},
           {"PauseSpeechRecordRequest", "EventID=1:string ProxyInfo=11:dmz_proxy.ProxyMetaData"},
           {"ResumeSpeechRecordRequest", "EventID=1:string ProxyInfo=11:dmz_proxy.ProxyMetaData"},
       },
       {{"CodecsEnum", "OPUS=0 G722=1 G711_PCMU=2 G711_PCMA=3"}}},
      {"quillet/quillet.proto",
       "quillet",
       {"google/protobuf/empty.proto", "google/protobuf/timestamp.proto"},
       {
           {"Task",
            "id=1:string event_id=2:string status=3:quillet.TaskStatus "
            "record_start_at=4:google.protobuf.Timestamp record_end_at=5:google.protobuf.Timestamp "
            "emails_to_resend=6:[]string s3_source_path=7:string "
            "processing_start_at=8:google.protobuf.Timestamp "
            "processing_end_at=9:google.protobuf.Timestamp processing_node_ip=10:string "
            "error=11:string file_enc_key=12:string file_enc_iv=13:string"},
           {"RecordConvertTaskCreateRequest",
            "event_id=1:string status=2:quillet.TaskStatus "
            "record_start_at=3:google.protobuf.Timestamp users_ids_from_signalling=4:[]string "
            "is_on_cloud=5:bool organization_id=6:string"},
           {"RecordConvertTaskCreateResponse", "task_id=1:string"},
           {"RecordConvertTaskUpdateStatusRequest",
            "id=1:string status=2:quillet.TaskStatus error=3:string"},
           {"RecordConvertTaskSetS3SourcePathRequest",
            "id=1:string s3_source_path=2:string file_enc_key=3:string file_enc_iv=4:string"},
           {"RecordConvertTaskSetRecordEndAtRequest", "id=1:string"},
           {"RecordConvertTaskGetByIDRequest", "id=1:string"},
           {"RecordConvertTaskGetByIDResponse", "task=1:quillet.Task"},
           {"RecordConvertTaskDeleteRequest", "id=1:string"},
           {"RecordSpeechTaskCreateRequest",
            "RecordConvertTaskID=1:string StartAt=2:google.protobuf.Timestamp "
            "Status=3:quillet.TaskStatus"},
           {"RecordSpeechTaskCreateResponse", "TaskID=1:string"},
           {"RecordSpeechTaskUpdateRequest",
            "TaskID=1:string Status=2:quillet.TaskStatus Error=3:string "
            "EndAt=4:google.protobuf.Timestamp S3SpeechPath=5:string S3MetaPath=6:string"},
       },
       {{"TaskStatus",
         "record_in_progress=0 record_uploading=1 job_ready=2 job_processing=3 job_success=4 "
         "error=5"}}},
      {"marlo_service/decl.proto",
       "marlo",
       {"google/protobuf/timestamp.proto", "google/protobuf/wrappers.proto"},
       {
           {"PSTN", "Number=1:string PIN=2:int64"},
           {"Event",
            "ID=1:string Title=2:string Status=3:marlo.Status OwnerID=4:string Slug=5:string "
            "CreatedAt=6:google.protobuf.Timestamp SIPNumber=7:string Type=8:marlo.Type "
            "IsOnCloud=9:bool ParentID=10:string OrgID=11:string Params=12:[]string URL=13:string "
            "AccessCode=14:string PSTN=15:marlo.PSTN"},
       },
       {{"Status", "STATUS_UNKNOWN=0 STATUS_ACTIVE=1 STATUS_DELETED=2 STATUS_ONLINE=3 STATUS_EMPTY=4"},
        {"Type", "TYPE_UNKNOWN=0 TYPE_COMMON=1 TYPE_PERSONAL=2 TYPE_TEMPORARY=3 TYPE_CALL=4"}}},
      {"kms/kms.proto",
       "kms",
       {},
       {{"GetRecordsMasterKeyRequest", "OrganizationID=1:string"},
        {"GetRecordsMasterKeyResponse", "Key=1:string InitVector=2:string"}},
       {}},
      {"mediacontroller/mediacontroller.proto", "mediacontroller", {"mixhall/mixhall.proto"}, {}, {}},
  };
  return *cases;
}

class SchemaFileTest : public ::testing::TestWithParam<FileCase> {};

// Compares every message and enum by position. Adding, removing, renaming or moving a type fails
// here just as changing one field does.
TEST_P(SchemaFileTest, DeclaresExactlyTheContractedTypes) {
  const FileCase& c = GetParam();
  const pb::FileDescriptor* file = File(c.file);
  // This check is fatal, so a missing file ends the case before the null descriptor is
  // dereferenced.
  ASSERT_NE(file, nullptr) << c.file << " is not registered";
  // Proto3 gives singular scalar fields no presence. The zero-value encoding check and
  // AllFieldsSet below depend on that.
  EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->package(), c.package);

  // Imports are compared as an ordered list, so merely reordering the import lines in a schema
  // also fails.
  std::vector<std::string> imports;
  for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
  EXPECT_EQ(imports, c.imports);

  // This check is fatal on a count mismatch, so the loop below never indexes past the end of
  // c.messages.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(c.messages.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    const pb::Descriptor* d = file->message_type(i);
    // Every failure reported in this iteration carries the full name of the message it belongs to.
    SCOPED_TRACE(d->full_name());
    EXPECT_EQ(d->name(), c.messages[i].first) << "message order differs at " << i;
    EXPECT_EQ(RenderFields(d), c.messages[i].second);
    // The schemas declare no nested types and no oneofs.
    EXPECT_EQ(d->nested_type_count(), 0);
    EXPECT_EQ(d->enum_type_count(), 0);
    EXPECT_EQ(d->oneof_decl_count(), 0);
  }

  // Same fatal guard as for messages, keeping c.enums[i] in range.
  ASSERT_EQ(file->enum_type_count(), static_cast<int>(c.enums.size()));
  for (int i = 0; i < file->enum_type_count(); ++i) {
    EXPECT_EQ(file->enum_type(i)->name(), c.enums[i].first);
    EXPECT_EQ(RenderEnum(file->enum_type(i)), c.enums[i].second);
  }
}

// Case names are the package with dots turned into underscores, because gtest allows only letters,
// digits and underscores. The packages listed are distinct, so the names are too.
INSTANTIATE_TEST_SUITE_P(Files, SchemaFileTest, ::testing::ValuesIn(FileCases()),
                         [](const ::testing::TestParamInfo<FileCase>& info) {
                           std::string name = info.param.package;
                           for (char& ch : name) {
                             if (ch == '.') ch = '_';
                           }
                           return name;
                         });

// Pins the totals of mixhall/mixhall.proto. The 41 messages agree with its FileCase entries, and
// its service count is checked only here.
TEST(SchemaTest, ServedFileHoldsFortyOneMessagesOneEnumOneService) {
  const pb::FileDescriptor* file = File("mixhall/mixhall.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->message_type_count(), 41);
  EXPECT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->service_count(), 1);
}

// Protobuf derives a JSON name by dropping each underscore and capitalising the letter after it.
// Equality therefore holds only for names without underscores, such as EventID. The quillet file
// is not listed: there event_id maps to eventId.
TEST(SchemaTest, ServedJsonNamesEqualDeclaredNames) {
  for (const char* name : {"mixhall/mixhall.proto", "signalling/signalling.proto", "dmz_proxy/dmz_proxy.proto"}) {
    const pb::FileDescriptor* file = File(name);
    ASSERT_NE(file, nullptr) << name;
    for (int m = 0; m < file->message_type_count(); ++m) {
      const pb::Descriptor* d = file->message_type(m);
      for (int i = 0; i < d->field_count(); ++i) {
        EXPECT_EQ(d->field(i)->json_name(), d->field(i)->name()) << d->full_name();
      }
    }
  }
}

// Within mixhall/mixhall.proto, number 10 of AttachSpeakerReq is the only reservation and no names
// are reserved. Any other message that gains a reserved range fails the else branch.
TEST(SchemaTest, OnlyAttachSpeakerReqReservesANumberAndItIsTen) {
  const pb::FileDescriptor* file = File("mixhall/mixhall.proto");
  ASSERT_NE(file, nullptr);
  for (int m = 0; m < file->message_type_count(); ++m) {
    const pb::Descriptor* d = file->message_type(m);
    if (d->name() == "AttachSpeakerReq") {
      ASSERT_EQ(d->reserved_range_count(), 1);
      EXPECT_EQ(d->reserved_range(0)->start, 10);
      EXPECT_EQ(d->reserved_range(0)->end, 11);  // exclusive
      EXPECT_EQ(d->reserved_name_count(), 0);
    } else {
      EXPECT_EQ(d->reserved_range_count(), 0) << d->full_name();
    }
  }
}

// The generated constants are what the engine compares against; their numbers are on the wire.
TEST(SchemaTest, GeneratedEnumConstantsCarryTheWireNumbers) {
  // Each case pairs a generated constant with its contracted wire number. A renumbered value
  // fails, and the report names the case index.
  struct Case {
    int actual;
    int expected;
  };
  const Case cases[] = {
      {proto::OPUS, 0},
      {proto::G722, 1},
      {proto::G711_PCMU, 2},
      {proto::G711_PCMA, 3},
      {signalling::UNKNOWN, 0},
      {signalling::SIP_DEVICE, 1},
      {signalling::SIP_PSTN, 2},
      {signalling::WEB, 3},
      {signalling::IOS, 4},
      {signalling::ANDROID, 5},
      {quillet::record_in_progress, 0},
      {quillet::record_uploading, 1},
      {quillet::job_ready, 2},
      {quillet::job_processing, 3},
      {quillet::job_success, 4},
      {quillet::error, 5},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].actual, cases[i].expected) << "case " << i;
  // The generated _Name and _Parse helpers map between declared names and numbers: here G711_PCMA
  // maps to its name, and "G722" maps back to the value 1.
  EXPECT_EQ(proto::CodecsEnum_Name(proto::G711_PCMA), "G711_PCMA");
  EXPECT_EQ(signalling::ClientName_Name(signalling::SIP_DEVICE), "SIP_DEVICE");
  // Value-initialised, so parsed holds OPUS (0) before the call. That is why the later equality
  // with G722 shows the parse wrote it.
  proto::CodecsEnum parsed{};
  ASSERT_TRUE(proto::CodecsEnum_Parse("G722", &parsed));
  EXPECT_EQ(parsed, proto::G722);
}

class ServiceSchemaTest : public ::testing::TestWithParam<ServiceCase> {};

// For each entry of kServices, compares by position in declaration order: the method count, each
// method's route, its request and response type full names, and that it streams on neither side.
TEST_P(ServiceSchemaTest, MethodsAreUnaryWithContractedPathsAndTypes) {
  const ServiceCase& c = GetParam();
  // The lookup is by full name with package, the form service_full_name reports, such as
  // "proto.MixHall".
  const pb::ServiceDescriptor* s = pb::DescriptorPool::generated_pool()->FindServiceByName(std::string(c.name));
  ASSERT_NE(s, nullptr) << c.name;
  // This check is fatal on a count mismatch, keeping c.methods[i] in range for the loop.
  ASSERT_EQ(s->method_count(), static_cast<int>(c.methods.size()));
  for (int i = 0; i < s->method_count(); ++i) {
    const pb::MethodDescriptor* m = s->method(i);
    // gRPC routes by "/<package>.<service>/<method>".
    EXPECT_EQ("/" + s->full_name() + "/" + m->name(), c.methods[i].path) << "at " << i;
    EXPECT_EQ(m->input_type()->full_name(), c.methods[i].request) << m->name();
    EXPECT_EQ(m->output_type()->full_name(), c.methods[i].response) << m->name();
    // Both flags false means a unary call: one request message in, one response message out.
    EXPECT_FALSE(m->client_streaming()) << m->name();
    EXPECT_FALSE(m->server_streaming()) << m->name();
  }
}

// Same naming scheme as the file cases, taken from the service's full name.
INSTANTIATE_TEST_SUITE_P(Services, ServiceSchemaTest,
                         ::testing::ValuesIn(proto::testing::kServices),
                         [](const ::testing::TestParamInfo<ServiceCase>& info) {
                           std::string name(info.param.name);
                           for (char& ch : name) {
                             if (ch == '.') ch = '_';
                           }
                           return name;
                         });

// Pins the names the generated stub classes report. For mediacontroller, the package and the
// service share the name "mediacontroller".
TEST(SchemaTest, GeneratedServiceNamesMatchTheDescriptors) {
  EXPECT_STREQ(proto::MixHall::service_full_name(), "proto.MixHall");
  EXPECT_STREQ(quillet::Quillet::service_full_name(), "quillet.Quillet");
  EXPECT_STREQ(marlo::Events::service_full_name(), "marlo.Events");
  EXPECT_STREQ(kms::KmsService::service_full_name(), "kms.KmsService");
  EXPECT_STREQ(mediacontroller::mediacontroller::service_full_name(), "mediacontroller.mediacontroller");
}

// Sets every field to a value other than its default, two elements per repeated field.
void FillAll(pb::Message* msg, int depth = 0) {
  // Each value derives from the field number n plus the element index k, so the two elements of a
  // repeated field differ and no field keeps the zero default that proto3 leaves off the wire.
  // String values carry the field's full name, the index and a non-ASCII UTF-8 character.
  const pb::Descriptor* d = msg->GetDescriptor();
  const pb::Reflection* r = msg->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    const int copies = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < copies; ++k) {
      const std::string text = f->full_name() + "#" + std::to_string(k) + " \xc3\xbc";
      const int n = f->number() + k;
      switch (f->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_STRING:
          f->is_repeated() ? r->AddString(msg, f, text) : r->SetString(msg, f, text);
          break;
        case pb::FieldDescriptor::CPPTYPE_BOOL:
          f->is_repeated() ? r->AddBool(msg, f, true) : r->SetBool(msg, f, true);
          break;
        case pb::FieldDescriptor::CPPTYPE_INT32:
          // A negative int32 is sign-extended on the wire as a ten-byte varint. For UDPAddr.Port
          // (field 2) the value is -1002.
          f->is_repeated() ? r->AddInt32(msg, f, -1000 - n) : r->SetInt32(msg, f, -1000 - n);
          break;
        case pb::FieldDescriptor::CPPTYPE_INT64: {
          // 2^40 + n needs more than 32 bits, so a peer reading the field as 32-bit would not get
          // the value back.
          const int64_t v = (int64_t{1} << 40) + n;
          f->is_repeated() ? r->AddInt64(msg, f, v) : r->SetInt64(msg, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_UINT32: {
          // SSRCs and ports use the full unsigned range.
          const uint32_t v = 0xFFFFFF00u + static_cast<uint32_t>(n);
          // For MixedTrackSSRC (field 13) this gives 0xFFFFFF0D, above INT32_MAX, so a signed
          // reading would turn negative.
          f->is_repeated() ? r->AddUInt32(msg, f, v) : r->SetUInt32(msg, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_UINT64:
          f->is_repeated() ? r->AddUInt64(msg, f, ~uint64_t{0} - n) : r->SetUInt64(msg, f, ~uint64_t{0} - n);
          break;
        case pb::FieldDescriptor::CPPTYPE_ENUM: {
          const pb::EnumDescriptor* e = f->enum_type();
          // Uses the last declared value. In every enum here that value is non-zero (G711_PCMA=3,
          // ANDROID=5, error=5, STATUS_EMPTY=4, TYPE_CALL=4), while the first value is the zero
          // default.
          const int v = e->value(e->value_count() - 1)->number();
          f->is_repeated() ? r->AddEnumValue(msg, f, v) : r->SetEnumValue(msg, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
          // A fatal assertion in this void helper returns from this call only; the failure is
          // recorded and the caller continues. The deepest nesting here is Timestamp inside Task
          // inside RecordConvertTaskGetByIDResponse, which is filled at depth 2.
          ASSERT_LT(depth, 4) << "unexpectedly deep message " << f->full_name();
          // Creating the submessage marks it present before its own fields are filled.
          pb::Message* sub = f->is_repeated() ? r->AddMessage(msg, f) : r->MutableMessage(msg, f);
          FillAll(sub, depth + 1);
          break;
        }
        default:
          // Float and double fields would land here. None of the schemas' rendered field lists
          // contains one.
          FAIL() << "unhandled field type of " << f->full_name();
      }
    }
  }
}

// True when every field, nested ones included, is present (repeated: not empty).
bool AllFieldsSet(const pb::Message& msg, std::string* missing) {
  const pb::Descriptor* d = msg.GetDescriptor();
  const pb::Reflection* r = msg.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    // Under proto3, HasField on a singular scalar is true only for a non-default value. A field
    // that parsed back as zero, false or empty text therefore counts as missing. A present
    // submessage counts as set even if it has no fields.
    const bool set = f->is_repeated() ? r->FieldSize(msg, f) > 0 : r->HasField(msg, f);
    if (!set) {
      *missing = f->full_name();
      return false;
    }
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        // Each element of a repeated message field is checked in turn.
        for (int k = 0; k < r->FieldSize(msg, f); ++k) {
          if (!AllFieldsSet(r->GetRepeatedMessage(msg, f, k), missing)) return false;
        }
      } else if (!AllFieldsSet(r->GetMessage(msg, f), missing)) {
        return false;
      }
    }
  }
  return true;
}

// For each message, builds it through reflection, fills it with FillAll, serialises it and parses
// it into a fresh instance. The copy must compare equal to the original, keep every field away
// from its default and put nothing into unknown fields.
TEST(SchemaTest, EveryMessageRoundTripsWithAllFieldsSet) {
  int checked = 0;
  for (const FileCase& c : FileCases()) {
    const pb::FileDescriptor* file = File(c.file);
    ASSERT_NE(file, nullptr) << c.file;
    for (int m = 0; m < file->message_type_count(); ++m) {
      const pb::Descriptor* d = file->message_type(m);
      SCOPED_TRACE(d->full_name());
      // The prototype comes from the compiled-in generated classes, so the round trip runs the
      // generated code rather than a dynamic message.
      const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(d);
      ASSERT_NE(prototype, nullptr);
      std::unique_ptr<pb::Message> original(prototype->New());
      FillAll(original.get());

      std::string wire;
      ASSERT_TRUE(original->SerializeToString(&wire));
      // Only a message without fields, such as LaunchResp, serialises to zero bytes. Every other
      // message has all its fields at non-default values and writes at least one tag.
      EXPECT_EQ(wire.empty(), d->field_count() == 0);
      std::unique_ptr<pb::Message> parsed(prototype->New());
      ASSERT_TRUE(parsed->ParseFromString(wire));

      std::string diff;
      // The differencer writes each differing field path into diff, which becomes the failure
      // text.
      pb::util::MessageDifferencer differ;
      differ.ReportDifferencesToString(&diff);
      EXPECT_TRUE(differ.Compare(*original, *parsed)) << diff;
      std::string missing;
      EXPECT_TRUE(AllFieldsSet(*parsed, &missing)) << "lost on the wire: " << missing;
      // An unknown field after parsing would mean a number written by the sender matched no
      // declared field.
      EXPECT_TRUE(parsed->GetReflection()->GetUnknownFields(*parsed).empty());
      ++checked;
    }
  }
  // 41 mixhall, 1 signalling, 1 dmz_proxy, 12 quillet, 2 marlo and 2 kms messages, with none from
  // mediacontroller, make 59. A skipped file or message therefore fails the count.
  EXPECT_EQ(checked, 41 + 1 + 1 + 12 + 2 + 2);
}

// Builds a byte string from a list of values, used to state exact wire expectations.
std::string Bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

// Numbers that differ from message to message are where hand-written peers go wrong; pin the
// exact bytes of the responses whose only field is not number 1.
TEST(SchemaWireTest, ResponsesEncodeTheirFieldsUnderTheContractedNumbers) {
  proto::ConnectSFUDirectResp direct;
  // MixhallUDPPort is field 2 as a varint, so the tag is (2<<3)|0 = 0x10. 5004 = 39*128 + 12 is
  // written low group first: 0x8C (12 with the continuation bit) then 0x27 (39).
  direct.set_mixhalludpport(5004);
  EXPECT_EQ(direct.SerializeAsString(), Bytes({0x10, 0x8c, 0x27}));

  proto::GetActiveVoiceDetectResp vad;
  // SpeakerID is field 2, length-delimited: tag (2<<3)|2 = 0x12, length 1, then 'a'.
  // IsVoicePresented is field 4 as a varint: tag 4<<3 = 0x20, value 1.
  vad.set_speakerid("a");
  vad.set_isvoicepresented(true);
  EXPECT_EQ(vad.SerializeAsString(), Bytes({0x12, 0x01, 'a', 0x20, 0x01}));

  proto::ConnectAnotherMixhallResp answer;
  // Answer is also field 2 and length-delimited, hence tag 0x12 rather than 0x0a.
  answer.set_answer("x");
  EXPECT_EQ(answer.SerializeAsString(), Bytes({0x12, 0x01, 'x'}));

  // Zero values are not written at all.
  proto::AttachSpeakerReq zero;
  // OPUS is the enum's zero value, so it is dropped like the false and the 0.
  zero.set_audiocodec(proto::OPUS);
  zero.set_micstate(false);
  zero.set_mixedtrackssrc(0);
  EXPECT_EQ(zero.SerializeAsString(), "");
}

// The record-control requests carry ProxyInfo as field 2, while TerminateEventReq uses 11. Bytes
// built for one message therefore lose the proxy data in the other, and no parse error is raised.
TEST(SchemaWireTest, ProxyInfoIsReadOnlyUnderItsOwnNumber) {
  // ProxyMetaData{ServiceID: "s"} as field 11 and as field 2.
  const std::string under11 = Bytes({0x5a, 0x03, 0x0a, 0x01, 's'});
  // Tag 0x5a is (11<<3)|2 and 0x12 is (2<<3)|2. The three payload bytes are field 1, length 1,
  // then 's'.
  const std::string under2 = Bytes({0x12, 0x03, 0x0a, 0x01, 's'});

  proto::StopRecordAudioToFileRequest stop;
  ASSERT_TRUE(stop.ParseFromString(under11));
  EXPECT_FALSE(stop.has_proxyinfo());
  // The field-11 bytes are kept as one unknown field rather than rejected.
  EXPECT_EQ(stop.GetReflection()->GetUnknownFields(stop).field_count(), 1);
  // ParseFromString clears the message first, so the unknown field from the previous parse is
  // gone.
  ASSERT_TRUE(stop.ParseFromString(under2));
  ASSERT_TRUE(stop.has_proxyinfo());
  EXPECT_EQ(stop.proxyinfo().serviceid(), "s");

  proto::TerminateEventReq terminate;
  ASSERT_TRUE(terminate.ParseFromString(under11));
  ASSERT_TRUE(terminate.has_proxyinfo());
  EXPECT_EQ(terminate.proxyinfo().serviceid(), "s");
}

TEST(SchemaWireTest, AttachSpeakerReqToleratesReservedAndUnknownInput) {
  // Each case parses one wire form and checks the codec and the unknown-field count. Every other
  // field read must stay at its default.
  struct Case {
    std::string name;
    std::string wire;
    proto::CodecsEnum codec;
    int unknown_fields;
  };
  // 0x50 is field 10 as a varint ((10<<3)|0), the reserved number, so the parser keeps it as an
  // unknown field. 0x28 is field 5, AudioCodec, with value 7. Proto3 enums are open, so 7 is
  // stored as the field's value rather than as an unknown field.
  const Case cases[] = {
      {"empty payload gives defaults", "", proto::OPUS, 0},
      {"reserved number 10 stays unknown", Bytes({0x50, 0x01}), proto::OPUS, 1},
      {"codec outside the list stays a number", Bytes({0x28, 0x07}), static_cast<proto::CodecsEnum>(7), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::AttachSpeakerReq req;
    ASSERT_TRUE(req.ParseFromString(c.wire));
    EXPECT_EQ(req.audiocodec(), c.codec);
    EXPECT_EQ(req.clientname(), signalling::UNKNOWN);
    EXPECT_FALSE(req.micstate());
    EXPECT_FALSE(req.has_proxyinfo());
    EXPECT_EQ(req.mixedtrackssrc(), 0u);
    EXPECT_EQ(req.speakerid(), "");
    EXPECT_EQ(req.GetReflection()->GetUnknownFields(req).field_count(), c.unknown_fields);
    // Unknown input passes through a re-encode untouched.
    EXPECT_EQ(req.SerializeAsString(), c.wire);
  }
}

}  // namespace
