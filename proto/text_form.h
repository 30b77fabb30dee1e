// Text forms of messages and enum values for log lines: the one-line text form of a message's
// set fields ("<nil>" for an absent message) and an enum value's name (its number when the
// schema has no name for it, as values sent by a newer peer). Pure; any thread.
#pragma once

#include <string>

#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

namespace proto {

// Set fields in field-number order as name:value separated by blanks, with the schema's field
// names, texts in double quotes, nested messages in braces, one entry per element of a list;
// a message with no field set gives empty text.
std::string MessageText(const google::protobuf::Message* message);
inline std::string MessageText(const google::protobuf::Message& message) { return MessageText(&message); }

std::string EnumText(const google::protobuf::EnumDescriptor* descriptor, int value);
template <class E>
std::string EnumText(E value) {
  return EnumText(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace proto
