// The words for what a run's directory stands on.
#include "model/storage_info.h"

#include "model/text.h"

namespace kcli {

std::string memory_warning(const Storage& s) {
  return printable(s.path) + " is on " + (s.fs_type.empty() ? "a RAM disk" : printable(s.fs_type)) +
         ", which is memory: this measures RAM, not storage";
}

}  // namespace kcli
