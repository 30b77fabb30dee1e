// The optional KEY=VALUE file of the command line. The parser is pure: it reads text, looks
// variables up through the given function and never runs a shell or touches the environment;
// LoadEnvFile applies a parsed file without overriding variables that are already present.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "configs/config.h"
#include "internal/pkg/customErrors/error.h"

namespace app {

struct EnvEntry {
  std::string key;
  std::string value;
};

// One KEY=VALUE (or KEY: VALUE) per line, blank lines and # comments skipped, an optional
// "export " prefix. Values: 'single quoted' (literal), "double quoted" (\n \r \t \\ \" \$
// escapes, references expanded) or bare (up to a blank followed by #, trimmed, references
// expanded); quoted values may span lines. $NAME and ${NAME} give the value the variable will
// have: the one present (present() answers for the environment), else the one set by an
// earlier line, else empty. "$(" is left as it stands. A key set twice keeps its last value;
// entries come in the order their keys first appear.
customErrors::Result<std::vector<EnvEntry>> ParseEnv(std::string_view text, const configs::Lookup& present);

// Reads and parses the file, then sets every variable that is not present in the process
// environment. Errors name the file or the line.
customErrors::Error LoadEnvFile(const std::string& path);

}  // namespace app
