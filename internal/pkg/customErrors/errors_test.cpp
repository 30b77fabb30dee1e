/*
 * Tests the error values and Result. Empty errors mean success, and wrapping gives "msg: cause"
 * text that still matches the cause at any depth. Matching goes by identity, not by text, and a
 * Result built from an empty error reads as failure.
 */
#include "internal/pkg/customErrors/errors.h"

#include <gtest/gtest.h>

namespace customErrors {
namespace {

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Text(), "");
  EXPECT_FALSE(e.Is(ErrEventDone));
}

TEST(Error, WrapReadsMessageColonCauseAndMatchesThroughAnyDepth) {
  Error e = Wrap(ErrAudioRecordAlreadyStarted, "start audio record");
  EXPECT_EQ(e.Text(), "start audio record: audio record already started");
  // Five more wraps make a chain six nodes deep over the sentinel, and Is must walk every cause to
  // reach it.
  for (int i = 0; i < 5; ++i) e = Wrap(e, "layer");
  EXPECT_TRUE(e.Is(ErrAudioRecordAlreadyStarted));
  EXPECT_FALSE(e.Is(ErrAudioRecordAlreadyStopped));
  // Each outer wrap puts its message first, so the text starts with the layer added last.
  EXPECT_EQ(e.Text().substr(0, 7), "layer: ");
}

TEST(Error, MatchesByIdentityNotText) {
  // The text is the same, but a separate New call gives a separate node, so neither Is nor ==
  // matches the sentinel.
  Error lookalike = Error::New("event done");
  EXPECT_FALSE(lookalike.Is(ErrEventDone));
  EXPECT_FALSE(lookalike == ErrEventDone);
  EXPECT_TRUE(ErrEventDone == ErrEventDone);
}

TEST(Error, S3NotEnabledMatchesItselfAndS3) {
  EXPECT_EQ(ErrS3NotEnabled.Text(), "not enabled in this version of the service: s3 error");
  EXPECT_TRUE(ErrS3NotEnabled.Is(ErrS3NotEnabled));
  EXPECT_TRUE(ErrS3NotEnabled.Is(ErrS3));
  EXPECT_TRUE(Wrap(ErrS3NotEnabled, "start").Is(ErrS3));
  // Matching only goes toward causes: the wrapped sentinel does not match the error that wraps it.
  EXPECT_FALSE(ErrS3.Is(ErrS3NotEnabled));
}

TEST(Error, SentinelTexts) {
  const std::pair<const Error*, const char*> cases[] = {
      {&ErrEventAlreadyExist, "event already exist"},
      {&ErrEventNotExist, "event not exist"},
      {&ErrEventDone, "event done"},
      {&ErrUserNotExist, "user not exist"},
      {&ErrAudioRecordAlreadyStarted, "audio record already started"},
      {&ErrAudioRecordAlreadyStopped, "audio record already stopped"},
      {&ErrAudioOutputEmpty, "audio output empty"},
      {&ErrAudioRecordConvertTaskIDNotExist, "audio record convert task id not exist"},
      {&ErrEmptyRTPPacket, "empty rtp packet"},
      {&ErrEmptyFile, "empty file"},
      {&ErrS3, "s3 error"},
      {&ErrQuillet, "quillet error"},
  };
  for (auto [err, text] : cases) EXPECT_EQ(err->Text(), text);
}

TEST(Error, WrapTextKeepsCauseAndUnwrapWalksBack) {
  Error e = Error::WrapText(ErrEmptyFile, "[x] bad: empty file (size 3)");
  EXPECT_EQ(e.Text(), "[x] bad: empty file (size 3)");
  EXPECT_TRUE(e.Is(ErrEmptyFile));
  // Unwrap hands back the cause's own node, so == holds by identity with the sentinel.
  EXPECT_TRUE(e.Unwrap() == ErrEmptyFile);
  // A sentinel made by New has no cause, so Unwrap gives an empty error.
  EXPECT_FALSE(ErrEmptyFile.Unwrap());
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 7;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), 7);
  Result<int> bad = Wrap(ErrEventNotExist, "get");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrEventNotExist));
}

TEST(Result, EmptyErrorNeverMakesAnOkResultWithoutValue) {
  // A callee returning an unset Error where a value was due must read as failure.
  const Error none;
  Result<std::string> r = none;
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(static_cast<bool>(r));
  EXPECT_TRUE(r.error().Is(ErrResultWithoutValue()));
  EXPECT_EQ(r.error().Text(), "result without a value");
  Result<int> other = Error();
  // Every empty error becomes the same shared error object, whatever the value type.
  EXPECT_TRUE(other.error() == ErrResultWithoutValue()) << "one fixed error for every type";
}

}  // namespace
}  // namespace customErrors
