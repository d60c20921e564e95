// Reading a small text file whole.
#include "model/read_file.h"

#include <fstream>
#include <sstream>

namespace kcli {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kcli
