// The sustained write's size and the question before it.
#include "fill_consent.h"

#include <cctype>
#include <cerrno>

#include "kestrum.h"
#include "model/cliff.h"
#include "terminal.h"

namespace kcli {

// Settles the size first, then the consent. The minimum is checked only for a size derived from
// the room; a given size_mb goes straight to the consent check, and --yes skips the question but
// not that minimum.
Result<uint64_t> consent_to_fill(const std::string& dir, uint64_t room_bytes,
                                 std::optional<uint64_t> size_mb, const Asking& asking) {
  uint64_t size = size_mb.value_or(0);
  if (!size_mb) {
    size = fill_size_mb(room_bytes);
    if (size < KESTRUM_MIN_SIZE_MB) return Error{fill_too_small(room_bytes, dir), ENOSPC};
  }
  if (asking.yes || !fill_needs_consent(size, room_bytes)) return size;
  if (!asking.can_ask) return Error{fill_refusal(size, room_bytes, dir)};
  write_fd(asking.out_fd, fill_question(size, room_bytes, dir));
  char line[64] = {};
  std::string answer;
  if (fgets(line, sizeof line, asking.in) != nullptr) {
    for (const char* p = line; *p != '\0' && *p != '\n'; ++p) {
      answer += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    }
  } else {
    // At end of input no typed newline ended the question's line, so one is written; the answer
    // stays empty and counts as a no.
    write_fd(asking.out_fd, "\n");
  }
  if (answer == "y" || answer == "yes") return size;
  return Error{fill_declined(size, room_bytes, dir)};
}

}  // namespace kcli
