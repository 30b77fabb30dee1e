// Test support: a WebM file as read by the WebM project's own parser (libwebm), independent of
// the writer: header values, track entries, clusters and their blocks, and the top-level
// order of the elements.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace webmwriter::testkit {

struct DumpTrack {
  std::uint64_t number = 0, uid = 0, type = 0, defaultDuration = 0, channels = 0;
  std::string codecID;
  double samplingFrequency = 0;
  bool hasName = false, hasCodecPrivate = false, hasCodecDelay = false, hasSeekPreRoll = false, hasVideo = false;
};

struct DumpBlock {
  std::uint64_t track = 0;
  std::int16_t relative = 0;  // to the cluster's timecode
  bool keyframe = false;
  int frames = 0;
  std::vector<std::uint8_t> data;
};

struct DumpCluster {
  std::uint64_t timecode = 0;
  std::optional<std::uint64_t> prevSize;
  std::uint64_t offset = 0;  // of its ID in the file
  bool unknownSize = false;
  std::vector<DumpBlock> blocks;
};

struct Dump {
  bool ok = false;  // parsed to the end without a parsing error
  std::string status;
  std::uint64_t ebmlVersion = 0, ebmlReadVersion = 0, maxIDLength = 0, maxSizeLength = 0, docTypeVersion = 0,
                docTypeReadVersion = 0;
  std::string docType;
  bool segmentUnknownSize = false;
  std::uint64_t timecodeScale = 0;
  std::string muxingApp, writingApp;
  bool hasDuration = false, hasDate = false;
  std::vector<DumpTrack> tracks;
  std::vector<DumpCluster> clusters;
  std::vector<std::string> segmentChildren;  // "Info", "Tracks", "Cluster", ... in file order
};

Dump ReadWebm(const std::filesystem::path& path);

}  // namespace webmwriter::testkit
