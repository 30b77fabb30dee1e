/*
 * Checks ParseEnv through an in-memory lookup for accepted values, first-appearance order and the
 * exact refusal messages. LoadEnvFile is tested against the real process environment and files in
 * a temporary folder.
 */
#include "internal/app/envfile.h"

#include <stdlib.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "pkg/tools/temp_dir_testkit.h"

namespace {

using Env = std::map<std::string, std::string>;

// Captures the map by value, so the lookup stays valid after a temporary Env is gone.
configs::Lookup From(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Collapses the result into a map, which hides order and duplicates; a parse failure is reported
// and yields an empty map.
Env Parse(const std::string& text, const Env& present = {}) {
  auto r = app::ParseEnv(text, From(present));
  EXPECT_TRUE(r.ok()) << r.error().Text() << " in: " << text;
  Env out;
  if (r.ok())
    for (auto& e : *r) out[e.key] = e.value;
  return out;
}

// Each case lists the whole expected result together with the variables the lookup reports as
// present.
TEST(ParseEnv, Values) {
  struct Case {
    const char* name;
    std::string text;
    Env want;
    Env present;
  };
  const Case cases[] = {
      {"plain", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}, {}},
      {"blanks around key and value", "  A =  x  \n", {{"A", "x"}}, {}},
      {"colon form", "A: 1\n", {{"A", "1"}}, {}},
      {"export prefix", "export A=1\nexport\tB=2\n", {{"A", "1"}, {"B", "2"}}, {}},
      {"a key named export", "export=1\n", {{"export", "1"}}, {}},
      {"comments and blank lines", "# head\n\n   # indented\nA=1 # tail\nB=x#not-a-comment\n",
       {{"A", "1"}, {"B", "x#not-a-comment"}}, {}},
      {"empty value", "A=\nB=''\nC=\"\"\n", {{"A", ""}, {"B", ""}, {"C", ""}}, {}},
      {"crlf line ends", "A=1\r\nB=\"q\"\r\n", {{"A", "1"}, {"B", "q"}}, {}},
      {"no final line break", "A=1", {{"A", "1"}}, {}},
      {"single quotes are literal", "A='$HOME \\n # x'\n", {{"A", "$HOME \\n # x"}}, {{"HOME", "/h"}}},
      {"double quotes take escapes", R"(A="a\nb\t\"c\"\\ \$X")", {{"A", "a\nb\t\"c\"\\ $X"}}, {{"X", "no"}}},
      {"comment after a quoted value", "A=\"x # y\" # z\n", {{"A", "x # y"}}, {}},
      {"quoted value over lines", "A=\"one\ntwo\"\nB=3\n", {{"A", "one\ntwo"}, {"B", "3"}}, {}},
      {"reference to an earlier line", "A=x\nB=$A-${A}\n", {{"A", "x"}, {"B", "x-x"}}, {}},
      {"present variable wins over the file", "A=file\nB=${A}\n", {{"A", "file"}, {"B", "env"}}, {{"A", "env"}}},
      {"reference to a present variable", "B=\"$P/x\"\n", {{"B", "/p/x"}}, {{"P", "/p"}}},
      {"unknown reference is empty", "B=[$NOPE][${NOPE}]\n", {{"B", "[][]"}}, {}},
      {"later line is not seen earlier", "B=$A\nA=x\n", {{"B", ""}, {"A", "x"}}, {}},
      {"escaped dollar in a bare value", "B=\\$A\n", {{"B", "$A"}}, {{"A", "x"}}},
      {"no command substitution", "B=$(echo hi)\nC=\"`id`\"\n", {{"B", "$(echo hi)"}, {"C", "`id`"}}, {}},
      {"lone and malformed references stay", "B=$ ${ ${A-b} $\n", {{"B", "$ ${ ${A-b} $"}}, {{"A", "x"}}},
      {"last assignment wins", "A=1\nA=2\n", {{"A", "2"}}, {}},
      {"dots in keys", "a.b_C=1\n", {{"a.b_C", "1"}}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.text, c.present), c.want) << c.name;
  }
}

// B appears first and is set twice, so it keeps position 0 and takes its last value, 3.
TEST(ParseEnv, KeepsFirstAppearanceOrder) {
  auto r = app::ParseEnv("B=1\nA=2\nB=3\n", From({}));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].key, "B");
  EXPECT_EQ((*r)[0].value, "3");
  EXPECT_EQ((*r)[1].key, "A");
}

// Every expected message names a line and at most the key, never the value's text.
TEST(ParseEnv, Refused) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // No message shows text of the line beyond the key: what is not a key may be a secret.
  const Case cases[] = {
      {"no equals sign", "A=1\nJUSTAKEY\n", "line 2: expected \"=\" after the variable name"},
      {"bad key start", "1A=x\n", "line 1: invalid variable name"},
      {"blank inside the key", "A B=x\n", "line 1: expected \"=\" after the variable name"},
      {"unterminated quote", "A=\"open\nB=1\n", "line 1: unterminated quoted value of A"},
      {"text after closing quote", "A='x' y\n", "line 1: unexpected text after the closing quote of A"},
      {"byte-order mark", "\xEF\xBB\xBF" "A=x\n", "line 1: invalid variable name (the file begins with a byte-order mark)"},
      {"NUL byte in a bare value", std::string("A=1\nB=x\0y\n", 10), "line 2: NUL byte in the value of B"},
      {"NUL byte in a quoted value", std::string("B='x\0\ny'\n", 9), "line 1: NUL byte in the value of B"},
  };
  // Each case must fail, and its error text must match exactly.
  for (const Case& c : cases) {
    auto r = app::ParseEnv(c.text, From({}));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
}

// Works on the shared process environment under distinct names and unsets them at the end, so
// other tests see no trace.
TEST(LoadEnvFile, SetsOnlyAbsentVariables) {
  tools::testkit::ScopedTempDir dir("envfile");
  const auto path = (dir / "a.env").string();
  std::ofstream(path) << "ENVFILE_TEST_SET=from-file\nENVFILE_TEST_NEW=${ENVFILE_TEST_SET}\n";
  ::setenv("ENVFILE_TEST_SET", "from-env", 1);
  ::unsetenv("ENVFILE_TEST_NEW");
  ASSERT_FALSE(app::LoadEnvFile(path));
  // The file's value is ignored because the variable was already set.
  EXPECT_STREQ(::getenv("ENVFILE_TEST_SET"), "from-env");
  // The reference resolves to the present value, not the file's own line for ENVFILE_TEST_SET.
  EXPECT_STREQ(::getenv("ENVFILE_TEST_NEW"), "from-env");
  ::unsetenv("ENVFILE_TEST_SET");
  ::unsetenv("ENVFILE_TEST_NEW");
}

TEST(LoadEnvFile, Errors) {
  tools::testkit::ScopedTempDir dir("envfile");
  const auto missing = (dir / "missing.env").string();
  EXPECT_EQ(app::LoadEnvFile(missing).Text(), "open " + missing + ": no such file or directory");
  const auto bad = (dir / "bad.env").string();
  std::ofstream(bad) << "ENVFILE_TEST_OK=1\nbroken line\n";
  EXPECT_EQ(app::LoadEnvFile(bad).Text(), bad + ": line 2: expected \"=\" after the variable name");
  EXPECT_EQ(::getenv("ENVFILE_TEST_OK"), nullptr) << "nothing is applied from a file that does not parse";
  // Opening a directory succeeds and only the read fails, so the message starts with "read".
  EXPECT_EQ(app::LoadEnvFile(dir.Path().string()).Text(), "read " + dir.Path().string() + ": is a directory");
}

}  // namespace
