// Every message type of the wire schema, for the message fuzz targets.
#pragma once

#include <memory>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "comms/mixmessages/mixmessages.h"

namespace corvane::fuzz {

// Built once, on the first call, and shared afterwards; the pointers belong to protobuf's
// generated pool, so callers must not free them.
inline const std::vector<const google::protobuf::Descriptor*>& WireTypes() {
  static const std::vector<const google::protobuf::Descriptor*> types = [] {
    std::vector<const google::protobuf::Descriptor*> out;
    // RoundInfo only leads to its schema file; messages nested in others or declared in imported
    // files are not listed.
    const google::protobuf::FileDescriptor* file = ::mixmessages::RoundInfo::descriptor()->file();
    for (int i = 0; i < file->message_type_count(); ++i) out.push_back(file->message_type(i));
    return out;
  }();
  return types;
}

// The descriptor must come from the generated pool, as those of WireTypes do: for others
// GetPrototype gives null.
inline std::unique_ptr<google::protobuf::Message> NewMessage(const google::protobuf::Descriptor* d) {
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

}  // namespace corvane::fuzz
