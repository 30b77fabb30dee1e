#include "pkg/udpconnectors/vad_dch.h"

#include <gtest/gtest.h>

namespace udpconnectors {
namespace {

TEST(VADChannel, Placeholder) { EXPECT_EQ(ShortestNumberText(1), "1"); }

}  // namespace
}  // namespace udpconnectors
