// The parser's side of every kestrum command line: the run's and the
// subcommands' alike get their parse errors worded once, in the CLI's terms,
// and their option values read the same way.
#ifndef KESTRUM_CLI_COMMAND_LINE_H_
#define KESTRUM_CLI_COMMAND_LINE_H_

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "model/error.h"

namespace kcli {

// The parser's own failures in the CLI's terms: "--size needs a value",
// "--quiet takes no value", "--fail-slower 'x' is not a number",
// "unknown option '--bogus'", "unexpected argument 'c.json'"; its own text
// for anything else.
std::string parser_error_text(const CLI::ParseError& e);

// Parses the line. An empty optional: parsed, go on. An exit code: -h,
// --help or --version was answered on stdout. An Error: a usage error,
// worded by parser_error_text, not yet printed.
Result<std::optional<int>> parse_line(CLI::App& app, int argc, char** argv);

}  // namespace kcli

#endif  // KESTRUM_CLI_COMMAND_LINE_H_
