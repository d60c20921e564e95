// The size of a sustained write's file and the user's consent to it: the
// free space less its margin when no size was given, and a question (or a
// refusal, with nobody to ask) before a file takes most of the free space.
#ifndef KESTRUM_CLI_FILL_CONSENT_H_
#define KESTRUM_CLI_FILL_CONSENT_H_

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "model/error.h"

namespace kcli {

// How the command line may ask.
struct Asking {
  bool yes = false;      // --yes: the consent is given
  bool can_ask = false;  // standard input and standard error are terminals
  FILE* in = stdin;      // where the answer is read from
  int out_fd = 2;        // where the question is written
};

// The file size in MiB for a sustained write in `dir` whose room is
// `room_bytes` (fill_room): `size_mb` when given, else fill_size_mb of the
// room (an error when the margin leaves less than the smallest file). A
// file above the share that needs consent is written only with --yes or
// a "y"/"yes" (any case) typed at the question; any other answer or the
// end of input stops it with "not written", and without a terminal the
// refusal says how to go on.
Result<uint64_t> consent_to_fill(const std::string& dir, uint64_t room_bytes,
                                 std::optional<uint64_t> size_mb, const Asking& asking);

}  // namespace kcli

#endif  // KESTRUM_CLI_FILL_CONSENT_H_
