/*
 * Checks the log text forms. MessageText is tried on an absent message, an empty one, scalars with
 * an enum and a nested message, a list inside a nested message with UTF-8 text, a present but
 * empty submessage, and an unnamed enum value. EnumText is tried on named and unnamed values of
 * two enums.
 */
#include "proto/text_form.h"

#include <gtest/gtest.h>

#include "mixhall/mixhall.pb.h"
#include "signalling/signalling.pb.h"

namespace {

TEST(MessageText, OneLineOfTheSetFields) {
  proto::AttachSpeakerReq attach;
  attach.set_speakerid("sp-1");
  attach.set_audiocodec(proto::G722);
  attach.set_micstate(true);
  attach.mutable_proxyinfo()->set_serviceid("proxy \"a\"");
  attach.set_mixedtrackssrc(42);
  proto::StartSpeechRecordRequest speech;
  speech.mutable_userinfo()->add_targetdatacenters("dc-1");
  speech.mutable_userinfo()->add_targetdatacenters("d\xC3\xBC");
  // Calling mutable_proxyinfo alone marks the submessage present, so it prints as empty braces
  // although none of its fields is set.
  proto::LaunchReq emptyNested;
  emptyNested.mutable_proxyinfo();
  struct Case {
    const char* name;
    const google::protobuf::Message* message;
    std::string want;
  };
  const proto::LaunchResp empty;
  // The attach entries follow AttachSpeakerReq's field numbers 2, 5, 8, 11 and 13. The embedded
  // quotes in ServiceID come back escaped by the printer.
  const Case cases[] = {
      {"absent", nullptr, "<nil>"},
      {"nothing set", &empty, ""},
      {"scalars, enum and nested, by field number", &attach,
       R"(SpeakerID:"sp-1" AudioCodec:G722 MicState:true ProxyInfo:{ServiceID:"proxy \"a\""} MixedTrackSSRC:42)"},
      {"one entry per list element, UTF-8 kept", &speech, "userInfo:{TargetDatacenters:\"dc-1\" TargetDatacenters:\"d\xC3\xBC\"}"},
      {"a present message with nothing set", &emptyNested, "ProxyInfo:{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(proto::MessageText(c.message), c.want) << c.name;
  }
}

TEST(MessageText, UnknownEnumValueIsItsNumber) {
  proto::AttachSpeakerReq attach;
  attach.set_audiocodec(static_cast<proto::CodecsEnum>(7));  // from a newer peer
  EXPECT_EQ(proto::MessageText(attach), "AudioCodec:7");
}

TEST(EnumText, NameOrNumber) {
  EXPECT_EQ(proto::EnumText(proto::G711_PCMA), "G711_PCMA");
  EXPECT_EQ(proto::EnumText(signalling::SIP_DEVICE), "SIP_DEVICE");
  EXPECT_EQ(proto::EnumText(proto::OPUS), "OPUS");
  EXPECT_EQ(proto::EnumText(static_cast<proto::CodecsEnum>(4)), "4");
  EXPECT_EQ(proto::EnumText(static_cast<signalling::ClientName>(-3)), "-3");
  // The generated _Name gives empty text for a number with no name; EnumText prints the digits
  // instead.
  EXPECT_EQ(proto::CodecsEnum_Name(static_cast<proto::CodecsEnum>(4)), "") << "why EnumText exists";
}

}  // namespace
