// The records, events, key-management and media-controller services of a local server, as the
// tests fake them: one gRPC server on a loopback port. It prints {"port":N,"master_key":...,
// "master_iv":...} once it serves, writes one line per call it receives on standard error, and
// answers the line "calls" on standard input with one JSON line of every call so far and the
// states of every records-service task; "fail METHOD CODE TIMES MESSAGE" makes the next TIMES
// calls of the method path answer that status ({"ok":"fail"}). It ends when its standard input
// closes.
//
// With --relay-mixhall HOST:PORT its media controller hands each relayed peer-hub offer to
// the server there (ConnectAnotherMixhall) and answers with that server's answer, so two local
// servers of one event interconnect.
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <google/protobuf/util/json_util.h>

#include "internal/pkg/grpcclients/fake_services_testkit.h"
#include "mixhall/mixhall.grpc.pb.h"
#include "proto/text_form.h"

namespace {

using grpcclients::testkit::FakeServices;
namespace method = grpcclients::testkit::method;

std::string Json(const google::protobuf::Message* m) {
  if (m == nullptr) return "null";
  std::string out;
  google::protobuf::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  if (!google::protobuf::util::MessageToJsonString(*m, &out, o).ok()) return "null";
  return out;
}

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Statuses(const std::vector<quillet::TaskStatus>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + Quoted(quillet::TaskStatus_Name(list[i]));
  return out + "]";
}

// Every call so far, then each task's states by task id.
std::string Report(const FakeServices& fake) {
  const auto calls = fake.Calls();
  std::string out = "{\"calls\":[";
  std::string convert, speech;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    out += (i ? "," : "") + std::string("{\"method\":") + Quoted(c.Method) +
           ",\"answered\":" + (c.Answered ? "true" : "false") + ",\"code\":" + std::to_string(c.Code) +
           ",\"request\":" + Json(c.Request.get()) + ",\"response\":" + Json(c.Response.get()) + "}";
    if (!c.Response) continue;
    if (c.Method == method::kRecordConvertTaskCreate) {
      const std::string id = c.Resp<quillet::RecordConvertTaskCreateResponse>().task_id();
      convert += (convert.empty() ? "" : ",") + Quoted(id) + ":" + Statuses(fake.ConvertTaskStatuses(id));
    } else if (c.Method == method::kRecordSpeechTaskCreate) {
      const std::string id = c.Resp<quillet::RecordSpeechTaskCreateResponse>().taskid();
      speech += (speech.empty() ? "" : ",") + Quoted(id) + ":" + Statuses(fake.SpeechTaskStatuses(id));
    }
  }
  return out + "],\"convert_tasks\":{" + convert + "},\"speech_tasks\":{" + speech + "}}";
}

void Usage(const char* prog) {
  std::fprintf(stderr, "Usage: %s [--host IP] [--relay-mixhall HOST:PORT]\n", prog);
}

}  // namespace

int main(int argc, char** argv) {
  FakeServices::Options options;
  std::string relay;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc || (a != "--host" && a != "--relay-mixhall")) {
      Usage(argv[0]);
      return 2;
    }
    (a == "--host" ? options.Host : relay) = argv[++i];
  }
  FakeServices fake(options);
  if (!relay.empty()) {
    auto peer = std::shared_ptr<::proto::MixHall::Stub>(
        ::proto::MixHall::NewStub(grpc::CreateChannel(relay, grpc::InsecureChannelCredentials())));
    fake.OnCall(method::kConnectAnotherMixhall,
                [peer](const google::protobuf::Message& req, google::protobuf::Message* resp) {
                  grpc::ClientContext ctx;
                  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
                  return peer->ConnectAnotherMixhall(&ctx, dynamic_cast<const ::proto::ConnectAnotherMixhallReq&>(req),
                                                     dynamic_cast<::proto::ConnectAnotherMixhallResp*>(resp));
                });
  }
  std::printf("{\"port\":%d,\"master_key\":\"%s\",\"master_iv\":\"%s\"}\n", fake.Port(),
              grpcclients::testkit::kDefaultMasterKeyHex, grpcclients::testkit::kDefaultMasterIVHex);
  std::fflush(stdout);

  // One line per call as it arrives; the process ends without joining it.
  std::thread([&fake] {
    std::size_t seen = 0;
    for (;;) {
      if (!fake.WaitForCalls(seen + 1, {}, std::chrono::seconds(1))) continue;
      const auto calls = fake.Calls();
      for (; seen < calls.size(); ++seen)
        std::fprintf(stderr, "fake services: %s %s\n", calls[seen].Method.c_str(),
                     proto::MessageText(calls[seen].Request.get()).c_str());
    }
  }).detach();

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, methodPath, message;
    int code = 0, times = 0;
    words >> command;
    if (command == "calls") {
      std::printf("%s\n", Report(fake).c_str());
    } else if (command == "fail" && (words >> methodPath >> code >> times) && code > 0 && code <= 16 && times > 0) {
      std::getline(words >> std::ws, message);
      fake.FailNext(methodPath, grpc::Status(static_cast<grpc::StatusCode>(code), message), times);
      std::printf("{\"ok\":\"fail\"}\n");
    } else {
      std::printf("{\"error\":%s}\n", Quoted("unknown command: " + line).c_str());
    }
    std::fflush(stdout);
  }
  std::fflush(stderr);
  std::_Exit(0);  // the fake's server and the printing thread need no orderly end
}
