/*
 * Renders messages and enum values as text for log lines. MessageText sets up a single-line
 * TextFormat printer that keeps UTF-8 text unescaped and passes it to AppendMessage. AppendMessage
 * walks the set fields, writes each name and colon itself, wraps nested messages in braces by
 * recursing, and leaves every other value to the printer. EnumText looks the number up in the
 * descriptor and falls back to decimal digits.
 */
#include "proto/text_form.h"

#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

namespace proto {
namespace {

namespace pb = google::protobuf;

void AppendMessage(std::string& out, const pb::Message& message, const pb::TextFormat::Printer& printer) {
  const pb::Reflection* reflection = message.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);  // set fields, by number
  bool first = true;
  // An index of -1 marks a singular field. A repeated field gets one entry per element, each
  // repeating the field name.
  auto entry = [&](const pb::FieldDescriptor* field, int index) {
    if (!first) out += ' ';
    first = false;
    out += field->name();
    out += ':';
    if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      const pb::Message& nested = index < 0 ? reflection->GetMessage(message, field)
                                            : reflection->GetRepeatedMessage(message, field, index);
      out += '{';
      AppendMessage(out, nested, printer);
      out += '}';
      return;
    }
    std::string value;
    printer.PrintFieldValueToString(message, field, index, &value);
    out += value;
  };
  for (const pb::FieldDescriptor* field : fields) {
    if (!field->is_repeated()) {
      entry(field, -1);
      continue;
    }
    const int n = reflection->FieldSize(message, field);
    for (int i = 0; i < n; ++i) entry(field, i);
  }
}

}  // namespace

std::string MessageText(const google::protobuf::Message* message) {
  if (message == nullptr) return "<nil>";
  pb::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);  // readable names, not octal escapes
  std::string out;
  AppendMessage(out, *message, printer);
  return out;
}

std::string EnumText(const google::protobuf::EnumDescriptor* descriptor, int value) {
  if (descriptor != nullptr) {
    // FindValueByNumber returns null for a number with no name, such as 4 in CodecsEnum. A null
    // descriptor skips the lookup. Both cases fall through to the number.
    if (const pb::EnumValueDescriptor* v = descriptor->FindValueByNumber(value)) return v->name();
  }
  return std::to_string(value);
}

}  // namespace proto
