// What a try-it member heard, measured: the level of every tone of the conference in its audio
// and the verdict against what it should hear (the others' tones, never its own).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/tryit/wav.h"

namespace tryit {

// Peak amplitude (full scale 1) of the tone at freq over the last second of wav (all of it
// when shorter).
double ToneLevel(const Wav& wav, double freq);

struct Expectation {
  std::vector<double> hears;  // tones it must hear
  double own = 0;             // its own tone, which it must not hear; 0: it has none
};

struct Hearing {
  bool ok = true;
  // "330 Hz -61.2 dBFS, 550 Hz -14.0 dBFS, ...", then "; hears ..., not its own ..." when it
  // does, else the marks of what is wrong: MISSING, BREAKS MIX-MINUS, WRONG.
  std::string text;
};

// whilePlaying: the audio of the packets that came while the speakers played, `packets` of
// them against the `frames` 20 ms frames each speaker sent; tones: every tone of the conference.
Hearing Judge(const Wav& whilePlaying, std::size_t packets, std::size_t frames, const std::vector<double>& tones,
              const Expectation& expected);

}  // namespace tryit
