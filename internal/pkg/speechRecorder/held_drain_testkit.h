// Test support: holds a speech record's stop in its drain, under the recorder's lock, until the
// test has done what it means to do meanwhile; and holds the record's reader, its queue
// through, until released, so the stop's drain wait always runs out.
#pragma once

#include <memory>

#include "internal/pkg/speechRecorder/recorder.h"
#include "pkg/tools/done.h"
#include "pkg/tools/wait_testkit.h"

namespace speechRecorder::testkit {

class HeldDrain {
 public:
  // o with the hooks set. They share the state: a detached reader may run its hook after the
  // test's body, and the HeldDrain, have ended.
  RecorderOptions Hooks(RecorderOptions o = {}) const {
    o.stopDraining = [s = s_] {
      s->draining.Close();
      s->doneInTheDrain = s->done.WaitFor(tools::testkit::kPatience);
    };
    o.readerThrough = [s = s_] { s->readerGo.WaitFor(tools::testkit::kPatience); };
    return o;
  }
  bool WaitDraining() const { return s_->draining.WaitFor(tools::testkit::kPatience); }
  // The test's work in the drain is over: the stop goes on.
  void Done() { s_->done.Close(); }
  // After the stop returned: whether Done came while the stop still waited for it.
  bool DoneInTheDrain() const { return s_->doneInTheDrain; }
  void ReleaseReader() { s_->readerGo.Close(); }

 private:
  struct State {
    tools::Done draining, done, readerGo;
    bool doneInTheDrain = false;  // written by the stop, read after the stop returned
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace speechRecorder::testkit
