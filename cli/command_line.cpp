// Parse errors worded once for every kestrum command line.
#include "command_line.h"

#include <string_view>

namespace kcli {

namespace {

// The first word after `prefix` in `what`, or empty when it does not start so.
std::string word_after(const std::string& what, std::string_view prefix) {
  if (what.compare(0, prefix.size(), prefix) != 0) return "";
  const std::string rest = what.substr(prefix.size());
  return rest.substr(0, rest.find(' '));
}

}  // namespace

std::string parser_error_text(const CLI::ParseError& e) {
  const std::string what = e.what();
  const size_t colon = what.find(':');
  const std::string option = colon == std::string::npos ? "" : what.substr(0, colon);
  // "strict was given a disallowed flag override": a flag given a value.
  constexpr std::string_view kOverride = " was given a disallowed flag override";
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr &&
      what.size() > kOverride.size() && what.ends_with(kOverride)) {
    return "--" + what.substr(0, what.size() - kOverride.size()) + " takes no value";
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr && option.rfind("-", 0) == 0) {
    return what.find("missing") != std::string::npos ? option + " needs a value"
                                                     : option + " takes no value";
  }
  if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr) {
    // "Could not convert: --fail-slower = 10x"
    constexpr std::string_view kPrefix = "Could not convert: ";
    const size_t eq = what.find(" = ");
    if (what.compare(0, kPrefix.size(), kPrefix) == 0 && eq != std::string::npos) {
      return what.substr(kPrefix.size(), eq - kPrefix.size()) + " '" + what.substr(eq + 3) +
             "' is not a number";
    }
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    std::string word = word_after(what, "The following argument was not expected: ");
    if (word.empty()) word = word_after(what, "The following arguments were not expected: ");
    if (!word.empty()) {
      return (word.size() > 1 && word[0] == '-' ? "unknown option '" : "unexpected argument '") +
             word + "'";
    }
  }
  return what;
}

Result<std::optional<int>> parse_line(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return std::optional<int>(app.exit(e));  // -h, --help, --version
  } catch (const CLI::ParseError& e) {
    // The parser reports by exception; it stops here.
    return Error{parser_error_text(e)};
  }
  return std::optional<int>();
}

}  // namespace kcli
