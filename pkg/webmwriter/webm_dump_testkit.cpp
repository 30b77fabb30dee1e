/*
 * Reads a WebM file with libwebm's WebmParser and copies what the parser's callbacks report into a
 * Dump. The parser drives one Collector, which records the EBML header and Info values, each track
 * entry, each cluster with its blocks and frame bytes, and the order of the element kinds it
 * names. Blocks attach to the last cluster begun, and frame bytes attach to the last block, so the
 * result follows the order of the callbacks. ReadWebm reports whether the whole file parsed, along
 * with the final status code.
 */
#include "pkg/webmwriter/webm_dump_testkit.h"

#include <cstdio>

#include <webm/callback.h>
#include <webm/file_reader.h>
#include <webm/status.h>
#include <webm/webm_parser.h>

namespace webmwriter::testkit {

namespace {

class Collector : public webm::Callback {
 public:
  explicit Collector(Dump& d) : d_(d) {}

  // kRead makes the parser read the element rather than skip it, so nested elements still reach
  // their callbacks. An unknown size is recorded for the Segment and for each Cluster, and a
  // cluster's offset is where its ID starts.
  webm::Status OnElementBegin(const webm::ElementMetadata& m, webm::Action* action) override {
    *action = webm::Action::kRead;
    if (m.id == webm::Id::kSegment) d_.segmentUnknownSize = m.size == webm::kUnknownElementSize;
    if (m.id == webm::Id::kCluster) {
      d_.clusters.emplace_back();
      d_.clusters.back().offset = m.position;
      d_.clusters.back().unknownSize = m.size == webm::kUnknownElementSize;
    }
    const char* name = nullptr;
    switch (m.id) {
      case webm::Id::kInfo: name = "Info"; break;
      case webm::Id::kTracks: name = "Tracks"; break;
      case webm::Id::kCluster: name = "Cluster"; break;
      case webm::Id::kSeekHead: name = "SeekHead"; break;
      case webm::Id::kCues: name = "Cues"; break;
      case webm::Id::kTags: name = "Tags"; break;
      case webm::Id::kChapters: name = "Chapters"; break;
      default: break;
    }
    // Only the seven named IDs are recorded, in the order the parser meets them; any other element
    // leaves segmentChildren unchanged.
    if (name) d_.segmentChildren.emplace_back(name);
    return webm::Status(webm::Status::kOkCompleted);
  }

  webm::Status OnEbml(const webm::ElementMetadata&, const webm::Ebml& e) override {
    // value() gives the parsed value, or the element's default when it was absent; the has fields
    // below use is_present where absence itself has to be checked.
    d_.ebmlVersion = e.ebml_version.value();
    d_.ebmlReadVersion = e.ebml_read_version.value();
    d_.maxIDLength = e.ebml_max_id_length.value();
    d_.maxSizeLength = e.ebml_max_size_length.value();
    d_.docType = e.doc_type.value();
    d_.docTypeVersion = e.doc_type_version.value();
    d_.docTypeReadVersion = e.doc_type_read_version.value();
    return webm::Status(webm::Status::kOkCompleted);
  }

  webm::Status OnInfo(const webm::ElementMetadata&, const webm::Info& info) override {
    d_.timecodeScale = info.timecode_scale.value();
    d_.muxingApp = info.muxing_app.value();
    d_.writingApp = info.writing_app.value();
    d_.hasDuration = info.duration.is_present();
    d_.hasDate = info.date_utc.is_present();
    return webm::Status(webm::Status::kOkCompleted);
  }

