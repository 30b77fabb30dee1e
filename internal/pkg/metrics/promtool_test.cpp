// Checks the exposition with the Prometheus project's own parser and linter.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/pkg/customErrors/errors.h"
#include "internal/pkg/metrics/metrics.h"
#include "pkg/tools/command_testkit.h"
#include "pkg/tools/temp_dir_testkit.h"

namespace metrics {
namespace {

using tools::testkit::CommandRun;

// The temporary folder is removed only when the function returns, after the command has run;
// stderr is merged into stdout so the remarks checked below are in output.
CommandRun CheckMetrics(const std::string& exposition) {
  const tools::testkit::ScopedTempDir dir("metrics-promtool");
  const auto path = dir / "exposition.txt";
  std::ofstream(path) << exposition;
  return tools::testkit::RunCommand(std::string(PROMTOOL_PATH) + " check metrics < " + path.string() + " 2>&1");
}

TEST(Promtool, AcceptsTheServiceExposition) {
  // Every family with a series, label values taken from outside included.
  GrpcServerPanicRecoveryCount()
      .Add(LabelsOf({{"method", "/proto.MixHall/LaunchEvent"}, {"panic", "runtime error: \"x\"\\\n\xFF"}}))
      .Increment();
  RequestTime("LaunchEvent").Observe(3);
  // bad has a label value with a byte that is never valid UTF-8 and an empty organisation, so the
  // checker must accept the exposition with that value replaced.
  EventSeries bad("ev-\xFF-1", ""), hub("ev-1", "org");
  bad.IncUserInEvent();
  hub.IncInterconnectCount();
  hub.IncMicOnline();
  hub.SetAudioProcessingLatency(1234);
  auto online = SpeechRecordsOnlineSeries("ev-1", "org");
  online.Get().Increment();
  IncSpeechRecordsCount("org", customErrors::Wrap(customErrors::ErrS3, "upload \"a\""));
  IncSpeechRecordsCount("org", customErrors::Error());
  auto jitter = JitterSeries("track-1", "ev-1", "user-1");
  jitter.Get().Observe(60);

  // Takes the exposition from the default registry, which also holds the process collector's
  // families.
  const std::string text = ExpositionText(DefaultRegistry());
  const CommandRun run = CheckMetrics(text);
  // 0: clean; 3: only lint remarks, which the fixed family names of the service draw.
  ASSERT_TRUE(run.status == 0 || run.status == 3) << "status " << run.status << "\n"
                                                  << run.output << "\n"
                                                  << text;
  // A remark may name only one of these families; a remark on any other name, or any line
  // containing "error", fails the test.
  const std::set<std::string> fixedNames = {
      "grpc_server_panic_recovery_count", "mixhall_request_processing_time_ms",
      "mixhall_events_count", "mixhall_interconnect_count", "mixhall_speech_records_online",
      "mixhall_speech_records_total", "mixhall_mic_online", "mixhall_processing_latency_us",
      "mixhall_jitter_delay_ms"};
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    // The first word of a remark line is taken as the family name; a line with no space is taken
    // whole.
    const std::string name = line.substr(0, line.find(' '));
    EXPECT_TRUE(fixedNames.contains(name)) << "unexpected remark: " << line;
    EXPECT_EQ(line.find("error"), std::string::npos) << line;
  }
  // Each fixed family must be written, which also shows it had a series, as families without
  // series are never written.
  for (const auto& name : fixedNames) EXPECT_NE(text.find("# TYPE " + name + " "), std::string::npos) << name;
  // The two event series are released only after the exposition has been taken and checked.
  bad.Release();
  hub.Release();
}

}  // namespace
}  // namespace metrics