  webm::Status OnTrackEntry(const webm::ElementMetadata&, const webm::TrackEntry& t) override {
    DumpTrack tr;
    tr.number = t.track_number.value();
    tr.uid = t.track_uid.value();
    tr.type = static_cast<std::uint64_t>(t.track_type.value());
    tr.defaultDuration = t.default_duration.value();
    tr.codecID = t.codec_id.value();
    // The audio values go through audio.value(), so a track without an Audio element yields the
    // Audio defaults here.
    tr.samplingFrequency = t.audio.value().sampling_frequency.value();
    tr.channels = t.audio.value().channels.value();
    tr.hasName = t.name.is_present();
    tr.hasCodecPrivate = t.codec_private.is_present();
    tr.hasCodecDelay = t.codec_delay.is_present();
    tr.hasSeekPreRoll = t.seek_pre_roll.is_present();
    tr.hasVideo = t.video.is_present();
    d_.tracks.push_back(tr);
    return webm::Status(webm::Status::kOkCompleted);
  }

  // Begin sees only the cluster fields parsed before its first block, while End sees the whole
  // cluster, so Fill runs at both.
  webm::Status OnClusterBegin(const webm::ElementMetadata&, const webm::Cluster& c, webm::Action* action) override {
    *action = webm::Action::kRead;
    Fill(c);
    return webm::Status(webm::Status::kOkCompleted);
  }

  webm::Status OnClusterEnd(const webm::ElementMetadata&, const webm::Cluster& c) override {
    Fill(c);
    return webm::Status(webm::Status::kOkCompleted);
  }

  webm::Status OnSimpleBlockBegin(const webm::ElementMetadata&, const webm::SimpleBlock& b,
                                  webm::Action* action) override {
    *action = webm::Action::kRead;
    DumpBlock blk;
    // relative is the signed offset from the cluster's timecode; num_frames counts the frames
    // laced into the block.
    blk.track = b.track_number;
    blk.relative = b.timecode;
    blk.keyframe = b.is_key_frame;
    blk.frames = b.num_frames;
    // A block that comes before any cluster has begun is not recorded.
    if (!d_.clusters.empty()) d_.clusters.back().blocks.push_back(blk);
    return webm::Status(webm::Status::kOkCompleted);
  }

  // The callback must consume all *remaining bytes. Each Read may deliver only part of them, so
  // kOkPartial continues the loop, and any other status that has not completed is returned, which
  // stops the parse.
  webm::Status OnFrame(const webm::FrameMetadata&, webm::Reader* reader, std::uint64_t* remaining) override {
    std::vector<std::uint8_t> buf(*remaining);
    std::uint64_t got = 0;
    while (*remaining > 0) {
      std::uint64_t n = 0;
      const webm::Status s = reader->Read(static_cast<std::size_t>(*remaining), buf.data() + got, &n);
      got += n;
      *remaining -= n;
      if (s.code != webm::Status::kOkCompleted && s.code != webm::Status::kOkPartial) return s;
    }
    // The bytes go to the last block recorded; when a block holds several frames, each later frame
    // replaces the data of the one before.
    if (!d_.clusters.empty() && !d_.clusters.back().blocks.empty()) d_.clusters.back().blocks.back().data = buf;
    return webm::Status(webm::Status::kOkCompleted);
  }

 private:
  // Only the fields present in c are overwritten, so a value taken at the begin callback stays
  // when the end callback lacks it.
  void Fill(const webm::Cluster& c) {
    if (d_.clusters.empty()) return;
    DumpCluster& dc = d_.clusters.back();
    if (c.timecode.is_present()) dc.timecode = c.timecode.value();
    if (c.previous_size.is_present()) dc.prevSize = c.previous_size.value();
  }
  Dump& d_;
};

}  // namespace

Dump ReadWebm(const std::filesystem::path& path) {
  Dump d;
  // A file that cannot be opened gives ok false with the status "cannot open", and nothing is
  // parsed.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    d.status = "cannot open";
    return d;
  }
  webm::FileReader reader(f);
  webm::WebmParser parser;
  Collector collector(d);
  // Feed parses the file from the reader and calls collector as elements arrive; d keeps whatever
  // was collected even when the parse stops early.
  const webm::Status s = parser.Feed(&collector, &reader);
  d.ok = s.completed_ok();
  // status holds the numeric status code as text for test messages.
  d.status = "status " + std::to_string(static_cast<int>(s.code));
  return d;
}

}  // namespace webmwriter::testkit
